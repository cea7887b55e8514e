// Whatever the agent writes, the record decoder and the reply judges never crash; what decodes
// encodes back to the bytes read, and every refusal is the refusal or the native violation.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/machineservice/refusal.h"
#include "host/streamtypes/agentrecord.h"

namespace st = kiv::host::streamtypes;
namespace ms = kiv::host::machineservice;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool Zero(const std::vector<std::byte>& b) {
  for (std::byte x : b) {
    if (x != std::byte{0}) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::byte> in(reinterpret_cast<const std::byte*>(data), reinterpret_cast<const std::byte*>(data) + size);
  kiv::Result<st::AgentRecord> r = st::decodeAgentRecord(in);
  if (r) {
    st::AgentRecordBytes again = st::EncodeAgentRecord(*r);
    Check(size == st::kAgentRecordSize && std::memcmp(again.data(), data, size) == 0);
  } else {
    Check(kiv::Is(r.error(), ms::ErrAuthorityRefused()));
  }
  // Judge the same bytes against a base record made from them (when they decode) or a fixed one.
  st::AgentRecord base;
  if (r) {
    base = *r;
    base.operation = st::kAgentOpBootstrap;
  } else {
    base.operation = st::kAgentOpBootstrap;
    base.nonce[0] = base.boot[0] = base.agent[0] = 1;
    base.revision = base.console = base.desktopEpoch = 1;
    base.desktop = 1;
  }
  std::vector<std::byte> reply = in;
  kiv::Result<st::AgentGeometry> g = st::streamAgentBootstrapReply(reply, std::nullopt, base);
  Check(Zero(reply));
  if (g) {
    Check((g->width == 0) == (g->height == 0) && g->width <= st::kMaxFrameWidth && g->height <= st::kMaxFrameHeight);
  }
  std::vector<std::byte> ack = in;
  st::AgentRecord expected = base;
  expected.operation = st::kAgentOpRetired;
  kiv::Status s = st::validateStreamRetirementACK(ack, std::nullopt, expected, base);
  Check(Zero(ack));
  if (!s) Check(kiv::Is(s.error(), ms::ErrStreamNativeProtocolViolation()) || kiv::Is(s.error(), st::ErrStreamCaptureTargetReplacement()));
  return 0;
}
