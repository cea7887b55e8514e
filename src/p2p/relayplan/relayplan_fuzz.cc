// The server URL reader: any text parses or is refused with the outbound vocabulary's invalid
// configuration, and a parsed URL's endpoint, written back with its scheme and transport, parses
// to the same URL.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "p2p/relayplan/relayplan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kiv;
  using namespace kiv::p2p::relayplan;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto url = ParseICEURL(text);
  if (!url) {
    if (!url.error().SameAs(p2p::outbound::ErrInvalidProxyConfiguration())) std::abort();
    return 0;
  }
  if (url->host.empty()) std::abort();
  std::string again = url->scheme + ":" + Endpoint(*url);
  if (!url->transport.empty()) again += "?transport=" + url->transport;
  auto back = ParseICEURL(again);
  if (!back || !(*back == *url)) std::abort();
  return 0;
}
