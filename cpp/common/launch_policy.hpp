#pragma once
// Where a launch runs: on the OpenMP team, or on the calling thread alone.
//
// A team launch costs more than its share of the work: the team's threads
// must be woken (microseconds when they still spin, more once they sleep),
// and the launch ends only when every thread has checked in, which takes
// milliseconds when the team's CPUs run other processes.  That cost belongs
// to the process and the machine, not to a kernel, so it is learnt once for
// the whole process, from every team launch of every site: a straight line
// through the launches' wall times against the share of work each thread had,
//
//     team wall time = fixed + slope * (work / threads that share it),
//
// kept apart for a team that still spins and one that sleeps, and for each
// level of load that other processes put on the machine.  What a launch will
// cost alone is learnt per launch site, from every launch of the site, team or
// alone, by the site's units of work (its items times the work of one item,
// which the caller states when it varies); until a launch of its size has
// run alone, its time alone is guessed from its CPU time on the team and the
// share of its CPU that a thread alone has had lately (`AloneShare`).  A
// launch then goes to the team when the team's predicted time beats the time
// alone: see `on_team`.
//
// Nothing here changes what runs: every item runs once, with the same body,
// so the bits are the same wherever the launch goes.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace radiredide::launch_policy {

// ---------------------------------------------------------------- the decision
// What the team costs, as learnt at the current load: `fixed_ns + slope *
// share` for a launch whose threads each have `share` of work.  `known` is
// false until a team launch has been seen in this state lately.
struct TeamCost {
  bool known = false;
  double fixed_ns = 0;
  double slope = 1;
};

// What a launch is decided on.
struct Outlook {
  int64_t items = 0;         // the range's length
  int64_t team = 1;          // threads in the team
  bool team_here = false;    // the calling thread can launch on the team now
  double alone_ns = -1;      // its predicted wall time alone; < 0 never measured
  double team_work_ns = -1;  // the CPU time its items take on the team; < 0 unknown
  double alone_share = 1;    // the share of its CPU a thread alone has had lately (0, 1]
  TeamCost cost;
};

// How many times faster than its time alone, as guessed, the team must be
// predicted to run a launch whose time alone has never been measured, for
// that launch to skip measuring it.  The guess is the team's CPU time over
// the share of its CPU that a thread alone has had lately (`AloneShare`:
// about 1 on an idle machine, a half where another process runs on every
// CPU).  It errs both ways.  Many threads that touch fresh pages of one
// output slow each other (a 60 us copy alone has taken 1 ms of eight
// threads' CPU time), but that passes with the fresh pages: the site's CPU
// time on the team falls at its next launch on pages in memory, which then
// runs alone where the team is no longer sure to win.  On pages in memory, a
// thread alone has taken from 0.6 to 3 times the CPU time that its items took
// on the team: a fill of more memory than one core's cache holds, or a copy
// of what the team's threads left in their own caches, runs slower alone.
// A launch that runs alone to be measured where the team would have won
// loses the team's whole advantage, in a process's first calls; so the
// margin asked is small, enough to measure the launches that the team would
// barely speed up.  A launch shared by fewer than 2 * kSureGain threads asks
// only half their number: two threads cannot be predicted much faster, and
// they slow each other far less.
inline constexpr double kSureGain = 1.25;

// The team when it is predicted to finish first.  A launch of one item, or
// on a thread that cannot reach the team, runs alone.  The first launch of a
// site (nothing known about its work) goes to the team when each of its
// threads gets an item, and is measured there.  A team whose cost is not known
// at the current load is tried, to learn it.
inline bool on_team(const Outlook& o) {
  if (!o.team_here || o.items <= 1 || o.team <= 1) return false;
  if (o.alone_ns < 0 && o.team_work_ns < 0) return o.items >= o.team;
  if (!o.cost.known) return true;
  const double sharing = static_cast<double>(std::min(o.items, o.team));
  const double work = o.team_work_ns >= 0 ? o.team_work_ns : o.alone_ns;
  const double team_ns = o.cost.fixed_ns + o.cost.slope * work / sharing;
  if (o.alone_ns < 0) return std::min(kSureGain, sharing / 2) * team_ns < work / o.alone_share;
  return team_ns < o.alone_ns;
}

