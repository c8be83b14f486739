// The structural index and the validation that reads it, on arbitrary bytes: under each kernel the
// processor has, the index is the one its byte-by-byte definition gives (the same positions, and
// vouched for exactly when every string is closed and holds no control byte and only well-formed
// escapes, and the whole input is well-formed UTF-8); the indexed validation accepts exactly what
// the byte-by-byte validation accepts; and validate_json, which reads long inputs through the
// index first, reports exactly what the byte-by-byte reading reports.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "de/structural.h"
#include "de/validate.h"
#include "fuzz_check.h"
#include "structural_reference.h"

namespace {

using tarnix::de::DecodeError;
using tarnix::de::IndexKernel;
using tarnix::fuzz::printable;
namespace reference = tarnix::testing::structural_reference;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const reference::Index want = reference::reference(text);
  const auto bytewise = tarnix::de::validate_bytewise(data, size);
  const bool valid = bytewise.kind == DecodeError::None;
  const IndexKernel chosen = tarnix::de::index_kernel();
  for (const IndexKernel k : {IndexKernel::Baseline, IndexKernel::Avx2}) {
    if (!tarnix::de::index_kernel_available(k)) continue;
    tarnix::de::use_index_kernel(k);
    const reference::Index got = reference::indexed(text);
    FUZZ_CHECK(got.vouched == want.vouched, "kernel %d vouched %d, reference %d: %s",
               static_cast<int>(k), got.vouched, want.vouched, printable(data, size).c_str());
    FUZZ_CHECK(got.positions == want.positions, "kernel %d: %zu positions, reference %zu: %s",
               static_cast<int>(k), got.positions.size(), want.positions.size(),
               printable(data, size).c_str());
    const bool indexed = tarnix::de::indexed_validation(data, size);
    FUZZ_CHECK(indexed == valid, "kernel %d: indexed validation %d, byte by byte %d: %s",
               static_cast<int>(k), indexed, valid, printable(data, size).c_str());
    const auto full = tarnix::de::validate_json(data, size);
    FUZZ_CHECK(full.kind == bytewise.kind && full.location == bytewise.location &&
                   full.index == bytewise.index && full.bad_length == bytewise.bad_length,
               "kernel %d: kind %d at %zu, byte by byte kind %d at %zu: %s", static_cast<int>(k),
               static_cast<int>(full.kind), full.location, static_cast<int>(bytewise.kind),
               bytewise.location, printable(data, size).c_str());
  }
  tarnix::de::use_index_kernel(chosen);
  return 0;
}
