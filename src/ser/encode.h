// The encoder behind dumps: Python objects to compact JSON bytes, iteratively.
#pragma once

#include <Python.h>

namespace tarnix::ser {

// Encodes `value` (borrowed). Returns a new bytes object, or null with the exception set. `hook`
// is null or a function.
PyObject* encode(PyObject* value, PyObject* hook, bool check_circular);

}  // namespace tarnix::ser
