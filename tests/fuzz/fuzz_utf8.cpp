// The UTF-8 check against the byte-at-a-time reference beside it and against the oracle of the
// unit tests, which matches the encodings of every scalar value instead of decoding: the same
// verdict, the same start of the first ill-formed sequence and the same maximal subpart. The
// input is also checked from offset 1, so that each byte meets the 16-byte ASCII blocks at both
// phases of an odd shift. widen() must accept exactly what check() accepts, and its code points
// must encode back to the input; decode() to 16-bit units must give the same ones where they fit,
// and never write past the count of characters that measure() gives.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "de/utf8.h"
#include "fuzz_check.h"
#include "utf8_oracle.h"
#include "utf8_reference.h"

namespace {

void compare(const std::uint8_t* p, std::size_t n, std::size_t offset) {
  const tarnix::utf8::Check got = tarnix::utf8::check(p, n);
  const tarnix::utf8::Check reference = tarnix::testing::check_reference(p, n);
  const tarnix::testing::Utf8Verdict oracle = tarnix::testing::Utf8Oracle::instance().judge(p, n);
  const auto same = [&](bool ok, std::size_t index, std::size_t bad_length) {
    return got.ok == ok && (ok || (got.index == index && got.bad_length == bad_length));
  };
  FUZZ_CHECK(same(reference.ok, reference.index, reference.bad_length) &&
                 same(oracle.ok, oracle.index, oracle.bad_length),
             "offset %zu: check %d/%zu/%zu, reference %d/%zu/%zu, oracle %d/%zu/%zu: %s", offset,
             got.ok, got.index, got.bad_length, reference.ok, reference.index, reference.bad_length,
             oracle.ok, oracle.index, oracle.bad_length, tarnix::fuzz::printable(p, n).c_str());
  std::vector<std::uint32_t> points(n + 1);
  const tarnix::utf8::Widened w = tarnix::utf8::widen(p, n, points.data());
  bool same_text = w.ok == got.ok;
  if (same_text && w.ok) {
    std::vector<std::uint8_t> back;
    std::uint32_t bits = 0;
    for (std::size_t i = 0; i < w.characters; ++i) {
      std::uint8_t unit[4];
      back.insert(back.end(), unit, unit + tarnix::testing::encode_utf8(points[i], unit));
      if (points[i] >= 0x80) bits |= points[i];
    }
    same_text = bits == w.bits && back == std::vector<std::uint8_t>(p, p + n);
  }
  FUZZ_CHECK(same_text, "offset %zu: widen %d/%zu, check %d: %s", offset, w.ok, w.characters,
             got.ok, tarnix::fuzz::printable(p, n).c_str());
  const tarnix::utf8::Measure m = tarnix::utf8::measure(p, n);
  std::vector<std::uint16_t> units(m.characters + 4, 0xA5A5);
  const bool decoded = tarnix::utf8::decode(p, n, units.data());
  const bool fits = w.ok && w.bits <= 0xFFFF;
  bool same_units = decoded == fits && (!w.ok || m.characters == w.characters);
  for (std::size_t i = 0; same_units && decoded && i < w.characters; ++i)
    same_units = units[i] == points[i];
  for (std::size_t i = m.characters; i < units.size(); ++i) same_units &= units[i] == 0xA5A5;
  FUZZ_CHECK(same_units, "offset %zu: decode %d, measure %zu, widen %d/%zu: %s", offset, decoded,
             m.characters, w.ok, w.characters, tarnix::fuzz::printable(p, n).c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  compare(data, size, 0);
  if (size > 0) compare(data + 1, size - 1, 1);
  return 0;
}