// ---------------------------------------------------------------- the team's cost
// Each launch moves the line's weights by this much: the latest few dozen
// launches decide.
inline constexpr double kLearningRate = 1.0 / 16;
// What was learnt also fades with time, by half each kHalfLifeNs: a cost that
// no team launch has renewed lately is trusted less and less (the fixed cost
// shrinks towards nothing, the slope towards 1), so ever smaller launches try
// the team again and renew it.  Load that has gone is thus noticed within a
// few seconds, by launches that lose little if it has not.
inline constexpr double kHalfLifeNs = 1e9;

inline double faded(int64_t age_ns) {
  return std::exp2(-static_cast<double>(age_ns > 0 ? age_ns : 0) / kHalfLifeNs);
}

// The weight that running sums keep when a sample comes at `now`, the latest
// having come at `at_ns` (0: none, and nothing to keep).
inline double kept(int64_t at_ns, int64_t now) {
  return at_ns != 0 ? (1 - kLearningRate) * faded(now - at_ns) : 0;
}

// An online least-squares line y = fixed + slope * x, whose older samples
// weigh less.  Not thread-safe: TeamCosts guards it.
struct CostLine {
  double w = 0, x = 0, y = 0, xx = 0, xy = 0;  // weighted sums
  int64_t at_ns = 0;                           // the latest sample; 0 none

  void add(double sx, double sy, int64_t now) {
    const double keep = kept(at_ns, now);
    w = keep * w + 1;
    x = keep * x + sx;
    y = keep * y + sy;
    xx = keep * xx + sx * sx;
    xy = keep * xy + sx * sy;
    at_ns = now;
  }

  // The line through the samples.  The slope is at least 1 (a team cannot
  // share work faster than its threads run it) and at most `team` (no worse
  // than one thread doing every share); while the samples' shares are too
  // alike to tell a slope, it is 1 and the fixed cost is their mean excess.
  TeamCost line(int64_t team) const {
    if (at_ns == 0) return {};
    const double mx = x / w, my = y / w;
    const double var = xx / w - mx * mx;
    double slope = 1;
    if (var > 0.0625 * mx * mx) slope = (xy / w - mx * my) / var;
    slope = std::clamp(slope, 1.0, static_cast<double>(team));
    return {true, std::max(0.0, my - slope * mx), slope};
  }
};

// How busy other processes keep the machine: idle (less than half a CPU),
// some of its CPUs, most of them.
inline constexpr int kLoadLevels = 3;

// The team's cost for the whole process, per load level, for a team that
// still spins (it ran a launch of this thread a moment ago) and one that
// sleeps.  Written under a mutex that a launch only tries (a busy mutex skips
// the sample); read through a copy published in atomics, without a lock.
class TeamCosts {
 public:
  // As learnt, faded by its age.  A spinning team costs at most what a
  // sleeping one does, at every share: its fixed cost and slope are each at
  // most the sleeping team's (few launches find the team spinning, so one
  // slow launch among them, a first run that faulted in fresh pages, would
  // otherwise set its cost for long).  A team never seen at this level is
  // unknown.
  TeamCost get(int level, bool awake, int64_t now) const {
    const TeamCost asleep = read(published_[level][0], now);
    if (!awake) return asleep;
    const TeamCost spinning = read(published_[level][1], now);
    if (!asleep.known) return spinning;
    if (!spinning.known) return asleep;
    return {true, std::min(spinning.fixed_ns, asleep.fixed_ns),
            std::min(spinning.slope, asleep.slope)};
  }

