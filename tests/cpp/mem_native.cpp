/*
 * Backs the heap functions with malloc, while one countdown shared by allocate and reallocate
 * decides when they return null.
 */
#include "mem_native.h"

#include <cstdlib>

#include "base/mem.h"

namespace {
long g_countdown = -1;
long g_live = 0;

bool should_fail() {
  if (g_countdown < 0) return false;
  // Zero stays zero: with n = 2, two requests pass and each later one fails until reset.
  if (g_countdown == 0) return true;
  --g_countdown;
  return false;
}
}  // namespace

namespace tarnix::testing {
void fail_allocation_after(long n) { g_countdown = n; }
long live_blocks() { return g_live; }
}  // namespace tarnix::testing

namespace tarnix::mem {

void* allocate(std::size_t size) {
  if (should_fail()) return nullptr;
  void* p = std::malloc(size);
  if (p) ++g_live;
  return p;
}

void* reallocate(void* block, std::size_t size) {
  // Failing before realloc leaves the old block intact and still counted.
  if (should_fail()) return nullptr;
  return std::realloc(block, size);
}

void deallocate(void* block) {
  if (block) --g_live;
  std::free(block);
}

}  // namespace tarnix::mem
