// The few interpreter differences the module has to bridge, kept in one place: PyPy 3.9's C API
// lacks PyType_GetName and PyType_GetQualName. No other file looks at the interpreter's version.
#pragma once

#include <Python.h>

namespace tarnix::compat {

#if defined(PYPY_VERSION) || PY_VERSION_HEX < 0x030B0000
namespace detail {
inline PyObject* type_name_attribute(PyTypeObject* type, const char* attribute) {
  PyObject* name = PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), attribute);
  if (name && !PyUnicode_Check(name)) {
    Py_DECREF(name);
    PyErr_Format(PyExc_TypeError, "%s is not a str", attribute);
    return nullptr;
  }
  return name;
}
}  // namespace detail
#endif

// New reference to the type's name / qualified name as a str, or null with an exception set.
inline PyObject* type_get_name(PyTypeObject* type) {
#if defined(PYPY_VERSION) || PY_VERSION_HEX < 0x030B0000
  return detail::type_name_attribute(type, "__name__");
#else
  return PyType_GetName(type);
#endif
}

inline PyObject* type_get_qualname(PyTypeObject* type) {
#if defined(PYPY_VERSION) || PY_VERSION_HEX < 0x030B0000
  return detail::type_name_attribute(type, "__qualname__");
#else
  return PyType_GetQualName(type);
#endif
}

}  // namespace tarnix::compat

namespace tarnix::compat {

// PyPy's PyDict_Next and PyDict_Size go through the object's type: for a dict subclass that
// overrides __getitem__ or __len__ they report what the overrides say, and an exception raised
// inside PyDict_Next aborts the process. There, the members of a dict subclass are read from a
// snapshot of the base type's items() and its size from the base type's length slot, so that it
// is written from its storage as on CPython.
#if defined(PYPY_VERSION)
inline constexpr bool kDictSubclassNeedsSnapshot = true;
#else
inline constexpr bool kDictSubclassNeedsSnapshot = false;
#endif

inline Py_ssize_t dict_storage_size(PyObject* dict) {
  if (kDictSubclassNeedsSnapshot && !PyDict_CheckExact(dict))
    return PyDict_Type.tp_as_mapping->mp_length(dict);
  return PyDict_Size(dict);
}

}  // namespace tarnix::compat