  // A team launch: each of its threads had `share_ns` of work, and it took
  // `wall_ns`.
  void add(int level, bool awake, double share_ns, double wall_ns, int64_t now, int64_t team) {
    if (!mutex_.try_lock()) return;
    CostLine& line = lines_[level][awake];
    line.add(share_ns, wall_ns, now);
    const TeamCost c = line.line(team);
    Published& p = published_[level][awake];
    p.fixed_ns.store(c.fixed_ns, std::memory_order_relaxed);
    p.slope.store(c.slope, std::memory_order_relaxed);
    p.at_ns.store(now, std::memory_order_relaxed);
    mutex_.unlock();
  }

 private:
  struct Published {
    std::atomic<double> fixed_ns{0}, slope{1};
    std::atomic<int64_t> at_ns{0};
  };
  static TeamCost read(const Published& p, int64_t now) {
    const int64_t at = p.at_ns.load(std::memory_order_relaxed);
    if (at == 0) return {};
    const double fade = faded(now - at);
    return {true, fade * p.fixed_ns.load(std::memory_order_relaxed),
            1 + fade * (p.slope.load(std::memory_order_relaxed) - 1)};
  }
  std::mutex mutex_;
  CostLine lines_[kLoadLevels][2];
  Published published_[kLoadLevels][2];
};

// ---------------------------------------------------------------- a site's work
// Launch sizes in units of work, rounded down to powers of two.
inline constexpr int kClasses = 64;
inline int size_class(double units) {
  return static_cast<int>(std::bit_width(static_cast<uint64_t>(units < 1 ? 1 : units))) - 1;
}

// How far one launch moves a site's estimate towards its own time: most of
// the way when it was faster, a quarter when slower.  What slows a launch
// down only adds to its time (its first run meets cold caches and fresh
// pages, a thread waits for its CPU), so a faster launch is the better
// witness of what the work costs; a slower one must recur to count.
inline constexpr double kFasterStep = 0.75;
inline constexpr double kSlowerStep = 0.25;

// What one launch site's launches took, per unit of work, per size class:
// wall time alone and CPU time on the team, each a running mean that moves
// by kFasterStep or kSlowerStep (an estimate of 0 is unknown).  A class that
// has no estimate borrows the nearest class's that has one; a time alone
// that was never measured there is unknown.  A time alone above the team's
// CPU time for the same work (a launch alone that waited for its CPU, or met
// cold caches) is trusted less the longer no launch alone renews it: it
// fades towards the team's CPU time as the team's cost does, so a launch
// that the team won by such a time alone is tried alone again now and then.
class SiteWork {
 public:
  void after_alone(double units, double wall_ns, int64_t now) {
    Rates& r = rates_[size_class(units)];
    blend(r.alone, units, wall_ns);
    r.alone_at.store(now, std::memory_order_relaxed);
  }
  void after_team(double units, double cpu_ns) {
    blend(rates_[size_class(units)].team, units, cpu_ns);
  }

  // The predicted time alone and CPU time on the team for `units` at `now`
  // (each < 0 where unknown).
  void predict(double units, int64_t now, double* alone_ns, double* team_ns) const {
    const int c = size_class(units);
    for (int d = 0; d < kClasses; ++d) {
      for (const int k : {c - d, c + d}) {
        if (k < 0 || k >= kClasses) continue;
        const double a = rates_[k].alone.load(std::memory_order_relaxed);
        const double t = rates_[k].team.load(std::memory_order_relaxed);
        if (a <= 0 && t <= 0) continue;
        double alone = a;
        if (t > 0 && a > t)
          alone = t + (a - t) * faded(now - rates_[k].alone_at.load(std::memory_order_relaxed));
        *alone_ns = a > 0 ? alone * units : -1;
        *team_ns = t > 0 ? t * units : -1;
        return;
      }
    }
    *alone_ns = *team_ns = -1;
  }

 private:
  struct Rates {
    std::atomic<double> alone{0}, team{0};  // ns per unit
    std::atomic<int64_t> alone_at{0};       // when a launch alone last renewed `alone`
  };
  static void blend(std::atomic<double>& rate, double units, double ns) {
    const double r = ns / (units < 1 ? 1 : units);
    const double old = rate.load(std::memory_order_relaxed);
    const double step = r < old ? kFasterStep : kSlowerStep;
    rate.store(old > 0 ? old + (r - old) * step : r, std::memory_order_relaxed);
  }
  Rates rates_[kClasses];
};

