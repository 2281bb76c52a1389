#include "common/huge_pages.hpp"
#include "common/mapping_cache.hpp"
#include "common/staging.hpp"
#include "common/version_check.hpp"
#include "common/workspace.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <complex>
#include <cstring>
#include <latch>
#include <memory>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

using namespace radiredide;

TEST(WorkspacePool, ReuseWhileLargeEnoughAndGrowExactly) {
  WorkspacePool pool;
  const uint64_t before = workspace_live_bytes();
  double* a = pool.acquire<double>("x", 10);
  double* b = pool.acquire<double>("x", 5);
  EXPECT_EQ(a, b);
  EXPECT_EQ(pool.grows(), 1u);
  EXPECT_EQ(workspace_live_bytes() - before, 80u);
  pool.acquire<double>("x", 11);
  EXPECT_EQ(pool.grows(), 2u);
  EXPECT_EQ(pool.bytes(), 88u);
  EXPECT_EQ(workspace_live_bytes() - before, 88u);
  EXPECT_GE(workspace_peak_bytes(), before + 88u);
}

TEST(WorkspacePool, SlotSharedAcrossElementSizes) {
  WorkspacePool pool;
  int* a = pool.acquire<int>("shared", 100);                   // 400 bytes
  auto* b = pool.acquire<std::complex<double>>("shared", 25);  // 400 bytes
  EXPECT_EQ(static_cast<void*>(a), static_cast<void*>(b));
  EXPECT_EQ(pool.grows(), 1u);
}

TEST(WorkspacePool, ZeroCountOnNewNameAllocatesNothing) {
  WorkspacePool pool;
  const uint64_t before = workspace_live_bytes();
  EXPECT_EQ(pool.acquire<double>("empty", 0), nullptr);
  EXPECT_EQ(pool.grows(), 0u);
  EXPECT_EQ(workspace_live_bytes(), before);
}

TEST(WorkspacePool, ReleaseKeepsConfigurationSlots) {
  WorkspacePool pool;
  double* cfg = pool.acquire_config<double>("cfg", 4);
  cfg[0] = 1.5;
  pool.acquire<double>("scratch", 100);
  const uint64_t before = workspace_live_bytes();
  pool.release();
  EXPECT_EQ(before - workspace_live_bytes(), 800u);
  EXPECT_EQ(pool.bytes(), 32u);
  EXPECT_EQ(pool.acquire_config<double>("cfg", 4), cfg);
  EXPECT_EQ(cfg[0], 1.5);
  pool.release_all();
  EXPECT_EQ(pool.bytes(), 0u);
  EXPECT_EQ(pool.grows(), 2u);
}

TEST(WorkspacePool, OverflowingRequestIsRefused) {
  WorkspacePool pool;
  EXPECT_THROW(pool.acquire<std::complex<double>>("big", UINT64_MAX / 8), std::runtime_error);
  EXPECT_EQ(pool.bytes(), 0u);
}

TEST(WorkspacePool, DestructionReturnsBytes) {
  const uint64_t before = workspace_live_bytes();
  {
    WorkspacePool pool;
    pool.acquire<double>("a", 1000);
    pool.acquire_config<int>("b", 10);
    EXPECT_EQ(workspace_live_bytes() - before, 8040u);
  }
  EXPECT_EQ(workspace_live_bytes(), before);
}

TEST(WorkspacePool, ReleaseAllPoolsReachesThreadPools) {
  thread_workspace().acquire<double>("t", 16);
  EXPECT_GE(thread_workspace().bytes(), 128u);
  release_all_pools_scratch();
  EXPECT_EQ(thread_workspace().bytes(), 0u);
}

TEST(WorkspacePool, LargeSlotIsWholeAndAligned) {
  WorkspacePool pool;
  const uint64_t n = (uint64_t{3} << 20) + 5;  // beyond 2 MiB, not a whole page
  auto* p = pool.acquire<unsigned char>("big", n);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
  std::memset(p, 0x5a, n);
  EXPECT_EQ(p[n - 1], 0x5a);
  EXPECT_EQ(pool.bytes(), n);
}

