// PyPy's loads and dumps: Python functions (entry.py, builder.py and writer.py, embedded by the
// build) that reach native code through cffi (bridge.h), put in the place of the C functions.
#pragma once

#include <Python.h>

#include "py/errors.h"

namespace tarnix::pypy {

// Compiles the embedded Python code and sets the module's loads and dumps to its entries, which
// keep the C functions already there as their fallback, reachable as _native_loads and
// _native_dumps. Called once, by the module's body, after loads, dumps and Fragment are set.
Failure install(PyObject* module);

}  // namespace tarnix::pypy
