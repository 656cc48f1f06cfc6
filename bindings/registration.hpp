// Registration of each group of entry points, called in order by the module body.
#pragma once

#include <pybind11/pybind11.h>

namespace sarnovix::bindings {

void register_basics(pybind11::module_& m);          // add_ints, make_tensor, scalar
void register_from_list(pybind11::module_& m);       // from_list
void register_tensor_class(pybind11::module_& m);    // class Tensor
void register_image_io(pybind11::module_& m);        // imread, imshow
void register_edge_detection(pybind11::module_& m);  // the five stages

}  // namespace sarnovix::bindings
