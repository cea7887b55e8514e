#include "host/streamworker/callbacks.h"

#include <algorithm>

#include "host/authority/authority.h"
#include "host/streamtypes/workerrecords.h"
#include "p2p/streamcredentialv1/streamcredential.h"
#include "p2p/streamhost/ingress.h"
#include "p2p/streamhost/provider.h"

namespace kiv::host::streamworker {

namespace {

ID16 ReadID(const std::byte* at) {
  ID16 id{};
  std::copy_n(at, id.size(), id.begin());
  return id;
}

bool Authorized(const Gate& gate, const ConnectionHooks& hooks, const ID16& id) {
  return hooks.current && hooks.current() && !gate.closed() && gate.Authorized(id);
}

void Trace(const ConnectionHooks& hooks, std::string_view stage, uint64_t event, bool accepted, const ID16& id) {
  if (hooks.trace) hooks.trace(stage, event, accepted, id);
}

}  // namespace

uintptr_t ConnectionView(const Gate& gate, const ConnectionHooks& hooks, const std::byte* connection) {
  if (connection == nullptr || !hooks.request) return 0;
  const ID16 id = ReadID(connection);
  if (!Authorized(gate, hooks, id)) return 0;
  auto [bounded, cancel] = WithTimeout(Context::Background(*hooks.clock), kViewLimit);
  return hooks.request(bounded, streamtypes::kWorkerRequestView, 0, id, 0, 0, 0) ? 1 : 0;
}

uintptr_t ConnectionInput(const Gate& gate, const ConnectionHooks& hooks, const std::byte* connection, uint32_t kind,
                          uint32_t p1, uint32_t p2, uint32_t p3) {
  if (connection == nullptr) return 0;
  const ID16 id = ReadID(connection);
  Trace(hooks, kInputTraceArrived, kind, true, id);
  if (!hooks.request || !Authorized(gate, hooks, id)) {
    Trace(hooks, kInputTraceUnauthorized, kind, false, id);
    return 0;
  }
  auto [bounded, cancel] = WithTimeout(Context::Background(*hooks.clock), kInputLimit);
  const bool accepted = hooks.request(bounded, streamtypes::kWorkerRequestInput, kind, id, p1, p2, p3).has_value();
  Trace(hooks, kInputTraceForwarded, kind, accepted, id);
  return accepted ? 1 : 0;
}

Status LinkReports::Report(const Context& ctx, IngressKind kind, const ID16& connection) {
  const Error not_ready = p2p::streamcredentialv1::CodeError(p2p::streamcredentialv1::Code::kNotReady);
  if (ctx.Done() || !hooks_.write || (hooks_.dead && hooks_.dead())) return Fail(not_ready);
  p2p::streamhost::ingressData d;
  d.kind = kind;
  d.connection = connection;
  p2p::streamhost::ingressMessage message(d);
  Result<Secret> encoded = p2p::streamhost::encodeIngress(&message);
  message.Close();
  if (!encoded) return Fail(encoded.error());
  Status written;
  {
    std::lock_guard lock(report_);
    written = hooks_.write(encoded->View());
  }
  encoded->Wipe();
  if (written) return written;
  const bool security_current = hooks_.security_current && hooks_.security_current();
  const bool native_failed = hooks_.native_failure && hooks_.native_failure() != 0;
  if (authority::IsStreamSessionDisconnect(written.error()) && security_current && !native_failed) {
    (void)retirement_.NoteDisconnect();
    return Fail(p2p::streamhost::retirementError{"report-channel", connection, written.error()}.AsError());
  }
  return written;
}

}  // namespace kiv::host::streamworker
