// The five edge-detection stages.
#include <stdexcept>

#include <pybind11/pybind11.h>

#include "bindings/registration.hpp"
#include "edge_detection/double_threshold.hpp"
#include "edge_detection/gaussian_blur.hpp"
#include "edge_detection/hysteresis.hpp"
#include "edge_detection/non_max_suppression.hpp"
#include "edge_detection/sobel_operator.hpp"
#include "tensor/tensor.hpp"

namespace py = pybind11;
using FloatTensor = tensor::Tensor<float>;

namespace sarnovix::bindings {

void register_edge_detection(py::module_& m) {
    m.def("gaussian_blur", [](const FloatTensor& image, int times) {
        if (times < 1) throw std::runtime_error("gaussian_blur: times must be >= 1");
        return edge_detection::gaussian_blur(image, times);
    }, py::arg("image"), py::arg("times") = 1);

    m.def("sobel_operator", [](const FloatTensor& image) { return edge_detection::sobel_operator(image); },
          py::arg("image"));

    m.def("non_max_suppression",
          [](const FloatTensor& image) { return edge_detection::non_max_suppression(image); }, py::arg("image"));

    m.def("double_threshold", [](const FloatTensor& image, float low, float high) {
        return edge_detection::double_threshold(image, low, high);
    }, py::arg("image"), py::arg("low"), py::arg("high"));

    // Ordered comparisons, so a NaN threshold passes both checks.
    m.def("hysterisis", [](const FloatTensor& image, float low, float high) {
        if (low < 0 || high < 0) throw std::runtime_error("hysterisis: thresholds must be >= 0");
        if (low > high) throw std::runtime_error("hysterisis: low must be <= high");
        return edge_detection::hysteresis(image, low, high);
    }, py::arg("image"), py::arg("low"), py::arg("high"));
}

}  // namespace sarnovix::bindings
