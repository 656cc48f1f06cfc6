// sarnovix._engine: the edge detector on many cores, for the sarnovix package.
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "python_casters/main_interpreter_module.hpp"
#include "python_casters/released_interpreter_lock.hpp"
#include "thread_pool/thread_lease.hpp"
#include "engine/pipeline_run.hpp"
#include "simd/dispatch.hpp"
#include "tensor/tensor.hpp"

namespace py = pybind11;

namespace {

// Thrown by the check while the run still reads the image argument and a
// SIGINT has come: the handler runs once no thread reads the argument any more.
struct SigintWhileReadingInput {};

// The interpreter lock is held while the run reads the image argument and is
// released from then on. While the lock is held, other threads of the run read
// the argument, so no Python code may run: the check then only takes note of a
// SIGINT and stops the run. Once the lock is released, the check takes it back
// for the moment it runs the signal handlers. The lock is taken back for good
// by retake(), never by a destructor: on an interpreter that has begun to exit,
// CPython ends the thread there (see released_interpreter_lock.hpp).
class LockAroundRun {
public:
    void release() { released_.emplace(); }
    void check() {
        if (released_) {
            released_->with_lock(&raise_pending_signals);
        } else if (PyOS_InterruptOccurred() != 0) {
            throw SigintWhileReadingInput{};
        }
    }
    void retake() {
        if (released_) released_->retake();
    }

    static void raise_pending_signals() {
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }

private:
    std::optional<python_casters::ReleasedInterpreterLock> released_;
};

// A map made by the engine, owned by the Python object that shows it through
// the buffer protocol: numpy arrays over it keep it alive, and nothing is copied.
struct Map {
    engine::EdgeMap map;

    py::buffer_info buffer() {
        const bool bytes = map.type == engine::MapType::bytes;
        const int* dims = bytes ? map.bytes.dims() : map.floats.dims();
        const py::ssize_t item = bytes ? 1 : static_cast<py::ssize_t>(sizeof(float));
        void* data = bytes ? static_cast<void*>(map.bytes.data()) : static_cast<void*>(map.floats.data());
        return py::buffer_info(data, item,
                               bytes ? py::format_descriptor<std::uint8_t>::format()
                                     : py::format_descriptor<float>::format(),
                               2, {py::ssize_t{dims[0]}, py::ssize_t{dims[1]}},
                               {item * dims[1], item}, /*readonly=*/false);
    }
};

engine::Stage stage_of(const std::string& stage) {
    try {
        return engine::stage_named(stage);
    } catch (const std::invalid_argument& e) {
        throw py::value_error(e.what());
    }
}

// The pixels of a two-dimensional C-contiguous buffer of bytes (a uint8 numpy
// array), read where they lie; the buffer is held for as long as this lives.
struct BytesArgument {
    py::buffer_info buffer;
    engine::Image image;

    explicit BytesArgument(const py::buffer& argument) : buffer(argument.request()) {
        const py::buffer_info& info = buffer;
        if (info.itemsize != 1 || (info.format != "B" && info.format != "c")) {
            throw py::type_error("detect: image must be a Tensor or a buffer of 8-bit unsigned pixels, not format '" +
                                 info.format + "'");
        }
        // A colour image: rows x cols x 3, each pixel's three bytes side by side.
        const bool colour = info.ndim == 3 && info.shape[2] == 3;
        if (info.ndim != 2 && !colour) throw py::value_error("detect: a buffer image must be two-dimensional");
        const py::ssize_t pixel = colour ? 3 : 1;
        if ((colour && info.strides[2] != 1) || info.strides[1] != pixel || info.strides[0] != info.shape[1] * pixel) {
            throw py::value_error("detect: a buffer image must be C-contiguous");
        }
        if (info.shape[0] < 1 || info.shape[1] < 1 || info.shape[0] > std::numeric_limits<int>::max() ||
            info.shape[1] > std::numeric_limits<int>::max()) {
            throw py::value_error("detect: a buffer image must have 1 to 2147483647 rows and columns");
        }
        image = engine::Image::of_bytes(static_cast<const std::uint8_t*>(info.ptr), static_cast<int>(info.shape[0]),
                                        static_cast<int>(info.shape[1]), static_cast<int>(pixel));
    }
};

Map detect(const engine::Image& image, int blur_passes, float low, float high, const std::string& stage, int threads,
           bool keep_size, bool as_bytes, bool thin, bool color, float flat_below) {
    if (threads < 1) throw py::value_error("detect: threads must be >= 1");
    const engine::Detector detector{blur_passes, low, high, stage_of(stage), keep_size, thin, color, flat_below};
    const engine::MapType type = as_bytes ? engine::MapType::bytes : engine::MapType::floats;
    while (true) {
        try {
            // The image argument is Python's memory: the lock is held while the
            // run reads it, and released from then on.
            LockAroundRun lock;
            engine::RunHooks hooks{[&] { lock.check(); }, [&] { lock.release(); }};
            return python_casters::retaking_after(
                lock, [&] { return Map{engine::detect(detector, image, type, threads, hooks)}; });
        } catch (const SigintWhileReadingInput&) {
            // Every thread of the run has stopped: the SIGINT handler may run.
            // The default one raises KeyboardInterrupt; when another returns,
            // the run starts again.
            PyErr_SetInterrupt();
            LockAroundRun::raise_pending_signals();
        }
    }
}

Map detect_tensor(const tensor::Tensor<float>& image, int blur_passes, float low, float high, const std::string& stage,
                  int threads, bool keep_size, bool as_bytes, bool thin, bool color,
                  float flat_below) {
    // With color, a rows x cols x 3 tensor (the engine checks its shape).
    return detect(engine::Image::of_floats(image, color ? 3 : 1), blur_passes, low, high, stage, threads, keep_size,
                  as_bytes, thin, color, flat_below);
}

// The tensor of a C-contiguous rows x cols x 3 buffer of single-precision
// floats (a float32 numpy array in colour), copied while the lock is held.
tensor::Tensor<float> colour_floats(const py::buffer_info& info) {
    if (info.ndim != 3 || info.shape[2] != 3) {
        throw py::value_error("detect: a buffer of floats must be a colour image of rows x cols x 3");
    }
    const py::ssize_t item = static_cast<py::ssize_t>(sizeof(float));
    if (info.strides[2] != item || info.strides[1] != 3 * item || info.strides[0] != info.shape[1] * 3 * item) {
        throw py::value_error("detect: a buffer image must be C-contiguous");
    }
    if (info.shape[0] < 1 || info.shape[1] < 1 || info.shape[0] > std::numeric_limits<int>::max() / 3 ||
        info.shape[1] > std::numeric_limits<int>::max() / 3 / info.shape[0]) {
        throw py::value_error("detect: a colour image of floats must have 1 to 715827882 pixels");
    }
    const int dims[3] = {static_cast<int>(info.shape[0]), static_cast<int>(info.shape[1]), 3};
    tensor::Tensor<float> t(3, dims);
    std::memcpy(t.data(), info.ptr, sizeof(float) * static_cast<std::size_t>(t.length()));
    return t;
}

Map detect_bytes(const py::buffer& image, int blur_passes, float low, float high, const std::string& stage, int threads,
                 bool keep_size, bool as_bytes, bool thin, bool color, float flat_below) {
    if (color) {
        const py::buffer_info info = image.request();
        if (info.itemsize == static_cast<py::ssize_t>(sizeof(float)) && info.format == "f") {
            const tensor::Tensor<float> floats = colour_floats(info);
            return detect(engine::Image::of_floats(floats, 3), blur_passes, low, high, stage, threads, keep_size,
                          as_bytes, thin, color, flat_below);
        }
    }
    const BytesArgument argument(image);
    return detect(argument.image, blur_passes, low, high, stage, threads, keep_size, as_bytes, thin, color, flat_below);
}

// (stage name, rows, cols) of each stage's map of a rows x cols image, up to `stage`.
std::vector<std::tuple<std::string, int, int>> stage_sizes(int rows, int cols, int blur_passes, const std::string& stage) {
    const engine::Detector detector{blur_passes, 0.0f, 0.0f, stage_of(stage), false};
    std::vector<std::tuple<std::string, int, int>> sizes;
    for (const auto& [s, size] : detector.stage_sizes(rows, cols)) {
        sizes.emplace_back(engine::stage_name(s), size.first, size.second);
    }
    return sizes;
}

}  // namespace

