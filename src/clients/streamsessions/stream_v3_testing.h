// Bindings of a Stream session's v3 admission, for tests.
#pragma once

#include <chrono>

#include "base/clock/clock.h"
#include "clients/streamsessions/stream_v3.h"

namespace kiv::clients::streamsessions {

// A resolved Stream binding of session "s-1" of document "doc-1" (epoch 2), host "host-9",
// principal "principal-7", host code.
inline admission::Binding Resolved() {
  admission::Binding b;
  b.Principal = "principal-7";
  b.Document = "doc-1";
  b.Operation = "s-1";
  b.HostID = "host-9";
  b.Fingerprint = "fp";
  b.Locator = "loc";
  b.LocatorRevision = "r1";
  b.Target = "stream";
  b.AuthEpoch = 3;
  b.DocumentEpoch = 2;
  b.PinRevision = 4;
  b.Association = 5;
  b.PolicyRevision = 6;
  b.Mode = admission::Mode::kHostCode;
  b.ConnectorKey.fill(std::byte{0x11});
  b.Pinned = true;
  b.SetupDeadline = Time::FromUnixSeconds(1'900'000'300);
  b.LeaseDeadline = Time::FromUnixSeconds(1'900'000'600);
  return b;
}

// What the admission reports once it has started: the session's own members filled in.
inline admission::Binding Refined(admission::Binding b) {
  b.SID = "sid-1";
  b.Attempt.fill(std::byte{0xab});
  b.TransportKey.fill(std::byte{0x22});
  b.AuthorizationDigest.fill(std::byte{0x33});
  b.TargetSnapshot = "snap";
  b.HostGeneration = "g1";
  b.IssuedAt = Time::FromUnixSeconds(1'900'000'000);
  b.FactorDeadline = b.IssuedAt + std::chrono::seconds(60);
  return b;
}

}  // namespace kiv::clients::streamsessions
