// launch(): every item of the range runs exactly once, on any team, whatever
// the range's start and index type; a thread other than the one that started
// Kokkos launches with the whole team; a launch on the calling thread alone
// runs there; the policy that places launches on the team or the calling
// thread, from what it has learnt.
#include "common/launch.hpp"

#include <Kokkos_Core.hpp>
#include <gtest/gtest.h>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <thread>
#include <tuple>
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

// Counts the samples [i len, (i + 1) len) of item i, clipped to n.
struct CountChunk {
  std::atomic<int32_t>* seen;
  int64_t len, n;
  void operator()(const int64_t i) const {
    for (int64_t s = i * len; s < n && s < (i + 1) * len; ++s)
      seen[s].fetch_add(1, std::memory_order_relaxed);
  }
};

// A chunked launch runs the team's chunks on the team, and one thread's where
// it runs on one thread; every sample once either way.
TEST(Launch, ChunkedFollowsTheThreadsThatRunIt) {
  const int team = Kokkos::DefaultExecutionSpace().concurrency();
  if (team < 2) GTEST_SKIP() << "one thread";
  constexpr int64_t n = 10'000;
  std::unique_ptr<std::atomic<int32_t>[]> seen(new std::atomic<int32_t>[n]);
  for (int64_t i = 0; i < n; ++i) seen[i] = 0;
  std::vector<int> asked;
  using Policy = Kokkos::RangePolicy<Kokkos::DefaultExecutionSpace, Kokkos::IndexType<int64_t>>;
  const auto run = [&] {
    radiredide::launch_chunked("test_launch_chunked", [&](int threads) {
      asked.push_back(threads);
      const int64_t chunks = 4 * static_cast<int64_t>(threads);
      return radiredide::Chunked<Policy, CountChunk>{Policy(0, chunks),
                                                     {seen.get(), (n + chunks - 1) / chunks, n}};
    });
  };
  run();  // the site's first launch, an item for every thread: the team's
  EXPECT_EQ(asked, std::vector<int>{team});
  asked.clear();
#pragma omp parallel num_threads(1)
  run();  // inside a region: on this thread
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back(), 1);
  for (int64_t i = 0; i < n; ++i) ASSERT_EQ(seen[i].load(), 2) << "sample " << i;
}