// A thread's pool leaves the registry and returns its bytes when the thread
// ends; the pool of a living thread stays.
TEST(ThreadWorkspace, PoolIsFreedWhenItsThreadEnds) {
  thread_workspace();  // this thread's pool exists before the count
  const std::size_t pools = registered_pool_count();
  const uint64_t live = workspace_live_bytes();
  std::thread t([&] {
    WorkspacePool& ws = thread_workspace();
    ws.acquire<double>("large", uint64_t{1} << 20);  // 8 MiB
    ws.acquire<int>("small", 100);
    EXPECT_EQ(&ws, &thread_workspace());
    EXPECT_EQ(registered_pool_count(), pools + 1);
    EXPECT_EQ(workspace_live_bytes(), live + (uint64_t{8} << 20) + 400);
  });
  t.join();
  EXPECT_EQ(registered_pool_count(), pools);
  EXPECT_EQ(workspace_live_bytes(), live);
}

// Threads that end while another thread releases every pool: the registry
// mutex orders each pool's leaving against the release walk.  (The pools are
// filled before the release starts: a release never overlaps a call.)
TEST(ThreadWorkspace, ThreadsEndWhileAnotherReleases) {
  release_all_pools_scratch();  // what this thread's pool holds does not change the count below
  const std::size_t pools = registered_pool_count();
  const uint64_t live = workspace_live_bytes();
  constexpr int kThreads = 8;
  std::latch filled(kThreads), go(1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      thread_workspace().acquire<double>("x", 1000 + static_cast<uint64_t>(i) * (1 << 18));
      filled.count_down();
      go.wait();
    });
  filled.wait();
  go.count_down();
  for (int i = 0; i < 200; ++i) release_all_pools_scratch();
  for (auto& t : threads) t.join();
  EXPECT_EQ(registered_pool_count(), pools);
  EXPECT_EQ(workspace_live_bytes(), live);
}

// ---------------------------------------------------------------- mapping cache
// The cache over fake mappings: lengths in units of 1 MiB, addresses that are
// never touched, and an unmapper that records what it is given back.
namespace {
std::vector<std::pair<void*, std::size_t>> g_unmapped;
void record_unmap(void* p, std::size_t len) { g_unmapped.emplace_back(p, len); }
char g_fake[64];
void* fake(int i) { return g_fake + i; }
constexpr std::size_t MiB = std::size_t{1} << 20;
}  // namespace

TEST(MappingCache, TakesTheShortestFitUpToTwiceTheLength) {
  g_unmapped.clear();
  MappingCache cache({64 * MiB, 8, 100}, &record_unmap);
  for (int i : {4, 8, 16}) cache.put(fake(i), std::size_t(i) * MiB);
  struct Case {
    std::size_t want;
    int expect;  // fake index taken, -1 for none
  };
  for (const Case& c : {Case{17, -1},    // longer than every mapping
                        Case{3, 4},      // 4 fits before 8 and 16
                        Case{2, -1},     // 8 and 16 are more than twice 2
                        Case{5, 8},      // 8 before 16
                        Case{8, 16},     // 16 is exactly twice 8
                        Case{1, -1}}) {  // nothing left
    std::size_t got = 0;
    void* p = cache.take(c.want * MiB, &got);
    EXPECT_EQ(p, c.expect < 0 ? nullptr : fake(c.expect)) << c.want;
    if (p) {
      EXPECT_EQ(got, std::size_t(c.expect) * MiB);
    }
  }
  EXPECT_EQ(cache.bytes(), 0u);
  EXPECT_TRUE(g_unmapped.empty());  // taken mappings are the taker's
}

