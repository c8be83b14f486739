// Python source that the build embeds in the module (PyPy's entries, builder and writer), run
// once as a module of its own.
#pragma once

#include <Python.h>

#include "py/pyref.h"

namespace tarnix::pypy {

// Compiles `source` and runs it in a new module called `name`, whose globals hold the builtins.
// The globals are a module's, not a plain dict: the JIT treats a module's globals as constants,
// while a plain dict is looked up at every use of a name. Returns the module, or null with the
// exception set.
inline Ref run_embedded(const char* source, const char* filename, const char* name) {
  Ref code = Ref::steal(Py_CompileString(source, filename, Py_file_input));
  if (!code) return Ref();
  Ref module = Ref::steal(PyModule_New(name));
  if (!module) return Ref();
  PyObject* globals = PyModule_GetDict(module.get());  // borrowed
  if (PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins()) < 0) return Ref();
  if (!Ref::steal(PyEval_EvalCode(code.get(), globals, globals))) return Ref();
  return module;
}

}  // namespace tarnix::pypy
