// Canonical signing bytes: whatever the test parser accepts, the builder reproduces byte for byte;
// and fields built from arbitrary input parse back unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/canonical/canonical.h"
#include "base/canonical/parse_testing.h"

namespace {

using kiv::Bytes;
using kiv::ByteView;
namespace canonical = kiv::canonical;

void ParseThenBuild(ByteView input) {
  auto parsed = canonical::testing::Parse(input);
  if (!parsed) return;
  canonical::Builder b(parsed->tag, parsed->version);
  for (const Bytes& f : parsed->fields) b.Bytes(f);
  auto built = b.Finish();
  if (!built || *built != Bytes(input.begin(), input.end())) std::abort();
}

// The input as a version and fields: each field's length is one byte, then that many bytes.
// Fields whose bytes are valid UTF-8 are added as text, the others as raw bytes.
void BuildThenParse(ByteView input) {
  if (input.size() < 2) return;
  const auto version =
      static_cast<std::uint16_t>((std::to_integer<unsigned>(input[0]) << 8) | std::to_integer<unsigned>(input[1]));
  input = input.subspan(2);
  canonical::Builder b("kiv/fuzz", version);
  std::vector<Bytes> fields;
  bool text_refused = false;
  while (!input.empty()) {
    std::size_t n = std::min<std::size_t>(std::to_integer<unsigned>(input[0]), input.size() - 1);
    ByteView f = input.subspan(1, n);
    input = input.subspan(1 + n);
    if (n % 2 == 0) {
      // Try it as text; a refusal must be a UTF-8 refusal and then ends the record.
      b.Text(kiv::AsText(f));
      auto probe = canonical::Builder("p", 0).Text(kiv::AsText(f)).Finish();
      if (!probe) {
        if (!kiv::Is(probe.error(), canonical::ErrInvalidUtf8())) std::abort();
        text_refused = true;
        break;
      }
    } else {
      b.Bytes(f);
    }
    fields.emplace_back(f.begin(), f.end());
  }
  auto built = b.Finish();
  if (text_refused) {
    if (built || !kiv::Is(built.error(), canonical::ErrInvalidUtf8())) std::abort();
    return;
  }
  if (!built) std::abort();
  auto parsed = canonical::testing::Parse(*built);
  if (!parsed || parsed->tag != "kiv/fuzz" || parsed->version != version || parsed->fields != fields) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView input(reinterpret_cast<const std::byte*>(data), size);
  ParseThenBuild(input);
  BuildThenParse(input);
  return 0;
}
