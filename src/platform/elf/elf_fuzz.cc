// The ELF reader over hostile bytes: it never reads outside the input, and what it accepts keeps
// its bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/elf/elf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kiv::ByteView in(reinterpret_cast<const std::byte*>(data), size);
  kiv::Result<kiv::platform::ELFImage> img = kiv::platform::ParseELF(in);
  if (!img) return 0;
  if (img->needed.size() > kiv::platform::kMaxELFNeeded) std::abort();
  for (const std::string& n : img->needed) {
    if (n.empty() || n.size() > kiv::platform::kMaxELFNeededName || n.size() >= size) std::abort();
    if (n.find('\0') != std::string::npos) std::abort();
  }
  return 0;
}
