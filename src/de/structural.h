// The structural index of a document: the positions, in order, of every bracket, colon and comma
// outside strings, of every opening quote, and of the first byte of every other run of bytes
// outside strings that are neither whitespace nor one of those (the start of a number, a literal,
// or of anything else there). Between two consecutive positions there is whitespace only, or a
// string's content and closing quote, so a reader can step from token to token without looking
// at the bytes between.
//
// Built 64 bytes at a time (simd/structural.h), a batch at a time as the reader asks for more, so
// its memory is a fixed block whatever the document's size. While it is built it also vouches for
// what the reader then never looks at: no control byte inside a string, every escape well formed
// (with its surrogate pair), every string closed, and the whole document well-formed UTF-8. When
// any of these fails, or the document is too long for 32-bit positions, the index ends early and
// vouched() says false; a reader then takes the byte-by-byte road for the verdict and its report.
// Free of Python.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "simd/structural.h"

namespace tarnix::de {

// The classification kernels. The widest one the processor reports is chosen once; the tests
// also run the others.
enum class IndexKernel { Baseline, Avx2 };
bool index_kernel_available(IndexKernel k);
IndexKernel index_kernel();
// For tests only: the kernel of every index made after it (one that is not available is ignored).
void use_index_kernel(IndexKernel k);

// Whether the range is well-formed UTF-8, checked with the wide kernel's vector code; false, as if
// it were not, where the processor has only the baseline kernel (whose check is no faster than
// utf8::check).
bool utf8_valid_wide(const std::uint8_t* data, std::size_t length);

// What one batch of blocks carries over to the next.
struct IndexState {
  const std::uint8_t* data;
  std::size_t length;
  std::size_t offset = 0;            // of the next block to index
  std::uint64_t escape_carry = 0;    // 1: the next block's first byte is escaped
  std::uint64_t in_string = 0;       // all ones: the next block starts inside a string
  std::uint64_t scalar_carry = 0;    // 1: the last byte indexed continues a run of scalar bytes
  std::size_t high_from = SIZE_MAX;  // start of the unchecked blocks with bytes beyond ASCII
  std::uint64_t hex_due = 0;         // bytes of the next block that must be hex digits
  std::size_t escapes_from = 0;      // escapes before this were read with a surrogate pair
  std::size_t stop = SIZE_MAX;       // no block from this offset on in this batch
  bool bad = false;
  simd::Utf8Stream utf8{};  // the vector check's, where the kernel has one
};

class StructuralIndex {
 public:
  // Positions are 32-bit: a longer document is never vouched for.
  static constexpr std::size_t kMostLength = 0xFFFFFFFFu - 64;

  // With `first_block_alone` the first batch is one block's: for a reader that often stops at
  // its first tokens, which would otherwise have had a whole batch made for nothing.
  StructuralIndex(const std::uint8_t* data, std::size_t length, bool first_block_alone = false);

  // The next position, or the document's length once all have been handed out (and again
  // after that).
  std::uint32_t next() {
    if (next_ == count_) [[unlikely]]
      refill();
    return positions_[next_++];
  }

  // Whether the document has all that the index vouches for; final once next() has returned the
  // length.
  bool vouched() const { return !state_.bad; }

  // Whether numbers make more than a quarter of the first batch's tokens (canada has a third of
  // its tokens numbers, citm_catalog an eighth): a byte-by-byte reading takes such a document
  // faster than one through the index. Before the first next().
  bool mostly_numbers();

 private:
  static constexpr std::size_t kBatch = 2048;  // positions asked for at a time
  static constexpr std::size_t kRoom = kBatch + 64 + 8;

  void refill();

  IndexState state_;
  std::size_t next_ = 0;
  std::size_t count_ = 0;
  bool finished_ = false;
  std::uint32_t positions_[kRoom];
};

}  // namespace tarnix::de
