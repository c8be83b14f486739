"""Two flaws of PyPy's C-API layer, shown without tarnix: memory that C code's reading leaves
behind for good.

1. A str that holds a character beyond U+00FF leaves a copy of its text once it has been handed
   to C code. On PyPy 7.3.11 and 8.0.1, the C-side object of such a str gets its text in the 2-
   or 4-byte form, allocated apart, and freeing the object does not free that allocation. Any C
   function that receives the str, or reads it from a container, is enough. ASCII and Latin-1
   text is kept inside the object and freed with it.
2. Reading the buffer of an array made in Python (PyObject_GetBuffer, then PyBuffer_Release)
   leaves about 30 bytes per call. The same bytes handed over as a bytes object leave nothing.

    pypy3 tools/pypy_capi_leaks.py [CALLS]

Builds a small extension in a temporary directory (with the C compiler that built the
interpreter) and prints the resident-memory growth per call: for a new 100-character str per
call, by the kind of text (expect about 0 bytes for ASCII and Latin-1, about 2 bytes a character
for text up to U+FFFF and 4 beyond), and for a new array of 40 doubles, read as a buffer and as
bytes. CPython shows 0 for all.
"""

import gc
import importlib.util
import os
import subprocess
import sys
import sysconfig
import tempfile
from array import array

SOURCE = r"""
#include <Python.h>
/* The argument's crossing into C is all that happens. */
static PyObject* touch(PyObject* self, PyObject* arg) { Py_RETURN_NONE; }
static PyObject* utf8(PyObject* self, PyObject* arg) {
  Py_ssize_t n;
  if (!PyUnicode_AsUTF8AndSize(arg, &n)) return NULL;
  return PyLong_FromSsize_t(n);
}
static PyObject* buffer(PyObject* self, PyObject* arg) {
  Py_buffer view;
  if (PyObject_GetBuffer(arg, &view, PyBUF_SIMPLE) < 0) return NULL;
  Py_ssize_t n = view.len;
  PyBuffer_Release(&view);
  return PyLong_FromSsize_t(n);
}
static PyObject* bytes(PyObject* self, PyObject* arg) {
  return PyLong_FromSsize_t(PyBytes_Size(arg) + (PyBytes_AsString(arg)[0] != 0));
}
static PyMethodDef methods[] = {
  {"touch", touch, METH_O, ""}, {"utf8", utf8, METH_O, ""}, {"buffer", buffer, METH_O, ""},
  {"bytes", bytes, METH_O, ""}, {NULL, NULL, 0, NULL}};
static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "capileaks", NULL, -1, methods};
PyMODINIT_FUNC PyInit_capileaks(void) { return PyModule_Create(&module); }
"""

TEXTS = {"ASCII": "a", "Latin-1": "\xe9", "up to U+FFFF": "\u3042", "beyond U+FFFF": "\U0001f600"}


def build(directory):
    c_file = os.path.join(directory, "capileaks.c")
    with open(c_file, "w") as f:
        f.write(SOURCE)
    target = os.path.join(directory, "capileaks" + sysconfig.get_config_var("EXT_SUFFIX"))
    compiler = (sysconfig.get_config_var("CC") or "cc").split()
    subprocess.run([*compiler, "-shared", "-fPIC", "-O2", "-I", sysconfig.get_paths()["include"],
                    c_file, "-o", target], check=True)
    spec = importlib.util.spec_from_file_location("capileaks", target)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def main():
    calls = int(sys.argv[1]) if len(sys.argv) > 1 else 500_000
    with tempfile.TemporaryDirectory() as directory:
        module = build(directory)
    print(sys.version.replace("\n", " "))
    # First: the str test's lost memory would leave room for what this one keeps.
    for name, make in (("buffer", lambda i: array("d", [i / 7] * 40)),
                       ("bytes", lambda i: array("d", [i / 7] * 40).tobytes())):
        function = getattr(module, name)
        for i in range(10_000):  # warm-up
            function(make(i))
        before = resident()
        for i in range(calls):
            function(make(i))
            if i % 10_000 == 9_999:
                gc.collect()  # each full collection leaves the buffers' memory behind
        print(f"{name:6} {'40 doubles':14} {(resident() - before) / calls:7.1f} bytes per call")
    for name in ("touch", "utf8"):
        function = getattr(module, name)
        for kind, char in TEXTS.items():
            for i in range(10_000):  # warm-up
                function(char * 100 + str(i))
            before = resident()
            for i in range(calls):
                function(char * 100 + str(i))
            print(f"{name:6} {kind:14} {(resident() - before) / calls:7.1f} bytes per call")


if __name__ == "__main__":
    main()
