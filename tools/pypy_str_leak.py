"""A flaw of PyPy's C-API layer, shown without tarnix: a str that holds a character beyond U+00FF
leaves a copy of its text in memory for good once it has been handed to C code.

On PyPy 7.3.11 and 8.0.1, the C-side object of such a str gets its text in the 2- or 4-byte
form, allocated apart, and freeing the object does not free that allocation. Any C function
that receives the str, or reads it from a container, is enough. ASCII and Latin-1 text is kept
inside the object and freed with it.

    pypy3 tools/pypy_str_leak.py [CALLS]

Builds a two-function extension in a temporary directory (with the C compiler that built the
interpreter), hands it a new 100-character str per call, and prints the resident-memory growth
per call, by the kind of text. Expect about 0 bytes for ASCII and Latin-1, about 2 bytes a
character for text up to U+FFFF and 4 beyond.
"""

import importlib.util
import os
import subprocess
import sys
import sysconfig
import tempfile

SOURCE = r"""
#include <Python.h>
/* The argument's crossing into C is all that happens. */
static PyObject* touch(PyObject* self, PyObject* arg) { Py_RETURN_NONE; }
static PyObject* utf8(PyObject* self, PyObject* arg) {
  Py_ssize_t n;
  if (!PyUnicode_AsUTF8AndSize(arg, &n)) return NULL;
  return PyLong_FromSsize_t(n);
}
static PyMethodDef methods[] = {
  {"touch", touch, METH_O, ""}, {"utf8", utf8, METH_O, ""}, {NULL, NULL, 0, NULL}};
static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "strleak", NULL, -1, methods};
PyMODINIT_FUNC PyInit_strleak(void) { return PyModule_Create(&module); }
"""

TEXTS = {"ASCII": "a", "Latin-1": "\xe9", "up to U+FFFF": "\u3042", "beyond U+FFFF": "\U0001f600"}


def build(directory):
    c_file = os.path.join(directory, "strleak.c")
    with open(c_file, "w") as f:
        f.write(SOURCE)
    target = os.path.join(directory, "strleak" + sysconfig.get_config_var("EXT_SUFFIX"))
    compiler = (sysconfig.get_config_var("CC") or "cc").split()
    subprocess.run([*compiler, "-shared", "-fPIC", "-O2", "-I", sysconfig.get_paths()["include"],
                    c_file, "-o", target], check=True)
    spec = importlib.util.spec_from_file_location("strleak", target)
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
