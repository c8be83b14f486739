// Attribute names the module looks up by string, each made and interned once per process and
// kept, so that no lookup on a hot path creates a new string.
#pragma once

#include <Python.h>

#include <cstring>

#include "py/once.h"

namespace tarnix {

enum class Name { All, Name, Module, Bool, AddNote, Notes, Count };

namespace detail {
inline constexpr const char* kNameTexts[] = {"__all__",  "__name__", "__module__",
                                             "__bool__", "add_note", "__notes__"};
inline OnceCell name_cells[static_cast<int>(Name::Count)];
}  // namespace detail

// Borrowed reference to the interned name, or null with an exception set.
inline PyObject* interned(Name name) {
  const int i = static_cast<int>(name);
  return detail::name_cells[i].get([i]() -> PyObject* {
    const char* text = detail::kNameTexts[i];
    PyObject* s = PyUnicode_FromStringAndSize(text, static_cast<Py_ssize_t>(std::strlen(text)));
    if (s) PyUnicode_InternInPlace(&s);
    return s;
  });
}

}  // namespace tarnix