TEST(MappingCache, KeepsWithinItsBytesAndEntriesOldestGoingFirst) {
  g_unmapped.clear();
  MappingCache cache({10 * MiB, 3, 100}, &record_unmap);
  cache.put(fake(11), 11 * MiB);  // longer than the whole cache: given back at once
  ASSERT_EQ(g_unmapped.size(), 1u);
  EXPECT_EQ(g_unmapped[0].first, fake(11));
  cache.put(fake(1), 4 * MiB);
  cache.put(fake(2), 4 * MiB);
  cache.put(fake(3), 4 * MiB);  // 12 MiB: the oldest goes
  EXPECT_EQ(g_unmapped.back().first, fake(1));
  EXPECT_EQ(cache.bytes(), 8 * MiB);
  cache.put(fake(4), 1 * MiB);
  cache.put(fake(5), 1 * MiB);  // a fourth mapping: the oldest goes
  EXPECT_EQ(g_unmapped.back().first, fake(2));
  EXPECT_EQ(cache.entries(), 3u);
  EXPECT_EQ(cache.bytes(), 6 * MiB);
  cache.flush();
  EXPECT_EQ(g_unmapped.size(), 6u);
  EXPECT_EQ(cache.bytes(), 0u);
  EXPECT_EQ(cache.entries(), 0u);
}

TEST(MappingCache, UnusedMappingsAreGivenBackAfterMaxIdleEvents) {
  g_unmapped.clear();
  {
    MappingCache cache({64 * MiB, 8, 4}, &record_unmap);
    cache.put(fake(1), 2 * MiB);  // event 1
    cache.put(fake(2), 8 * MiB);  // event 2
    std::size_t got = 0;
    for (int i = 0; i < 3; ++i) {  // events 3 to 8: 2 MiB is reused, 8 MiB is not
      EXPECT_EQ(cache.take(2 * MiB, &got), fake(1));
      cache.put(fake(1), 2 * MiB);
    }
    ASSERT_EQ(g_unmapped.size(), 1u);
    EXPECT_EQ(g_unmapped[0].first, fake(2));
    EXPECT_EQ(cache.bytes(), 2 * MiB);
  }  // destruction gives back the rest
  EXPECT_EQ(g_unmapped.size(), 2u);
}

// Every way of giving a mapping back (too long to keep, beyond the entries,
// idle, flush) calls the unmapper with the cache's mutex free: another thread
// reads the cache while the unmapper waits for it.  Were the mutex held, that
// thread would wait until the unmapper returned, and the unmapper gives up on
// it after a few seconds (the thread then finishes once the mutex is free).
namespace {
MappingCache* g_watched = nullptr;
int g_blocked = 0;
void unmap_while_another_thread_reads(void* p, std::size_t len) {
  auto read = std::make_shared<std::atomic<bool>>(false);
  std::thread([read, cache = g_watched] {
    (void)cache->entries();
    read->store(true);
  }).detach();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!read->load() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!read->load()) ++g_blocked;
  record_unmap(p, len);
}
}  // namespace

TEST(MappingCache, GivesBackWithItsMutexFree) {
  g_unmapped.clear();
  g_blocked = 0;
  {
    MappingCache cache({4 * MiB, 2, 3}, &unmap_while_another_thread_reads);
    g_watched = &cache;
    cache.put(fake(1), 5 * MiB);  // too long to keep
    cache.put(fake(2), 1 * MiB);
    cache.put(fake(3), 1 * MiB);
    cache.put(fake(4), 1 * MiB);  // a third entry: the oldest goes
    std::size_t got = 0;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(cache.take(16 * MiB, &got), nullptr);  // idle: both go
    cache.put(fake(5), 1 * MiB);
    cache.flush();
    g_watched = nullptr;
  }
  EXPECT_EQ(g_unmapped.size(), 5u);
  EXPECT_EQ(g_blocked, 0);
}

// A large slot freed with its pool serves the next pool's slot of that size
// from the same mapping, aligned to huge pages; the cache is not counted as
// pool bytes, and release_workspaces' walk empties it.
TEST(WorkspacePool, FreedLargeSlotIsReusedUntilRelease) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "slots come from the C library under the address sanitizer";
#else
  return_cached_slots();
  const uint64_t n = (uint64_t{3} << 20) + 5;
  const uint64_t live = workspace_live_bytes();
  void* first = nullptr;
  {
    WorkspacePool pool;
    first = pool.acquire<unsigned char>("coefs", n);
    std::memset(first, 1, n);
  }
  EXPECT_EQ(workspace_live_bytes(), live);
  EXPECT_EQ(cached_slot_bytes(), huge_pages::rounded(n));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % huge_pages::kHugePage, 0u);
  {
    WorkspacePool pool;
    EXPECT_EQ(pool.acquire<unsigned char>("other", n - 4096), first);
    EXPECT_EQ(cached_slot_bytes(), 0u);
    EXPECT_EQ(workspace_live_bytes(), live + n - 4096);
  }
  EXPECT_EQ(cached_slot_mappings(), 1u);
  release_all_pools_scratch();
  EXPECT_EQ(cached_slot_bytes(), 0u);
