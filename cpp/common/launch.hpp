#pragma once
// Launching a kernel over a range of independent work items.
//
// Kokkos cuts a range into one fixed share per thread of the team, so a launch
// ends when the slowest thread has finished its share.  On a machine that is
// not idle, one thread of the team often waits for its CPU (another process
// runs there, or the thread is still waking up), and the whole launch waits
// with it.  `launch` gives each thread the same share, its home, but the
// thread takes its home's items in a few blocks from a counter of the home's
// own; a thread that has finished its home takes blocks from the others'
// homes that are not yet taken.  A thread that starts late thus finds part of
// its home done by the others.  On an idle machine every thread runs its own
// home, with one uncontended atomic per block.
//
// Waking a team and waiting at its end for every thread to check in has a
// price of its own, which small launches do not repay, and which grows to
// milliseconds when the team's CPUs run other processes: a thread whose CPU is
// taken checks in late even when the others have done all the work.  So each
// launch site learns, per size class (the range's length in powers of two),
// whether the team is faster than one thread would be: the team's wall time
// against the CPU time its threads spent running items, which is what the
// calling thread alone would have spent (or what it took alone, once known).
// When the team has lost over its latest launches (once it has had 32 of them
// at the site's start, 8 on each later return), the site's launches of that
// class run on the calling thread alone until they have taken sixteen times
// what the team lost, and then the team gets its chance again; at once, when
// a launch on the calling thread took several times as long as the site's
// latest team launch (its work has grown).  No threshold is fixed in advance:
// what pays depends on the kernel, the machine and its load, and is measured
// as the process runs.  On an idle machine (no other process keeps a CPU
// busy: /proc/stat, sampled every 0.1 s) only the team launches that found
// the team asleep are scored: launches that follow each other closely keep
// the team awake and their data in its caches, which a launch-by-launch
// account cannot see, so they stay on the team.
//
// It is still one Kokkos launch under the kernel's label (tools and the
// residency counters see the same launches), every item runs exactly once with
// the same body, and no item's result depends on which thread ran it or when,
// so the bits do not change.  A launch on the calling thread alone runs the
// range as given, inside a parallel region of one thread (Kokkos then runs it
// there, in order).  A team of one (Kokkos::Serial, a process with one thread,
// a launch made inside a parallel region) runs the range as given.
#include "common/kokkos_compat.hpp"

#include <Kokkos_Core.hpp>

#if defined(KOKKOS_ENABLE_OPENMP)
#include <omp.h>
#endif
#include <time.h>

#include <unistd.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <mutex>
#include <type_traits>
#include <vector>

namespace radiredide {
namespace launch_detail {

// Blocks per home: enough for the others to take over most of a late thread's
// home, few enough that taking a block costs nothing next to running it.
inline constexpr int64_t kBlocksPerHome = 4;

// One thread's home, alone on its cache lines: its counter is written for
// every block taken from it.
struct alignas(128) Home {
  std::atomic<int64_t> next{0};
  int64_t end = 0;
  int64_t work_ns = 0;  // CPU time its thread spent on items, written by that thread
};

inline int64_t thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

template <class F, class Index>
struct Dealt {
  F f;
  int64_t team;
  int64_t block;
  Home* homes;

  void run_home(Home& h) const {
    // A home already taken whole is only read, so the threads that look at
    // it once their own is done leave its line with its owner.
    while (h.next.load(std::memory_order_relaxed) < h.end) {
      const int64_t lo = h.next.fetch_add(block, std::memory_order_relaxed);
      if (lo >= h.end) return;
      const int64_t hi = h.end - lo > block ? lo + block : h.end;
      for (int64_t i = lo; i < hi; ++i) f(static_cast<Index>(i));
    }
  }

