// The list of targets, the choice among them, and the arithmetic the build keeps.
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>

#include "simd/dispatch.hpp"
#include "simd/tests/target_selection.hpp"

using sarnovix_testing::TargetSelection;

TEST(Dispatch, ThePlainTargetComesFirstAndEveryTableIsComplete) {
    ASSERT_FALSE(simd::targets().empty());
    EXPECT_EQ(simd::targets()[0], &simd::plain_target());
    EXPECT_STREQ(simd::plain_target().name, "scalar");
    EXPECT_TRUE(simd::plain_target().supported());
    std::set<std::string> names;
    for (const simd::Target* target : simd::targets()) {
        SCOPED_TRACE(target->name);
        EXPECT_TRUE(names.insert(target->name).second) << "two targets share a name";
        const simd::Kernels& k = target->kernels;
        EXPECT_TRUE(k.correlate && k.gradient_magnitude && k.gradient_magnitude_direction && k.scale && k.suppress &&
                    k.suppress_scaled && k.thin_scaled && k.threshold &&
                    k.classify && k.mark && k.widen_bytes);
    }
    EXPECT_TRUE(simd::best_target().supported());
}

TEST(Dispatch, SelectingATargetHandsOutItsTableUntilTheSelectionEnds) {
    const simd::Target& before = simd::active_target();
    for (const simd::Target* target : simd::targets()) {
        if (!target->supported()) continue;
        SCOPED_TRACE(target->name);
        {
            TargetSelection selected(*target);
            EXPECT_EQ(&simd::active_target(), target);
            EXPECT_EQ(&simd::active_kernels(), &target->kernels);
        }
        EXPECT_EQ(&simd::active_target(), &before);
    }
}

TEST(Dispatch, ATargetTheProcessorLacksIsRefusedAndTheOneInUseStays) {
    // A target no processor runs, with the plain kernels so that a wrong
    // acceptance could not crash the tests that follow.
    const simd::Target missing{"missing", 99, [] { return false; }, simd::plain_target().kernels};
    TargetSelection plain(simd::plain_target());
    EXPECT_THROW(simd::select_target(missing), std::runtime_error);
    EXPECT_EQ(&simd::active_target(), &simd::plain_target());
}

// x * x + z with an exact product that a float cannot hold: rounding the product
// (a tie, to even: 1 + 2^-11) and then the sum gives 0, a fused multiply-add the
// exact 2^-24. The build compiles
// with -ffp-contract=off; with contraction on, a processor with fused
// multiply-add (AArch64 always, x86-64 with -mfma) fuses this expression.
TEST(Dispatch, ThisBuildNeverFusesAProductIntoASum) {
    volatile float x = 1.0f + 0x1p-12f;
    volatile float z = -(1.0f + 0x1p-11f);
    const float a = x;
    const float c = z;
    const float result = a * a + c;
    EXPECT_EQ(result, 0.0f) << "fused into " << result;
}
