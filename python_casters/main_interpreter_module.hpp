// SARNOVIX_MODULE(name, m): PYBIND11_MODULE(name, m) for a module that runs in
// the main interpreter only.
//
// The modules keep process-wide state (the storage pool, the kept threads, the
// installed interruption check) and take the interpreter lock from native
// threads, so one copy cannot serve a second interpreter. CPython 3.12 and
// later refuse a sub-interpreter's import by the module's slots; before 3.12
// the binding library's own initialisation waits for ever there (for the
// interpreter lock in PyGILState_Ensure, which belongs to the main
// interpreter), and from 3.12 on a sub-interpreter made without the check
// of the slots (the legacy kind) runs the entry point in the main interpreter
// and then the module's execution in its own. So both the entry point and the
// execution refuse a sub-interpreter themselves, with ImportError, before
// anything of the binding library runs; everything after is the library's
// PYBIND11_MODULE, step by step.
#pragma once

#include <pybind11/pybind11.h>

#include "python_casters/released_interpreter_lock.hpp"

namespace python_casters {

// True in the main interpreter; otherwise sets ImportError and returns false.
inline bool refuse_sub_interpreter(const char* module) {
    if (PyInterpreterState_Get() == PyInterpreterState_Main()) return true;
    PyErr_Format(PyExc_ImportError,
                 "%s cannot be imported in a sub-interpreter: it works in the main interpreter only", module);
    return false;
}

}  // namespace python_casters

#define SARNOVIX_MODULE(name, variable)                                                                     \
    static int PYBIND11_CONCAT(pybind11_exec_, name)(PyObject*);                                            \
    static int PYBIND11_CONCAT(sarnovix_exec_, name)(PyObject* module) {                                    \
        if (!::python_casters::refuse_sub_interpreter(PYBIND11_TOSTRING(name))) return -1;                  \
        ::python_casters::wait_at_exit_for_released_work();                                                 \
        return PYBIND11_CONCAT(pybind11_exec_, name)(module);                                               \
    }                                                                                                       \
    PYBIND11_PLUGIN_DECL(name)                                                                              \
    extern "C" PYBIND11_EXPORT PyObject* PyInit_##name() {                                                  \
        if (!::python_casters::refuse_sub_interpreter(PYBIND11_TOSTRING(name))) return nullptr;             \
        PYBIND11_CHECK_PYTHON_VERSION                                                                       \
        try {                                                                                               \
            pybind11::detail::ensure_internals();                                                           \
            static ::pybind11::detail::slots_array mod_def_slots =                                          \
                ::pybind11::detail::init_slots(&PYBIND11_CONCAT(sarnovix_exec_, name));                     \
            static PyModuleDef def{PyModuleDef_HEAD_INIT, PYBIND11_TOSTRING(name), nullptr, 0, nullptr,     \
                                   mod_def_slots.data(), nullptr, nullptr, nullptr};                        \
            return PyModuleDef_Init(&def);                                                                  \
        }                                                                                                   \
        PYBIND11_CATCH_INIT_EXCEPTIONS                                                                      \
        return nullptr;                                                                                     \
    }                                                                                                       \
    PYBIND11_MODULE_EXEC(name, variable)