#endif
}

// A result's mapping, once given back, serves the next result of that size
// from the same pages (resident, where the fresh mapping's were not); the
// slots' cache is not touched, and release_workspaces' walk gives it back.
TEST(WorkspacePool, ResultMappingIsReusedUntilRelease) {
  return_cached_slots();
  const std::size_t n = (std::size_t{5} << 20) + 64;
  std::size_t len = 0;
  void* first = map_result(n, &len);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(len, huge_pages::rounded(n));
  const unsigned char* last = static_cast<unsigned char*>(first) + (n - 1);
  if (huge_pages::kAvailable) {
    EXPECT_FALSE(huge_pages::resident(last));
  }
  std::memset(first, 1, n);
  EXPECT_TRUE(huge_pages::resident(last));
  unmap_result(first, len);
  EXPECT_EQ(cached_result_bytes(), len);
  EXPECT_EQ(cached_result_mappings(), 1u);
  EXPECT_EQ(cached_slot_bytes(), 0u);
  std::size_t again = 0;
  EXPECT_EQ(map_result(n - 4096, &again), first);
  EXPECT_EQ(again, len);
  EXPECT_EQ(static_cast<unsigned char*>(first)[n - 1], 1);  // its pages are still there
  EXPECT_TRUE(huge_pages::resident(last));
  EXPECT_EQ(cached_result_bytes(), 0u);
  unmap_result(first, again);
  release_all_pools_scratch();
  EXPECT_EQ(cached_result_mappings(), 0u);
}

// A fresh result mapping below one huge page has its pages in memory before
// anything writes them, from its first page to its last.
TEST(WorkspacePool, SmallFreshResultMappingIsPopulated) {
  return_cached_slots();
  if (!huge_pages::kAvailable) GTEST_SKIP() << "no mappings here";
  const std::size_t probe_len = 4096;
  void* probe = huge_pages::map(probe_len);
  ASSERT_NE(probe, nullptr);
  // qemu-user takes the advice as a hint and does nothing with it.
  const bool populates = huge_pages::populate(probe, probe_len) && huge_pages::resident(probe);
  huge_pages::unmap(probe, probe_len);
  if (!populates) GTEST_SKIP() << "this system does not populate mappings";
  const std::size_t n = (std::size_t{1} << 20) + 64;
  std::size_t len = 0;
  void* p = map_result(n, &len);
  ASSERT_NE(p, nullptr);
  EXPECT_LT(len, huge_pages::kHugePage);
  EXPECT_TRUE(huge_pages::resident(p));
  EXPECT_TRUE(huge_pages::resident(static_cast<char*>(p) + (len - 1)));
  unmap_result(p, len);
  return_cached_slots();
}

TEST(Staging, AlignedInputIsViewedInPlace) {
  WorkspacePool pool;
  std::vector<double> v{1, 2, 3};
  auto view = stage_in(pool, "in", v.data(), 3);
  EXPECT_EQ(view.data(), v.data());
  EXPECT_EQ(pool.grows(), 0u);
}

TEST(Staging, MisalignedInputIsCopied) {
  WorkspacePool pool;
  alignas(16) unsigned char buf[8 * 5 + 8];
  double vals[4] = {1.0, -2.0, 3.5, 1e300};
  std::memcpy(buf + 4, vals, sizeof(vals));
  const double* mis = reinterpret_cast<const double*>(buf + 4);
  auto view = stage_in(pool, "in", mis, 2, 2);
  EXPECT_NE(static_cast<const void*>(view.data()), static_cast<const void*>(mis));
  EXPECT_EQ(view(0, 0), 1.0);
  EXPECT_EQ(view(1, 1), 1e300);
}

