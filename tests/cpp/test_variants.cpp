// The variant dispatch: which variant runs for each tier, the tier this
// processor is detected as (RADIREDIDE_EXPECT_TIER, set by the emulated legs,
// names the tier the emulated model must be taken for), and the build's cap
// on the tiers (RADIREDIDE_EXPECT_CAP, set by the capped legs, names the tier
// the build was configured with).
#include "common/variants.hpp"

#include <gtest/gtest.h>

#include "support.hpp"

#include <cstdlib>
#include <string>

using namespace radiredide;

namespace {

struct WhichTier {
  template <Isa I>
  RR_INLINE Isa operator()() const {
    return I;
  }
};

}  // namespace

TEST(Variants, DetectedTier) {
  const Isa p = processor_isa();
  EXPECT_TRUE(runs(Isa::generic));
  EXPECT_TRUE(runs(detected_isa()));
  if (const char* want = std::getenv("RADIREDIDE_EXPECT_TIER")) {
    EXPECT_EQ(std::string(want), tier_name(p));
  }
#if !RR_X86
  EXPECT_EQ(p, Isa::generic);
#endif
}

// The kernels' tier is the processor's, cut down to the build's cap; runs()
// admits exactly the tiers up to it.
TEST(Variants, DetectedTierStopsAtTheCap) {
  if (const char* want = std::getenv("RADIREDIDE_EXPECT_CAP")) {
    EXPECT_EQ(std::string(want), tier_name(kMaxIsa));
  }
  const Isa p = processor_isa(), d = detected_isa();
  EXPECT_EQ(d, p > kMaxIsa ? kMaxIsa : p) << tier_name(p) << " capped at " << tier_name(kMaxIsa);
  for (Isa i : {Isa::generic, Isa::avx2, Isa::avx512, Isa::avx512vl})
    EXPECT_EQ(runs(i), i <= p && i <= kMaxIsa) << tier_name(i);
  // What a kernel with every tier dispatches to.
  const Isa ran = variants::run<Isa::avx512vl, Isa::avx512, Isa::avx2, Isa::generic>(d,
                                                                                     WhichTier{});
  EXPECT_EQ(ran, RR_X86 ? d : Isa::generic);
  EXPECT_LE(static_cast<int>(ran), static_cast<int>(kMaxIsa));
}

// The widest variant a kernel has at or below the tier asked for; off x86-64
// always the generic one.
TEST(Variants, RunPicksTheWidestVariantAtOrBelowTheTier) {
  struct Case {
    Isa asked, three, two;  // run<avx512vl, avx2, generic>, run<avx512, generic>
  };
  const Case cases[] = {
      {Isa::generic, Isa::generic, Isa::generic},
      {Isa::avx2, Isa::avx2, Isa::generic},
      {Isa::avx512, Isa::avx2, Isa::avx512},
      {Isa::avx512vl, Isa::avx512vl, Isa::avx512},
  };
  for (const Case& c : cases) {
    const Isa three = variants::run<Isa::avx512vl, Isa::avx2, Isa::generic>(c.asked, WhichTier{});
    const Isa two = variants::run<Isa::avx512, Isa::generic>(c.asked, WhichTier{});
    const Isa flat = variants::run_flat<Isa::avx512vl, Isa::avx2, Isa::generic>(c.asked,
                                                                                WhichTier{});
    EXPECT_EQ(three, RR_X86 ? c.three : Isa::generic) << tier_name(c.asked);
    EXPECT_EQ(two, RR_X86 ? c.two : Isa::generic) << tier_name(c.asked);
    EXPECT_EQ(flat, three) << tier_name(c.asked);
  }
}
