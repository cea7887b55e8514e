#include "host/linkpipes/streamrequests.h"

#include <cstring>

#include "base/json/record.h"
#include "host/machineservice/operations.h"
#include "host/machineservice/refusal.h"
#include "host/machineservice/streamreads.h"

namespace kiv::host::linkpipes {

namespace ms = host::machineservice;

namespace {

struct ConnectionWords {
  uint64_t sequence = 0;
  uint64_t value = 0;
};

ConnectionWords Words(const ms::Nonce& connection) {
  ConnectionWords w;
  for (int i = 7; i >= 0; --i) w.sequence = (w.sequence << 8) | connection[static_cast<size_t>(i)];
  for (int i = 15; i >= 8; --i) w.value = (w.value << 8) | connection[static_cast<size_t>(i)];
  return w;
}

}  // namespace

Status AdmitStream(ms::Client& client, const ms::Nonce& connection, const ms::Digest& enrollment) {
  const ConnectionWords w = Words(connection);
  ms::PublicDetail detail;
  detail.StreamEnrollment = enrollment;
  Result<ms::Frame> reply = client.DoContext(Context::Background(), nullptr, ms::kOpConnectionAdmission,
                                             ms::kModeStream, w.sequence, w.value, 0, 0, {detail});
  if (!reply) return Fail(reply.error());
  return Ok();
}

Result<bool> StreamGrantConnection(ms::Client& client, bool renew, const ms::StreamGrantRequest& grant) {
  ms::PublicDetail detail;
  detail.StreamGrant = json::Field<ms::StreamGrantJSON>(ms::StreamGrantJSON{grant});
  Result<ms::Frame> reply = client.DoContext(Context::Background(), nullptr, ms::kOpStreamGrant, ms::kModeStream, 0, 0,
                                             0, renew ? 1 : 0, {detail});
  if (!reply) return Fail(reply.error());
  if (reply->Window != 0 || !(reply->Value == 1 || (renew && reply->Value == 2))) {
    return Fail(ms::ErrAuthorityRefused());
  }
  return reply->Value == 1;
}

StreamControlAnswer StreamControl(ms::Client& client, uint32_t flag, const ms::Nonce& connection) {
  const ConnectionWords w = Words(connection);
  StreamControlAnswer out;
  Result<ms::Frame> reply = client.DoContext(Context::Background(), nullptr, ms::kOpStreamDesktopSignal,
                                             ms::kModeStream, w.sequence, w.value, 0, flag);
  std::optional<Error> exchange;
  ms::Frame frame;
  if (reply) {
    frame = *reply;
  } else {
    exchange = reply.error();
    if (const ms::Frame* carried = As<ms::Frame>(reply.error())) frame = *carried;
  }
  if (ms::IsZero(frame.Epoch)) {
    out.error = exchange ? *exchange : ms::ErrAuthorityRefused();
    return out;
  }
  Result<ms::PublicDetail> body = client.ReadPublic();
  if (body && !body->StreamDesktop.is_null() && body->StreamSAS.has_value()) {
    Result<host::authority::StreamDesktopSignal> signal =
        json::FromValue<host::authority::StreamDesktopSignal>(body->StreamDesktop);
    if (signal) {
      out.signal = *signal;
      out.accepted = body->StreamSAS.value().Accepted;
      out.outcome = body->StreamSAS.value().Outcome;
      out.error = exchange;
      return out;
    }
  }
  out.error = ms::ErrAuthorityRefused();
  return out;
}

Result<Bytes> ReadStreamMessage(platform::PipeHandle& pipe, const Context& ctx, size_t size) {
  return ms::readStreamMessage(pipe, ctx, size, kStreamMessageWait);
}

}  // namespace kiv::host::linkpipes
