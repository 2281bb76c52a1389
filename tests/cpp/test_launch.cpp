// launch(): every item of the range runs exactly once, on any team, whatever
// the range's start and index type; a thread other than the one that started
// Kokkos launches with the whole team; a launch on the calling thread alone
// runs there; what a launch site learns sends its launches to the team or to
// the calling thread.
#include "common/launch.hpp"

#include <Kokkos_Core.hpp>
#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace {

template <class Index>
struct CountItem {
  std::atomic<int32_t>* seen;
  int64_t begin;
  void operator()(const Index i) const { seen[i - begin].fetch_add(1, std::memory_order_relaxed); }
};

template <class Space, class Index>
void expect_each_item_once(int64_t begin, int64_t end) {
  const int64_t n = end - begin;
  std::unique_ptr<std::atomic<int32_t>[]> seen(new std::atomic<int32_t>[n > 0 ? n : 1]);
  for (int64_t i = 0; i < n; ++i) seen[i] = 0;
  radiredide::launch("test_launch",
                     Kokkos::RangePolicy<Space, Kokkos::IndexType<Index>>(static_cast<Index>(begin),
                                                                          static_cast<Index>(end)),
                     CountItem<Index>{seen.get(), begin});
  for (int64_t i = 0; i < n; ++i) ASSERT_EQ(seen[i].load(), 1) << "item " << begin + i;
}

TEST(Launch, EveryItemOnce) {
  for (const auto& [b, e] : std::vector<std::pair<int64_t, int64_t>>{
           {0, 0}, {0, 1}, {5, 7}, {0, 64}, {3, 1003}, {0, 100000}}) {
    expect_each_item_once<Kokkos::DefaultExecutionSpace, int64_t>(b, e);
    expect_each_item_once<Kokkos::DefaultExecutionSpace, int32_t>(b, e);
    expect_each_item_once<Kokkos::Serial, int64_t>(b, e);
  }
}

// Records which OpenMP thread and which system thread ran each item, and
// writes a value that depends on the item only.
struct WhoRan {
  int* omp_id;
  std::thread::id* sys_id;
  double* value;
  int64_t sleep_us;
  void operator()(const int64_t i) const {
    omp_id[i] = omp_get_thread_num();
    sys_id[i] = std::this_thread::get_id();
    value[i] = std::sin(0.001 * static_cast<double>(i)) * std::exp(-1e-4 * static_cast<double>(i));
    if (sleep_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(sleep_us));
  }
};

struct Ran {
  std::vector<int> omp_id;
  std::vector<std::thread::id> sys_id;
  std::vector<double> value;
  explicit Ran(int64_t n) : omp_id(n, -1), sys_id(n), value(n, 0.0) {}
  WhoRan body(int64_t sleep_us) { return {omp_id.data(), sys_id.data(), value.data(), sleep_us}; }
  std::set<int> teammates() const { return {omp_id.begin(), omp_id.end()}; }
};

TEST(Launch, AnyCallingThreadGetsTheTeam) {
  if (Kokkos::DefaultExecutionSpace().concurrency() < 2) GTEST_SKIP() << "one thread";
  // Items that sleep for a while leave the others time to arrive, so a team
  // of more than one thread must show up among them.
  constexpr int64_t n = 64;
  Ran here(n), there(n);
  using Policy = Kokkos::RangePolicy<Kokkos::DefaultExecutionSpace, Kokkos::IndexType<int64_t>>;
  std::thread worker([&] {
    radiredide::launch("test_launch_worker", Policy(0, n), there.body(1000));
  });
  worker.join();
  EXPECT_GT(there.teammates().size(), 1u);
  Kokkos::parallel_for("test_launch_serial", Kokkos::RangePolicy<Kokkos::Serial>(0, n),
                       here.body(0));
  EXPECT_EQ(std::memcmp(here.value.data(), there.value.data(), n * sizeof(double)), 0);
}

