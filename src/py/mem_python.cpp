// The heap seam of the cores, over the interpreter's allocator, but for large blocks.
//
// On CPython a block of kMappedFrom bytes or more is mapped from the system and unmapped when it
// is freed. Taken from the C library's allocator, a freed large block raises the size from which
// that allocator maps blocks of its own, up to 32 MiB; every block below it then comes from the
// calling thread's pool and stays there once freed. One deep document read on each of a few
// threads (its stacks) then kept tens of megabytes on every thread that had read one.
#include <Python.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>

#include "base/mem.h"

namespace tarnix::mem {

namespace {

#if defined(PYPY_VERSION)
// Not on PyPy: its own heap takes blocks from the C library's allocator, large ones freed too,
// so the threshold rises there whatever the module does (a document nested 10^6 deep read once
// on each of four threads kept the same memory either way), and the pages of a mapped block are
// faulted in afresh at every call (loads of gen-short 7.1 -> 8.5 ms, its tape mapped).
constexpr std::size_t kMappedFrom = SIZE_MAX;
#else
constexpr std::size_t kMappedFrom = std::size_t{1} << 20;
#endif

// Before every block: its size and whether it is mapped. Sixteen bytes keep the block aligned
// as the interpreter's allocator aligns it.
struct Header {
  std::size_t size;
  std::size_t mapped;
};
static_assert(sizeof(Header) == 16);

void* start(void* raw, std::size_t size, bool mapped) {
  auto* h = static_cast<Header*>(raw);
  h->size = size;
  h->mapped = mapped;
  return h + 1;
}

Header* header_of(void* block) { return static_cast<Header*>(block) - 1; }

void* map(std::size_t size) {
  void* raw = mmap(nullptr, size + sizeof(Header), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return raw == MAP_FAILED ? nullptr : start(raw, size, true);
}

}  // namespace

void* allocate(std::size_t size) {
  if (size > PTRDIFF_MAX - sizeof(Header)) return nullptr;
  if (size >= kMappedFrom) return map(size);
  void* raw = PyMem_Malloc(size + sizeof(Header));
  return raw ? start(raw, size, false) : nullptr;
}

void* reallocate(void* block, std::size_t size) {
  if (!block) return allocate(size);
  if (size > PTRDIFF_MAX - sizeof(Header)) return nullptr;
  Header* h = header_of(block);
  const bool mapped = size >= kMappedFrom;
  if (!h->mapped && !mapped) {
    void* raw = PyMem_Realloc(h, size + sizeof(Header));
    return raw ? start(raw, size, false) : nullptr;
  }
  if (h->mapped && mapped) {
    void* raw = mremap(h, h->size + sizeof(Header), size + sizeof(Header), MREMAP_MAYMOVE);
    return raw == MAP_FAILED ? nullptr : start(raw, size, true);
  }
  void* fresh = allocate(size);
  if (!fresh) return nullptr;
  std::memcpy(fresh, block, h->size < size ? h->size : size);
  deallocate(block);
  return fresh;
}

void deallocate(void* block) {
  if (!block) return;
  Header* h = header_of(block);
  if (h->mapped)
    munmap(h, h->size + sizeof(Header));
  else
    PyMem_Free(h);
}

}  // namespace tarnix::mem
