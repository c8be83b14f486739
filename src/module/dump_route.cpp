#include "module/dump_route.h"

#include <cstdint>
#include <cstring>

#include "dump_writer_source.h"  // kDumpWriterSource, made by the build from dump_writer.py
#include "module/embedded.h"
#include "py/compat.h"
#include "py/errors.h"
#include "py/once.h"
#include "py/pyref.h"
#include "ser/encode.h"
#include "ser/float_text.h"

namespace tarnix {

namespace {

// The writer function, made at first use and kept for the life of the process.
OnceCell writer_cell;

PyObject* make_writer() {
  Ref module = run_embedded(kDumpWriterSource, "tarnix/dump_writer.py", "tarnix.dump_writer");
  if (!module) return nullptr;
  PyObject* globals = PyModule_GetDict(module.get());        // borrowed
  PyObject* write = PyDict_GetItemString(globals, "write");  // borrowed
  if (!write) {
    PyErr_SetString(PyExc_SystemError, "the dump writer lacks write()");
    return nullptr;
  }
  Py_INCREF(write);
  return write;
}

// The result bytes of the writer's text with each NUL byte replaced by the next float's text.
PyObject* place_floats(PyObject* text, PyObject* floats) {
  if (!PyBytes_CheckExact(text) || !PyBytes_CheckExact(floats)) {
    PyErr_SetString(PyExc_SystemError, "the dump writer returned an unexpected tuple");
    return nullptr;
  }
  const char* in = PyBytes_AS_STRING(text);
  const auto length = static_cast<std::size_t>(PyBytes_GET_SIZE(text));
  const char* doubles = PyBytes_AS_STRING(floats);
  const std::size_t count = static_cast<std::size_t>(PyBytes_GET_SIZE(floats)) / 8;
  compat::OutputBuffer out;
  // Room for the longest text of every float at once: nothing is checked in the loop.
  if (AllocFault f = out.reserve(length + count * ser::kFloatTextCapacity))
    return Failure::allocation(f).raise();
  const char* end = in + length;
  for (std::size_t placed = 0; placed < count; ++placed) {
    // Floats come close together in the documents that hold many (a few brackets and commas
    // apart): a short look byte by byte before the library's search.
    const char* mark = in;
    const char* near = end - in > 8 ? in + 8 : end;
    while (mark != near && *mark != 0) ++mark;
    if (mark == near) mark = static_cast<const char*>(std::memchr(mark, 0, end - mark));
    if (!mark) {
      PyErr_SetString(PyExc_SystemError, "the dump writer's floats do not match its text");
      return nullptr;
    }
    out.write_unchecked(in, mark - in);
    std::uint64_t bits;
    std::memcpy(&bits, doubles + placed * 8, sizeof bits);
    out.commit(ser::format_float(bits, reinterpret_cast<char*>(out.end_pointer())));
    in = mark + 1;
  }
  out.write_unchecked(in, end - in);
  return compat::finish_output(out);
}

}  // namespace

PyObject* encode_by_writer(PyObject* value, PyObject* hook, bool check_circular) {
  PyObject* write = writer_cell.get(make_writer);
  if (!write) return Failure::fetch().raise();
  Ref result = Ref::steal(PyObject_CallOneArg(write, value));
  if (!result) return Failure::fetch().raise();
  if (result.get() == Py_None) return ser::encode(value, hook, check_circular);
  if (PyBytes_CheckExact(result.get())) return result.release();
  if (!PyTuple_CheckExact(result.get()) || PyTuple_GET_SIZE(result.get()) != 2) {
    PyErr_SetString(PyExc_SystemError, "the dump writer returned an unexpected value");
    return nullptr;
  }
  return place_floats(PyTuple_GET_ITEM(result.get(), 0), PyTuple_GET_ITEM(result.get(), 1));
}

}  // namespace tarnix
