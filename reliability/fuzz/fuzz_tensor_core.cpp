// libFuzzer harness over the native core.
//
// Each input picks one operation from kOperations and feeds it shapes and
// values from the fuzzer's bytes. Every operation checks its results against an
// independent reference (64-bit and 128-bit shape arithmetic, snprintf("%f")
// for the rendering, a plain loop for the correlation) and the image stages run
// on every vector path the processor has, each compared bit for bit with the
// plain path; the build runs it under ASan and UBSan. An operation added to the
// core gets a function here and a row in kOperations.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <limits>
#include <new>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "edge_detection/conv.hpp"
#include "edge_detection/double_threshold.hpp"
#include "edge_detection/gaussian_blur.hpp"
#include "edge_detection/hysteresis.hpp"
#include "edge_detection/non_max_suppression.hpp"
#include "edge_detection/sobel_operator.hpp"
#include "simd/dispatch.hpp"
#include "tensor/format_fixed.hpp"
#include "tensor/repr.hpp"
#include "tensor/scalar_op.hpp"
#include "tensor/tensor.hpp"

namespace {

using FloatTensor = tensor::Tensor<float>;

// Larger shapes are only checked for being refused, never allocated.
constexpr std::int64_t kMaxElements = 1 << 12;
constexpr int kMaxRank = 4;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "fuzz_tensor_core: %s\n", what.c_str());
    std::abort();
}

void check(bool ok, const std::string& what) {
    if (!ok) fail(what);
}

// A dimension: mostly small, sometimes zero, negative or anywhere in 32 bits.
int consume_dim(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
        case 0: return in.ConsumeIntegral<int>();
        case 1: return -in.ConsumeIntegralInRange<int>(1, 4);
        case 2: return in.PickValueInArray({0, 46340, 46341, 65536, 65537, std::numeric_limits<int>::max(),
                                            std::numeric_limits<int>::min()});
        default: return in.ConsumeIntegralInRange<int>(1, 8);
    }
}

