// imread and imshow.
#include <stdexcept>
#include <string>

#include <pybind11/pybind11.h>

#include "bindings/registration.hpp"
#include "image_io/mat_conversion.hpp"
#include "image_io/read_gray.hpp"

namespace py = pybind11;

namespace sarnovix::bindings {

void register_image_io(py::module_& m) {
    m.def("imread", [](const std::string& path) {
        if (path.empty()) throw std::runtime_error("imread: path is empty");
        // A NUL would silently cut the path short inside OpenCV.
        if (path.find('\0') != std::string::npos) {
            throw std::runtime_error("imread: path contains a NUL character");
        }
        return image_io::mat2tensor(image_io::read_gray(path));
    }, py::arg("path"), "Read an image as grayscale Tensor<float>.");
}

}  // namespace sarnovix::bindings
