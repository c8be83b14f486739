// Float digits and text on arbitrary bit patterns, one double per 8 input bytes (non-finite ones
// skipped). The digits of both routes must equal std::to_chars's shortest digits, with the
// significand's documented width; the text must equal the layout taken from std::to_chars alone
// (its fixed form in the plain range, its scientific form with the exponent's leading zeros
// dropped elsewhere), fit in 24 bytes, and read back as the same double. The text area is a heap
// block of exactly kFloatTextCapacity bytes, so a store past it is an AddressSanitizer report.
#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include "float_reference.h"
#include "fuzz_check.h"
#include "ser/float_digits.h"
#include "ser/float_text.h"

namespace {

using tarnix::testing::double_of;

constexpr std::uint64_t kTenPow15 = 1'000'000'000'000'000u;
constexpr std::uint64_t kTenPow16 = 10'000'000'000'000'000u;
constexpr std::uint64_t kTenPow17 = 100'000'000'000'000'000u;

std::string expected_text(double x) {
  char buf[64];
  const auto sci = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  const char* const end = sci.ptr;
  const char* const e = std::find(static_cast<const char*>(buf), end, 'e');
  int exp10 = 0;  // to_chars writes the sign and at least two digits
  std::from_chars(e + 2, end, exp10);
  if (e[1] == '-') exp10 = -exp10;
  if (exp10 >= -5 && exp10 <= 15) {
    const auto fixed = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
    std::string text(buf, fixed.ptr);
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
  }
  std::string text(static_cast<const char*>(buf), e + 2);  // the digits, 'e' and the sign
  const char* digits = e + 2;
  while (*digits == '0' && digits + 1 < end) ++digits;
  text.append(digits, end);
  return text;
}

void check_digits(std::uint64_t bits, double x) {
  const tarnix::ser::Decimal fast = tarnix::ser::shortest_digits(bits);
  const tarnix::ser::Decimal exact = tarnix::ser::exact_shortest_digits(bits);
  const bool subnormal = ((bits >> 52) & 0x7FF) == 0;
  FUZZ_CHECK(fast.digits >= (subnormal ? kTenPow16 : kTenPow15) && fast.digits < kTenPow17,
             "%a: significand %llu out of range", x, static_cast<unsigned long long>(fast.digits));
  FUZZ_CHECK(fast.digits == exact.digits && fast.exponent == exact.exponent,
             "%a: fast route %llue%d, exact route %llue%d", x,
             static_cast<unsigned long long>(fast.digits), fast.exponent,
             static_cast<unsigned long long>(exact.digits), exact.exponent);
  const auto want = tarnix::testing::reference_digits(x);
  const auto got = tarnix::testing::sci_from_decimal(fast.digits, fast.exponent);
  FUZZ_CHECK(got == want, "%a: digits %s, std::to_chars %s", x, got.str().c_str(),
             want.str().c_str());
}

void check_text(std::uint64_t bits, double x) {
  char* area = static_cast<char*>(std::malloc(tarnix::ser::kFloatTextCapacity));
  const std::size_t length = tarnix::ser::format_float(bits, area);
  const std::string text(area, std::min(length, tarnix::ser::kFloatTextCapacity));
  std::free(area);
  FUZZ_CHECK(length <= 24, "%a: text of %zu bytes", x, length);
  const std::string want = expected_text(x);
  FUZZ_CHECK(text == want, "%a: text %s, from std::to_chars %s", x, text.c_str(), want.c_str());
  double back = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), back);
  FUZZ_CHECK(ec == std::errc{} && end == text.data() + text.size() &&
                 std::memcmp(&back, &x, sizeof x) == 0,
             "%a: text %s reads back as %a", x, text.c_str(), back);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (std::size_t at = 0; at + 8 <= size; at += 8) {
    std::uint64_t bits;
    std::memcpy(&bits, data + at, 8);
    if (((bits >> 52) & 0x7FF) == 0x7FF) continue;  // infinities and NaNs never get here
    const double x = double_of(bits);
    if ((bits << 1) != 0) check_digits(bits, x);  // zero is written without digits
    check_text(bits, x);
  }
  return 0;
}
