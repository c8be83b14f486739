#include "pypy/install.h"

#include <cstdint>

#include "py/fragment_object.h"
#include "py/pyref.h"
#include "pypy/bridge.h"
#include "pypy/builder_source.h"  // kBuilderSource, made by the build from builder.py
#include "pypy/embedded.h"
#include "pypy/entry_source.h"   // kEntrySource, from entry.py
#include "pypy/writer_source.h"  // kWriterSource, from writer.py
#include "ser/encode.h"

namespace tarnix::pypy {

namespace {

// The helpers that the Python code calls on its rare paths, through the C API.

// contents(fragment): the bytes a Fragment holds (the writer checks the type first).
PyObject* contents(PyObject*, PyObject* fragment) {
  PyTypeObject* type = fragment_type_if_created();
  if (!type || !PyObject_TypeCheck(fragment, type))
    return Failure::error(PyExc_SystemError, "contents() takes a Fragment").raise();
  PyObject* bytes = reinterpret_cast<FragmentObject*>(fragment)->contents;
  Py_INCREF(bytes);
  return bytes;
}

// type_error(kind, type): raises the encoder's error for a value (kind 0) or a key (kind 1) of
// the type.
PyObject* type_error(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2 || !PyLong_Check(args[0]) || !PyType_Check(args[1]))
    return Failure::error(PyExc_SystemError, "type_error() takes a kind and a type").raise();
  auto* type = reinterpret_cast<PyTypeObject*>(args[1]);
  const long kind = PyLong_AsLong(args[0]);
  return (kind == 0 ? ser::unsupported_type(type) : ser::unsupported_key(type)).raise();
}

PyMethodDef contents_method = {"contents", contents, METH_O, nullptr};
PyMethodDef type_error_method = {
    "type_error", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(type_error)),
    METH_FASTCALL, nullptr};

// Sets name to a new reference, which it takes, in the dict; false with the exception set.
bool put(PyObject* dict, const char* name, PyObject* value) {
  Ref held = Ref::steal(value);
  return held && PyDict_SetItemString(dict, name, held.get()) == 0;
}

template <typename F>
PyObject* address(F* function) {
  return PyLong_FromUnsignedLongLong(reinterpret_cast<std::uintptr_t>(function));
}

// The Python entry takes the C function's docstring and signature, and names it as what it wraps
// (so that inspect.signature gives the C function's).
bool present(PyObject* entry, PyObject* native) {
  for (const char* name : {"__doc__", "__text_signature__"}) {
    Ref value = Ref::steal(PyObject_GetAttrString(native, name));
    if (!value) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
      PyErr_Clear();
      continue;
    }
    if (PyObject_SetAttrString(entry, name, value.get()) < 0) return false;
  }
  return PyObject_SetAttrString(entry, "__wrapped__", native) == 0;
}

}  // namespace

Failure install(PyObject* module) {
  Ref builder = run_embedded(kBuilderSource, "tarnix/builder.py", "tarnix._builder");
  if (!builder) return Failure::fetch();
  Ref writer = run_embedded(kWriterSource, "tarnix/writer.py", "tarnix._writer");
  if (!writer) return Failure::fetch();
  // Named as the module, so that its functions' __module__ is the module's.
  Ref entry = run_embedded(kEntrySource, "tarnix/entry.py", "tarnix");
  if (!entry) return Failure::fetch();
  Ref native_loads = Ref::steal(PyObject_GetAttrString(module, "loads"));
  if (!native_loads) return Failure::fetch();
  Ref native_dumps = Ref::steal(PyObject_GetAttrString(module, "dumps"));
  if (!native_dumps) return Failure::fetch();
  Ref fragment = Ref::steal(PyObject_GetAttrString(module, "Fragment"));
  if (!fragment) return Failure::fetch();

  Ref names = Ref::steal(PyDict_New());
  Ref addresses = Ref::steal(PyDict_New());
  if (!names || !addresses) return Failure::fetch();
  if (PyDict_SetItemString(names.get(), "loads", native_loads.get()) < 0 ||
      PyDict_SetItemString(names.get(), "dumps", native_dumps.get()) < 0 ||
      PyDict_SetItemString(names.get(), "Fragment", fragment.get()) < 0 ||
      !put(names.get(), "contents", PyCFunction_New(&contents_method, nullptr)) ||
      !put(names.get(), "type_error", PyCFunction_New(&type_error_method, nullptr)) ||
      !put(names.get(), "plain_length", PyLong_FromSize_t(kPlainLength)) ||
      !put(addresses.get(), "read_tape", address(&read_tape)) ||
      !put(addresses.get(), "plain_document", address(&plain_document)) ||
      !put(addresses.get(), "place_numbers", address(&place_numbers)) ||
      !put(addresses.get(), "escape_text", address(&escape_text)) ||
      !put(addresses.get(), "release", address(&release)))
    return Failure::fetch();
  Ref done = Ref::steal(PyObject_CallMethod(entry.get(), "setup", "OOOO", builder.get(),
                                            writer.get(), names.get(), addresses.get()));
  if (!done) return Failure::fetch();

  Ref loads = Ref::steal(PyObject_GetAttrString(entry.get(), "loads"));
  if (!loads) return Failure::fetch();
  Ref dumps = Ref::steal(PyObject_GetAttrString(entry.get(), "dumps"));
  if (!dumps) return Failure::fetch();
  if (!present(loads.get(), native_loads.get()) || !present(dumps.get(), native_dumps.get()) ||
      PyObject_SetAttrString(module, "loads", loads.get()) < 0 ||
      PyObject_SetAttrString(module, "dumps", dumps.get()) < 0 ||
      PyObject_SetAttrString(module, "_native_loads", native_loads.get()) < 0 ||
      PyObject_SetAttrString(module, "_native_dumps", native_dumps.get()) < 0)
    return Failure::fetch();
  return {};
}

}  // namespace tarnix::pypy
