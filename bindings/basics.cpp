// add_ints, make_tensor and scalar.
#include <algorithm>
#include <iostream>

#include <pybind11/pybind11.h>

#include "bindings/registration.hpp"
#include "tensor/repr.hpp"
#include "tensor/tensor.hpp"

namespace py = pybind11;

namespace sarnovix::bindings {

void register_basics(py::module_& m) {
    m.def("add_ints", [](int i, int j) { return tensor::wrapping_add(i, j); }, "A test function");

    m.def("make_tensor", []() {
        tensor::Tensor<float> t(2, 3);
        std::fill(t.data(), t.data() + t.length(), 0.0f);
        std::cout << tensor::repr(t) << '\n' << std::flush;
        return t.rank();
    });

    m.def("scalar", [](float value) {
        tensor::Tensor<float> t;
        t.data()[0] = value;
        return t;
    }, py::arg("value"));
}

}  // namespace sarnovix::bindings
