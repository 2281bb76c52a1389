#pragma once
// Which calling threads may launch on an OpenMP team.
//
// GNU libgomp gives every thread that opens a parallel region a team of its
// own threads, which lives as long as that thread.  A host that calls from
// many threads would thus start a team per thread, and libgomp ends the
// process when the system refuses it a thread.  So at most as many calling
// threads as the team has threads hold a team at once; the others run their
// launches alone until a holder ends.  Before a thread first opens its team,
// the system must have room for the team's threads (their stacks in the
// address space, and pids under a cgroup's limit); where it has none, that
// thread runs alone for good.
#include <pthread.h>
#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace radiredide::team_slots {
namespace detail {

inline std::atomic<int64_t> holders{0};

// The stack size libgomp gives its threads: OMP_STACKSIZE or GOMP_STACKSIZE
// (a size with an optional B, K, M or G; kilobytes without), else the
// threads' default.
inline size_t stack_size() {
  for (const char* name : {"GOMP_STACKSIZE", "OMP_STACKSIZE"}) {
    const char* text = std::getenv(name);
    if (text == nullptr) continue;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 10);
    const char unit = end != nullptr ? static_cast<char>(*end | 0x20) : 'k';
    const int shift = unit == 'b' ? 0 : unit == 'm' ? 20 : unit == 'g' ? 30 : 10;
    if (v > 0) return static_cast<size_t>(v) << shift;
  }
  pthread_attr_t attr;
  size_t size = 8u << 20;
  if (pthread_getattr_default_np(&attr) == 0) {
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }
  return size;
}

// Whether this process's cgroup lets it start `threads` more (cgroup v2's
// pids.max against pids.current; true where there is no such limit).
inline bool pids_allow(int64_t threads) {
  std::ifstream cg("/proc/self/cgroup");
  std::string line, path;
  while (std::getline(cg, line))
    if (line.rfind("0::", 0) == 0) path = line.substr(3);
  if (path.empty()) return true;
  const std::string dir = "/sys/fs/cgroup" + path;
  std::ifstream max_file(dir + "/pids.max"), current_file(dir + "/pids.current");
  std::string max_text;
  int64_t current = 0;
  if (!(max_file >> max_text) || max_text == "max" || !(current_file >> current)) return true;
  return current + threads < std::atoll(max_text.c_str());
}

// Whether the system has room for `threads` more threads of libgomp's.
inline bool room_for(int64_t threads) {
  if (threads <= 0) return true;
  const size_t stacks = static_cast<size_t>(threads) * (stack_size() + (64u << 10));
  void* p = mmap(nullptr, stacks, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return false;
  munmap(p, stacks);
  return pids_allow(threads);
}

enum class State : uint8_t { none, holds, no_room };

// This thread's standing; gives its slot back when the thread ends.
struct Holder {
  State state = State::none;
  ~Holder() {
    if (state == State::holds) holders.fetch_sub(1, std::memory_order_relaxed);
  }
};
inline thread_local Holder holder;

}  // namespace detail

// Whether the calling thread may launch on a team of `team` threads: it holds
// a slot, or takes a free one (of at most `team`) when the system has room
// for the team's threads.
inline bool may_use_team(int64_t team) {
  using namespace detail;
  Holder& h = holder;
  if (h.state != State::none) return h.state == State::holds;
  int64_t n = holders.load(std::memory_order_relaxed);
  do {
    if (n >= team) return false;
  } while (!holders.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
  if (!room_for(team - 1)) {
    holders.fetch_sub(1, std::memory_order_relaxed);
    h.state = State::no_room;
    return false;
  }
  h.state = State::holds;
  return true;
}

// The thread that started Kokkos already has its team: it holds a slot.
inline void hold_started_team() {
  using namespace detail;
  if (holder.state == State::holds) return;
  holder.state = State::holds;
  holders.fetch_add(1, std::memory_order_relaxed);
}

// Slots held (for tests).
inline int64_t held() { return detail::holders.load(std::memory_order_relaxed); }

}  // namespace radiredide::team_slots
