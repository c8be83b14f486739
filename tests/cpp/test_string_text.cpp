#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/buffer.h"
#include "mem_native.h"
#include "ser/string_text.h"
#include "string_text_reference.h"

namespace {

using tarnix::AllocFault;
using tarnix::BasicByteBuffer;

using tarnix::testing::g_block_requests;
using KeepingBlocks = tarnix::testing::LoggedBlocks<false>;
using LosingBlocks = tarnix::testing::LoggedBlocks<true>;

// How the buffer stands before the string: empty (block 0), or started in a caller's block of
// that many bytes, of which `prefix` are already written.
struct Start {
  std::size_t block = 0;
  std::size_t prefix = 0;
};

struct Outcome {
  std::string bytes;
  std::size_t capacity = 0;
  std::vector<std::size_t> requests;
  bool fault = false;
  std::size_t fault_size = 0;
  bool operator==(const Outcome&) const = default;
};

std::string describe(const Outcome& o) {
  std::string s = "bytes \"" + o.bytes + "\" capacity " + std::to_string(o.capacity) + " requests";
  for (std::size_t r : o.requests) s += " " + std::to_string(r);
  if (o.fault) s += " fault " + std::to_string(o.fault_size);
  return s;
}

// Every output byte pushed on its own, after the same room for the whole string that the writer
// makes first.
template <typename Blocks>
AllocFault push_each_byte(BasicByteBuffer<Blocks>& out, const std::uint8_t* bytes, std::size_t n) {
  tarnix::ByteBuffer text;
  EXPECT_FALSE(tarnix::testing::write_string_reference(text, bytes, n));
  if (AllocFault f = out.reserve(n + 2)) return f;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (AllocFault f = out.push(text.data()[i])) return f;
  }
  return {};
}

enum class Writer { Module, Reference, SinglePushes };

// Writes `text` into a buffer started as `start`, with allocations failing from the
// `fail_after`-th on (-1: none fail). The buffer must stay usable afterwards: it takes one more
// byte and frees all it holds.
template <typename Blocks>
Outcome write(Writer writer, const std::string& text, Start start, long fail_after = -1) {
  Outcome o;
  const long live = tarnix::testing::live_blocks();
  g_block_requests = &o.requests;
  {
    // The caller's block is a heap block of its exact size, so that AddressSanitizer sees a
    // store past it.
    std::unique_ptr<std::uint8_t[]> block(start.block ? new std::uint8_t[start.block] : nullptr);
    BasicByteBuffer<Blocks> out;
    if (start.block) out.start_in(block.get(), start.block);
    for (std::size_t i = 0; i < start.prefix; ++i) out.put_unchecked('<');
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    tarnix::testing::fail_allocation_after(fail_after);
    AllocFault f;
    if (writer == Writer::Module) {
      tarnix::ser::BufferSink<Blocks> sink{out, {}};
      tarnix::ser::write_string(sink, bytes, text.size());
      f = sink.fault;
    } else if (writer == Writer::Reference) {
      f = tarnix::testing::write_string_reference(out, bytes, text.size());
    } else {
      f = push_each_byte(out, bytes, text.size());
    }
    tarnix::testing::fail_allocation_after(-1);
    g_block_requests = nullptr;
    o.fault = static_cast<bool>(f);
    o.fault_size = f.size();
    o.bytes.assign(reinterpret_cast<const char*>(out.data()), out.size());
    o.capacity = out.capacity();
    EXPECT_LE(out.size(), out.capacity());
    EXPECT_FALSE(out.push('>'));
    EXPECT_EQ(out.data()[out.size() - 1], '>');
  }
  EXPECT_EQ(tarnix::testing::live_blocks(), live) << "blocks leaked or freed twice";
  return o;
}

// Compares the writer with the reference on one string and start; true when they agree.
template <typename Blocks = KeepingBlocks>
bool agrees(const std::string& text, Start start, long fail_after = -1) {
  const Outcome got = write<Blocks>(Writer::Module, text, start, fail_after);
  const Outcome want = write<Blocks>(Writer::Reference, text, start, fail_after);
  EXPECT_EQ(got, want) << "string of " << text.size() << " bytes, block " << start.block
                       << ", prefix " << start.prefix << ", fail after " << fail_after
                       << "\n  writer:    " << describe(got) << "\n  reference: " << describe(want);
  return got == want;
}