float consume_float(FuzzedDataProvider& in) {
    if (in.ConsumeBool()) return in.PickValueInArray({0.0f, -0.0f, 1.0f, -1.0f, 0.5f, 255.0f, 1e-7f,
                                                       std::numeric_limits<float>::infinity(),
                                                       -std::numeric_limits<float>::infinity(),
                                                       std::numeric_limits<float>::quiet_NaN(),
                                                       std::numeric_limits<float>::max(),
                                                       std::numeric_limits<float>::denorm_min()});
    const std::uint32_t bits = in.ConsumeIntegral<std::uint32_t>();
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

struct Shape {
    int rank = 0;
    std::vector<int> dims;

    // The exact element count, or nullopt when the shape must be refused.
    std::optional<std::int64_t> true_count() const {
        for (int d : dims) {
            if (d == 0) return 0;
        }
        __int128 count = 1;
        for (int d : dims) count *= d;
        if (count < 0 || count > std::numeric_limits<int>::max()) return std::nullopt;
        return static_cast<std::int64_t>(count);
    }
};

Shape consume_shape(FuzzedDataProvider& in) {
    Shape s;
    s.rank = in.ConsumeIntegralInRange<int>(0, kMaxRank);
    for (int k = 0; k < s.rank; ++k) s.dims.push_back(consume_dim(in));
    return s;
}

// A constructed tensor filled with fuzzer values, or nullopt for shapes that are
// refused or too large to allocate here (the refusal itself is checked).
std::optional<FloatTensor> consume_tensor(FuzzedDataProvider& in) {
    const Shape s = consume_shape(in);
    const std::optional<std::int64_t> count = s.true_count();
    if (!count) {
        try {
            FloatTensor t(s.rank, s.dims.data());
            fail("a shape beyond 32 bits was accepted");
        } catch (const std::bad_array_new_length&) {
        }
        return std::nullopt;
    }
    if (*count > kMaxElements) return std::nullopt;
    FloatTensor t = s.rank == 0 ? FloatTensor() : FloatTensor(s.rank, s.dims.data());
    const int n = t.length();
    check(n == (s.rank == 0 ? 1 : *count), "length() differs from the product of the dimensions");
    for (int i = 0; i < n; ++i) t.data()[i] = consume_float(in);
    return t;
}

std::vector<float> elements(const FloatTensor& t) {
    if (t.data() == nullptr) return {};
    return std::vector<float>(t.data(), t.data() + t.length());
}

bool same_elements(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

std::string printf_fixed(float value) {
    char buffer[64];
    const int n = std::snprintf(buffer, sizeof buffer, "%f", static_cast<double>(value));
    return std::string(buffer, static_cast<std::size_t>(n));
}

// The rendering written out from its definition, with snprintf for the numbers.
std::string reference_repr(const FloatTensor& t) {
    if (t.rank() < 0 && t.dims() == nullptr && t.data() == nullptr) return "tensor(null)";
    const int r = t.rank();
    std::string text = "tensor(" + std::to_string(r) + "D)<f>:\n";
    __int128 count = 1;  // a zero extent may sit after extents whose product needs 96 bits
    for (int k = 0; k < r; ++k) count *= t.dims()[k];
    if (count <= 0) return text;
    const std::int64_t row = r >= 1 ? t.dims()[r - 1] : 1;
    const std::int64_t slice = r >= 2 ? row * t.dims()[r - 2] : 1;
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(count); ++i) {
        if (r >= 1 && i > 0 && i % row == 0) text += '\n';
        if (r >= 2 && i > 0 && i % slice == 0) text += '\n';
        text += ' ';
        text += printf_fixed(t.data()[i]);
    }
    return text;
}

// --- operations -------------------------------------------------------------

void fuzz_construction(FuzzedDataProvider& in) {
    const Shape s = consume_shape(in);
    const int rank = in.ConsumeIntegralInRange<int>(0, 15) == 0 ? -in.ConsumeIntegralInRange<int>(1, 3) : s.rank;
    const std::optional<std::int64_t> count = s.true_count();
    if (rank < 0) {
        try {
            FloatTensor t(rank, in.ConsumeBool() ? nullptr : s.dims.data());
            fail("a negative rank was accepted");
        } catch (const std::runtime_error& e) {
            check(std::strcmp(e.what(), "Error: Null tensor, rank is invalid!") == 0, "wrong negative-rank message");
        }
        return;
    }
    if (rank > 0 && in.ConsumeBool()) {
        try {
            FloatTensor t(rank, nullptr);
            fail("null dims were accepted");
        } catch (const std::runtime_error& e) {
            check(std::strcmp(e.what(), "Error: Null tensor, dims is invalid!") == 0, "wrong null-dims message");
        }
        return;
    }
    const bool two_dimension_form = rank == 2 && in.ConsumeBool();
    if (!count) {
        try {
            if (two_dimension_form) {
                FloatTensor t(s.dims[0], s.dims[1]);
            } else {
                FloatTensor t(rank, s.dims.data());
            }
            fail("a shape beyond 32 bits was accepted");
        } catch (const std::bad_array_new_length&) {
        }
        return;
    }
    if (*count > kMaxElements) return;
    FloatTensor t = two_dimension_form ? FloatTensor(s.dims[0], s.dims[1]) : FloatTensor(rank, s.dims.data());
    check(t.rank() == rank, "rank differs");
    check(t.length() == (rank == 0 ? 1 : *count), "length differs");
    check(rank == 0 ? t.dims() == nullptr : std::equal(s.dims.begin(), s.dims.end(), t.dims()), "dims differ");
    check(t.data() != nullptr, "no storage");
}

void fuzz_copy_and_move(FuzzedDataProvider& in) {
    std::optional<FloatTensor> made = consume_tensor(in);
    if (!made) return;
    FloatTensor& source = *made;
    const std::vector<float> before = elements(source);
    const std::string text = tensor::repr(source);

    FloatTensor copy(source);
    check(copy.rank() == source.rank() && same_elements(elements(copy), before), "copy differs");
    check(copy.data() != source.data(), "copy shares storage");
    check(source.rank() == 0 || copy.dims() != source.dims(), "copy shares dims");
    if (copy.length() > 0) copy.data()[0] = copy.data()[0] + 1.0f;
    check(same_elements(elements(source), before), "writing the copy changed the source");

    FloatTensor assigned(1, 1);
    assigned = source;
    check(tensor::repr(assigned) == text, "copy assignment differs");

    FloatTensor moved(std::move(source));
    check(source.rank() == -1 && source.dims() == nullptr && source.data() == nullptr, "move left the source set");
    check(source.length() == 1 && tensor::repr(source) == "tensor(null)", "emptied tensor misreported");
    check(tensor::repr(moved) == text, "move target differs");

    FloatTensor copy_of_emptied(source);
    check(tensor::repr(copy_of_emptied) == "tensor(null)", "copy of an emptied tensor is not emptied");

    FloatTensor& alias = moved;
    moved = std::move(alias);
    check(tensor::repr(moved) == text, "self-move changed the tensor");
    source = std::move(moved);
    check(tensor::repr(source) == text && moved.rank() == -1, "move assignment differs");
}

void fuzz_addressing(FuzzedDataProvider& in) {
    std::optional<FloatTensor> made = consume_tensor(in);
    if (!made) return;
    FloatTensor& t = *made;
    const int r = t.rank();
    for (int k = 0; k < r; ++k) {
        if (t.dims()[k] <= 0) return;  // no valid index exists
    }
    std::vector<int> idx;
    std::int64_t expected = 0;
    for (int k = 0; k < r; ++k) {
        idx.push_back(in.ConsumeIntegralInRange<int>(0, t.dims()[k] - 1));
        expected = expected * t.dims()[k] + idx.back();
    }
    if (r >= 1) check(t.flat_index(idx) == expected, "list-form offset differs");

    const std::vector<float> before = elements(t);
    const float value = consume_float(in);
    auto expect_count_error = [&](auto&& access) {
        try {
            access();
            fail("an index count different from the rank was accepted");
        } catch (const std::runtime_error& e) {
            check(std::strcmp(e.what(), "Error: incorrect number of indexes") == 0, "wrong index-count message");
        }
        check(same_elements(elements(t), before), "a failing access changed the tensor");
    };
    switch (r) {
        case 0:
            check(t.flat_index() == 0, "scalar offset");
            expect_count_error([&] { t(0) = value; });
            t() = value;
            break;
        case 1:
            check(t.flat_index(idx[0]) == expected, "pack-form offset differs");
            expect_count_error([&] { t(idx[0], 0) = value; });
            t(idx[0]) = value;
            break;
        case 2:
            check(t.flat_index(idx[0], idx[1]) == expected, "pack-form offset differs");
            expect_count_error([&] { t(idx[0]) = value; });
            expect_count_error([&] { t(idx[0], idx[1], 0) = value; });
            t(idx[0], idx[1]) = value;
            break;
        case 3:
            check(t.flat_index(idx[0], idx[1], idx[2]) == expected, "pack-form offset differs");
            expect_count_error([&] { t(idx[0], idx[1]) = value; });
            t(idx[0], idx[1], idx[2]) = value;
            break;
        default:
            expect_count_error([&] { t(idx[0], idx[1]) = value; });
            t.data()[t.flat_index(idx)] = value;
            break;
    }
    check(same_bits(t.data()[expected], value), "write did not land at the offset");
}

void fuzz_scalar_op(FuzzedDataProvider& in) {
    std::optional<FloatTensor> made = consume_tensor(in);
    if (!made) return;
    const FloatTensor& t = *made;
    const float value = consume_float(in);
    const int pick = in.ConsumeIntegralInRange<int>(0, 4);
    const std::string op = pick <= 1 ? "mul" : pick <= 3 ? "div" : in.ConsumeRandomLengthString(8);
    const std::vector<float> before = elements(t);
    if (op != "mul" && op != "div") {
        try {
            tensor::scalar_op(t, value, op);
            fail("an unknown operation name was accepted");
        } catch (const std::runtime_error&) {
        }
        return;
    }
    const FloatTensor result = tensor::scalar_op(t, value, op);
    check(same_elements(elements(t), before), "scalar_op changed its input");
    check(result.rank() == t.rank() && result.length() == t.length(), "scalar_op shape differs");
    check(result.data() != t.data(), "scalar_op shares storage");
    for (int i = 0; i < t.length(); ++i) {
        const volatile float a = before[static_cast<std::size_t>(i)];
        const float want = op == "mul" ? a * value : a / value;
        const float got = result.data()[i];
        check(same_bits(got, want) || (std::isnan(got) && std::isnan(want)), "scalar_op element differs");
    }
}

void fuzz_repr(FuzzedDataProvider& in) {
    std::optional<FloatTensor> made = consume_tensor(in);
    if (!made) return;
    check(tensor::repr(*made) == reference_repr(*made), "repr differs from the snprintf rendering");
}

void fuzz_format_fixed6(FuzzedDataProvider& in) {
    while (in.remaining_bytes() > 0) {
        const float value = consume_float(in);
        char buffer[tensor::kMaxFixedLength];
        const int n = tensor::format_fixed6(value, buffer);
        check(n > 0 && n <= tensor::kMaxFixedLength, "format_fixed6 length out of range");
        if (std::string(buffer, static_cast<std::size_t>(n)) != printf_fixed(value)) {
            fail("format_fixed6 differs from snprintf for " + printf_fixed(value));
        }
    }
}

// --- image stages, on every vector path ---------------------------------------

// What one call gave: a tensor (its shape and bits) or an exception (its kind and text).
struct Outcome {
    bool returned = false;
    std::string error;  // "runtime_error: <message>", "bad_alloc", ...
    int rank = 0;
    std::vector<int> dims;
    std::vector<float> values;

    bool operator==(const Outcome& other) const {
        return returned == other.returned && error == other.error && rank == other.rank &&
               dims == other.dims && same_elements(values, other.values);
    }
};

Outcome outcome_of(const std::function<FloatTensor()>& call) {
    Outcome o;
    try {
        const FloatTensor t = call();
        o.returned = true;
        o.rank = t.rank();
        if (t.rank() > 0) o.dims.assign(t.dims(), t.dims() + t.rank());
        o.values = elements(t);
    } catch (const std::bad_alloc& e) {
        o.error = std::string("bad_alloc: ") + e.what();
    } catch (const std::runtime_error& e) {
        o.error = std::string("runtime_error: ") + e.what();
    }
    return o;
}

std::string describe(const Outcome& o) {
    if (!o.returned) return o.error;
    std::string text = "a tensor of rank " + std::to_string(o.rank) + " [";
    for (int d : o.dims) text += " " + std::to_string(d);
    return text + " ]";
}

// How `got` differs from `want`, for the report of a failure.
std::string difference(const Outcome& got, const Outcome& want) {
    if (got.returned && want.returned && got.rank == want.rank && got.dims == want.dims &&
        got.values.size() == want.values.size()) {
        for (std::size_t n = 0; n < got.values.size(); ++n) {
            if (!same_bits(got.values[n], want.values[n])) {
                return "element " + std::to_string(n) + " is " + printf_fixed(got.values[n]) + " instead of " +
                       printf_fixed(want.values[n]);
            }
        }
    }
    return describe(got) + " instead of " + describe(want);
}

// An image for the stages: mostly rank 2 with widths on both sides of the vector
// widths (8 and 16 lanes, unrolled), sometimes any shape the core accepts.
std::optional<FloatTensor> consume_image(FuzzedDataProvider& in) {
    if (in.ConsumeIntegralInRange<int>(0, 7) == 0) return consume_tensor(in);
    const int rows = in.ConsumeIntegralInRange<int>(0, 12);
    const int cols = in.ConsumeIntegralInRange<int>(0, 70);
    FloatTensor t(rows, cols);
    // Few distinct values make ties and plateaus, which the comparisons must treat alike.
    const bool few_values = in.ConsumeBool();
    std::vector<float> palette;
    if (few_values) {
        for (int k = in.ConsumeIntegralInRange<int>(1, 4); k > 0; --k) palette.push_back(consume_float(in));
    }
    for (int n = 0; n < t.length(); ++n) {
        t.data()[n] = few_values ? palette[in.ConsumeIntegralInRange<std::size_t>(0, palette.size() - 1)]
                                 : consume_float(in);
    }
    return t;
}

// The valid correlation written out from its definition: per output, sum = 0,
// then sum = sum + x * w, kernel rows outer and kernel columns inner.
Outcome reference_correlation(const FloatTensor& image, const FloatTensor& kernel) {
    Outcome o;
    if (image.rank() != 2 || kernel.rank() != 2) {
        o.error = "runtime_error: conv: must have rank 2";
        return o;
    }
    const int kh = kernel.dims()[0];
    const int kw = kernel.dims()[1];
    if (kh < 1 || kw < 1) {
        o.error = "runtime_error: conv: kernel must not be empty";
        return o;
    }
    const std::int64_t rows = std::int64_t{image.dims()[0]} - kh + 1;
    const std::int64_t cols = std::int64_t{image.dims()[1]} - kw + 1;
    if (rows < 0 || cols < 0) {
        o.error = "runtime_error: conv: kernel does not fit the image";
        return o;
    }
    o.returned = true;
    o.rank = 2;
    o.dims = {static_cast<int>(rows), static_cast<int>(cols)};
    const int in_cols = image.dims()[1];
    for (std::int64_t i = 0; i < rows; ++i) {
        for (std::int64_t j = 0; j < cols; ++j) {
            float sum = 0.0f;  // one rounding per product and per sum (no contraction), in this order
            for (int k = 0; k < kh; ++k) {
                for (int l = 0; l < kw; ++l) {
                    sum = sum + image.data()[(i + k) * in_cols + (j + l)] * kernel.data()[k * kw + l];
                }
            }
            o.values.push_back(sum);
        }
    }
    return o;
}

// Runs the call on the plain path and then on every vector path the processor
// supports, selected through the public switch, and requires the same outcome.
Outcome same_on_every_path(const std::function<FloatTensor()>& call, const char* stage) {
    const simd::Target& saved = simd::active_target();
    simd::select_target(simd::plain_target());
    const Outcome plain = outcome_of(call);
    for (const simd::Target* target : simd::targets()) {
        if (target == &simd::plain_target() || !target->supported()) continue;
        simd::select_target(*target);
        const Outcome vector = outcome_of(call);
        if (!(vector == plain)) {
            simd::select_target(saved);
            fail(std::string(stage) + " on vector target " + target->name +
                 " differs from the plain target: " + difference(vector, plain));
        }
    }
    simd::select_target(saved);
    return plain;
}

void fuzz_stages(FuzzedDataProvider& in) {
    static std::ostringstream sink;  // gaussian_blur announces every pass on standard output
    static std::streambuf* const original = std::cout.rdbuf(sink.rdbuf());
    (void)original;
    sink.str("");

    const int stage = in.ConsumeIntegralInRange<int>(0, 5);
    std::optional<FloatTensor> made = consume_image(in);
    if (!made) return;
    const FloatTensor& image = *made;
    const std::string before = tensor::repr(image);
    const float low = consume_float(in);
    const float high = in.ConsumeBool() ? consume_float(in) : low + 1.0f;
    switch (stage) {
        case 0: {
            std::optional<FloatTensor> kernel;
            if (in.ConsumeIntegralInRange<int>(0, 7) == 0) {
                kernel = consume_tensor(in);
            } else {
                kernel = FloatTensor(in.ConsumeIntegralInRange<int>(1, 7), in.ConsumeIntegralInRange<int>(1, 7));
                for (int n = 0; n < kernel->length(); ++n) kernel->data()[n] = consume_float(in);
            }
            if (!kernel) return;
            const Outcome plain = same_on_every_path([&] { return edge_detection::conv(image, *kernel); }, "conv");
            const Outcome want = reference_correlation(image, *kernel);
            if (!(plain == want)) fail("conv differs from the plain loop: " + difference(plain, want));
            break;
        }
        case 1: {
            const int times = in.ConsumeIntegralInRange<int>(1, 3);
            same_on_every_path([&] { return edge_detection::gaussian_blur(image, times); }, "gaussian_blur");
            break;
        }
        case 2:
            same_on_every_path([&] { return edge_detection::sobel_operator(image); }, "sobel_operator");
            break;
        case 3:
            same_on_every_path([&] { return edge_detection::non_max_suppression(image); }, "non_max_suppression");
            break;
        case 4:
            same_on_every_path([&] { return edge_detection::double_threshold(image, low, high); },
                               "double_threshold");
            break;
        default:
            same_on_every_path([&] { return edge_detection::hysteresis(image, low, high); }, "hysterisis");
            break;
    }
    check(tensor::repr(image) == before, "a stage changed its input");
}

struct Operation {
    const char* name;
    void (*run)(FuzzedDataProvider&);
};

// The operations under test, one row each.
constexpr Operation kOperations[] = {
    {"construction", fuzz_construction},
    {"copy_and_move", fuzz_copy_and_move},
    {"addressing", fuzz_addressing},
    {"scalar_op", fuzz_scalar_op},
    {"repr", fuzz_repr},
    {"format_fixed6", fuzz_format_fixed6},
    {"stages", fuzz_stages},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    constexpr int count = static_cast<int>(sizeof kOperations / sizeof kOperations[0]);
    const Operation& op = kOperations[in.ConsumeIntegralInRange<int>(0, count - 1)];
    op.run(in);
    return 0;
}
