// Numbers on arbitrary bytes: at every byte that can start a number (`-` or a digit), parse_number
// must leave the cursor where the grammar alone (scan_number) does, fail with the same kind, and
// give the value of the standard library's conversions (std::from_chars or strtod for numbers
// with a fraction or an exponent, strtoll or strtoull for integers, Big beyond their range). The
// input is read from a heap block of its exact size, so a read past its end is an
// AddressSanitizer report.
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "number_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const tarnix::testing::ExactBytes input(
      std::string_view(reinterpret_cast<const char*>(data), size));
  const std::uint8_t* const begin = input.data();
  for (std::size_t at = 0; at < size; ++at) {
    const std::uint8_t b = begin[at];
    if (b != '-' && (b < '0' || b > '9')) continue;
    const auto got = tarnix::testing::parse_outcome(begin + at, size - at);
    const auto want = tarnix::testing::reference_outcome(begin + at, size - at);
    FUZZ_CHECK(got == want, "at %zu of \"%s\": %s, reference %s", at,
               tarnix::fuzz::printable(data, size).c_str(), got.str().c_str(), want.str().c_str());
    // Go on after the number, as a reader would.
    if (got.location > 0) at += got.location - 1;
  }
  return 0;
}
