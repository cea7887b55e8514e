// The publisher check over hostile bytes: PE images with embedded signatures, installer packages
// (compound files) and detached CMS signatures are refused without crashing, and nothing passes a profile nobody can sign for.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/authenticode/authenticode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const kiv::platform::PublisherProfile profile{
      "KIVPUBLISHER0001", "1.3.6.1.4.1.55555.1.7", std::string(64, 'a'), std::string(64, 'b'), std::string(64, 'c'),
      "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"};
  // A profile the check refuses outright would leave the signature parsing unexercised.
  static const bool valid = bool(kiv::platform::ValidateProfile(profile));
  if (!valid) std::abort();
  if (size < 1) return 0;
  kiv::ByteView in(reinterpret_cast<const std::byte*>(data) + 1, size - 1);
  if (data[0] & 1) {
    if (kiv::platform::VerifyAuthenticode(in, profile)) std::abort();
    return 0;
  }
  if (data[0] & 2) {
    if (kiv::platform::VerifyMSIAuthenticode(in, profile)) std::abort();
    return 0;
  }
  // Content, then the signature: the second byte splits them.
  if (in.empty()) return 0;
  size_t split = std::min(in.size() - 1, static_cast<size_t>(in[0]));
  if (kiv::platform::VerifyDetachedCMS(in.subspan(1, split), in.subspan(1 + split), profile)) std::abort();
  return 0;
}
