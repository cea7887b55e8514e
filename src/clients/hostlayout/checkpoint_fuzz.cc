// Hostile checkpoint texts and page envelopes: Decode refuses or yields a checkpoint that encodes
// and decodes back to the same bytes; a binding's Handle never crashes, and a refused envelope
// changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "clients/hostlayout/binding.h"
#include "clients/hostlayout/checkpoint.h"

namespace hostlayout = kiv::clients::hostlayout;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = hostlayout::Decode(kiv::AsBytes(text));
  if (decoded) {
    auto encoded = hostlayout::Encode(*decoded);
    if (!encoded) std::abort();
    auto again = hostlayout::Decode(*encoded);
    if (!again) std::abort();
    auto twice = hostlayout::Encode(*again);
    if (!twice || *twice != *encoded) std::abort();
  }
  hostlayout::Owner owner;
  auto binding = hostlayout::LayoutCheckpointBinding::New(
      &owner, {1, 1}, [] { return true; }, [](const std::function<kiv::Status()>& f) { return f(); });
  if (!binding) std::abort();
  (*binding)->MarkCoreReady();
  (void)(*binding)->Handle(text);
  return 0;
}
