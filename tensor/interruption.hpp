// A hook that long loops call between pieces of work, so that whoever drives
// them (the Python bindings: a pending Ctrl-C) can stop them part way.
#pragma once

namespace tensor {

// Returns to let the work go on, or throws to stop it. The exception unwinds
// through the loop like any other, so everything the loop holds is released.
using InterruptionCheck = void (*)();

// Installs the check that check_interruption() calls; nullptr removes it. There
// is one installed check per process: it lives in the core library with the
// loops that call it, whichever module installs it.
void set_interruption_check(InterruptionCheck check);

// Calls the installed check, if any. Only the thread that the check belongs to
// may call it (for the bindings: the Python thread that made the call).
void check_interruption();

}  // namespace tensor
