// Native heap seam for the unit tests: malloc underneath, with a switch that makes the n-th
// request from now fail, and counters of live blocks to catch leaks.
#pragma once

#include <cstddef>

namespace tarnix::testing {

// Requests after the next `n` succeed again only once reset; -1 turns injection off.
void fail_allocation_after(long n);
// Blocks handed out and not yet freed.
long live_blocks();

}  // namespace tarnix::testing
