// Ctrl-C inside native loops: the check that the module installs for them.
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace sarnovix::bindings {

// Runs the Python signal handlers of pending signals (the interpreter lock must
// be held, on the thread that called into the module). When a handler raises,
// as the default SIGINT handler raises KeyboardInterrupt, the error is thrown
// as pybind11::error_already_set: it unwinds the native loop and reaches Python
// unchanged.
inline void raise_pending_signals() {
    if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
}

// Bytes copied between checks for Ctrl-C: a few milliseconds of copying.
inline constexpr std::size_t kBytesBetweenSignalChecks = std::size_t{1} << 26;

// memcpy in slices, with the pending signals' handlers run between them. The
// destination is the caller's own new storage, which a failing call discards.
inline void copy_interruptibly(void* to, const void* from, std::size_t bytes) {
    auto* out = static_cast<char*>(to);
    const auto* in = static_cast<const char*>(from);
    for (std::size_t done = 0; done < bytes; done += kBytesBetweenSignalChecks) {
        if (done != 0) raise_pending_signals();
        std::memcpy(out + done, in + done, std::min(kBytesBetweenSignalChecks, bytes - done));
    }
}

}  // namespace sarnovix::bindings
