#include "bindings/base_type_guard.hpp"

#include <pybind11/pybind11.h>

#include <cxxabi.h>

namespace py = pybind11;

namespace sarnovix::bindings {
namespace {

newfunc binding_new = nullptr;  // the library's own tp_new, which every bound type inherits

extern "C" PyObject* guarded_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    try {
        if (py::detail::all_type_info(type).empty()) {
            PyErr_Format(PyExc_TypeError, "cannot create '%s' instances", type->tp_name);
            return nullptr;
        }
        return binding_new(type, args, kwargs);
    } catch (abi::__forced_unwind&) {
        throw;  // the thread is being ended: the unwind goes on
    } catch (...) {
        py::detail::try_translate_exceptions();
        return nullptr;
    }
}

// Every type that inherited the library's tp_new gets the guarded one, so that
// `T.__new__` stays consistent along every chain of bases (the interpreter
// refuses `Base.__new__(T)` when T's tp_new differs from Base's).
void replace_new(PyTypeObject* type) {
    if (type->tp_new == binding_new) type->tp_new = &guarded_new;
    const py::list subclasses = py::handle(reinterpret_cast<PyObject*>(type)).attr("__subclasses__")();
    for (const py::handle sub : subclasses) replace_new(reinterpret_cast<PyTypeObject*>(sub.ptr()));
}

}  // namespace

void guard_binding_base_type() {
    auto* base = reinterpret_cast<PyTypeObject*>(py::detail::get_internals().instance_base);
    if (base->tp_new == &guarded_new) return;
    binding_new = base->tp_new;
    replace_new(base);
}

}  // namespace sarnovix::bindings
