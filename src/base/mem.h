// Heap seam for the Python-free cores.
//
// Every heap block the module uses comes from the interpreter's allocator. The cores below
// src/de, src/ser and src/simd must build without Python.h, so they reach the allocator through
// these three functions: the extension defines them over PyMem_Malloc/PyMem_Realloc/PyMem_Free,
// and the native tests and fuzzers define them over malloc (with fault injection).
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnix::mem {

void* allocate(std::size_t size);
void* reallocate(void* block, std::size_t size);
void deallocate(void* block);

}  // namespace tarnix::mem

namespace tarnix {

// Outcome of a request for memory, as a value: empty on success, otherwise the size in bytes that
// could not be had, or the overflow marker when the size itself could not be computed.
class [[nodiscard]] AllocFault {
 public:
  constexpr AllocFault() = default;
  static constexpr AllocFault out_of_memory(std::size_t size) { return AllocFault(size); }
  static constexpr AllocFault overflow() { return AllocFault(kOverflow); }

  constexpr explicit operator bool() const { return value_ != 0; }
  constexpr bool is_overflow() const { return value_ == kOverflow; }
  // The size of the failed request (meaningful when not an overflow).
  constexpr std::size_t size() const { return value_; }

 private:
  // No valid request reaches SIZE_MAX bytes (requests above PTRDIFF_MAX are overflows), so it is
  // free to mark the overflow case.
  static constexpr std::size_t kOverflow = SIZE_MAX;
  constexpr explicit AllocFault(std::size_t v) : value_(v) {}
  std::size_t value_ = 0;
};

}  // namespace tarnix
