// The golden values of the independent generator (testdata/goldens.py, run by Debian's
// /usr/bin/python3 with python3-cryptography): one "name value" line each.
#pragma once

#include <cstdio>
#include <map>
#include <sstream>
#include <string>

#include "clients/contract/desktopconnectv2/delivery.h"

#ifndef KIV_DESKTOP_GOLDENS
#error "KIV_DESKTOP_GOLDENS must name testdata/goldens.py"
#endif

namespace kiv::clients::contract::desktopconnectv2::testing {

// Empty when the generator did not run; tests assert on the names they need, so a missing
// generator fails them.
inline std::map<std::string, std::string> LoadGoldens() {
  std::map<std::string, std::string> out;
  FILE* pipe = ::popen("/usr/bin/python3 " KIV_DESKTOP_GOLDENS, "r");
  if (pipe == nullptr) return out;
  std::string text;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
  if (::pclose(pipe) != 0) return {};
  std::istringstream lines(text);
  for (std::string name, value; lines >> name >> value;) out[name] = value;
  return out;
}

// The payload and reply fields the generator signs (its delivery id aside).
inline const std::string kGoldenPayload = "{\"ok\":true,\"text\":\"caf\xc3\xa9\"}";

inline DesktopDeliveryFields GoldenReply() {
  DesktopDeliveryFields f;
  f.Direction = "host-to-web-reply";
  f.ContextID = "ctx-1";
  f.ProcessGeneration = 7;
  f.ContextGeneration = 3;
  f.SubscriptionGeneration = 1;
  f.Endpoint = "reply";
  f.DeliveryID = "delivery-1";
  f.Command = "sessions.connect";
  f.Method = "ConnectSession";
  f.RequestNonce = "nonce-9";
  f.ReadNonce = "nonce-9";
  return f;
}

}  // namespace kiv::clients::contract::desktopconnectv2::testing
