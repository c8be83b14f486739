// The Fragment type: already-encoded JSON that dumps copies into its output unchanged.
#pragma once

#include <Python.h>

#include "py/fragment_object.h"

namespace tarnix {

// The type object, created once per process and kept (borrowed); null with an exception set
// when it cannot be created.
PyObject* fragment_type();

}  // namespace tarnix
