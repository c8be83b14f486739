// The Fragment type: already-encoded JSON that dumps copies into its output unchanged.
#pragma once

#include <Python.h>

namespace tarnix {

struct FragmentObject {
  PyObject_HEAD
  PyObject* contents;  // the very bytes object given to the constructor; never null
};

// The type object, created once per process and kept (borrowed); null with an exception set
// when it cannot be created.
PyObject* fragment_type();

// The type if it has been created, else null; the encoder's fragment test.
PyTypeObject* fragment_type_if_created();

}  // namespace tarnix
