// loads on PyPy for inputs of some size: the document is read natively into a tape (de/tape.h)
// and its objects are made by Python code (tape_builder.py, embedded by the build) that the module
// compiles once and calls, so that the JIT makes them instead of the C-API layer.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

namespace tarnix {

// From this many input bytes on, the tape route is taken. Below it the decoder is as quick or
// quicker: the route has a fixed cost (its call of the builder, a few decoded strings, about half
// a microsecond), and the builder's loop is not yet compiled by the JIT for the first calls of a
// process.
inline constexpr std::size_t kTapeRouteCutoff = 128;

// As de::decode (same results, errors, location notes and hook calls), by the tape route when the
// tape can be read; otherwise by the decoder, which then reports the failure.
PyObject* decode_by_tape(const std::uint8_t* data, std::size_t length, PyObject* hook);

}  // namespace tarnix
