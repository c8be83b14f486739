#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "de/utf8.h"
#include "utf8_oracle.h"
#include "utf8_reference.h"

namespace {

using tarnix::testing::check_reference;
using tarnix::testing::encode_utf8;
using tarnix::testing::Utf8Oracle;
using tarnix::testing::Utf8Verdict;
using tarnix::utf8::check;
using Bytes = std::vector<std::uint8_t>;

std::string hex(const std::uint8_t* p, std::size_t n) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// The index and bad length count only for refused input; two accepting results are equal whatever
// those fields hold.
bool same(const tarnix::utf8::Check& a, const tarnix::utf8::Check& b) {
  return a.ok == b.ok && (a.ok || (a.index == b.index && a.bad_length == b.bad_length));
}

bool same(const tarnix::utf8::Check& a, const Utf8Verdict& b) {
  return a.ok == b.ok && (a.ok || (a.index == b.index && a.bad_length == b.bad_length));
}

std::string show(const tarnix::utf8::Check& c) {
  return c.ok ? "ok"
              : "index " + std::to_string(c.index) + " length " + std::to_string(c.bad_length);
}

// What is wrong with decode() into units of one width (empty when nothing): its verdict against
// check()'s where the width holds every character, its code points, and the guard units after
// the `characters` that measure() counted, which it must leave alone.
template <typename Unit>
std::string decode_verdict(const std::uint8_t* p, std::size_t n, std::size_t characters,
                           bool well_formed, const std::vector<std::uint32_t>& expected) {
  constexpr Unit kGuard = static_cast<Unit>(0xA5A5A5A5u);
  constexpr std::size_t kGuards = 8;
  std::vector<Unit> out(characters + kGuards, kGuard);
  const bool ok = tarnix::utf8::decode(p, n, out.data());
  const std::uint32_t widest = static_cast<std::uint32_t>(Unit(~Unit{0}));
  const bool fits = well_formed && std::all_of(expected.begin(), expected.end(),
                                               [&](std::uint32_t cp) { return cp <= widest; });
  const std::string name = "decode to " + std::to_string(8 * sizeof(Unit)) + "-bit units ";
  if (ok != fits) return name + (ok ? "accepted" : "refused");
  if (ok && !std::equal(expected.begin(), expected.end(), out.begin()))
    return name + "gave other code points";
  for (std::size_t i = characters; i < out.size(); ++i)
    if (out[i] != kGuard) return name + "wrote past the count";
  return "";
}

// The fast check, the byte-at-a-time reference and the oracle agree on these bytes; a message
// naming the bytes otherwise.
::testing::AssertionResult all_agree(const std::uint8_t* p, std::size_t n) {
  const auto fast = check(p, n);
  const auto ref = check_reference(p, n);
  const auto oracle = Utf8Oracle::instance().judge(p, n);
  // measure() counts what a str of the bytes needs, whatever the bytes.
  const auto m = tarnix::utf8::measure(p, n);
  std::size_t characters = 0;
  std::uint8_t largest = 0;
  for (std::size_t i = 0; i < n; ++i) {
    characters += (p[i] & 0xC0) != 0x80;
    if (p[i] >= 0x80 && p[i] > largest) largest = p[i];
  }
  if (m.characters != characters || m.largest_byte != largest)
    return ::testing::AssertionFailure() << "bytes [" << hex(p, n) << "]: measure characters "
                                         << m.characters << " largest " << int(m.largest_byte);
  // The code points of well-formed bytes, decoded one sequence at a time.
  std::vector<std::uint32_t> expected;
  std::uint32_t bits = 0;
  if (fast.ok) {
    for (std::size_t i = 0; i < n;) {
      const std::size_t len = p[i] < 0x80 ? 1 : p[i] < 0xE0 ? 2 : p[i] < 0xF0 ? 3 : 4;
      std::uint32_t cp = len == 1 ? p[i] : p[i] & (0x7Fu >> len);
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (p[i + k] & 0x3Fu);
      expected.push_back(cp);
      if (cp >= 0x80) bits |= cp;
      i += len;
    }
  }
  // decode() accepts what check() accepts where the width holds every character, gives the code
  // points, and never writes past measure()'s count, even for bytes it refuses.
  std::string decoded = decode_verdict<std::uint8_t>(p, n, m.characters, fast.ok, expected) +
                        decode_verdict<std::uint16_t>(p, n, m.characters, fast.ok, expected) +
                        decode_verdict<std::uint32_t>(p, n, m.characters, fast.ok, expected);
  if (!decoded.empty())
    return ::testing::AssertionFailure()
           << "bytes [" << hex(p, n) << "]: check " << show(fast) << ", " << decoded;
  // widen() accepts the same, and gives the code points of the bytes.
  std::vector<std::uint32_t> points(n + 1);
  const auto w = tarnix::utf8::widen(p, n, points.data());
  if (w.ok != fast.ok || (w.ok && (w.characters != expected.size() || w.bits != bits ||
                                   !std::equal(expected.begin(), expected.end(), points.begin()))))
    return ::testing::AssertionFailure()
           << "bytes [" << hex(p, n) << "]: check " << show(fast) << ", widen "
           << (w.ok ? "ok" : "bad") << " characters " << w.characters << " bits " << w.bits;
  if (same(fast, ref) && same(fast, oracle)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "bytes [" << hex(p, n) << "]: check " << show(fast) << ", reference " << show(ref)
         << ", oracle " << show({oracle.ok, oracle.index, oracle.bad_length});
}

TEST(Utf8Check, ListedCases) {
  struct Case {
    Bytes bytes;
    bool ok;
    std::size_t index;
    // 0 means that the input ends inside a sequence that more bytes could still complete;
    // otherwise it is the number of bytes, 1 to 3 here, that form the bad part.
    std::size_t bad_length;
  };
  // Twenty bytes are one whole 16-byte block and four more, so a tail added here comes after the
  // block path has run. Expected indexes count from the start: in C3 A9 FF after this run, FF is
  // at 20 + 2 = 22.
  const Bytes long_ascii(20, 'a');
  auto after_ascii = [&](Bytes tail) {
    Bytes b = long_ascii;
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  const Case cases[] = {
      {{}, true, 0, 0},
      {{0x7F}, true, 0, 0},
      {{0xC3, 0xA9}, true, 0, 0},
      {{0xE2, 0x82, 0xAC}, true, 0, 0},
      {{0xF0, 0x9F, 0x98, 0x80}, true, 0, 0},
      {{0xED, 0x9F, 0xBF}, true, 0, 0},        // U+D7FF, just below the surrogates
      {{0xEE, 0x80, 0x80}, true, 0, 0},        // U+E000, just above them
      {{0xEF, 0xBF, 0xBF}, true, 0, 0},        // U+FFFF
      {{0xF4, 0x8F, 0xBF, 0xBF}, true, 0, 0},  // U+10FFFF
      {{0xFF}, false, 0, 1},
      {{0xC3}, false, 0, 0},              // ends inside a sequence
      {{0xC3, 0x0A, 0xA9}, false, 0, 1},  // lead byte followed by a line feed
      {{0x80}, false, 0, 1},              // lone continuation byte
      {{'a', 0x80}, false, 1, 1},
      {{0xC0, 0x80}, false, 0, 1},  // overlong forms
      {{0xC1, 0xBF}, false, 0, 1},
      {{0xE0, 0x80, 0x80}, false, 0, 1},
      {{0xE0, 0x9F, 0xBF}, false, 0, 1},
      {{0xF0, 0x8F, 0xBF, 0xBF}, false, 0, 1},
      {{0xED, 0xA0, 0x80}, false, 0, 1},  // encoded surrogates
      {{0xED, 0xBF, 0xBF}, false, 0, 1},
      {{0xF4, 0x90, 0x80, 0x80}, false, 0, 1},  // above U+10FFFF
      {{0xF5, 0x80, 0x80, 0x80}, false, 0, 1},
      {{0xE1, 0x80, 0x41}, false, 0, 2},  // maximal subparts of two and three bytes
      {{0xF1, 0x80, 0x80, 0x41}, false, 0, 3},
      {{0xE1, 0x80}, false, 0, 0},
      {{0xF1, 0x80, 0x80}, false, 0, 0},
      {{0xE0}, false, 0, 0},
      {{0xE0, 0x80}, false, 0, 1},  // not a prefix of anything: not incomplete
      {{0x61, 0xF1, 0x80, 0x80, 0xE1, 0x80, 0xC2, 0x62, 0x80, 0x63, 0x80, 0xBF, 0x64}, false, 1, 3},
      {after_ascii({0xE2, 0x82}), false, 20, 0},
      {after_ascii({0xC3, 0xA9, 0xFF}), false, 22, 1},
      {after_ascii({0xC3, 0xA9, 'x', 'y'}), true, 0, 0},
  };
  for (const Case& c : cases) {
    // The first case is an empty vector, whose data() may be null, so check() has to accept a
    // length of 0 whatever the pointer.
    const auto r = check(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(r.ok, c.ok) << hex(c.bytes.data(), c.bytes.size());
    if (!c.ok) {
      EXPECT_EQ(r.index, c.index) << hex(c.bytes.data(), c.bytes.size());
      EXPECT_EQ(r.bad_length, c.bad_length) << hex(c.bytes.data(), c.bytes.size());
    }
    EXPECT_TRUE(all_agree(c.bytes.data(), c.bytes.size()));
  }
}

TEST(Utf8Check, OracleAcceptsExactlyTheEncodedScalarValues) {
  // A sanity check of the oracle itself against the code point ranges, by decoding.
  const Utf8Oracle& oracle = Utf8Oracle::instance();
  long accepted = 0;
  for (std::uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    std::uint8_t b[4];
    const std::size_t n = encode_utf8(cp, b);
    // encode_utf8 is called for the surrogates D800 to DFFF as well, and the oracle must refuse
    // the bytes it gives for them.
    const bool scalar = cp < 0xD800 || cp > 0xDFFF;
    ASSERT_EQ(oracle.judge(b, n).ok, scalar) << std::hex << cp;
    accepted += scalar;
  }
  EXPECT_EQ(accepted, 0x110000 - 0x800);
}

TEST(Utf8Check, AllSequencesOfOneToThreeBytes) {
  std::uint8_t b[3];
  for (std::uint32_t v = 0; v < 0x100; ++v) {
    b[0] = static_cast<std::uint8_t>(v);
    ASSERT_TRUE(all_agree(b, 1));
  }
  for (std::uint32_t v = 0; v < 0x10000; ++v) {
    b[0] = static_cast<std::uint8_t>(v >> 8);
    b[1] = static_cast<std::uint8_t>(v);
    ASSERT_TRUE(all_agree(b, 2));
  }
  long well_formed = 0;
  for (std::uint32_t v = 0; v < 0x1000000; ++v) {
    b[0] = static_cast<std::uint8_t>(v >> 16);
    b[1] = static_cast<std::uint8_t>(v >> 8);
    b[2] = static_cast<std::uint8_t>(v);
    const auto fast = check(b, 3);
    const auto ref = check_reference(b, 3);
    // A mismatch is passed to all_agree() for its message: it makes the same comparison, so it
    // fails as well. Pure ASCII triples get only this cheaper comparison, which keeps the
    // 16,777,216 rounds affordable.
    if (!same(fast, ref)) {
      ASSERT_TRUE(all_agree(b, 3));
    }
    // The oracle is slower; it sees every sequence that is not pure ASCII.
    if ((b[0] | b[1] | b[2]) >= 0x80) {
      ASSERT_TRUE(all_agree(b, 3));
    }
    well_formed += fast.ok;
  }
  // Three-byte strings made of well-formed pieces: 1+1+1, 1+2, 2+1 and 3 bytes.
  const long ascii = 0x80, two = 0x780, three = 0x10000 - 0x800 - 0x800;
  // Two-byte characters number 0x800 - 0x80 = 1920; three-byte ones are the 0x10000 values less
  // those below 0x800 and the 0x800 surrogates, 61440. One ASCII byte with one two-byte character
  // fits in two orders, hence the factor 2. The sum is 2097152 + 491520 + 61440 = 2650112.
  EXPECT_EQ(well_formed, ascii * ascii * ascii + 2 * ascii * two + three);
}

TEST(Utf8Check, FourByteSequencesOfBoundaryBytes) {
  // Every boundary of every byte range of the well-formedness table, and a few ordinary bytes.
  const std::uint8_t interesting[] = {0x00, 0x41, 0x7F, 0x80, 0x81, 0x8F, 0x90, 0x9F,
                                      0xA0, 0xAF, 0xBF, 0xC0, 0xC1, 0xC2, 0xC3, 0xDF,
                                      0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1,
                                      0xF3, 0xF4, 0xF5, 0xF7, 0xF8, 0xFE, 0xFF};
  long well_formed = 0;
  std::uint8_t b[4];
  // Every listed byte takes every position, 31 to the fourth power or 923521 sequences, so leads
  // also stand where continuations belong and the other way round.
  for (std::uint8_t b0 : interesting)
    for (std::uint8_t b1 : interesting)
      for (std::uint8_t b2 : interesting)
        for (std::uint8_t b3 : interesting) {
          b[0] = b0, b[1] = b1, b[2] = b2, b[3] = b3;
          ASSERT_TRUE(all_agree(b, 4));
          well_formed += check(b, 4).ok;
        }
  // Guards against a run in which everything is refused; F0 90 80 80 is one combination that must
  // pass.
  EXPECT_GT(well_formed, 0);
}

// Long ASCII runs take the 16-byte path; a bad sequence at every offset must be found exactly
// there, whether it lies inside a block, across two blocks or in the tail.
TEST(Utf8Check, BadSequenceAtEveryOffsetOfAsciiRuns) {
  // Some entries end inside a sequence. Put before an 'a' they are broken by it, at the very end
  // they are merely incomplete; the bad length differs but the index does not.
  const Bytes bad[] = {{0x80},
                       {0xFF},
                       {0xC3, 'x'},
                       {0xE0, 0x80},
                       {0xED, 0xA0},
                       {0xF4, 0x90},
                       {0xE1, 0x80, 'x'},
                       {0xF1, 0x80, 0x80, 'x'},
                       {0xC3},
                       {0xF0, 0x9F, 0x98}};
  // The prefixes are 0, 2 and 5 bytes long, so the ASCII run starts at different offsets from the
  // start of the buffer.
  const Bytes good_prefix[] = {{}, {0xC3, 0xA9}, {0xF0, 0x9F, 0x98, 0x80, 'a'}};
  for (std::size_t run = 0; run <= 80; ++run) {
    for (const Bytes& prefix : good_prefix) {
      Bytes clean = prefix;
      clean.insert(clean.end(), run, 'a');
      ASSERT_TRUE(check(clean.data(), clean.size()).ok) << run;
      // Starting after the prefix keeps the insertion from splitting its characters, which would
      // move the first error; the last position appends at the end.
      for (std::size_t at = prefix.size(); at <= clean.size(); ++at) {
        for (const Bytes& b : bad) {
          Bytes v = clean;
          v.insert(v.begin() + static_cast<long>(at), b.begin(), b.end());
          const auto r = check(v.data(), v.size());
          ASSERT_FALSE(r.ok) << hex(v.data(), v.size());
          // The position is known from the insertion, so this holds check() to it independently of
          // the reference and the oracle.
          ASSERT_EQ(r.index, at) << hex(v.data(), v.size());
          ASSERT_TRUE(all_agree(v.data(), v.size()));
        }
      }
    }
  }
}

TEST(Utf8Check, RandomBuffersAgree) {
  std::mt19937_64 rng(20240611);
  const std::uint8_t odd_bytes[] = {0x80, 0xBF, 0xC0, 0xC2, 0xE0, 0xED, 0xF0, 0xF4, 0xF5, 0xFF};
  long failures = 0;
  for (int round = 0; round < 20000; ++round) {
    Bytes v;
    const int pieces = static_cast<int>(rng() % 12);
    for (int p = 0; p < pieces; ++p) {
      switch (rng() % 5) {
        case 0:
        case 1:  // an ASCII run, often long enough for whole blocks
          // Runs are 0 to 39 bytes of one repeated character from 0x20 to 0x7E.
          v.insert(v.end(), rng() % 40, static_cast<std::uint8_t>(0x20 + rng() % 0x5F));
          break;
        case 2: {  // well-formed characters
          const int n = static_cast<int>(rng() % 6);
          for (int k = 0; k < n; ++k) {
            std::uint32_t cp = static_cast<std::uint32_t>(rng() % 0x110000);
            // A surrogate would encode to ill-formed bytes, so it is replaced to keep this piece
            // well-formed.
            if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
            std::uint8_t b[4];
            v.insert(v.end(), b, b + encode_utf8(cp, b));
          }
          break;
        }
        case 3: {  // a character cut short
          std::uint8_t b[4];
          // Starting at 0x80 makes n at least 2, so the modulus n - 1 below is never 0. From 1 to
          // n - 1 bytes are kept, so the last byte is always missing.
          const std::size_t n = encode_utf8(0x80 + static_cast<std::uint32_t>(rng() % 0x10F000), b);
          v.insert(v.end(), b, b + 1 + rng() % (n - 1));
          break;
        }
        default:  // a stray byte
          // Half of these come from the list and half are any byte at all. One may be ASCII or may
          // complete the cut character before it, so whether a buffer is well-formed is not known
          // from its pieces.
          v.push_back(rng() % 2 ? odd_bytes[rng() % sizeof odd_bytes]
                                : static_cast<std::uint8_t>(rng()));
          break;
      }
    }
    ASSERT_TRUE(all_agree(v.data(), v.size()));
    // Counted from check() itself, after the agreement has been asserted; the bounds below ask
    // that at least a tenth of the 20000 buffers fall on each side.
    failures += !check(v.data(), v.size()).ok;
  }
  // Both outcomes occur often enough for the comparison to mean something.
  EXPECT_GT(failures, 2000);
  EXPECT_LT(failures, 18000);
}

}  // namespace
