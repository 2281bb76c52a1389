#pragma once
// The one place where the supported Kokkos releases (3.4.1, the one of Debian's
// trilinos package, to 3.7, 4.x and 5.x) differ in the API this module uses.
#include <Kokkos_Core.hpp>

#if defined(KOKKOS_ENABLE_OPENMP)
#include <omp.h>
#endif
#if KOKKOS_VERSION < 30700 && defined(KOKKOS_ENABLE_OPENMP)
#include <atomic>
#include <mutex>
#endif

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

// Kokkos 3.4 to 3.6 run a launch with the whole OpenMP team only on a thread
// whose thread-local instance pointer is set, which Kokkos sets on the thread
// that initialised it alone; TeamLease lends that instance to other threads.
// Kokkos 3.7 renamed the instance (OpenMPExec became OpenMPInternal) and no
// longer reads the pointer outside the deprecated partition_master: like 4.x,
// it launches with the whole team from any thread outside a parallel region,
// so TeamLease has nothing to lend there.
#if KOKKOS_VERSION < 30700 && defined(KOKKOS_ENABLE_OPENMP)
#define RADIREDIDE_KOKKOS_LENDS_TEAM 1
namespace radiredide::compat::team_detail {
using OpenMPInstance = Kokkos::Impl::OpenMPExec;
// The instance this thread launches with; null on any thread but the one
// that initialised Kokkos.
inline OpenMPInstance*& instance_of_this_thread() { return Kokkos::Impl::t_openmp_instance; }
}  // namespace radiredide::compat::team_detail
#endif

namespace radiredide::compat {

// Start Kokkos without writing to stdout or stderr: the import of a module must
// not corrupt a host program whose output is data.  Kokkos's start-up warnings
// (the OpenMP binding advice goes to stdout in 3.4, to stderr in 4.x) are off
// unless the user set KOKKOS_DISABLE_WARNINGS, whose value then decides exactly
// as Kokkos reads it (a setting made here would override the variable in 4.x
// and conflict with it in 3.4).  Nothing else is set: threads, binding and tools
// come from Kokkos's own environment variables and defaults.
inline void initialize_default() {
  const bool quiet = std::getenv("KOKKOS_DISABLE_WARNINGS") == nullptr;
#if KOKKOS_VERSION >= 30700
  Kokkos::InitializationSettings settings;
  if (quiet) settings.set_disable_warnings(true);
  Kokkos::initialize(settings);
#else
  Kokkos::InitArguments args;
  args.disable_warnings = quiet;
  Kokkos::initialize(args);
#endif
}

// Whether some component already finalised Kokkos in this process (it cannot
// be started again).  Kokkos before 4.0 cannot tell, and reports false.
inline bool was_finalized() {
#if KOKKOS_VERSION >= 40000
  return Kokkos::is_finalized();
#else
  return false;
#endif
}

// Kokkos 3.4 does not report fences to the Tools fence callbacks.
inline constexpr bool tools_report_fences = KOKKOS_VERSION >= 30500;

// What a report to the Tools begin-fence callback stands for.  Kokkos 4 and
// later report, besides the fences a caller asks for:
//  - the global fences Kokkos itself inserts before every dispatch callback
//    while tool callbacks are installed (named "... Kokkos Profile Tool
//    Fence"; a tool can waive them only through its settings request at
//    Kokkos's initialisation, long before a caller installs callbacks);
//  - each global fence once per enabled execution space, every report
//    carrying the global-synchronisation device id of its space;
//  - the instance fences with which this module waits for its own launches
//    to complete (Kokkos's default label for an unnamed instance fence; Kokkos
//    names every fence it issues itself).
enum class FenceReport { requested, tool_inserted, global_repeat, launch_wait };

inline FenceReport classify_fence_report([[maybe_unused]] std::string_view name,
                                         [[maybe_unused]] uint32_t device_id) {
#if KOKKOS_VERSION >= 30500
  namespace X = Kokkos::Tools::Experimental;
#if KOKKOS_VERSION >= 40000
  const uint32_t global = X::int_for_synchronization_reason(X::GlobalDeviceSynchronization);
#else
  const uint32_t global = X::Impl::int_for_synchronization_reason(X::GlobalDeviceSynchronization);
#endif
  if (name.ends_with("Kokkos Profile Tool Fence")) return FenceReport::tool_inserted;
  const X::ExecutionSpaceIdentifier id = X::identifier_from_devid(device_id);
  if (id.device_id == 0 && id.instance_id == global)
    return id.type == X::DeviceTypeTraits<Kokkos::DefaultExecutionSpace>::id
               ? FenceReport::requested
               : FenceReport::global_repeat;
  if (name.ends_with("::fence: Unnamed Instance Fence")) return FenceReport::launch_wait;
#endif
  return FenceReport::requested;
}

// "major.minor.patch" of the linked Kokkos.
inline std::string version_text() {
  constexpr int v = KOKKOS_VERSION;
  return std::to_string(v / 10000) + "." + std::to_string(v / 100 % 100) + "." +
         std::to_string(v % 100);
}

// Number of threads of the default execution space.
inline int default_concurrency() {
  return static_cast<int>(Kokkos::DefaultExecutionSpace().concurrency());
}

// The OpenMP team for whichever thread calls.
//
// Kokkos 4 and later run a launch with the whole team from any thread, one
// launch at a time per instance; Kokkos 3.7 does too, each thread's launch on
// a team of its own.  Kokkos 3.4 to 3.6 know their OpenMP instance only on
// the thread that initialised it (a thread-local pointer); on any other thread
// it takes every launch for one made inside a parallel region and runs it on
// the calling thread alone, and once the initialising thread has ended, on
// every thread.  A lease lends the instance to the calling thread for as long
// as it lives, and `launch` takes one around each launch: the thread that
// holds the lease launches with the whole team (libgomp gives each thread
// that opens a parallel region a team of its own threads), and the instance's
// per-thread data stays in one thread's use at a time, because only one thread
// holds a lease at once.  A thread that finds the lease taken runs its
// launches on itself alone, as inside a parallel region, so that it never
// touches the instance's data.  Inside a parallel region (a forked child's
// calls, a launch from a kernel) a lease does nothing.  Leases nest: an inner
// one on the same thread does nothing.
#ifdef RADIREDIDE_KOKKOS_LENDS_TEAM
namespace team_detail {
inline std::atomic<OpenMPInstance*> instance{nullptr};
inline std::mutex holder;
inline thread_local bool leased = false;
// Counts the finalisations made under a lease: a lease that outlives one
// leaves the thread's pointer as Kokkos left it (cleared, or a new instance
// if Kokkos was started again), never the freed instance it saw.
inline std::atomic<uint64_t> finalized{0};
}  // namespace team_detail

class TeamLease {
 public:
  TeamLease() {
    using namespace team_detail;
    if (leased || omp_get_level() != 0) return;
    OpenMPInstance* const own = instance_of_this_thread();
    if (own != nullptr) instance.store(own, std::memory_order_relaxed);
    OpenMPInstance* const team = instance.load(std::memory_order_relaxed);
    if (team == nullptr) return;
    saved_ = own;
    finalized_ = finalized.load(std::memory_order_relaxed);
    holds_ = holder.try_lock();
    instance_of_this_thread() = holds_ ? team : nullptr;
    leased = active_ = true;
  }
  ~TeamLease() {
    if (!active_) return;
    if (team_detail::finalized.load(std::memory_order_relaxed) == finalized_)
      team_detail::instance_of_this_thread() = saved_;
    team_detail::leased = false;
    if (holds_) team_detail::holder.unlock();
  }
  TeamLease(const TeamLease&) = delete;
  TeamLease& operator=(const TeamLease&) = delete;

