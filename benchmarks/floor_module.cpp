// Reference points for the benchmark only (never part of _sarnovix): the cost of
// the binding itself, the rendering of a tensor's text by printf, the rate of
// unfused multiplications and additions, the cost of first writes to fresh
// pages, and the choice of the vector path the stage rows run on.
#include <immintrin.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "simd/dispatch.hpp"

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

// One float at a time, as the plain target computes.
double scalar_rate() { SARNOVIX_MUL_ADD_RATE(__m128, 1, _mm_set1_ps, _mm_add_ss, _mm_mul_ss, "x") }

#undef SARNOVIX_MUL_ADD_RATE
#undef SARNOVIX_CHAIN_STEP

// (vector name, float operations per second) of the given vectors ("avx512",
// "avx2", "sse", or "scalar": one float at a time), or of the widest ones here
// when none is named.
std::pair<std::string, double> mul_add_rate(const std::string& vectors) {
    __builtin_cpu_init();
    const bool avx512 = __builtin_cpu_supports("avx512f");
    const bool avx2 = __builtin_cpu_supports("avx2");
    const std::string chosen = !vectors.empty() ? vectors : avx512 ? "avx512" : avx2 ? "avx2" : "sse";
    if (chosen == "avx512" && avx512) return {chosen, avx512_rate()};
    if (chosen == "avx2" && avx2) return {chosen, avx2_rate()};
    if (chosen == "sse") return {chosen, sse_rate()};
    if (chosen == "scalar") return {chosen, scalar_rate()};
    throw py::value_error("mul_add_rate: '" + chosen + "' vectors are not available on this processor");
}

// The vector targets of the stage kernels compiled into the core: (name, runs here).
std::vector<std::pair<std::string, bool>> simd_targets() {
    std::vector<std::pair<std::string, bool>> names;
    for (const simd::Target* target : simd::targets()) names.emplace_back(target->name, target->supported());
    return names;
}

// Makes every later stage call of this process run on the named target (through
// the core library that _sarnovix and the engine share); returns its name.
std::string select_simd(const std::string& name) {
    for (const simd::Target* target : simd::targets()) {
        if (name == target->name) {
            simd::select_target(*target);  // std::runtime_error (RuntimeError) when the processor lacks it
            return simd::active_target().name;
        }
    }
    std::string known;
    for (const auto& [target, runs] : simd_targets()) known += (known.empty() ? "" : ", ") + target;
    throw py::value_error("select_simd: no vector target '" + name + "' (this build has: " + known + ")");
}

std::string active_simd() { return simd::active_target().name; }

// The machine's own limit for a result in fresh memory: seconds per copy of
// `bytes` bytes (median of `reps`) into pages mapped fresh for each copy (the
// mapping, its first-write faults and its unmapping counted), into the same
// with the transparent huge-page hint, and into memory already touched.
struct FreshPages {
    double fresh_s, fresh_huge_s, touched_s;
};

FreshPages fresh_page_copy(std::size_t bytes, int reps) {
    if (bytes == 0 || bytes > (std::size_t{1} << 30) || reps < 1 || reps > 100) {
        throw py::value_error("fresh_page_copy: bytes from 1 to 1 GiB and reps from 1 to 100");
    }
    constexpr std::size_t kHuge = std::size_t{2} << 20;
    std::vector<char> source(bytes, 1);
    std::vector<char> touched(bytes, 0);
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    const auto fresh = [&](bool huge) {
        const auto start = std::chrono::steady_clock::now();
        // Room for a 2 MiB boundary, as the storage pool aligns its large blocks.
        const std::size_t mapped = bytes + (huge ? kHuge : 0);
        void* map = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED) throw std::bad_alloc();
        char* data = static_cast<char*>(map);
        if (huge) {
            const auto at = reinterpret_cast<std::uintptr_t>(data);
            data += (kHuge - at % kHuge) % kHuge;
#if defined(MADV_HUGEPAGE)
            madvise(data, bytes / kHuge * kHuge, MADV_HUGEPAGE);
#endif
        }
        std::memcpy(data, source.data(), bytes);
        asm volatile("" : : "r"(data) : "memory");
        munmap(map, mapped);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    std::vector<double> plain, huge, warm;
    for (int k = 0; k < reps; ++k) {
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();  // Ctrl-C between copies
        plain.push_back(fresh(false));
        huge.push_back(fresh(true));
        const auto start = std::chrono::steady_clock::now();
        std::memcpy(touched.data(), source.data(), bytes);
        asm volatile("" : : "r"(touched.data()) : "memory");
        warm.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return {median(plain), median(huge), median(warm)};
}

}  // namespace

PYBIND11_MODULE(bench_floor, m) {
    m.doc() = "Benchmark reference points for the Sarnovix extension";
    py::class_<Floor>(m, "Floor")
        .def(py::init<>())
        .def("get", [](Floor&, const py::args&) {})
        .def("set", [](Floor&, const py::args&) {});
    m.def("printf_text", &printf_text, py::arg("array"));
    m.def("mul_add_rate", &mul_add_rate, py::arg("vectors") = "",
          "(vectors, operations per second): unfused float multiplications and additions on one core, "
          "on the named vectors (avx512, avx2, sse, scalar) or the widest ones here");
    m.def("simd_targets", &simd_targets, "[(name, runs here)] of the core's vector targets");
    m.def("select_simd", &select_simd, py::arg("name"),
          "runs every later stage call of this process on the named vector target");
    m.def("active_simd", &active_simd, "the vector target the stage calls run on");
    py::class_<FreshPages>(m, "FreshPages")
        .def_readonly("fresh_s", &FreshPages::fresh_s)
        .def_readonly("fresh_huge_s", &FreshPages::fresh_huge_s)
        .def_readonly("touched_s", &FreshPages::touched_s);
    m.def("fresh_page_copy", &fresh_page_copy, py::arg("bytes"), py::arg("reps"),
          "seconds per copy into freshly mapped pages, the same with the huge-page hint, and into touched memory");
}
