// The module object and its entry, and the two function entries.
#include <Python.h>

#include "de/decode.h"
#include "module/args.h"
#include "module/fragment.h"
#include "py/errors.h"
#include "py/names.h"
#include "py/once.h"
#include "ser/encode.h"

#if defined(PYPY_VERSION)
#include "pypy/install.h"
#endif

namespace tarnix {

namespace {

#if defined(PYPY_VERSION)
// A hook that calls loads or dumps again nests the module's native frames and the interpreter's at
// each level. On PyPy a deep nesting ends in a fatal error of its C-API layer (its stack check
// fires inside a call that may not fail, often while an exception unwinds the levels), where
// CPython raises RecursionError. So on PyPy the calls with a hook count their nesting on each
// thread, and a call nested deeper than an eighth of the recursion limit raises RecursionError, as
// does one made when the interpreter finds its stack almost full.
thread_local unsigned hooked_depth = 0;

class RecursionGuard {
 public:
  RecursionGuard(PyObject* hook, const char* where) : counted_(hook != nullptr) {
    if (!counted_) return;
    if (++hooked_depth > static_cast<unsigned>(Py_GetRecursionLimit()) / 8) {
      PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
      failed_ = true;
    } else {
      failed_ = Py_EnterRecursiveCall(where) != 0;
      entered_ = !failed_;
    }
  }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
  ~RecursionGuard() {
    if (entered_) Py_LeaveRecursiveCall();
    if (counted_) --hooked_depth;
  }
  bool failed() const { return failed_; }

 private:
  const bool counted_;
  bool entered_ = false;
  bool failed_ = false;
};
#endif

// ---- loads ------------------------------------------------------------------------------------

constexpr const char* kLoadsParameters[] = {"json", "object_hook"};
constexpr Signature kLoads = {nullptr, "loads", kLoadsParameters, 2};

PyObject* loads(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[2];
  if (Failure f = bind_vector(kLoads, args, nargs, kwnames, slots)) return std::move(f).raise();
  PyObject* hook;
  if (Failure f = convert_hook(slots[1], &hook)) return std::move(f).raise();
  PyObject* json = slots[0];
  const char* data;
  Py_ssize_t length;
  if (PyUnicode_Check(json)) {
    // The interpreter's UTF-8 form of the string, borrowed from it.
    data = PyUnicode_AsUTF8AndSize(json, &length);
    if (!data) {
      // Memory ran out before any of the document was read: that is where the note says it
      // stopped, as for every other MemoryError of loads.
      Failure f = Failure::fetch();
      if (f.is_exactly(PyExc_MemoryError)) return std::move(f).raise_at(0);
      return std::move(f).raise();
    }
  } else if (PyType_HasFeature(Py_TYPE(json), Py_TPFLAGS_BYTES_SUBCLASS)) {
    data = PyBytes_AsString(json);
    length = PyBytes_Size(json);
  } else {
    return Failure::error(PyExc_TypeError, "expected a str or bytes").raise();
  }
#if defined(PYPY_VERSION)
  const RecursionGuard guard(hook, " while decoding JSON");
  if (guard.failed()) return Failure::fetch().raise();
#endif
  return de::decode(reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(length),
                    hook);
}

// ---- dumps ------------------------------------------------------------------------------------

PyObject* encode(PyObject* value, PyObject* hook, bool check_circular) {
#if defined(PYPY_VERSION)
  const RecursionGuard guard(hook, " while encoding JSON");
  if (guard.failed()) return Failure::fetch().raise();
#endif
  return ser::encode(value, hook, check_circular);
}

constexpr const char* kDumpsParameters[] = {"value", "object_hook", "check_circular"};
constexpr Signature kDumps = {nullptr, "dumps", kDumpsParameters, 3};

PyObject* dumps(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The value alone, the common call: nothing to bind or convert.
  if (nargs == 1 && !kwnames) return encode(args[0], nullptr, true);
  PyObject* slots[3];
  if (Failure f = bind_vector(kDumps, args, nargs, kwnames, slots)) return std::move(f).raise();
  PyObject* hook;
  if (Failure f = convert_hook(slots[1], &hook)) return std::move(f).raise();
  bool check_circular;
  if (Failure f = convert_bool(slots[2], "check_circular", &check_circular))
    return std::move(f).raise();
  return encode(slots[0], hook, check_circular);
}

// ---- the module -------------------------------------------------------------------------------

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "tarnix",  // m_name
    "",        // m_doc
    0,         // m_size
    nullptr,   // m_methods: the body adds the functions itself
    nullptr,   // m_slots: single-phase initialisation
    nullptr,   // m_traverse
    nullptr,   // m_clear
    nullptr,   // m_free
};

PyMethodDef loads_method = {
    "loads", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(loads)),
    METH_FASTCALL | METH_KEYWORDS,
    "loads(json, /, object_hook=None)\n--\n\nDeserialize a JSON-encoded value."};

