#include "native/streamagent/bootstrap.h"

namespace kiv::native::streamagent {

bool AcceptBootstrap(const AgentRecord& r, const Id16& nonce) {
  if (r.nonce != nonce) return false;
  if (r.operation != kOpBootstrap || r.flags != 0 || r.sequence != 0 || r.kind != 0 || r.expires != 0 ||
      r.control_epoch != 0 || !AllZero(r.connection) || r.args[5] > 1) {
    return false;
  }
  auto again = DecodeAgentRecord(EncodeAgentRecord(r));
  if (!again || *again != r) return false;
  return r.args[4] >= 1 && r.args[4] <= 0xfffffffeu;
}

namespace {

AgentRecord Answer(const AgentRecord& bootstrap, uint32_t operation) {
  AgentRecord r = bootstrap;
  r.operation = operation;
  r.flags = 0;
  r.kind = 0;
  r.sequence = 0;
  r.connection = {};
  r.expires = 0;
  r.args = {};
  return r;
}

}  // namespace

AgentRecord ReadyRecord(const AgentRecord& bootstrap, uint32_t width, uint32_t height) {
  AgentRecord r = Answer(bootstrap, kOpReady);
  r.args[0] = width;
  r.args[1] = height;
  return r;
}

AgentRecord ReadyWithoutGeometry(const AgentRecord& bootstrap, uint32_t capture_status) {
  AgentRecord r = Answer(bootstrap, kOpReadyWithoutGeometry);
  r.args[0] = capture_status;
  return r;
}

AgentRecord RefusalRecord(const AgentRecord& bootstrap, uint32_t check, uint32_t os_error) {
  AgentRecord r = Answer(bootstrap, kOpReady);
  r.args[1] = os_error;
  r.args[2] = check;
  return r;
}

AgentRecord ReplacementRecord(const AgentRecord& bootstrap) { return Answer(bootstrap, kOpReplacement); }

}  // namespace kiv::native::streamagent