// ---------------------------------------------------------------- a thread alone
// The share of its CPU that a launch alone has had lately, per load level:
// its thread's CPU time over its wall time, summed over the latest launches
// alone, so that the longest weigh most.  About 1 on an idle machine; where
// other processes keep the CPUs busy, a thread alone waits for its CPU as the
// team's threads do (beside one busy process on each of eight CPUs it has had
// about half of it), and takes that much longer than its CPU time.  It is 1
// at a level where no launch alone was timed, and what was learnt fades
// towards 1 as the team's cost fades.
//
// Only launches expected to take at least kShareMinNs are timed: reading a
// thread's CPU time is a system call (a quarter of a microsecond, twice),
// which a short launch would feel.
//
// A wait for the CPU lasts a scheduler slice (milliseconds) however short the
// launch that meets it, so a few short launches that each met one can make
// the share look far smaller than a thread alone has (a thirtieth, in a
// process whose longer launches alone had most of their CPU).  Launches then
// stay on the team, guessed too slow alone, and none runs alone to correct
// it; so the share used is at least what the machine's load leaves a thread
// (MachineLoad::least_share).
inline constexpr double kShareMinNs = 100'000;

class AloneShare {
 public:
  double get(int level, int64_t now) const {
    // Acquire: a reader that sees the time of a launch sees its share too.
    const int64_t at = at_ns_[level].load(std::memory_order_acquire);
    if (at == 0) return 1;
    return 1 - faded(now - at) * (1 - share_[level].load(std::memory_order_relaxed));
  }

  // A launch alone at `level` whose thread had `cpu_ns` of CPU time in
  // `wall_ns`.  Written under a mutex that it only tries, as TeamCosts.
  void add(int level, double cpu_ns, double wall_ns, int64_t now) {
    if (wall_ns <= 0 || !mutex_.try_lock()) return;
    Sums& s = sums_[level];
    const double keep = kept(s.at_ns, now);
    s.cpu = keep * s.cpu + std::clamp(cpu_ns, 0.0, wall_ns);
    s.wall = keep * s.wall + wall_ns;
    s.at_ns = now;
    // At least a hundredth, so that a launch that saw no CPU time leaves the
    // guess of a time alone finite.
    share_[level].store(std::max(0.01, s.cpu / s.wall), std::memory_order_relaxed);
    at_ns_[level].store(now, std::memory_order_release);
    mutex_.unlock();
  }

 private:
  struct Sums {
    double cpu = 0, wall = 0;  // weighted sums
    int64_t at_ns = 0;         // the latest launch; 0 none
  };
  std::mutex mutex_;
  Sums sums_[kLoadLevels];
  std::atomic<double> share_[kLoadLevels] = {};
  std::atomic<int64_t> at_ns_[kLoadLevels] = {};
};

// ---------------------------------------------------------------- the machine's load
// The load level from the CPU time of the whole machine (/proc/stat, all
// CPUs) less this process's own, over windows of at least kLoadWindowNs.  A
// /proc/stat that cannot be read (a restricted container) is tried once per
// window and leaves the level as it was (idle at first).
inline constexpr int64_t kLoadWindowNs = 50'000'000;

class MachineLoad {
 public:
  // The machine's busy time (in clock ticks) and this process's CPU time, now.
  struct Sample {
    int64_t at_ns = 0, busy_ticks = 0, own_ns = 0;
  };
  using Reader = bool (*)(Sample& out);

  explicit MachineLoad(Reader read = &read_proc_stat) : read_(read) {}

