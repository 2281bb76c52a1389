#pragma once
// Helpers of the C++ unit tests, one home each: bitwise comparison, the tier
// lists that the variant tests walk (and the walk itself), and the
// floating-point types of the typed tests.
#include "common/variants.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

// ---------------------------------------------------------------- bits

// The same bits: -0.0 is not 0.0, and a NaN matches only a NaN of its own
// payload and sign.
template <class T>
requires std::is_trivially_copyable_v<T>
bool same_bits(const T& a, const T& b) { return std::memcmp(&a, &b, sizeof(T)) == 0; }

// Element by element, and the same length (whatever the allocators).
template <class T, class A, class B>
bool same_bits(const std::vector<T, A>& a, const std::vector<T, B>& b) {
  static_assert(std::is_trivially_copyable_v<T>, "same_bits compares object representations");
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

// Normal values spread over 10^-k to 10^k (k = orders), so that a reordered
// sum or a fused multiply-add shows in the bits.
inline std::vector<double> spread(std::mt19937_64& rng, std::size_t n, int orders = 4) {
  std::normal_distribution<double> nd;
  std::vector<double> v(n);
  for (auto& x : v)
    x = nd(rng) * std::pow(10.0, static_cast<int>(rng() % (2 * orders + 1)) - orders);
  return v;
}

// ---------------------------------------------------------------- tiers

// Every tier, narrowest first.
inline constexpr radiredide::Isa kEveryTier[] = {radiredide::Isa::generic, radiredide::Isa::avx2,
                                                 radiredide::Isa::avx512,
                                                 radiredide::Isa::avx512vl};
// The tiers of the kernels whose widest variant is the AVX-512F one: asked
// for avx512vl, they would run that variant a second time.
inline constexpr radiredide::Isa kTiersToAvx512[] = {
    radiredide::Isa::generic, radiredide::Isa::avx2, radiredide::Isa::avx512};

inline const char* tier_name(radiredide::Isa i) {
  switch (i) {
    case radiredide::Isa::avx512vl:
      return "avx512vl";
    case radiredide::Isa::avx512:
      return "avx512";
    case radiredide::Isa::avx2:
      return "avx2";
    default:
      return "generic";
  }
}

// The tiers of a list that the kernels run here (this processor, the build's
// cap), in the list's order.
template <class List>
std::vector<radiredide::Isa> running(const List& tiers) {
  std::vector<radiredide::Isa> v;
  for (radiredide::Isa i : tiers)
    if (radiredide::runs(i)) v.push_back(i);
  return v;
}
inline std::vector<radiredide::Isa> running(std::initializer_list<radiredide::Isa> tiers) {
  return running<std::initializer_list<radiredide::Isa>>(tiers);
}

// run(isa) gives the bits of ref at every tier of the list that runs here;
// a failure shows `what` (a string, or a ::testing::Message naming the case)
// and the tier.
template <class T, class List, class Run, class What>
void expect_tiers(const List& tiers, const std::vector<T>& ref, const Run& run, const What& what) {
  for (radiredide::Isa isa : running(tiers))
    EXPECT_TRUE(same_bits(ref, run(isa))) << what << " at tier " << tier_name(isa);
}
template <class T, class Run, class What>
void expect_tiers(std::initializer_list<radiredide::Isa> tiers, const std::vector<T>& ref,
                  const Run& run, const What& what) {
  expect_tiers<T, std::initializer_list<radiredide::Isa>, Run, What>(tiers, ref, run, what);
}

// ---------------------------------------------------------------- typed tests

// The element types of the kernels that have a double and a float form:
// TYPED_TEST_SUITE(Suite, FloatTypes, FloatTypeNames) names the cases
// Suite/double and Suite/float.
using FloatTypes = ::testing::Types<double, float>;
struct FloatTypeNames {
  template <class T>
  static std::string GetName(int) {
    return std::is_same_v<T, float> ? "float" : "double";
  }
};
