// The encoder behind dumps: Python objects to compact JSON bytes, iteratively.
#pragma once

#include <Python.h>

#include "py/errors.h"

namespace tarnix::ser {

// Encodes `value` (borrowed). Returns a new bytes object, or null with the exception set. `hook`
// is null or a function.
PyObject* encode(PyObject* value, PyObject* hook, bool check_circular);

// What encode raises for a value, and for a dict key, of a type it cannot write: the message
// holds str() of the type, or its fallbacks when that fails.
Failure unsupported_type(PyTypeObject* type);
Failure unsupported_key(PyTypeObject* type);

}  // namespace tarnix::ser
