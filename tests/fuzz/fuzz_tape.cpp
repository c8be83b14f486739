// The tape reader on arbitrary bytes: no crash, no undefined behaviour, no leak; it reads exactly
// the documents the token model accepts; read back as text (by a reading of its own) the tape
// has the input's tokens in the input's order, and that text gives the same tape again. Without
// and with the hook's locations the codes and operands are the same, and each step that runs
// Python code has a location inside the input. A failed allocation only makes it refuse.
#include <cstddef>
#include <cstdint>
#include <string>

#include "de/tape.h"
#include "fuzz_check.h"
#include "json_model.h"
#include "mem_native.h"
#include "tape_replay.h"

namespace {

using tarnix::de::read_tape;
using tarnix::de::Tape;
using tarnix::fuzz::printable;
namespace json_model = tarnix::testing::json_model;

constexpr std::size_t kModelLimit = 4096;

bool read(const std::string& s, bool hooked, Tape& t) {
  return read_tape(reinterpret_cast<const std::uint8_t*>(s.data()), s.size(), hooked, t);
}

// The kinds of the tokens, whitespace and commas dropped, with strings and numbers as one letter.
std::string shape(const std::string& s) {
  std::string tokens;
  if (!json_model::tokenize(s, tokens)) return "<no tokens>";
  return tokens;
}

void check_accepted(const std::uint8_t* data, std::size_t size, const Tape& plain) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string text = tarnix::testing::replay_tape(plain);
  FUZZ_CHECK(shape(text) == shape(input), "tokens %s read back as %s: %s", shape(input).c_str(),
             text.c_str(), printable(data, size).c_str());
  Tape again;
  FUZZ_CHECK(read(text, false, again), "read-back text refused: %s", text.c_str());
  const std::string twice = tarnix::testing::replay_tape(again);
  FUZZ_CHECK(twice == text, "read back twice %s, once %s", twice.c_str(), text.c_str());
  Tape hooked;
  FUZZ_CHECK(read(input, true, hooked), "refused with the hook: %s", printable(data, size).c_str());
  FUZZ_CHECK(tarnix::testing::replay_tape(hooked) == text, "the hook changed the tape: %s",
             printable(data, size).c_str());
  std::size_t running = 0;
  for (std::size_t i = 0; i < hooked.ops.size(); ++i)
    running += Tape::runs_code(hooked.ops.data()[i], true) ? 1 : 0;
  FUZZ_CHECK(running == hooked.locations.size(), "%zu steps run code, %zu locations", running,
             hooked.locations.size());
  std::size_t previous = 0;
  for (const std::size_t at : hooked.locations) {
    FUZZ_CHECK(at > previous && at <= size, "location %zu after %zu, input of %zu", at, previous,
               size);
    previous = at;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const long blocks = tarnix::testing::live_blocks();
  bool ok;
  std::string text;
  {
    Tape plain;
    ok = read_tape(data, size, false, plain);
    if (ok) text = tarnix::testing::replay_tape(plain);
    if (size <= kModelLimit) {
      const std::string input(reinterpret_cast<const char*>(data), size);
      FUZZ_CHECK(ok == json_model::accepts(input), "token model %s, tape %s: %s",
                 ok ? "rejects" : "accepts", ok ? "reads it" : "refuses",
                 printable(data, size).c_str());
    }
    if (ok) check_accepted(data, size, plain);
  }
  FUZZ_CHECK(tarnix::testing::live_blocks() == blocks, "%ld blocks leaked",
             tarnix::testing::live_blocks() - blocks);
  // A small document in a room: the same verdict and tape.
  if (size <= tarnix::de::kInlineDocument) {
    static tarnix::de::TapeRoom room;
    Tape roomed;
    const bool roomed_ok = read_tape(data, size, false, roomed, &room);
    FUZZ_CHECK(roomed_ok == ok && (!ok || tarnix::testing::replay_tape(roomed) == text),
               "read otherwise in a room: %s", printable(data, size).c_str());
  }
  FUZZ_CHECK(tarnix::testing::live_blocks() == blocks, "%ld blocks leaked in a room",
             tarnix::testing::live_blocks() - blocks);
  // One failed allocation, at a point the input chooses: refused, or the very same tape.
  {
    const long point = static_cast<long>(size % 8);
    Tape starved;
    tarnix::testing::fail_allocation_after(point);
    const bool starved_ok = read_tape(data, size, false, starved);
    tarnix::testing::fail_allocation_after(-1);
    FUZZ_CHECK(!starved_ok || (ok && tarnix::testing::replay_tape(starved) == text),
               "read otherwise when an allocation failed: %s", printable(data, size).c_str());
  }
  FUZZ_CHECK(tarnix::testing::live_blocks() == blocks,
             "%ld blocks leaked after a failed allocation",
             tarnix::testing::live_blocks() - blocks);
  return 0;
}