  // Thread t runs its own home, then what is left of the others'.
  void operator()(const int64_t t) const {
    const int64_t start = thread_cpu_ns();
    for (int64_t k = 0; k < team; ++k) run_home(homes[(t + k) % team]);
    homes[t].work_ns = thread_cpu_ns() - start;
  }
};

// ---------------------------------------------------------------- team or calling thread
// Team launches of a row (since the site last came back to the team) before
// its score may send the site to the calling thread.
inline constexpr int32_t kChances = 8;
// A site's first row is longer: a process's first launches pay for its
// start (pages touched for the first time, threads woken, caches filled) on
// the team more than alone, and a site that goes to the calling thread then
// finds its team asleep and its data in another cache when it comes back.
inline constexpr int32_t kFirstChances = 32;
// A team launch found the team asleep when the calling thread's last one
// ended more than kAwakeNs ago (libgomp's threads sleep after a short spin).
// While other processes keep CPUs busy, the first such launch of a row is not
// scored: waking the team costs that launch what the launches that follow it
// do not pay.  On an idle machine only such launches are scored: a launch
// that follows another closely finds the team awake and its data in its
// caches, and keeps them so for the launches after it, which a
// launch-by-launch account cannot see.  The time alone between rows is longer
// there (kIdleAloneFactor).
inline constexpr int64_t kAwakeNs = 50000;
inline constexpr int64_t kIdleAloneFactor = 32;
// Time spent on the calling thread alone, as a multiple of the row's score
// (what the team lost lately), before the team is tried again: trying costs
// at most about a sixteenth of the time the site runs.
inline constexpr int64_t kAloneFactor = 16;
// A launch on the calling thread that takes this many times as long as the
// site's latest team launch sends the next one back to the team: the site's
// work has grown since the team last failed to pay.
inline constexpr int64_t kRetryFactor = 4;

// When the calling thread's latest team launch ended (steady clock, ns).
inline thread_local int64_t last_team_end_ns = 0;

// What one launch site has learnt about one size class.  A site starts on
// the team.
struct SiteClass {
  std::atomic<int64_t> alone_ns{0};  // time still to spend alone; the team when <= 0
  std::atomic<int64_t> score_ns{0};  // what the team lost lately (decaying sum; < 0: won)
  std::atomic<int32_t> scored{0};    // team launches scored in this row
  std::atomic<int32_t> row_length{kFirstChances};  // launches to score before a verdict
  std::atomic<bool> woke_team{false};              // a launch of this row found the team asleep
  std::atomic<int64_t> team_wall_ns{0};            // the latest team launch's wall time
  std::atomic<int64_t> alone_item_ns{0};           // CPU time per item alone, smoothed; 0 unknown

  bool use_team() const { return alone_ns.load(std::memory_order_relaxed) <= 0; }

  // The team ran a launch of n items in `wall_ns`, its threads spending
  // `work_ns` of CPU time on them.  It is scored against what the calling
  // thread alone takes: the work (but threads that share their CPUs work
  // slower than one alone, so what the calling thread took alone for as many
  // items, when it is known and less).  Each launch adds what the team lost
  // (or, negative, won) to a sum in which older launches weigh less (by 7/8
  // a launch); once a row has kChances launches scored (kFirstChances in the
  // site's first row), a sum above zero sends the site to the calling thread.
  // `awake`: the team had run a launch of this thread just before; `busy`:
  // other processes keep CPUs busy.
  void after_team(int64_t wall_ns, int64_t work_ns, int64_t n, bool awake, bool busy) {
    team_wall_ns.store(wall_ns, std::memory_order_relaxed);
    if (!busy && awake) return;
    if (busy && !awake && !woke_team.exchange(true, std::memory_order_relaxed)) return;
    const int64_t item = alone_item_ns.load(std::memory_order_relaxed);
    const int64_t alone = item > 0 && item * n < work_ns ? item * n : work_ns;
    const int64_t old = score_ns.load(std::memory_order_relaxed);
    const int64_t score = old - old / 8 + (wall_ns - alone);
    score_ns.store(score, std::memory_order_relaxed);
    const int32_t length = row_length.load(std::memory_order_relaxed);
    if (scored.fetch_add(1, std::memory_order_relaxed) + 1 < length || score <= 0) return;
    alone_ns.store((busy ? kAloneFactor : kIdleAloneFactor) * score, std::memory_order_relaxed);
    row_length.store(kChances, std::memory_order_relaxed);
    score_ns.store(0, std::memory_order_relaxed);
    scored.store(0, std::memory_order_relaxed);
    woke_team.store(false, std::memory_order_relaxed);
  }

  // The calling thread ran a launch of n items alone, in `cpu_ns` of its CPU
  // time (time that other processes took from it is not the site's).
  void after_alone(int64_t cpu_ns, int64_t n) {
    const int64_t item = cpu_ns / (n > 0 ? n : 1);
    const int64_t old = alone_item_ns.load(std::memory_order_relaxed);
    alone_item_ns.store(old > 0 ? (3 * old + item) / 4 : item, std::memory_order_relaxed);
    if (cpu_ns > kRetryFactor * team_wall_ns.load(std::memory_order_relaxed))
      alone_ns.store(0, std::memory_order_relaxed);
    else
      alone_ns.fetch_sub(cpu_ns, std::memory_order_relaxed);
  }
};

// ---------------------------------------------------------------- the machine's load
// Whether other processes keep CPUs busy: the CPU time of the whole machine
// (/proc/stat, all CPUs) less this process's own, over the latest window of
// at least kLoadWindowNs, above half a CPU.
inline constexpr int64_t kLoadWindowNs = 100000000;

struct LoadSample {
  int64_t at_ns = 0, busy_ticks = 0, own_ns = 0;
};

inline bool read_load(LoadSample& out) {
  std::FILE* f = std::fopen("/proc/stat", "r");
  if (f == nullptr) return false;
  unsigned long long v[8] = {};
  const int got = std::fscanf(f, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2],
                              &v[3], &v[4], &v[5], &v[6], &v[7]);
  std::fclose(f);
  if (got < 5) return false;
  int64_t all = 0;
  for (const unsigned long long x : v) all += static_cast<int64_t>(x);
  out.busy_ticks = all - static_cast<int64_t>(v[3] + v[4]);  // less idle and iowait
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  out.own_ns = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  return true;
}

struct MachineLoad {
  std::mutex sampling;
  LoadSample last;  // under `sampling`
  std::atomic<int64_t> sampled_at{0};
  std::atomic<bool> others_busy{false};
  const int64_t tick_ns = [] {
    const long hz = sysconf(_SC_CLK_TCK);
    return hz > 0 ? 1000000000 / hz : 10000000;
  }();

