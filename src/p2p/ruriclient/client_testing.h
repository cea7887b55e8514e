// Test helpers of the link client: a settings set that passes the start checks, and a session
// run that lasts until the client's context ends.
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/bytes/bytes.h"
#include "base/context/context.h"
#include "p2p/outbound/policy.h"
#include "p2p/ruriclient/client.h"

namespace kiv::p2p::ruriclient::testing {

inline ClientConfig Valid() {
  ClientConfig c;
  c.SignalURL = "wss://signal.example/ws";
  c.Token = "tok";
  c.Principal = "alice";
  c.Target.HostID = "host-1";
  c.Target.Pub = Bytes(32, std::byte{1});
  c.DevicePriv = Bytes(64, std::byte{2});
  c.Proto = "rdp";
  c.Lease.Issuer = "iss";
  c.Lease.KID = "kid";
  c.Lease.Pub = Bytes(32, std::byte{3});
  c.ListenIP = "127.0.0.1";
  c.OutboundPolicy = outbound::Policy::FromEnvironment().value();
  return c;
}

// A session run that lasts until the client's context ends.
inline void WaitForEnd(Client& c) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> l(m);
  (void)c.context().Wait(l, cv, [] { return false; });
}

}  // namespace kiv::p2p::ruriclient::testing
