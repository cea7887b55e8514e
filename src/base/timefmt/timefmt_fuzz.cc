// Parse and ParseUnixSeconds never crash on any input and agree on the second of what both
// accept; whatever they accept formats back to the same instant.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/timefmt/timefmt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  kiv::Result<int64_t> secs = kiv::timefmt::ParseUnixSeconds(text);
  if (secs) {
    kiv::Result<std::string> whole = kiv::timefmt::FormatUnixSeconds(*secs);
    if (whole) {
      kiv::Result<int64_t> back = kiv::timefmt::ParseUnixSeconds(*whole);
      if (!back || *back != *secs) std::abort();
    }
  }
  kiv::Result<kiv::Time> t = kiv::timefmt::Parse(text);
  if (!t) return 0;
  if (!secs || *secs != t->UnixSeconds()) std::abort();
  kiv::Result<kiv::Time> again = kiv::timefmt::Parse(kiv::timefmt::Format(*t));
  if (!again || *again != *t) std::abort();
  kiv::Result<kiv::Time> whole = kiv::timefmt::Parse(kiv::timefmt::FormatSeconds(*t));
  if (!whole || whole->UnixSeconds() != t->UnixSeconds()) std::abort();
  return 0;
}
