// from_list: tensors from flat and nested Python sequences.
#include <pybind11/pybind11.h>

#include "bindings/registration.hpp"

namespace py = pybind11;

namespace sarnovix::bindings {

void register_from_list(py::module_&) {}

}  // namespace sarnovix::bindings
