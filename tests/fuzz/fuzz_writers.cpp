// The encoder's byte writers against simple references. The whole input is written as a JSON
// string and must match the byte-at-a-time writer of the unit tests byte for byte and allocation
// for allocation, from a buffer that starts in a small caller block (its size and fill chosen by
// the first byte) so that growth lands anywhere; once more with an allocation failing, where both
// must report the same fault and keep the same bytes. The first 8 bytes, as an integer and shifted
// right by every amount, go through format_u64 and must match std::to_chars.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/buffer.h"
#include "fuzz_check.h"
#include "mem_native.h"
#include "ser/int_text.h"
#include "ser/string_text.h"
#include "string_text_reference.h"

namespace {

using LoggedBlocks = tarnix::testing::LoggedBlocks<false>;

struct Written {
  std::string bytes;
  std::size_t capacity = 0;
  std::vector<std::size_t> requests;
  std::size_t fault = 0;  // the size of the failed request; 0 for none
};

Written write(bool reference, const std::uint8_t* data, std::size_t size, std::size_t block_size,
              std::size_t prefix, long fail_after) {
  Written w;
  std::unique_ptr<std::uint8_t[]> block(block_size ? new std::uint8_t[block_size] : nullptr);
  tarnix::BasicByteBuffer<LoggedBlocks> out;
  if (block_size) out.start_in(block.get(), block_size);
  for (std::size_t i = 0; i < prefix; ++i) out.put_unchecked('<');
  tarnix::testing::g_block_requests = &w.requests;
  tarnix::testing::fail_allocation_after(fail_after);
  tarnix::AllocFault f;
  if (reference) {
    f = tarnix::testing::write_string_reference(out, data, size);
  } else {
    tarnix::ser::BufferSink<LoggedBlocks> sink{out, {}};
    tarnix::ser::write_string(sink, data, size);
    f = sink.fault;
  }
  tarnix::testing::fail_allocation_after(-1);
  tarnix::testing::g_block_requests = nullptr;
  w.fault = f ? f.size() : 0;
  w.bytes.assign(reinterpret_cast<const char*>(out.data()), out.size());
  w.capacity = out.capacity();
  FUZZ_CHECK(!out.push('>') && out.data()[out.size() - 1] == '>', "buffer unusable after writing");
  return w;
}

void compare_string(const std::uint8_t* data, std::size_t size, long fail_after) {
  const std::size_t choice = size ? data[0] : 0;
  const std::size_t block_size = choice % 40;  // 0: the buffer starts empty
  const std::size_t prefix = block_size ? (choice / 40) % (block_size + 1) : 0;
  const long live = tarnix::testing::live_blocks();
  const Written got = write(false, data, size, block_size, prefix, fail_after);
  const Written want = write(true, data, size, block_size, prefix, fail_after);
  FUZZ_CHECK(got.bytes == want.bytes && got.capacity == want.capacity &&
                 got.requests == want.requests && got.fault == want.fault,
             "block %zu, prefix %zu, fail after %ld: writer %zu bytes, capacity %zu, %zu requests, "
             "fault %zu; reference %zu bytes, capacity %zu, %zu requests, fault %zu; input %s",
             block_size, prefix, fail_after, got.bytes.size(), got.capacity, got.requests.size(),
             got.fault, want.bytes.size(), want.capacity, want.requests.size(), want.fault,
             tarnix::fuzz::printable(data, size).c_str());
  FUZZ_CHECK(tarnix::testing::live_blocks() == live, "blocks leaked: %ld before, %ld after", live,
             tarnix::testing::live_blocks());
}

void compare_u64(std::uint64_t n) {
  char got[tarnix::ser::kIntTextCapacity];
  const std::size_t length = tarnix::ser::format_u64(n, got);
  char want[24];
  const auto [end, ec] = std::to_chars(want, want + sizeof want, n);
  FUZZ_CHECK(ec == std::errc() && length == static_cast<std::size_t>(end - want) &&
                 std::memcmp(got, want, length) == 0,
             "format_u64(%llu) gave %.*s", static_cast<unsigned long long>(n),
             static_cast<int>(length), got);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  compare_string(data, size, -1);
  // Again with one of the first four allocations failing, as the second byte chooses.
  if (size > 1) compare_string(data, size, data[1] % 4);
  if (size >= 8) {
    std::uint64_t n;
    std::memcpy(&n, data, 8);
    for (unsigned shift = 0; shift < 64; ++shift) compare_u64(n >> shift);
  }
  return 0;
}
