// The validating scanner on arbitrary bytes: no crash, no undefined behaviour, no leak; a location
// inside the input; on inputs up to kModelLimit bytes the same verdict as the token model and the
// same kind, location and UTF-8 details as the error model; and under a failed allocation either
// an out-of-memory report no later than the real error or the very same result. The bounded
// check (valid_and_sparse) answers yes exactly for valid inputs within its depth and excess, as a
// byte walk of the valid text measures them, and allocates nothing.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/buffer.h"
#include "de/validate.h"
#include "fuzz_check.h"
#include "json_model.h"
#include "mem_native.h"

namespace {

using tarnix::ByteBuffer;
using tarnix::de::DecodeError;
using tarnix::de::validate_json;
using tarnix::de::ValidationError;
using tarnix::fuzz::printable;
namespace json_model = tarnix::testing::json_model;

// The models allocate per string and per container; past this size they only slow the search.
constexpr std::size_t kModelLimit = 4096;

int kind_number(DecodeError k) { return static_cast<int>(k); }

bool same_result(const ValidationError& a, const ValidationError& b) {
  return a.kind == b.kind && a.location == b.location && a.index == b.index &&
         a.bad_length == b.bad_length;
}

std::uint32_t hash_of(const std::uint8_t* data, std::size_t size) {
  std::uint32_t h = 2166136261u;  // FNV-1a
  for (std::size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 16777619u;
  return h;
}

// Of a valid document: the deepest nesting (an empty container is never open), and the most that
// numbers ever outnumbered members (counted at their colons) at a number's start.
struct Measures {
  std::size_t depth = 0;
  std::ptrdiff_t excess = PTRDIFF_MIN;
};

Measures measure(const std::uint8_t* data, std::size_t size) {
  Measures m;
  std::size_t depth = 0;
  std::ptrdiff_t excess = 0;
  bool in_string = false;
  bool in_number = false;
  bool opened = false;  // the last byte but whitespace opened a container
  for (std::size_t i = 0; i < size; ++i) {
    const std::uint8_t b = data[i];
    if (in_string) {
      if (b == '\\')
        ++i;
      else if (b == '"')
        in_string = false;
      continue;
    }
    if (b == ' ' || b == '\t' || b == '\n' || b == '\r') continue;
    if (opened && b != ']' && b != '}' && depth > m.depth) m.depth = depth;
    opened = false;
    const bool starts = (b >= '0' && b <= '9') || b == '-';
    if (starts && !in_number) {
      ++excess;
      if (excess > m.excess) m.excess = excess;
    }
    in_number = starts || (in_number && (b == '+' || b == '.' || b == 'e' || b == 'E'));
    if (b == '"')
      in_string = true;
    else if (b == ':')
      --excess;
    else if (b == '[' || b == '{') {
      ++depth;
      opened = true;
    } else if (b == ']' || b == '}') {
      --depth;
    }
  }
  return m;
}

void check_bounded(const std::uint8_t* data, std::size_t size, bool valid) {
  const long blocks = tarnix::testing::live_blocks();
  const std::uint32_t h = hash_of(data, size);
  const std::size_t depth_limit = h % 7;
  const std::size_t excess_limit = (h >> 3) % 4;
  const Measures m = valid ? measure(data, size) : Measures{};
  const bool want = valid && m.depth <= depth_limit && m.excess <= std::ptrdiff_t(excess_limit);
  const bool got = tarnix::de::valid_and_sparse(data, size, depth_limit, excess_limit);
  FUZZ_CHECK(got == want, "bounded check %d, wanted %d (depth %zu of %zu, excess %td of %zu): %s",
             got, want, m.depth, depth_limit, m.excess, excess_limit,
             printable(data, size).c_str());
  const bool unbounded = tarnix::de::valid_and_sparse(data, size, 256, SIZE_MAX);
  FUZZ_CHECK(unbounded == (valid && m.depth <= 256), "unbounded check %d, valid %d: %s", unbounded,
             valid, printable(data, size).c_str());
  FUZZ_CHECK(tarnix::testing::live_blocks() == blocks, "the bounded check allocated");
}

void compare_with_models(const std::uint8_t* data, std::size_t size, const ValidationError& got,
                         const ByteBuffer& bad_content) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const bool accepted = json_model::accepts(text);
  FUZZ_CHECK(accepted == (got.kind == DecodeError::None),
             "token model %s, validator kind %d at %zu: %s", accepted ? "accepts" : "rejects",
             kind_number(got.kind), got.location, printable(data, size).c_str());
  const json_model::Outcome want = json_model::predict(text);
  FUZZ_CHECK(got.kind == want.kind && got.location == want.location,
             "validator kind %d at %zu, error model kind %d at %zu: %s", kind_number(got.kind),
             got.location, kind_number(want.kind), want.location, printable(data, size).c_str());
  if (want.kind == DecodeError::IllFormedUtf8) {
    FUZZ_CHECK(got.index == want.index && got.bad_length == want.bad_length,
               "bad sequence at %zu length %zu, error model at %zu length %zu: %s", got.index,
               got.bad_length, want.index, want.bad_length, printable(data, size).c_str());
    const std::string copied(reinterpret_cast<const char*>(bad_content.data()), bad_content.size());
    FUZZ_CHECK(
        copied == want.content, "reported content %s, error model %s",
        printable(bad_content.data(), bad_content.size()).c_str(),
        printable(reinterpret_cast<const std::uint8_t*>(want.content.data()), want.content.size())
            .c_str());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const long blocks = tarnix::testing::live_blocks();
  ValidationError got;
  {
    ByteBuffer bad_content;
    got = validate_json(data, size, &bad_content);
    FUZZ_CHECK(got.kind != DecodeError::OutOfMemory, "out of memory without a failed allocation");
    FUZZ_CHECK(got.location <= size, "location %zu past the end %zu: %s", got.location, size,
               printable(data, size).c_str());
    FUZZ_CHECK(got.kind == DecodeError::IllFormedUtf8 || bad_content.empty(),
               "content copied for kind %d", kind_number(got.kind));
    if (size <= kModelLimit) compare_with_models(data, size, got, bad_content);
  }
  FUZZ_CHECK(tarnix::testing::live_blocks() == blocks, "%ld blocks leaked",
             tarnix::testing::live_blocks() - blocks);
  check_bounded(data, size, got.kind == DecodeError::None);

  // One failed allocation, at a point the input chooses.
  const long point = static_cast<long>(hash_of(data, size) % 16);
  {
    ByteBuffer bad_content;
    tarnix::testing::fail_allocation_after(point);
    const ValidationError starved = validate_json(data, size, &bad_content);
    tarnix::testing::fail_allocation_after(-1);
    if (starved.kind == DecodeError::OutOfMemory) {
      FUZZ_CHECK(static_cast<bool>(starved.fault) && !starved.fault.is_overflow(),
                 "out of memory without the failed request's size");
      const std::size_t end = got.kind == DecodeError::None ? size : got.location;
      FUZZ_CHECK(starved.location <= end, "out of memory at %zu, after the result %d at %zu: %s",
                 starved.location, kind_number(got.kind), got.location,
                 printable(data, size).c_str());
    } else {
      FUZZ_CHECK(same_result(starved, got),
                 "allocation %ld failed: kind %d at %zu instead of kind %d at %zu: %s", point,
                 kind_number(starved.kind), starved.location, kind_number(got.kind), got.location,
                 printable(data, size).c_str());
    }
  }
  FUZZ_CHECK(tarnix::testing::live_blocks() == blocks,
             "%ld blocks leaked after allocation %ld failed",
             tarnix::testing::live_blocks() - blocks, point);
  return 0;
}
