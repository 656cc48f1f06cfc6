// imread and imshow.
#include <stdexcept>
#include <string>

#include <pybind11/pybind11.h>

#include "bindings/registration.hpp"
#include "image_io/mat_conversion.hpp"
#include "image_io/read_gray.hpp"
#include "image_io/show_tensor.hpp"
#include "tensor/tensor.hpp"

namespace py = pybind11;

namespace sarnovix::bindings {

void register_image_io(py::module_& m) {
    m.def("imread", [](const std::string& path) {
        image_io::check_imread_path(path);
        return image_io::mat2tensor(image_io::read_gray(path));
    }, py::arg("path"), "Read an image as grayscale Tensor<float>.");

    // show_tensor takes its own copies of the tensor and the title.
    m.def("imshow", [](const tensor::Tensor<float>& t, const std::string& title, int delay_ms) {
        image_io::show_tensor(t, title, delay_ms);
    }, py::arg("tensor"), py::arg("title") = "Sarnovix", py::arg("delay_ms") = 0,
       "Show a tensor in an OpenCV window.");
}

}  // namespace sarnovix::bindings