PyMethodDef dumps_method = {
    "dumps", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(dumps)),
    METH_FASTCALL | METH_KEYWORDS,
    "dumps(value, /, object_hook=None, check_circular=True)\n--\n\nSerialize a value as JSON."};

// Appends the name to the module's __all__ (made by the first addition) and sets the attribute.
Failure add_attribute(PyObject* module, PyObject* name, PyObject* value) {
  PyObject* all_name = interned(Name::All);
  if (!all_name) return Failure::fetch();
  Ref all = Ref::steal(PyObject_GetAttr(module, all_name));
  if (!all) {
    // Only an AttributeError (or a subclass) means that there is no __all__ yet.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return Failure::fetch();
    PyErr_Clear();
    all = Ref::steal(PyList_New(0));
    if (!all) return Failure::api_call_failed();
    if (PyObject_SetAttr(module, all_name, all.get()) < 0) return Failure::fetch();
  } else if (!PyList_Check(all.get())) {
    return cast_error(all.get(), "list");
  }
  if (PyList_Append(all.get(), name) < 0) {
    PyErr_Clear();
    return Failure::error(PyExc_SystemError, "could not append __name__ to __all__");
  }
  if (PyObject_SetAttr(module, name, value) < 0) return Failure::fetch();
  return {};
}

Failure add_function(PyObject* module, PyMethodDef* record) {
  PyObject* name_name = interned(Name::Name);
  if (!name_name) return Failure::fetch();
  PyObject* dict = PyModule_GetDict(module);
  Ref module_name = Ref::steal(PyObject_GetItem(dict, name_name));
  if (!module_name) return Failure::fetch();
  if (!PyUnicode_Check(module_name.get())) return cast_error(module_name.get(), "str");
  Ref function = Ref::steal(PyCMethod_New(record, module, module_name.get(), nullptr));
  if (!function) return Failure::fetch();
  Ref function_name = Ref::steal(PyObject_GetAttr(function.get(), name_name));
  if (!function_name) return Failure::fetch();
  if (!PyUnicode_Check(function_name.get())) return cast_error(function_name.get(), "str");
  return add_attribute(module, function_name.get(), function.get());
}

Failure module_body(PyObject* module) {
  de::learn_strs();
  if (Failure f = add_function(module, &loads_method)) return f;
  if (Failure f = add_function(module, &dumps_method)) return f;
  PyObject* type = fragment_type();
  if (!type) return Failure::fetch();
  Ref name = Ref::steal(PyUnicode_FromStringAndSize("Fragment", 8));
  if (!name) return Failure::fetch();
  if (Failure f = add_attribute(module, name.get(), type)) return f;
#if defined(PYPY_VERSION)
  // On PyPy the calls are taken by Python entries, compiled now rather than at a first call
  // (which a signal handler could interrupt, and enter again).
  if (Failure f = pypy::install(module)) return f;
#endif
  return {};
}

OnceCell module_cache;

PyObject* create_module() {
  Ref module = Ref::steal(PyModule_Create2(&module_definition, 1013));
  if (!module) return nullptr;
  if (Failure f = module_body(module.get())) {
    module.reset();
    return std::move(f).raise();
  }
  return module.release();
}

}  // namespace

}  // namespace tarnix

PyMODINIT_FUNC PyInit_tarnix(void) {
  using namespace tarnix;
  PyObject* module = module_cache.get(create_module);
  // The cache keeps its own reference for the life of the process.
  Py_XINCREF(module);
  return module;
}
