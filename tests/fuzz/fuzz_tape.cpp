// The tape reader on arbitrary bytes: no crash, no undefined behaviour, no leak; it reads exactly
// the documents the token model accepts; read back as text (by a reading of its own) the tape
// has the input's tokens in the input's order, and that text gives the same tape again. Without
// and with the hook's locations the codes and operands are the same, and each step that runs
// Python code has a location inside the input. A failed allocation only makes it refuse.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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

// Read with the dicts' shapes: the same tape, a shape for every dict opened, and each dict's keys
// those of its shape (found by walking the codes as a builder does).
void check_shapes(const std::uint8_t* data, std::size_t size, const std::string& text) {
  Tape t;
  FUZZ_CHECK(read_tape(data, size, false, t, nullptr, true), "refused with shapes: %s",
             printable(data, size).c_str());
  FUZZ_CHECK(tarnix::testing::replay_tape(t) == text, "shapes changed the tape: %s",
             printable(data, size).c_str());
  const std::int64_t count = t.shapes.size() ? t.shapes[0] : 0;
  std::vector<std::vector<std::int64_t>> open;  // per open container: its keys (-1 first: a list)
  std::vector<std::int64_t> open_shapes;
  std::size_t k = 0, dicts = 0;
  for (std::size_t i = 0; i < t.ops.size(); ++i) {
    const std::uint8_t code = t.ops.data()[i];
    if (code >= tarnix::de::op::kCloseList) {
      if (code == tarnix::de::op::kCloseDict) {
        const std::int64_t s = open_shapes.back();
        FUZZ_CHECK(s >= -1 && s < count, "shape %lld of %lld", static_cast<long long>(s),
                   static_cast<long long>(count));
        if (s >= 0) {
          const auto from = static_cast<std::size_t>(t.shapes[1 + s]);
          const auto to = static_cast<std::size_t>(t.shapes[2 + s]);
          const std::size_t keys_at = 2 + static_cast<std::size_t>(count);
          const std::vector<std::int64_t> keys(t.shapes.begin() + keys_at + from,
                                               t.shapes.begin() + keys_at + to);
          FUZZ_CHECK(keys == open.back(), "a dict's keys are not its shape's: %s",
                     printable(data, size).c_str());
        }
      }
      open.pop_back();
      open_shapes.pop_back();
      continue;
    }
    if (code & tarnix::de::op::kInObject) open.back().push_back(t.operands[k++]);
    switch (code & ~tarnix::de::op::kInObject) {
      case tarnix::de::op::kString:
      case tarnix::de::op::kInt:
      case tarnix::de::op::kFloat:
      case tarnix::de::op::kBigInt: ++k; break;
      case tarnix::de::op::kOpenDict:
        FUZZ_CHECK(dicts < t.dict_shapes.size(), "more dicts than shapes");
        open.emplace_back();
        open_shapes.push_back(t.dict_shapes[dicts++]);
        break;
      case tarnix::de::op::kOpenList:
        open.emplace_back();
        open_shapes.push_back(-1);
        break;
      default: break;
    }
  }
  FUZZ_CHECK(dicts == t.dict_shapes.size() && k == t.operands.size(),
             "%zu dicts of %zu shapes, %zu operands of %zu", dicts, t.dict_shapes.size(), k,
             t.operands.size());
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
  check_shapes(data, size, text);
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