// Plain bytes of every kind (ASCII, DEL, bytes of multi-byte UTF-8, 0xFF) for the background.
constexpr std::uint8_t kPlain[] = {'a',  'Z',  '0',  ' ',  '~', 0x7F,
                                   0x80, 0xC3, 0xA9, 0xFF, '/', '\''};
constexpr std::uint8_t kSpecials[] = {'"', '\\', 0x00, '\n', 0x1F, 0x01};

std::string background(std::size_t length) {
  std::string s(length, ' ');
  for (std::size_t i = 0; i < length; ++i) s[i] = static_cast<char>(kPlain[i % sizeof kPlain]);
  return s;
}

// A start that varies with the case, so that the buffer fills up at every point of the output
// across the cases: empty, or a small caller block with some bytes in it.
Start spread_start(std::size_t a, std::size_t b) {
  const std::size_t block = (a * 7 + b) % 25;
  return {block, block ? (a + b * 3) % (block + 1) : 0};
}

// Every byte value at every position of every length around the 16-byte vector width, the rest
// of the string plain; from an empty buffer and from a small caller block.
TEST(StringText, EveryByteAtEveryPosition) {
  for (std::size_t length = 0; length <= 64; ++length) {
    const std::string plain = background(length);
    ASSERT_TRUE(agrees(plain, {}));
    ASSERT_TRUE(agrees(plain, spread_start(length, 0)));
    for (std::size_t at = 0; at < length; ++at) {
      std::string s = plain;
      for (unsigned b = 0; b < 256; ++b) {
        s[at] = static_cast<char>(b);
        ASSERT_TRUE(agrees(s, {}));
        ASSERT_TRUE(agrees(s, spread_start(length + b, at)));
      }
    }
  }
}

// Runs of two to eight specials of mixed kinds at every position, so that escapes meet each
// other and the growth of the buffer lands inside them.
TEST(StringText, RunsOfSpecials) {
  for (std::size_t length = 2; length <= 64; ++length) {
    for (std::size_t run = 2; run <= 8 && run <= length; ++run) {
      for (std::size_t at = 0; at + run <= length; ++at) {
        std::string s = background(length);
        for (std::size_t j = 0; j < run; ++j)
          s[at + j] = static_cast<char>(kSpecials[(at + j) % sizeof kSpecials]);
        ASSERT_TRUE(agrees(s, {}));
        ASSERT_TRUE(agrees(s, spread_start(length * run, at)));
      }
    }
  }
}

// A string of up to 300 bytes with specials scattered at a random density.
std::string random_string(std::mt19937_64& rng) {
  const std::size_t length = rng() % 300;
  const unsigned density = 1 + static_cast<unsigned>(rng() % 16);  // one special in `density`
  std::string s = background(length);
  for (std::size_t i = 0; i < length; ++i) {
    if (rng() % density == 0)
      s[i] = static_cast<char>(kSpecials[rng() % sizeof kSpecials]);
    else if (rng() % 4 == 0)
      s[i] = static_cast<char>(0x20 + rng() % 0xE0);  // any byte from 0x20
  }
  return s;
}

// Longer strings from random starts.
TEST(StringText, RandomStrings) {
  std::mt19937_64 rng(2027);
  for (int round = 0; round < 20000; ++round) {
    const std::string s = random_string(rng);
    const std::size_t block = rng() % 48;
    ASSERT_TRUE(agrees(s, {block, block ? rng() % (block + 1) : 0}));
  }
}

// After the room made for the whole string, the buffer grows as if each output byte were pushed
// on its own, as long as it holds 6 bytes or more: an escape reserves its bytes at once, which
// only a smaller caller block tells apart.
TEST(StringText, GrowsAsSingleBytePushes) {
  std::mt19937_64 rng(2028);
  for (int round = 0; round < 5000; ++round) {
    const std::string s = random_string(rng);
    const std::size_t block = rng() % 2 ? 0 : 6 + rng() % 40;
    const Start start{block, block ? rng() % (block + 1) : 0};
    const Outcome got = write<KeepingBlocks>(Writer::Module, s, start);
    const Outcome pushed = write<KeepingBlocks>(Writer::SinglePushes, s, start);
    ASSERT_EQ(got, pushed) << describe(got) << "\n" << describe(pushed);
  }
  // A 5-byte caller block that two escaped quotes fill meets a newline's escape.
  const std::string quotes_newline = "\"\"\n";
  EXPECT_EQ(write<KeepingBlocks>(Writer::Module, quotes_newline, {5, 0}).requests,
            (std::vector<std::size_t>{11, 22}));
  EXPECT_EQ(write<KeepingBlocks>(Writer::SinglePushes, quotes_newline, {5, 0}).requests,
            (std::vector<std::size_t>{10, 20}));
}

