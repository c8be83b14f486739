// The decoder behind loads: JSON text to Python objects, iteratively with an explicit stack.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

namespace tarnix::de {

// Decodes the one JSON value held by the borrowed bytes. Returns a new reference, or null with
// the exception set; decoding failures carry the location note. `hook` is null or a function.
PyObject* decode(const std::uint8_t* data, std::size_t length, PyObject* hook);

// Learns whether the decoder can lay out the interpreter's new str objects and compute their hash
// itself. Called once, at import; until then, and where it cannot, the interpreter is asked.
void learn_strs();

}  // namespace tarnix::de
