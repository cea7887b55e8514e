// Test support: a valid bootstrap and the records a broker derives from it.
#pragma once

#include "native/streamagent/record.h"

namespace kiv::native::streamagent::testing {

inline Id16 IdOf(uint8_t v) {
  Id16 id{};
  id.fill(v);
  return id;
}

inline AgentRecord Bootstrap(uint32_t desktop = 1) {
  AgentRecord r;
  r.operation = kOpBootstrap;
  r.nonce = IdOf(0x11);
  r.boot = IdOf(0x22);
  r.agent = IdOf(0x33);
  r.revision = 7;
  r.console = 0x1000;
  r.desktop_epoch = 3;
  r.desktop = desktop;
  r.installation = IdOf(0x44);
  r.runtime_pid = 4321;
  r.runtime_start = 0x1d9a0b2c3d4e5f6;
  r.args = {0x1c, 0, 0x20, 0, 1, 0};
  return r;
}

// The bootstrap identity with operation op and sequence seq.
inline AgentRecord From(const AgentRecord& bootstrap, uint32_t op, uint64_t seq) {
  AgentRecord r = bootstrap;
  r.operation = op;
  r.sequence = seq;
  r.args = {};
  return r;
}

}  // namespace kiv::native::streamagent::testing
