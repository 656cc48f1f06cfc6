#include <pybind11/pybind11.h>

#include "bindings/registration.hpp"

namespace py = pybind11;

namespace sarnovix::bindings {

void register_edge_detection(py::module_&) {}

}  // namespace sarnovix::bindings
