// Parse never crashes on any input, and whatever it accepts formats back to the same instant.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/timefmt/timefmt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  kiv::Result<kiv::Time> t = kiv::timefmt::Parse(text);
  if (!t) return 0;
  kiv::Result<kiv::Time> again = kiv::timefmt::Parse(kiv::timefmt::Format(*t));
  if (!again || *again != *t) std::abort();
  kiv::Result<kiv::Time> whole = kiv::timefmt::Parse(kiv::timefmt::FormatSeconds(*t));
  if (!whole || whole->UnixSeconds() != t->UnixSeconds()) std::abort();
  return 0;
}