  bool busy(int64_t now) {
    if (now - sampled_at.load(std::memory_order_relaxed) < kLoadWindowNs || !sampling.try_lock())
      return others_busy.load(std::memory_order_relaxed);
    LoadSample next;
    if (now - last.at_ns >= kLoadWindowNs && read_load(next)) {
      next.at_ns = now;
      if (last.at_ns != 0) {
        const int64_t others_ns = (next.busy_ticks - last.busy_ticks) * tick_ns -
                                  (next.own_ns - last.own_ns);
        others_busy.store(2 * others_ns > now - last.at_ns, std::memory_order_relaxed);
      }
      last = next;
      sampled_at.store(now, std::memory_order_relaxed);
    }
    sampling.unlock();
    return others_busy.load(std::memory_order_relaxed);
  }
};

inline MachineLoad& machine_load() {
  static MachineLoad* load = new MachineLoad;  // plain memory at exit
  return *load;
}

// Size classes: the range's length rounded down to a power of two.
inline constexpr int kClasses = 64;
inline int size_class(int64_t n) {
  return static_cast<int>(std::bit_width(static_cast<uint64_t>(n))) - 1;
}

// One table per launch site (the kernel's type and policy).
template <class Policy, class F>
SiteClass& site_class(int64_t n) {
  static SiteClass classes[kClasses];
  return classes[size_class(n)];
}

inline int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Whether a launch made inside a parallel region of one thread runs there.
// Kokkos 4 and later open a nested team instead when nested parallelism is on.
inline bool runs_inside_region() {
#if KOKKOS_VERSION >= 40000 && defined(KOKKOS_ENABLE_OPENMP)
  return omp_get_max_active_levels() <= 1;
#else
  return true;
#endif
}

// The policy as given, on the calling thread, as Kokkos runs a launch made
// inside a parallel region.
template <class Policy, class F>
void run_alone(const char* label, const Policy& policy, const F& f) {
  std::exception_ptr failed;
#pragma omp parallel num_threads(1)
  {
    try {
      Kokkos::parallel_for(label, policy, f);
    } catch (...) {
      failed = std::current_exception();
    }
  }
  if (failed) std::rethrow_exception(failed);
}

}  // namespace launch_detail

template <class Space, class... Traits, class F>
void launch(const char* label, const Kokkos::RangePolicy<Space, Traits...>& policy, const F& f) {
  namespace D = launch_detail;
  using Policy = Kokkos::RangePolicy<Space, Traits...>;
  using Index = typename Policy::index_type;
  if constexpr (std::is_same_v<typename Policy::execution_space, Kokkos::Serial>) {
    Kokkos::parallel_for(label, policy, f);
    return;
  }
  const compat::TeamLease lease;
  const int64_t begin = static_cast<int64_t>(policy.begin());
  const int64_t n = static_cast<int64_t>(policy.end()) - begin;
  const int64_t team = static_cast<int64_t>(policy.space().concurrency());
  if (team <= 1) {
    Kokkos::parallel_for(label, policy, f);
    return;
  }
  D::SiteClass& site = D::site_class<Policy, F>(n > 0 ? n : 1);
  const bool busy = D::machine_load().busy(D::now_ns());
  if (D::runs_inside_region() && (n <= 1 || !site.use_team())) {
    const int64_t c0 = D::thread_cpu_ns();
    D::run_alone(label, policy, f);
    if (n > 1) site.after_alone(D::thread_cpu_ns() - c0, n);
    return;
  }
  std::vector<D::Home> homes(static_cast<size_t>(team));
  for (int64_t t = 0; t < team; ++t) {
    homes[t].next.store(begin + n * t / team, std::memory_order_relaxed);
    homes[t].end = begin + n * (t + 1) / team;
  }
  const int64_t per_block = n / (team * D::kBlocksPerHome);
  const D::Dealt<F, Index> dealt{f, team, per_block > 1 ? per_block : 1, homes.data()};
  const int64_t t0 = D::now_ns();
  Kokkos::parallel_for(
      label, Kokkos::RangePolicy<Space, Kokkos::IndexType<int64_t>>(policy.space(), 0, team),
      dealt);
  const int64_t t1 = D::now_ns();
  int64_t work = 0;
  for (const D::Home& h : homes) work += h.work_ns;
  const bool awake = D::last_team_end_ns != 0 && t0 - D::last_team_end_ns < D::kAwakeNs;
  D::last_team_end_ns = t1;
  site.after_team(t1 - t0, work, n, awake, busy);
}

}  // namespace radiredide
