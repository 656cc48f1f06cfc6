// Python objects to single precision, as the binding library's float conversion does.
#pragma once

#include <pybind11/pybind11.h>

namespace sarnovix::bindings {

// The object as a float: taken as a double and rounded to single precision. An
// exact float or int is read directly; anything else (and an int too large for a
// double) goes through the library's conversion, which raises its own error for
// objects that do not convert.
inline float python_float(PyObject* obj) {
    if (PyFloat_CheckExact(obj)) return static_cast<float>(PyFloat_AS_DOUBLE(obj));
    if (PyLong_CheckExact(obj)) {
        const double value = PyLong_AsDouble(obj);
        if (!(value == -1.0 && PyErr_Occurred())) return static_cast<float>(value);
        PyErr_Clear();
    }
    return pybind11::reinterpret_borrow<pybind11::object>(obj).cast<float>();
}

}  // namespace sarnovix::bindings
