// The binding library's conversions of Python numbers to float and int, with
// one change: an exception raised by __float__, __index__ or __int__ that is not
// an Exception (KeyboardInterrupt, SystemExit, GeneratorExit) propagates as it
// is, instead of being cleared and reported as a failed conversion. Everything
// else (what converts, when the implicit conversions apply, the names in the
// signatures) is the library's own.
//
// These are specialisations of the library's caster template, so every source
// file of a module must see them before it converts a number: the build
// includes this header first in every source file of the modules (-include).
#pragma once

#include <pybind11/pybind11.h>

namespace python_casters {

// Throws the pending Python error when it is not an Exception.
inline void propagate_unless_exception() {
    PyObject* pending = PyErr_Occurred();
    if (pending != nullptr && PyErr_GivenExceptionMatches(pending, PyExc_Exception) == 0) {
        throw pybind11::error_already_set();
    }
}

}  // namespace python_casters

namespace pybind11::detail {

template <>
class type_caster<float> {
public:
    bool load(handle src, bool convert) {
        if (!src) return false;
        if (!(convert || PyFloat_Check(src.ptr()) || PyLong_Check(src.ptr()))) return false;
        const double d = PyFloat_AsDouble(src.ptr());
        if (d == -1.0 && PyErr_Occurred() != nullptr) {
            python_casters::propagate_unless_exception();
            PyErr_Clear();
            if (convert && PyNumber_Check(src.ptr()) != 0) {
                auto tmp = reinterpret_steal<object>(PyNumber_Float(src.ptr()));
                python_casters::propagate_unless_exception();
                PyErr_Clear();
                return load(tmp, false);
            }
            return false;
        }
        value = static_cast<float>(d);
        return true;
    }

    static handle cast(float src, return_value_policy, handle) { return PyFloat_FromDouble(static_cast<double>(src)); }

    PYBIND11_TYPE_CASTER(float, io_name("typing.SupportsFloat | typing.SupportsIndex", "float"));
};

template <>
class type_caster<int> {
public:
    bool load(handle src, bool convert) {
        if (!src) return false;
        if (PyFloat_Check(src.ptr()) || !(convert || PyLong_Check(src.ptr()) || PyIndex_Check(src.ptr()))) {
            return false;
        }
        const long wide = PyLong_AsLong(src.ptr());
        const bool failed = PyErr_Occurred() != nullptr;
        if (failed || wide != static_cast<long>(static_cast<int>(wide))) {
            if (failed) python_casters::propagate_unless_exception();
            PyErr_Clear();
            if (failed && convert && PyNumber_Check(src.ptr()) != 0) {
                auto tmp = reinterpret_steal<object>(PyNumber_Long(src.ptr()));
                python_casters::propagate_unless_exception();
                PyErr_Clear();
                return load(tmp, false);
            }
            return false;
        }
        value = static_cast<int>(wide);
        return true;
    }

    static handle cast(int src, return_value_policy, handle) { return PyLong_FromLong(src); }

    PYBIND11_TYPE_CASTER(int, io_name("typing.SupportsInt | typing.SupportsIndex", "int"));
};

}  // namespace pybind11::detail
