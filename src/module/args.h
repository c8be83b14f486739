// Argument binding and conversion for loads, dumps and the Fragment constructor.
#pragma once

#include <Python.h>

#include "py/errors.h"

namespace tarnix {

// One callable's parameters. The first parameter is positional-only and required; the others
// are optional and may be given by position or by keyword.
struct Signature {
  const char* class_name;  // "Fragment" for the constructor, null for functions
  const char* function_name;
  const char* const* parameters;
  int count;
};

// Binds the vector calling convention's arguments to `slots` (signature.count borrowed references,
// null where a parameter was not given).
Failure bind_vector(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, PyObject** slots);
// Binds a tuple of positional arguments and a dict of keyword arguments (or null).
Failure bind_tuple(const Signature& signature, PyObject* args, PyObject* kwargs, PyObject** slots);

// object_hook: absent or None gives no hook (null); otherwise it must be exactly a Python function.
Failure convert_hook(PyObject* argument, PyObject** hook);
// check_circular / validate: absent gives true; exactly a bool, or a numpy boolean asked for its
// truth through __bool__; anything else is refused without truth testing.
Failure convert_bool(PyObject* argument, const char* parameter, bool* value);

}  // namespace tarnix