TEST(Staging, ComplexAt8ButNot16IsMisaligned) {
  WorkspacePool pool;
  alignas(16) double buf[6] = {1, 2, 3, 4, 0, 0};
  auto* mis = reinterpret_cast<const std::complex<double>*>(buf + 1);
  auto view = stage_in(pool, "c", mis, 2);
  EXPECT_NE(static_cast<const void*>(view.data()), static_cast<const void*>(mis));
  EXPECT_EQ(view(0).real(), 2.0);
  EXPECT_EQ(view(1).imag(), 5.0 - 5.0);  // buf[4]
}

TEST(Staging, MisalignedOutputArrivesOnlyAtCopyBack) {
  WorkspacePool pool;
  alignas(16) unsigned char buf[8 * 3 + 8] = {};
  double* mis = reinterpret_cast<double*>(buf + 4);
  auto out = stage_out(pool, "out", mis, 1, 3);
  out.target(0, 0) = 7.0;
  out.target(0, 2) = -1.0;
  double first;
  std::memcpy(&first, buf + 4, 8);
  EXPECT_EQ(first, 0.0);
  out.copy_back();
  std::memcpy(&first, buf + 4, 8);
  EXPECT_EQ(first, 7.0);
}

TEST(Staging, EmptyArraysMoveNothing) {
  WorkspacePool pool;
  const double* mis = reinterpret_cast<const double*>(reinterpret_cast<uintptr_t>(nullptr) + 4);
  auto view = stage_in(pool, "e", mis, 0);
  EXPECT_EQ(view.extent(0), 0u);
  auto out = stage_out(pool, "eo", const_cast<double*>(mis), 0, 3);
  out.copy_back();  // zero bytes, no memcpy on a null slot
  SUCCEED();
}

TEST(Staging, CopyInAlwaysCopies) {
  WorkspacePool pool;
  std::vector<int> v{1, 2, 3};
  auto view = copy_in(pool, "cfg", v.data(), 3);
  v[0] = 99;
  EXPECT_EQ(view(0), 1);
}

TEST(Staging, ExtentsBeyond32BitAreRefused) {
  WorkspacePool pool;
  double x = 0;
  EXPECT_THROW(stage_in(pool, "big", &x, int64_t(1) << 31), std::invalid_argument);
}

TEST(VersionCheck, AcceptsOnlyThisMinorRelease) {
  EXPECT_TRUE(interpreter_version_compatible("3.13.0 (main, Oct  1 2024)", "3.13"));
  EXPECT_TRUE(interpreter_version_compatible("3.13.2", "3.13"));
  EXPECT_TRUE(interpreter_version_compatible("3.13", "3.13"));
  EXPECT_FALSE(interpreter_version_compatible("3.130", "3.13"));
  EXPECT_FALSE(interpreter_version_compatible("3.12.4", "3.13"));
  EXPECT_FALSE(interpreter_version_compatible("3.1", "3.13"));
  EXPECT_FALSE(interpreter_version_compatible(nullptr, "3.13"));
}

TEST(DeviceStateRegistry, ExpiredEntriesAreDroppedAndLiveOnesReleased) {
  release_device_states();  // start empty
  int released = 0;
  auto keep = std::make_shared<bool>(true);
  register_device_state(keep, [&] { ++released; });
  for (int i = 0; i < 1000; ++i) {
    auto flag = std::make_shared<bool>(true);
    register_device_state(flag, [&] { released += 1000; });
  }                                         // every temporary flag has expired
  EXPECT_LE(device_state_entries(), 200u);  // pruned as it grew, not 1001 entries
  release_device_states();
  EXPECT_EQ(released, 1);  // only the live owner's action ran
  EXPECT_EQ(device_state_entries(), 0u);
}

TEST(DeviceStateRegistry, FlagClearedByOwnerSkipsRelease) {
  release_device_states();
  int released = 0;
  auto flag = std::make_shared<bool>(true);
  register_device_state(flag, [&] { ++released; });
  *flag = false;  // owner in destruction
  release_device_states();
  EXPECT_EQ(released, 0);
}
