// The extension module: its docstring and every entry point, in registration order.
#include <pybind11/pybind11.h>

#include "bindings/base_type_guard.hpp"
#include "bindings/interruption.hpp"
#include "bindings/registration.hpp"
#include "python_casters/main_interpreter_module.hpp"
#include "tensor/interruption.hpp"

SARNOVIX_MODULE(_sarnovix, m) {
    using namespace sarnovix::bindings;
    m.doc() = "Sarnovix Python bindings";
    // Every entry point runs on the calling thread, so the long loops of the
    // native code can run the signal handlers between their pieces of work.
    tensor::set_interruption_check(&raise_pending_signals);
    register_basics(m);
    register_from_list(m);
    register_tensor_class(m);
    register_image_io(m);
    register_edge_detection(m);
    guard_binding_base_type();
}
