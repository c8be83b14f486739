// The layout of a Fragment and the cell that holds its type: what the encoder needs to recognise
// a fragment and copy it. The type itself is made by the module entry (module/fragment.cpp).
#pragma once

#include <Python.h>

#include "py/once.h"

namespace tarnix {

struct FragmentObject {
  PyObject ob_base;    // what PyObject_HEAD declares, spelt out for the formatter
  PyObject* contents;  // the very bytes object given to the constructor; never null
};

namespace detail {
// Filled once per process by fragment_type() and kept.
inline OnceCell fragment_cell;
}  // namespace detail

// The type if it has been created, else null; the encoder's fragment test.
inline PyTypeObject* fragment_type_if_created() {
  return reinterpret_cast<PyTypeObject*>(detail::fragment_cell.peek());
}

}  // namespace tarnix
