// Reference points for the benchmark only (never part of _sarnovix): the cost of
// the binding itself, and the rendering of a tensor's text by printf.
#include <immintrin.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <utility>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

namespace py = pybind11;

namespace {

// A class whose methods take *args, as Tensor.get and Tensor.set do, and do nothing.
struct Floor {};

// The text that repr gives for a rank-2 float32 array, built with snprintf("%f").
std::string printf_text(const py::buffer& array) {
    const py::buffer_info info = array.request();
    if (info.ndim != 2 || info.format != py::format_descriptor<float>::format() ||
        info.strides[1] != static_cast<py::ssize_t>(sizeof(float)) ||
        info.strides[0] != info.shape[1] * static_cast<py::ssize_t>(sizeof(float))) {
        throw std::runtime_error("printf_text: expected a C-contiguous rank-2 float32 array");
    }
    const auto* data = static_cast<const float*>(info.ptr);
    const py::ssize_t rows = info.shape[0];
    const py::ssize_t cols = info.shape[1];
    std::string text = "tensor(2D)<f>:\n";
    char buffer[64];
    for (py::ssize_t i = 0; i < rows; ++i) {
        if (i > 0) text += '\n';
        for (py::ssize_t j = 0; j < cols; ++j) {
            const int n = std::snprintf(buffer, sizeof buffer, " %f", static_cast<double>(data[i * cols + j]));
            text.append(buffer, static_cast<std::size_t>(n));
        }
    }
    return text;
}

// The operation limit of the stage kernels: single-precision multiplications
// and additions, not fused (x = x + x * w, each chain one multiply and one add
// per step), on the widest vectors this processor has, with enough independent
// chains to keep every arithmetic port busy. w is so small that x never
// changes, so no value becomes subnormal.
constexpr int kChains = 12;
constexpr long kSteps = 1L << 22;

// The loop for one vector type, written out in the target region of that type:
// twelve chains in twelve registers. The empty asm makes each value one the
// compiler cannot foresee.
#define SARNOVIX_CHAIN_STEP(c, ADD, MUL, REG) \
    c = ADD(c, MUL(c, w));                   \
    asm("" : "+" REG(c));
#define SARNOVIX_MUL_ADD_RATE(F, LANES, SET1, ADD, MUL, REG)                                               \
    F c0 = SET1(1.0f), c1 = c0, c2 = c0, c3 = c0, c4 = c0, c5 = c0, c6 = c0, c7 = c0, c8 = c0, c9 = c0,   \
      c10 = c0, c11 = c0;                                                                                 \
    const F w = SET1(1e-10f);                                                                             \
    const auto start = std::chrono::steady_clock::now();                                                  \
    for (long step = 0; step < kSteps; ++step) {                                                          \
        SARNOVIX_CHAIN_STEP(c0, ADD, MUL, REG) SARNOVIX_CHAIN_STEP(c1, ADD, MUL, REG)                     \
        SARNOVIX_CHAIN_STEP(c2, ADD, MUL, REG) SARNOVIX_CHAIN_STEP(c3, ADD, MUL, REG)                     \
        SARNOVIX_CHAIN_STEP(c4, ADD, MUL, REG) SARNOVIX_CHAIN_STEP(c5, ADD, MUL, REG)                     \
        SARNOVIX_CHAIN_STEP(c6, ADD, MUL, REG) SARNOVIX_CHAIN_STEP(c7, ADD, MUL, REG)                     \
        SARNOVIX_CHAIN_STEP(c8, ADD, MUL, REG) SARNOVIX_CHAIN_STEP(c9, ADD, MUL, REG)                     \
        SARNOVIX_CHAIN_STEP(c10, ADD, MUL, REG) SARNOVIX_CHAIN_STEP(c11, ADD, MUL, REG)                   \
    }                                                                                                     \
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); \
    F total = ADD(ADD(ADD(c0, c1), ADD(c2, c3)), ADD(ADD(c4, c5), ADD(c6, c7)));                          \
    total = ADD(total, ADD(ADD(c8, c9), ADD(c10, c11)));                                                  \
    volatile float sink = reinterpret_cast<const float*>(&total)[0];                                      \
    (void)sink;                                                                                           \
    return 2.0 * (LANES) * kChains * static_cast<double>(kSteps) / seconds;

#pragma GCC push_options
#pragma GCC target("avx512f")
double avx512_rate() { SARNOVIX_MUL_ADD_RATE(__m512, 16, _mm512_set1_ps, _mm512_add_ps, _mm512_mul_ps, "v") }
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx2")
double avx2_rate() { SARNOVIX_MUL_ADD_RATE(__m256, 8, _mm256_set1_ps, _mm256_add_ps, _mm256_mul_ps, "x") }
#pragma GCC pop_options

double sse_rate() { SARNOVIX_MUL_ADD_RATE(__m128, 4, _mm_set1_ps, _mm_add_ps, _mm_mul_ps, "x") }

#undef SARNOVIX_MUL_ADD_RATE
#undef SARNOVIX_CHAIN_STEP

// (vector name, float operations per second) of the widest vectors here.
std::pair<std::string, double> mul_add_rate() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return {"avx512", avx512_rate()};
    if (__builtin_cpu_supports("avx2")) return {"avx2", avx2_rate()};
    return {"sse", sse_rate()};
}

}  // namespace

PYBIND11_MODULE(bench_floor, m) {
    m.doc() = "Benchmark reference points for the Sarnovix extension";
    py::class_<Floor>(m, "Floor")
        .def(py::init<>())
        .def("get", [](Floor&, const py::args&) {})
        .def("set", [](Floor&, const py::args&) {});
    m.def("printf_text", &printf_text, py::arg("array"));
    m.def("mul_add_rate", &mul_add_rate,
          "(vectors, operations per second): unfused float multiplications and additions on one core");
}