  int level(int64_t now) {
    if (now - tried_at_.load(std::memory_order_relaxed) < kLoadWindowNs || !sampling_.try_lock())
      return level_.load(std::memory_order_relaxed);
    if (now - tried_at_.load(std::memory_order_relaxed) >= kLoadWindowNs) {
      tried_at_.store(now, std::memory_order_relaxed);
      Sample next;
      if (read_(next)) {
        next.at_ns = now;
        if (last_.at_ns != 0) {
          const double busy = others_busy_cpus(last_, next);
          level_.store(level_for(busy, cpus_), std::memory_order_relaxed);
          busy_cpus_.store(busy, std::memory_order_relaxed);
        }
        last_ = next;
      }
    }
    sampling_.unlock();
    return level_.load(std::memory_order_relaxed);
  }

  // The level where other processes keep `busy_cpus` of the `cpus` CPUs busy.
  static int level_for(double busy_cpus, double cpus) {
    return busy_cpus < 0.5 ? 0 : busy_cpus < cpus / 2 ? 1 : 2;
  }

  // The least share of its CPU that a thread alone can count on at the load
  // last sampled.
  double least_share() const {
    return least_share_for(busy_cpus_.load(std::memory_order_relaxed), cpus_);
  }

  // A thread waits for its CPU no longer than the other threads there run:
  // where other processes keep `busy_cpus` of the `cpus` CPUs busy, with k
  // of their threads per CPU (rounded up, and at least one: a wait that a
  // launch met had someone to wait for), it has at least 1 / (1 + k) of it.
  static double least_share_for(double busy_cpus, double cpus) {
    return 1 / (1 + std::max(1.0, std::ceil(busy_cpus / cpus)));
  }

  static bool read_proc_stat(Sample& out) {
    std::FILE* f = std::fopen("/proc/stat", "r");
    if (f == nullptr) return false;
    unsigned long long v[8] = {};
    const int got = std::fscanf(f, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1],
                                &v[2], &v[3], &v[4], &v[5], &v[6], &v[7]);
    std::fclose(f);
    if (got < 5) return false;
    int64_t all = 0;
    for (const unsigned long long x : v) all += static_cast<int64_t>(x);
    out.busy_ticks = all - static_cast<int64_t>(v[3] + v[4]);  // less idle and iowait
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    out.own_ns = static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
    return true;
  }

 private:
  // The CPUs that other processes kept busy between two samples.
  double others_busy_cpus(const Sample& a, const Sample& b) const {
    const double others = static_cast<double>((b.busy_ticks - a.busy_ticks) * tick_ns_ -
                                              (b.own_ns - a.own_ns));
    return std::max(0.0, others / static_cast<double>(b.at_ns - a.at_ns));
  }

  Reader read_;
  std::mutex sampling_;
  Sample last_;  // under sampling_
  std::atomic<int64_t> tried_at_{-kLoadWindowNs};
  std::atomic<int> level_{0};
  std::atomic<double> busy_cpus_{0};
  const int64_t tick_ns_ = [] {
    const long hz = sysconf(_SC_CLK_TCK);
    return hz > 0 ? 1'000'000'000 / hz : 10'000'000;
  }();
  const double cpus_ = [] {
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<double>(n) : 1.0;
  }();
};

// ---------------------------------------------------------------- process-wide state
// A team that ran a launch of this thread less than this long ago still
// spins: the module's default spin is 10 000 pauses (frame/loader.cpp), 0.25
// ms where a pause takes 25 ns and less where it is shorter.  Launches that
// take a sleeping team for a spinning one raise the spinning team's cost no
// higher than the sleeping team's (TeamCosts::get).
inline constexpr int64_t kSpinNs = 50'000;

inline int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

inline TeamCosts& team_costs() {
  static TeamCosts* costs = new TeamCosts;  // plain memory at exit
  return *costs;
}

inline AloneShare& alone_share() {
  static AloneShare* share = new AloneShare;  // plain memory at exit
  return *share;
}

inline MachineLoad& machine_load() {
  static MachineLoad* load = new MachineLoad;  // plain memory at exit
  return *load;
}

}  // namespace radiredide::launch_policy
