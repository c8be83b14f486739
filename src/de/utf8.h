// UTF-8 well-formedness after the Unicode Standard (Table 3-7): no overlong forms, no encoded
// surrogates, nothing above U+10FFFF. On failure it reports where the first ill-formed sequence
// starts and the length of its maximal ill-formed subpart (the practice for replacement
// characters), or that the bytes end inside a sequence that was well formed so far.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnix::utf8 {

struct Check {
  bool ok;
  std::size_t index;       // start of the first ill-formed sequence
  std::size_t bad_length;  // 1 to 3; 0 when the bytes end inside a sequence (incomplete)
};

Check check(const std::uint8_t* data, std::size_t length);

// What a str made from well-formed bytes needs: its count of characters (the bytes that do not
// continue a sequence) and the largest byte of 0x80 or above (0 when there is none), whose range
// gives the widest character (C2-C3: up to U+00FF; C4-EF: up to U+FFFF; F0-F4: beyond). Counted
// in blocks, without judging the bytes: decode() judges them while it writes the characters.
struct Measure {
  std::size_t characters;
  std::uint8_t largest_byte;
};

Measure measure(const std::uint8_t* data, std::size_t length);

// Writes the characters of the bytes to `out` as code units of one width (Latin-1, UCS-2 or
// UCS-4), when they are well formed (as check() says) and every character fits that width. False
// otherwise, with `out` written in part; never more than measure()'s count of units is written,
// whatever the bytes.
bool decode(const std::uint8_t* data, std::size_t length, std::uint8_t* out);
bool decode(const std::uint8_t* data, std::size_t length, std::uint16_t* out);
bool decode(const std::uint8_t* data, std::size_t length, std::uint32_t* out);

// The characters of the bytes as code points, written to `out` (room for `length` of them), when
// they are well formed (as check() says); `bits` is every code point above 0x7F ORed together,
// which lies below 0x100 or 0x10000 exactly when the largest one does, and is 0 for ASCII.
struct Widened {
  bool ok;
  std::size_t characters;
  std::uint32_t bits;
};

Widened widen(const std::uint8_t* data, std::size_t length, std::uint32_t* out);

}  // namespace tarnix::utf8