// An allocation that fails anywhere in the string is reported with the size asked for, and leaves
// the bytes written before it (nothing at all when a lost block took them) in a buffer that
// still works: the same as the reference's under the same failure.
TEST(StringText, FailedAllocationMidString) {
  const std::string escapes =
      background(40) + "\"\n" + background(13) + "\\" + std::string(9, '\x01');
  const std::string cases[] = {
      background(100),  // plain: one reservation for all of it
      escapes,
      std::string(30, '\n'),
      "\"" + background(70) + "\"",
  };
  const Start starts[] = {{}, {16, 3}, {5, 5}, {24, 0}};
  for (const std::string& s : cases) {
    for (const Start& start : starts) {
      const Outcome clean = write<KeepingBlocks>(Writer::Module, s, start);
      ASSERT_FALSE(clean.fault);
      const long requests = static_cast<long>(clean.requests.size());
      for (long fail_after = 0; fail_after < requests; ++fail_after) {
        ASSERT_TRUE(agrees<KeepingBlocks>(s, start, fail_after));
        ASSERT_TRUE(agrees<LosingBlocks>(s, start, fail_after));
        const Outcome kept = write<KeepingBlocks>(Writer::Module, s, start, fail_after);
        EXPECT_TRUE(kept.fault);
        EXPECT_EQ(kept.fault_size, clean.requests[static_cast<std::size_t>(fail_after)]);
        EXPECT_LT(kept.bytes.size(), clean.bytes.size());
        EXPECT_EQ(kept.bytes, clean.bytes.substr(0, kept.bytes.size()));
        const Outcome lost = write<LosingBlocks>(Writer::Module, s, start, fail_after);
        // The first request allocates (out of nothing or out of the caller's block) and loses
        // nothing; a failed reallocation takes the block and the bytes with it.
        if (fail_after == 0) {
          EXPECT_EQ(lost.bytes, kept.bytes);
        } else {
          EXPECT_EQ(lost.bytes, "");
          EXPECT_EQ(lost.capacity, 0u);
        }
      }
    }
  }
}

// A length whose output size cannot be computed is an overflow, found before any byte is read or
// written.
TEST(StringText, LengthBeyondAnyBufferIsAnOverflow) {
  const std::uint8_t one = 'x';
  for (std::size_t n : {SIZE_MAX, SIZE_MAX - 1, SIZE_MAX - 2, tarnix::kMaxRequest}) {
    BasicByteBuffer<KeepingBlocks> out;
    ASSERT_FALSE(out.push('['));
    tarnix::ser::BufferSink<KeepingBlocks> sink{out, {}};
    tarnix::ser::write_string(sink, &one, n);
    EXPECT_TRUE(sink.fault.is_overflow()) << n;
    // A fault kept before stays the one reported.
    sink.fault = AllocFault::out_of_memory(5);
    tarnix::ser::write_string(sink, &one, n);
    EXPECT_EQ(sink.fault.size(), 5u);
    EXPECT_EQ(out.size(), 1u);
    EXPECT_EQ(out.capacity(), 8u);
  }
}

// A few outputs spelled out, so that a fault shared by the writer and the reference shows too.
TEST(StringText, KnownOutputs) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {std::string("\x00\x1f\x7f\n", 4), "\"\\u0000\\u001f\x7f\\u000a\""},
      {"caf\xc3\xa9 \t/", "\"caf\xc3\xa9 \\u0009/\""},
  };
  for (const auto& c : cases) {
    for (Writer w : {Writer::Module, Writer::Reference}) {
      EXPECT_EQ(write<KeepingBlocks>(w, c.in, {}).bytes, c.out);
      EXPECT_EQ(write<KeepingBlocks>(w, c.in, {64, 0}).bytes, c.out);
    }
  }
}

}  // namespace