SARNOVIX_MODULE(_engine, m) {
    m.doc() = "The Sarnovix edge detector with each stage's rows spread over native threads.";
    m.attr("__version__") = SARNOVIX_VERSION;
    // The Tensor class is registered by _sarnovix.
    py::module_::import("_sarnovix");
    // One text for both overloads (a Tensor, a buffer of 8-bit pixels).
    constexpr const char* kDetectDoc =
        "Run the stages up to `stage` (blur, sobel, nms, threshold, edges) on `threads` threads,\n"
        "with the bits and errors of the _sarnovix stage calls, on a Tensor or on a two-dimensional\n"
        "C-contiguous buffer of 8-bit pixels. The map comes back as floats, or with as_bytes=True as\n"
        "8-bit pixels (the levels exactly, other values clamped to 0..255 and truncated, NaN as 0);\n"
        "keep_size=True puts it back at its place in an image of the input's size, zeros around it;\n"
        "thin=True suppresses along each pixel's gradient direction in place of all four lines;\n"
        "color=True takes a rows x cols x 3 image (a Tensor, a buffer of bytes or of float32) and gives each pixel\n"
        "the largest of its channels' gradient magnitudes.\n"
        "When the largest Sobel magnitude is at most flat_below (the package's bound for an image\n"
        "without a real gradient), every map past the blur is all zeros.";
    py::class_<Map>(m, "Map", py::buffer_protocol(),
                    "An edge map made by the engine, shown through the buffer protocol (writable).")
        .def_buffer(&Map::buffer);
    m.def("detect", &detect_tensor, py::arg("image"), py::arg("blur_passes"), py::arg("low"), py::arg("high"), py::arg("stage"),
          py::arg("threads"), py::kw_only(), py::arg("keep_size") = false, py::arg("as_bytes") = false,
          py::arg("thin") = false, py::arg("color") = false,
          py::arg("flat_below") = -std::numeric_limits<float>::infinity(), kDetectDoc);
    m.def("detect", &detect_bytes, py::arg("image"), py::arg("blur_passes"), py::arg("low"), py::arg("high"), py::arg("stage"),
          py::arg("threads"), py::kw_only(), py::arg("keep_size") = false, py::arg("as_bytes") = false,
          py::arg("thin") = false, py::arg("color") = false,
          py::arg("flat_below") = -std::numeric_limits<float>::infinity(), kDetectDoc);
    m.def("stage_sizes", &stage_sizes, py::arg("rows"), py::arg("cols"), py::arg("blur_passes"), py::arg("stage"),
          "(stage, rows, cols) of each stage's map of a rows x cols image, up to `stage`.");
    m.def("vector_path", [] { return std::string(simd::active_target().name); },
          "The instruction-set target the stages run on in this process (the benchmarks print it).");
    py::module_::import("atexit").attr("register")(py::cpp_function([] { thread_pool::release_kept_threads(); }));
}
