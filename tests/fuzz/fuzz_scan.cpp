// The byte-class scanner against its one-byte-at-a-time reference and against the closed form
// that guarantees 1 to 3 pin down: the first special byte's offset rounded down to a multiple of 4.
// Every suffix from the first eight offsets is scanned too, so that the input's bytes meet the
// 8-byte blocks and the 4-byte probe at every phase. The range is the input's exact allocation, so
// a read past its end is an AddressSanitizer report.
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "scan_reference.h"
#include "simd/scan.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tarnix::testing::is_special_byte;
  std::size_t first_special = size;
  for (std::size_t i = 0; i < size; ++i) {
    if (is_special_byte(data[i])) {
      first_special = i;
      break;
    }
  }
  for (std::size_t offset = 0; offset < 8 && offset <= size; ++offset) {
    const std::uint8_t* p = data + offset;
    const std::size_t n = size - offset;
    // The first special byte of the suffix, found again only when it lies before the offset.
    std::size_t special = first_special >= offset ? first_special - offset : n;
    if (first_special < offset) {
      for (std::size_t i = 0; i < n; ++i) {
        if (is_special_byte(p[i])) {
          special = i;
          break;
        }
      }
    }
    const std::size_t got = tarnix::simd::scan_plain_prefix(p, n);
    const std::size_t reference = tarnix::testing::scan_plain_prefix_scalar(p, n);
    const std::size_t closed_form = special & ~static_cast<std::size_t>(3);
    FUZZ_CHECK(got == reference && got == closed_form,
               "offset %zu length %zu: scanner %zu, reference %zu, closed form %zu: %s", offset, n,
               got, reference, closed_form, tarnix::fuzz::printable(p, n).c_str());
  }
  return 0;
}
