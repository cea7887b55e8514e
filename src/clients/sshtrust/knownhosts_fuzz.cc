// A known-hosts file's text judged for a fixed name and key, and for the name and key its own
// first bytes give.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "clients/sshtrust/knownhosts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  kiv::clients::sshclient::PublicKey key{kiv::ToBytes(text.substr(0, std::min<size_t>(size, 51)))};
  std::string_view name = text.substr(0, std::min<size_t>(size, 24));
  for (std::string_view address : {std::string_view("[127.0.0.1]:2222"), std::string_view("example.org"), name}) {
    kiv::Status st = kiv::clients::sshtrust::CheckKnownHosts(text, address, key);
    if (!st && !kiv::Is(st.error(), kiv::clients::sshtrust::ErrKnownHostsMismatch()) &&
        !kiv::Is(st.error(), kiv::clients::sshtrust::ErrKnownHostsRevoked())) {
      __builtin_trap();
    }
  }
  return 0;
}
