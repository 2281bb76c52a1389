#pragma once
// Page mappings for large scratch buffers.  A buffer's first touch costs one
// page fault per 4 KiB page; a region marked for transparent huge pages, where
// the kernel offers them, faults once per 2 MiB.  Everything here is advice:
// where the kernel refuses it, nothing changes but the fault count.
#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace radiredide::huge_pages {

constexpr std::size_t kHugePage = std::size_t{1} << 21;

// bytes rounded up to whole huge pages; 0 when that overflows.
inline std::size_t rounded(std::size_t bytes) {
  if (bytes > SIZE_MAX - (kHugePage - 1)) return 0;
  return (bytes + kHugePage - 1) & ~(kHugePage - 1);
}

#if defined(__linux__) && defined(MADV_HUGEPAGE)
inline constexpr bool kAvailable = true;

// Marks the whole huge pages inside [p, p + bytes) for transparent huge pages.
inline void advise(void* p, std::size_t bytes) {
  const auto lo = reinterpret_cast<std::uintptr_t>(p);
  if (bytes < kHugePage || lo > UINTPTR_MAX - bytes) return;
  const std::uintptr_t mask = static_cast<std::uintptr_t>(kHugePage) - 1;
  const std::uintptr_t a = (lo + mask) & ~mask;
  const std::uintptr_t b = (lo + bytes) & ~mask;
  if (b > a) ::madvise(reinterpret_cast<void*>(a), b - a, MADV_HUGEPAGE);
}

// A private anonymous mapping of len bytes (a multiple of kHugePage), aligned
// to kHugePage and marked for huge pages; null when the kernel refuses.
inline void* map_aligned(std::size_t len) {
  if (len == 0 || len > SIZE_MAX - kHugePage) return nullptr;
  void* raw = ::mmap(nullptr, len + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                     -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto r = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t a = (r + kHugePage - 1) & ~(static_cast<std::uintptr_t>(kHugePage) - 1);
  if (a > r) ::munmap(raw, a - r);
  const std::size_t tail = (r + len + kHugePage) - (a + len);
  if (tail > 0) ::munmap(reinterpret_cast<void*>(a + len), tail);
  ::madvise(reinterpret_cast<void*>(a), len, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(a);
}

// A private anonymous mapping of len bytes, page-aligned; null when the
// kernel refuses.  Unmapping it returns its pages to the system at once.
inline void* map(std::size_t len) {
  if (len == 0) return nullptr;
  void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

inline void unmap(void* p, std::size_t len) {
  if (p) ::munmap(p, len);
}

// Maps in every page of [p, p + len) for writing, in one system call, as
// writes would one fault at a time; whether the kernel did.  Nothing where it
// cannot (before Linux 5.14, or short of memory): writes then fault the pages
// in.
inline bool populate(void* p, std::size_t len) {
#if defined(MADV_POPULATE_WRITE)
  constexpr int kPopulateWrite = MADV_POPULATE_WRITE;
#else
  constexpr int kPopulateWrite = 23;  // Linux's value on every architecture
#endif
  return p != nullptr && ::madvise(p, len, kPopulateWrite) == 0;
}

// Whether the page that holds p is in memory.  A fresh mapping's pages are
// not, and its first writes fault them in (milliseconds per huge page on some
// virtual machines); memory that was written before is.  True where the kernel
// does not say.
inline bool resident(const void* p) {
  static const std::uintptr_t page = [] {
    const long n = ::sysconf(_SC_PAGESIZE);
    return static_cast<std::uintptr_t>(n > 0 ? n : 4096);
  }();
  unsigned char in = 1;
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(p) & ~(page - 1);
  if (::mincore(reinterpret_cast<void*>(at), 1, &in) != 0) return true;
  return (in & 1) != 0;
}
#else
inline constexpr bool kAvailable = false;
inline void advise(void*, std::size_t) {}
inline void* map_aligned(std::size_t) { return nullptr; }
inline void* map(std::size_t) { return nullptr; }
inline void unmap(void*, std::size_t) {}
inline bool populate(void*, std::size_t) { return false; }
inline bool resident(const void*) { return true; }
#endif

}  // namespace radiredide::huge_pages
