// The heap seam of the cores, over the interpreter's allocator.
#include <Python.h>

#include "base/mem.h"

namespace tarnix::mem {

void* allocate(std::size_t size) { return PyMem_Malloc(size); }
void* reallocate(void* block, std::size_t size) { return PyMem_Realloc(block, size); }
void deallocate(void* block) { PyMem_Free(block); }

}  // namespace tarnix::mem
