#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tensor/format_fixed.hpp"
#include "tensor/repr.hpp"
#include "tensor/tensor.hpp"

using tensor::Tensor;

namespace {

Tensor<float> filled(std::vector<int> dims, std::vector<float> values) {
    Tensor<float> t(static_cast<int>(dims.size()), dims.data());
    for (std::size_t i = 0; i < values.size(); ++i) t.data()[i] = values[i];
    return t;
}

std::string printf_fixed(float value) {
    char buffer[64];
    const int n = std::snprintf(buffer, sizeof buffer, "%f", static_cast<double>(value));
    return std::string(buffer, static_cast<std::size_t>(n));
}

std::string our_fixed(float value) {
    char buffer[tensor::kMaxFixedLength];
    return std::string(buffer, static_cast<std::size_t>(tensor::format_fixed6(value, buffer)));
}

float from_bits(std::uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

}  // namespace

TEST(Repr, Layouts) {
    struct Case {
        std::vector<int> dims;
        std::vector<float> values;
        const char* text;
    };
    const Case cases[] = {
        {{3}, {1, 2.5f, -3}, "tensor(1D)<f>:\n 1.000000 2.500000 -3.000000"},
        {{2, 3}, {1, 2, 3, 4, 5, 6}, "tensor(2D)<f>:\n 1.000000 2.000000 3.000000\n 4.000000 5.000000 6.000000"},
        {{2, 2, 2}, {0, 1, 2, 3, 4, 5, 6, 7},
         "tensor(3D)<f>:\n 0.000000 1.000000\n 2.000000 3.000000\n\n 4.000000 5.000000\n 6.000000 7.000000"},
        // d[r-1] * d[r-2] == d[r-1]: every row end is also a slice end.
        {{2, 2, 1, 2}, {0, 1, 2, 3, 4, 5, 6, 7},
         "tensor(4D)<f>:\n 0.000000 1.000000\n\n 2.000000 3.000000\n\n 4.000000 5.000000\n\n 6.000000 7.000000"},
        {{0}, {}, "tensor(1D)<f>:\n"},
        {{3, 0}, {}, "tensor(2D)<f>:\n"},
        {{1, 1}, {0.1f}, "tensor(2D)<f>:\n 0.100000"},
    };
    for (const Case& c : cases) EXPECT_EQ(tensor::repr(filled(c.dims, c.values)), c.text);

    Tensor<float> scalar;
    scalar.data()[0] = 7.0f;
    EXPECT_EQ(tensor::repr(scalar), "tensor(0D)<f>:\n 7.000000");

    Tensor<float> emptied = std::move(scalar);
    EXPECT_EQ(tensor::repr(scalar), "tensor(null)");
}

TEST(Repr, SingleValues) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::pair<float, const char*> cases[] = {
        {1e10f, "10000000000.000000"},
        {FLT_MAX, "340282346638528859811704183484516925440.000000"},
        {-1e-7f, "-0.000000"},
        {1e-7f, "0.000000"},
        {-0.0f, "-0.000000"},
        {inf, "inf"},
        {-inf, "-inf"},
        {nan, "nan"},
        {-nan, "-nan"},
        {0.0078125f, "0.007812"},   // exact tie, rounds to even
        {0.0234375f, "0.023438"},   // exact tie, rounds to even (up)
        {FLT_TRUE_MIN, "0.000000"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(our_fixed(value), text);
        EXPECT_EQ(our_fixed(value), printf_fixed(value));
    }
}

TEST(Repr, MatchesPrintfAcrossTheFloatRange) {
    // Every exponent with edge mantissas, then random bit patterns.
    std::vector<std::uint32_t> patterns;
    for (std::uint32_t exponent = 0; exponent < 256; ++exponent) {
        for (std::uint32_t mantissa : {0u, 1u, 2u, 0x400000u, 0x7FFFFEu, 0x7FFFFFu, 0x2AAAAAu}) {
            patterns.push_back((exponent << 23) | mantissa);
            patterns.push_back(0x80000000u | (exponent << 23) | mantissa);
        }
    }
    std::mt19937 rng(12345);
    for (int i = 0; i < 300000; ++i) patterns.push_back(static_cast<std::uint32_t>(rng()));
    // Values around the rounding boundary of the sixth digit.
    for (int i = 0; i < 200000; ++i) {
        std::uint32_t exponent = 100 + static_cast<std::uint32_t>(rng() % 40);
        patterns.push_back((exponent << 23) | (static_cast<std::uint32_t>(rng()) & 0x7FFFFFu));
    }
    int mismatches = 0;
    for (std::uint32_t bits : patterns) {
        const float value = from_bits(bits);
        if (our_fixed(value) != printf_fixed(value) && ++mismatches <= 10) {
            ADD_FAILURE() << "bits 0x" << std::hex << bits << ": ours " << our_fixed(value)
                          << ", printf " << printf_fixed(value);
        }
    }
    EXPECT_EQ(mismatches, 0);
}

TEST(Repr, EveryDyadicTieRoundsLikePrintf) {
    // k / 2^s with s <= 20 covers every value whose sixth digit is an exact tie.
    for (int s = 1; s <= 20; ++s) {
        for (int k = 1; k < 4096; k += 2) {
            const float value = std::ldexp(static_cast<float>(k), -s);
            ASSERT_EQ(our_fixed(value), printf_fixed(value)) << k << " / 2^" << s;
        }
    }
}
