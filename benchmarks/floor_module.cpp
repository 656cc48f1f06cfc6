// Reference points for the benchmark only (never part of _sarnovix): the cost of
// the binding itself, and the rendering of a tensor's text by printf.
#include <cstdio>
#include <string>

#include <pybind11/pybind11.h>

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

}  // namespace

PYBIND11_MODULE(bench_floor, m) {
    m.doc() = "Benchmark reference points for the Sarnovix extension";
    py::class_<Floor>(m, "Floor")
        .def(py::init<>())
        .def("get", [](Floor&, const py::args&) {})
        .def("set", [](Floor&, const py::args&) {});
    m.def("printf_text", &printf_text, py::arg("array"));
}
