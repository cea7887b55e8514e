// Test fixtures of the stream grant tests: a stream agent's base record, the frame that binds a
// session to it, connection ids and grant requests.
#pragma once

#include <array>
#include <cstdint>

#include "host/broker/streamgrants/leaserules.h"
#include "host/machineservice/frame.h"
#include "host/streamtypes/agentrecord.h"

namespace kiv::host::broker::testing {

inline streamtypes::AgentRecord Base(uint32_t desktop = streamtypes::kAgentDesktopDefault) {
  streamtypes::AgentRecord b;
  b.operation = streamtypes::kAgentOpBootstrap;
  b.nonce.fill(0x11);
  b.boot.fill(0x22);
  b.agent.fill(0x33);
  b.revision = 7;
  b.console = 41;
  b.desktopEpoch = 9;
  b.desktop = desktop;
  b.installation.fill(0x44);
  b.runtime = {4321, 777000};
  b.args = {5, 0, 6, 0, 1, 0};  // the bootstrap's handles, session and launch flag
  return b;
}

inline machineservice::Frame BindingOf(const streamtypes::AgentRecord& base) {
  machineservice::Frame f;
  f.Operation = 1;
  f.Mode = 2;
  f.Epoch = base.boot;
  f.Challenge.fill(0x5C);
  f.Revision = base.revision;
  f.Generation = base.desktopEpoch;
  return f;
}

inline ConnectionID ID(uint8_t n) {
  ConnectionID id{};
  id[0] = n;
  id[15] = 0xA0;
  return id;
}

inline machineservice::StreamGrantRequest Request(uint8_t n) {
  machineservice::StreamGrantRequest r;
  r.Local.fill(n);
  r.Native = ID(n);
  r.Enrollment.fill(uint8_t(0x80 | n));
  return r;
}

}  // namespace kiv::host::broker::testing