TEST(Launch, AloneRunsOnTheCallingThread) {
  constexpr int64_t n = 1000;
  Ran ran(n);
  using Policy = Kokkos::RangePolicy<Kokkos::DefaultExecutionSpace, Kokkos::IndexType<int64_t>>;
  radiredide::launch_detail::run_alone("test_launch_alone", Policy(0, n), ran.body(0));
  for (int64_t i = 0; i < n; ++i) {
    ASSERT_EQ(ran.sys_id[i], std::this_thread::get_id()) << "item " << i;
    ASSERT_EQ(ran.omp_id[i], 0) << "item " << i;
  }
}

TEST(Launch, SitesLearnWhereLaunchesPay) {
  namespace D = radiredide::launch_detail;
  D::SiteClass s;
  // Team launches that lose (wall 500 ns for 400 ns of work): the site stays
  // on the team until kFirstChances of them are scored (kChances on later
  // returns).
  for (int32_t k = 0; k < D::kFirstChances; ++k) {
    EXPECT_TRUE(s.use_team()) << "after " << k << " losing launches";
    s.after_team(/*wall_ns=*/500, /*work_ns=*/400, /*n=*/4, /*awake=*/true, /*busy=*/true);
  }
  EXPECT_FALSE(s.use_team());
  // It stays on the calling thread for kAloneFactor times the score, counted
  // in the calling thread's CPU time: 100 ns lost a launch, each weighing 7/8
  // of the next.
  int64_t score = 0;
  for (int32_t k = 0; k < D::kFirstChances; ++k) score = score - score / 8 + 100;
  const int64_t budget = D::kAloneFactor * score;
  for (int64_t spent = 0; spent + 200 < budget; spent += 200) {
    s.after_alone(/*cpu_ns=*/200, /*n=*/4);
    ASSERT_FALSE(s.use_team()) << "after " << spent + 200 << " ns alone";
  }
  s.after_alone(200, 4);
  EXPECT_TRUE(s.use_team());
  // Now the team is scored against the 50 ns an item took alone, not its own
  // 400 ns of work: 300 ns for four items loses 100.  Wins weigh as much as
  // losses: a row of alternating wins of 150 and losses of 100 stays.
  for (int32_t k = 0; k < 4 * D::kChances; ++k) {
    s.after_team(k % 2 ? 50 : 300, 400, 4, true, /*busy=*/true);
    ASSERT_TRUE(s.use_team()) << "launch " << k;
  }
  for (int32_t k = 0; k < D::kChances && s.use_team(); ++k)
    s.after_team(300, 400, 4, true, /*busy=*/true);
  EXPECT_FALSE(s.use_team());
  // A launch alone that took several times the team's latest launch (its
  // work has grown) goes back to the team at once.
  s.after_alone(4 * 300 + 1, 4);
  EXPECT_TRUE(s.use_team());
  // The first launch of a row that had to wake the team is not scored.
  s.after_team(100000, 400, 4, /*awake=*/false, /*busy=*/true);
  for (int32_t k = 0; k + 1 < D::kChances; ++k)
    s.after_team(50, 400, 4, /*awake=*/k != 0, /*busy=*/true);
  s.after_team(50, 400, 4, true, /*busy=*/true);
  EXPECT_TRUE(s.use_team());
  // On an idle machine only the launches that found the team asleep count:
  // a row of launches that find it awake never sends the site away.
  D::SiteClass idle;
  for (int32_t k = 0; k < 4 * D::kFirstChances; ++k) {
    idle.after_team(500, 400, 4, /*awake=*/true, /*busy=*/false);
    ASSERT_TRUE(idle.use_team()) << "launch " << k;
  }
  for (int32_t k = 0; k < D::kFirstChances; ++k) {
    EXPECT_TRUE(idle.use_team()) << "after " << k << " launches that woke the team";
    idle.after_team(500, 400, 4, /*awake=*/false, /*busy=*/false);
  }
  EXPECT_FALSE(idle.use_team());
}

}  // namespace
