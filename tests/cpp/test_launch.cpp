// launch(): every item of the range runs exactly once, on any team, whatever
// the range's start and index type.
#include "common/launch.hpp"

#include <Kokkos_Core.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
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

}  // namespace