// The placement of one launch, from what is known of its work and the team.
TEST(LaunchPolicy, OnTeam) {
  namespace P = radiredide::launch_policy;
  const P::TeamCost unknown{};
  const P::TeamCost idle{true, 20'000, 1.0};     // waking the team: 20 us
  const P::TeamCost busy{true, 2'000'000, 2.0};  // 2 ms, threads at half speed
  struct Case {
    const char* what;
    int64_t items, team;
    bool team_here;
    double alone_ns, team_work_ns;
    P::TeamCost cost;
    bool expect;
    double alone_share = 1;
  };
  const Case cases[] = {
      {"a first launch (nothing known) with an item per thread", 64, 8, true, -1, -1, idle, true},
      {"a first launch with fewer items than threads", 4, 8, true, -1, -1, idle, false},
      {"one item", 1, 8, true, 1e9, -1, idle, false},
      {"a thread without the team", 64, 8, false, 1e9, -1, idle, false},
      {"a team of one", 64, 1, true, 1e9, -1, idle, false},
      {"the team's cost unknown at this load: tried", 64, 8, true, 1'000, -1, unknown, true},
      {"cheap work beside the team's wake-up", 64, 8, true, 10'000, -1, idle, false},
      {"costly work shared on an idle machine", 64, 8, true, 1'000'000, -1, idle, true},
      // 20 us + 24 us / 8 = 23 us against 24 us alone: just worth it.
      {"work just above the break-even", 64, 8, true, 24'000, -1, idle, true},
      {"work just below it", 64, 8, true, 22'000, -1, idle, false},
      // Busy: 2 ms + 2 * 8 ms / 8 = 4 ms against 8 ms alone; 2 ms + 2 * 2.2 ms
      // / 8 = 2.55 ms against 2.2 ms.
      {"costly work, every CPU busy", 64, 8, true, 8e6, -1, busy, true},
      {"middling work, every CPU busy", 64, 8, true, 2.2e6, -1, busy, false},
      // Two items share over two threads only: 20 us + 38 us / 2 > 38 us.
      {"two items, not enough to share", 2, 8, true, 38'000, -1, idle, false},
      {"two items worth sharing", 2, 8, true, 100'000, -1, idle, true},
      // The team's own CPU time per item, when known, is what its threads share.
      {"items slower on the team than alone", 64, 8, true, 100'000, 800'000, idle, false},
      // Never measured alone: the team's CPU time stands in, and the team must
      // be predicted a quarter faster.  20 us + 1 ms / 8 = 145 us; 20 us + 40
      // us / 8 = 25 us, 1.6 times faster than 40 us; 20 us + 24 us / 8 = 23 us,
      // faster than 24 us but not by a quarter: measured alone once.
      {"never alone, the team far faster", 64, 8, true, -1, 1'000'000, idle, true},
      {"never alone, the team faster by more than a quarter", 64, 8, true, -1, 40'000, idle, true},
      {"never alone, the team a little faster", 64, 8, true, -1, 24'000, idle, false},
      {"never alone, the team's cost unknown at this load", 64, 8, true, -1, 24'000, unknown, true},
      // A team of two asks only to be faster: 20 us + 100 us / 2 < 100 us.
      {"never alone, a team of two a little faster", 64, 2, true, -1, 100'000, idle, true},
      {"never alone, a team of two slower", 64, 2, true, -1, 30'000, idle, false},
      // Three threads ask the quarter: 20 us + 66 us / 3 = 42 us, 1.57 times
      // faster than 66 us; 20 us + 33 us / 3 = 31 us, faster than 33 us but
      // not by a quarter.
      {"never alone, three items, the team faster by more than a quarter", 3, 8, true, -1, 66'000,
       idle, true},
      {"never alone, three items, the team a little faster", 3, 8, true, -1, 33'000, idle, false},
      // A thread alone that has had half its CPU lately would take twice the
      // CPU time: 20 us + 24 us / 8 = 23 us is then faster than 48 us by far.
      {"never alone, the team a little faster, half a CPU alone", 64, 8, true, -1, 24'000, idle,
       true, 0.5},
      // Busy: 2 ms + 2 * 3.2 ms / 8 = 2.8 ms, faster than 3.2 ms but not by a
      // quarter, and twice as fast as 6.4 ms.
      {"never alone, every CPU busy, a whole CPU alone", 64, 8, true, -1, 3.2e6, busy, false},
      {"never alone, every CPU busy, half a CPU alone", 64, 8, true, -1, 3.2e6, busy, true, 0.5},
      {"measured alone, half a CPU alone", 64, 8, true, 22'000, -1, idle, false, 0.5},
  };
  for (const Case& c : cases) {
    P::Outlook o;
    o.items = c.items, o.team = c.team, o.team_here = c.team_here;
    o.alone_ns = c.alone_ns, o.team_work_ns = c.team_work_ns, o.cost = c.cost;
    o.alone_share = c.alone_share;
    EXPECT_EQ(P::on_team(o), c.expect) << c.what;
  }
}

// The team's cost is a line through the team launches' wall times against
// each thread's share of work; what was learnt fades with time.
TEST(LaunchPolicy, TeamCostLine) {
  namespace P = radiredide::launch_policy;
  P::CostLine line;
  EXPECT_FALSE(line.line(8).known);
  int64_t now = 1;
  for (int k = 0; k < 200; ++k) {
    const double x = 1'000.0 * (1 + k % 10);
    line.add(x, 30'000 + 2 * x, ++now);
  }
  P::TeamCost c = line.line(8);
  ASSERT_TRUE(c.known);
  EXPECT_NEAR(c.fixed_ns, 30'000, 1);
  EXPECT_NEAR(c.slope, 2, 1e-6);
  // Shares all alike: no slope can be told; 1, and the mean excess.
  P::CostLine flat;
  for (int k = 0; k < 50; ++k) flat.add(5'000, k % 2 ? 14'000 : 16'000, ++now);
  c = flat.line(8);
  EXPECT_DOUBLE_EQ(c.slope, 1);
  EXPECT_NEAR(c.fixed_ns, 10'000, 1'000);
  // A sample long after the others outweighs them.
  const int64_t later = now + 10 * static_cast<int64_t>(P::kHalfLifeNs);
  flat.add(5'000, 105'000, later);
  EXPECT_NEAR(flat.line(8).fixed_ns, 100'000, 2'000);
  // Load levels keep costs of their own; a spinning team not yet seen costs
  // what a sleeping one does; an unrenewed cost fades by half a half-life.
  P::TeamCosts costs;
  costs.add(2, false, 1'000, 5'001'000, now, 8);
  EXPECT_FALSE(costs.get(0, false, now).known);
  EXPECT_NEAR(costs.get(2, true, now).fixed_ns, 5'000'000, 1);
  costs.add(2, true, 1'000, 11'000, now, 8);
  EXPECT_NEAR(costs.get(2, true, now).fixed_ns, 10'000, 1);
  EXPECT_NEAR(costs.get(2, false, now + static_cast<int64_t>(P::kHalfLifeNs)).fixed_ns, 2'500'000,
              1);
  // A spinning team costs no more than a sleeping one: one slow launch that
  // found it spinning does not make it dearer than waking it.
  P::TeamCosts slow_spin;
  slow_spin.add(0, false, 1'000, 401'000, now, 8);
  slow_spin.add(0, true, 5'000'000, 14'000'000, now, 8);
  EXPECT_NEAR(slow_spin.get(0, true, now).fixed_ns, 400'000, 1);
  EXPECT_NEAR(slow_spin.get(0, false, now).fixed_ns, 400'000, 1);
}

// A site's work is learnt per size class of its units of work, so that cheap
// and costly launches of the same number of items are told apart.
TEST(LaunchPolicy, SiteWorkBySize) {
  namespace P = radiredide::launch_policy;
  P::SiteWork site;
  double alone = 0, team = 0;
  const int64_t now = 1;
  site.predict(1000, now, &alone, &team);
  EXPECT_LT(alone, 0);                              // nothing known
  site.after_alone(192.0 * 4, 7'680, now);          // cheap: 10 ns a unit
  site.after_team(192.0 * 3000, 192.0 * 3000 * 3);  // costly: 3 ns a unit on the team
  site.predict(192.0 * 4, now, &alone, &team);
  EXPECT_DOUBLE_EQ(alone, 7'680);
  EXPECT_LT(team, 0);
  site.predict(192.0 * 3000, now, &alone, &team);
  EXPECT_DOUBLE_EQ(team, 192.0 * 3000 * 3);
  EXPECT_LT(alone, 0);  // never measured alone in this class
  // A size between them borrows the nearest class's rate.
  site.predict(192.0 * 8, now, &alone, &team);
  EXPECT_DOUBLE_EQ(alone, 192.0 * 8 * 10);
  // A time alone above the team's CPU time (a launch alone that waited 40 ns a
  // unit) fades towards it while no launch alone renews it; one below it stays.
  site.after_alone(192.0 * 3000, 192.0 * 3000 * 43, now);
  site.predict(192.0 * 3000, now, &alone, &team);
  EXPECT_DOUBLE_EQ(alone, 192.0 * 3000 * 43);
  site.predict(192.0 * 3000, now + static_cast<int64_t>(P::kHalfLifeNs), &alone, &team);
  EXPECT_DOUBLE_EQ(alone, 192.0 * 3000 * (3 + 40.0 / 2));
  site.after_team(192.0 * 4, 192.0 * 4 * 20);  // cheap work slower on the team
  site.predict(192.0 * 4, now + 100 * static_cast<int64_t>(P::kHalfLifeNs), &alone, &team);
  EXPECT_DOUBLE_EQ(alone, 7'680);
}

// What slows a launch only adds to its time: a launch faster than the
// estimate moves it three quarters of the way, a slower one a quarter, so a
// site's cold first launch does not make its work look dear for long.
TEST(LaunchPolicy, SiteWorkBelievesFasterLaunches) {
  namespace P = radiredide::launch_policy;
  P::SiteWork site;
  double alone = 0, team = 0;
  site.after_team(1'000, 5'000'000);  // the first launch, on cold caches: 5 us a unit
  site.after_team(1'000, 1'000'000);  // then 1 us a unit
  site.predict(1'000, 1, &alone, &team);
  EXPECT_DOUBLE_EQ(team, 2'000'000);
  site.after_team(1'000, 6'000'000);  // one slow launch
  site.predict(1'000, 1, &alone, &team);
  EXPECT_DOUBLE_EQ(team, 3'000'000);
  site.after_alone(1'000, 8'000'000, 1);  // alone, once held up
  site.after_alone(1'000, 2'000'000, 1);
  site.predict(1'000, 1, &alone, &team);
  EXPECT_DOUBLE_EQ(alone, 3'500'000);
}

// The share of its CPU that a thread alone has had: CPU time over wall time,
// summed over the latest launches alone, per load level; 1 where unknown,
// and fading towards 1 while no launch renews it.
TEST(LaunchPolicy, AloneShare) {
  namespace P = radiredide::launch_policy;
  P::AloneShare share;
  const int64_t now = 1'000;
  EXPECT_DOUBLE_EQ(share.get(2, now), 1);
  share.add(2, 1e6, 1e6, now);   // 1 ms with its whole CPU,
  share.add(2, 5e6, 10e6, now);  // then 10 ms with half of it
  const double keep = 1 - P::kLearningRate;
  const double learnt = (keep * 1e6 + 5e6) / (keep * 1e6 + 10e6);
  EXPECT_DOUBLE_EQ(share.get(2, now), learnt);
  EXPECT_DOUBLE_EQ(share.get(0, now), 1);  // another level
  EXPECT_DOUBLE_EQ(share.get(2, now + static_cast<int64_t>(P::kHalfLifeNs)), 1 - (1 - learnt) / 2);
  P::AloneShare stalled;
  stalled.add(1, 0, 4e6, now);  // no CPU time at all: still a finite guess
  EXPECT_GT(stalled.get(1, now), 0);
}

// The load comes from windows of /proc/stat; one that cannot be read is
// tried once per window, and the level stays as it was.
TEST(LaunchPolicy, MachineLoad) {
  namespace P = radiredide::launch_policy;
  EXPECT_EQ(P::MachineLoad::level_for(0.2, 8), 0);
  EXPECT_EQ(P::MachineLoad::level_for(1.0, 8), 1);
  EXPECT_EQ(P::MachineLoad::level_for(7.9, 8), 2);
  static int reads = 0;
  P::MachineLoad unreadable([](P::MachineLoad::Sample&) {
    ++reads;
    return false;
  });
  int64_t now = 1'000'000'000;
  for (int k = 0; k < 3500; ++k) EXPECT_EQ(unreadable.level(now + k * 1'000), 0);
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(unreadable.level(now + P::kLoadWindowNs), 0);
  EXPECT_EQ(reads, 2);
  EXPECT_DOUBLE_EQ(unreadable.least_share(), 0.5);
}

// A thread alone counts on 1 / (1 + k) of its CPU, k the other processes'
// busy threads per CPU, rounded up and at least one.
TEST(LaunchPolicy, LeastShare) {
  namespace P = radiredide::launch_policy;
  for (const auto& [busy, cpus, least] : {std::tuple{0.0, 8.0, 0.5},
                                          {8.0, 8.0, 0.5},
                                          {8.5, 8.0, 1.0 / 3},
                                          {16.0, 8.0, 1.0 / 3},
                                          {3.0, 2.0, 1.0 / 3},
                                          {20.0, 8.0, 0.25}})
    EXPECT_DOUBLE_EQ(P::MachineLoad::least_share_for(busy, cpus), least) << busy << " on " << cpus;
  // From /proc/stat: other processes keep twice as many threads busy as
  // there are CPUs over a window.
  static int64_t ticks = 0;
  P::MachineLoad sampled([](P::MachineLoad::Sample& s) {
    s.busy_ticks = ticks;
    return true;
  });
  const double cpus = static_cast<double>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
  const double tick_ns = 1e9 / static_cast<double>(std::max(1L, sysconf(_SC_CLK_TCK)));
  const int64_t now = 1'000'000'000;
  sampled.level(now);
  ticks = static_cast<int64_t>(std::llround(2 * cpus * P::kLoadWindowNs / tick_ns));
  EXPECT_EQ(sampled.level(now + P::kLoadWindowNs), 2);
  EXPECT_DOUBLE_EQ(sampled.least_share(), 1.0 / 3);
}

// Kokkos finalised under a lease inside another (finalize_kokkos called from
// C++ code that already holds one): the outer lease must not put the freed
// instance back, or starting Kokkos again on this thread would finalise it a
// second time.
TEST(TeamLease, FinalizeUnderAnOuterLease) {
#if KOKKOS_VERSION >= 40000
  GTEST_SKIP() << "Kokkos 4 and later cannot be started again in a process";
#else
  {
    const radiredide::compat::TeamLease outer;
    radiredide::compat::TeamLease inner;
    inner.finalizing();
    Kokkos::finalize();
  }
  Kokkos::initialize();
  radiredide::compat::adopt_team();
  expect_each_item_once<Kokkos::DefaultExecutionSpace, int64_t>(0, 100000);
#endif
}

}  // namespace