  // Whether this thread's launches reach the team: it holds the lease, or an
  // outer lease of this thread does, or it is the thread that started Kokkos.
  // False inside a parallel region.
  static bool team_here() {
    return omp_get_level() == 0 && team_detail::instance_of_this_thread() != nullptr;
  }

  // Kokkos is about to be finalised under this lease (or one around it): the
  // instance goes away, on this thread as on the one that initialised it.
  void finalizing() {
    team_detail::instance.store(nullptr, std::memory_order_relaxed);
    team_detail::finalized.fetch_add(1, std::memory_order_relaxed);
  }

 private:
  team_detail::OpenMPInstance* saved_ = nullptr;
  uint64_t finalized_ = 0;
  bool holds_ = false;
  bool active_ = false;
};

// Remember the calling thread's instance, if it is the one that initialised
// Kokkos: later leases lend it to other threads, also after this one ended.
inline void adopt_team() {
  if (team_detail::instance_of_this_thread() != nullptr && omp_get_level() == 0)
    team_detail::instance.store(team_detail::instance_of_this_thread(), std::memory_order_relaxed);
}
#else
class TeamLease {
 public:
  TeamLease() {}
  ~TeamLease() {}
  TeamLease(const TeamLease&) = delete;
  TeamLease& operator=(const TeamLease&) = delete;
  // Kokkos 3.7 and later launch on the team from any thread outside a
  // parallel region.
  static bool team_here() {
#if defined(KOKKOS_ENABLE_OPENMP)
    return omp_get_level() == 0;
#else
    return true;
#endif
  }
  void finalizing() {}
};
inline void adopt_team() {}
#endif

}  // namespace radiredide::compat
