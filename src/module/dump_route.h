// dumps on PyPy for containers: the text is written by Python code (dump_writer.py, embedded by
// the build) that the module compiles once and calls, so that the value's members never cross the
// C-API layer; the module formats the floats. Values that code declines go to the encoder.
#pragma once

#include <Python.h>

namespace tarnix {

// As ser::encode (same output, errors and hook calls).
PyObject* encode_by_writer(PyObject* value, PyObject* hook, bool check_circular);

}  // namespace tarnix
