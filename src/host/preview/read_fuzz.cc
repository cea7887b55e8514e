// Everything a connector can write on the event pipe: the reader never crashes, never hangs,
// and hands on only records that pass their own checks, numbered 1, 2, ... in the run's
// generation. The input is the stream, given to the reader in pieces whose sizes the first byte
// picks (so lines split across reads are covered).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "host/preview/preview.h"

namespace pv = kiv::host::preview;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 64;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const pv::ByteSource source = [&](std::span<char> out) -> kiv::Result<size_t> {
    const size_t n = std::min({piece, out.size(), rest.size()});
    std::copy_n(rest.data(), n, out.data());
    rest.remove_prefix(n);
    return n;
  };
  constexpr uint64_t kGeneration = 7;
  uint64_t seen = 0;
  kiv::Status read = pv::Read(source, kGeneration, [&](const pv::Record& record) -> kiv::Status {
    if (!pv::Validate(record) || record.Generation != kGeneration || record.Sequence != ++seen) std::abort();
    return kiv::Ok();
  });
  if (read) std::abort();  // the reader ends with the end of the stream or a failure, never quietly
  // One line's own checks agree with the reader's on a single line without a line feed.
  const std::string_view whole(reinterpret_cast<const char*>(data + 1), size - 1);
  if (whole.find('\n') == std::string_view::npos) {
    kiv::Result<pv::Record> line = pv::ParseEventLine(whole);
    if (line && !pv::Validate(*line)) std::abort();
  }
  return 0;
}
