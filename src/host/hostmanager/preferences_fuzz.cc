// Any bytes in the preferences file read as one of the two modes or as none, and a file over the
// size limit never reads as a mode.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "host/hostmanager/preferences.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string mode = kiv::host::hostmanager::PreviewPreferenceFrom(bytes);
  if (!mode.empty() && mode != "console" && mode != "windows-rdp") std::abort();
  if (size > 256 && !mode.empty()) std::abort();
  return 0;
}
