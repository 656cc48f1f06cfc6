// sarnovix._engine: the edge detector on many cores, for the sarnovix package.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <pybind11/pybind11.h>

#include "thread_pool/thread_lease.hpp"
#include "engine/pipeline_run.hpp"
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
// for the moment it runs the signal handlers.
class LockAroundRun {
public:
    void release() { released_.emplace(); }
    void check() const {
        if (released_) {
            py::gil_scoped_acquire hold;
            raise_pending_signals();
        } else if (PyOS_InterruptOccurred() != 0) {
            throw SigintWhileReadingInput{};
        }
    }

    static void raise_pending_signals() {
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }

private:
    std::optional<py::gil_scoped_release> released_;
};

tensor::Tensor<float> run(const tensor::Tensor<float>& image, int blur, float low, float high,
                          const std::string& stage, int threads) {
    if (threads < 1) throw py::value_error("run: threads must be >= 1");
    engine::Stage chosen;
    try {
        chosen = engine::stage_named(stage);
    } catch (const std::invalid_argument& e) {
        throw py::value_error(e.what());
    }
    while (true) {
        try {
            LockAroundRun lock;
            engine::RunHooks hooks{[&] { lock.check(); }, [&] { lock.release(); }};
            return engine::run(image, blur, low, high, chosen, threads, hooks);
        } catch (const SigintWhileReadingInput&) {
            // Every thread of the run has stopped: the SIGINT handler may run.
            // The default one raises KeyboardInterrupt; when another returns,
            // the run starts again.
            PyErr_SetInterrupt();
            LockAroundRun::raise_pending_signals();
        }
    }
}

py::bytes edges_of_gray8(const py::bytes& pixels, int rows, int cols, int blur, float low, float high,
                         int threads) {
    if (threads < 1) throw py::value_error("edges_of_gray8: threads must be >= 1");
    if (rows < 1 || cols < 1) throw py::value_error("edges_of_gray8: rows and cols must be >= 1");
    const std::string_view data = pixels;
    if (static_cast<long long>(data.size()) != static_cast<long long>(rows) * cols) {
        throw py::value_error("edges_of_gray8: expected " + std::to_string(static_cast<long long>(rows) * cols) +
                              " pixels, got " + std::to_string(data.size()));
    }
    tensor::Tensor<std::uint8_t> edges;
    {
        // The pixels belong to an immutable bytes object that the caller holds:
        // no Python code can change them, so the lock is released from the start.
        LockAroundRun lock;
        lock.release();
        engine::RunHooks hooks{[&] { lock.check(); }, [] {}};
        edges = engine::edges_of_gray8(reinterpret_cast<const std::uint8_t*>(data.data()), rows, cols, blur, low,
                                       high, threads, hooks);
    }
    return py::bytes(reinterpret_cast<const char*>(edges.data()), static_cast<std::size_t>(edges.length()));
}

}  // namespace

PYBIND11_MODULE(_engine, m) {
    m.doc() = "The Sarnovix edge detector with each stage's rows spread over native threads.";
    // The Tensor class is registered by _sarnovix.
    py::module_::import("_sarnovix");
    m.def("run", &run, py::arg("image"), py::arg("blur"), py::arg("low"), py::arg("high"), py::arg("stage"),
          py::arg("threads"),
          "Run the stages up to `stage` (blur, sobel, nms, threshold, edges) on `threads` threads,\n"
          "with the bits and errors of the _sarnovix stage calls.");
    m.def("edges_of_gray8", &edges_of_gray8, py::arg("pixels"), py::arg("rows"), py::arg("cols"), py::arg("blur"),
          py::arg("low"), py::arg("high"), py::arg("threads"),
          "The edge map of run(image, blur, low, high, 'edges', threads) for the image of the rows x cols\n"
          "8-bit pixels (row-major), as bytes (255 and 0).");
    py::module_::import("atexit").attr("register")(py::cpp_function([] { thread_pool::release_kept_threads(); }));
}
