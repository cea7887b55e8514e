#include "host/linkruntime/localadmission.h"

#include <utility>

#include "host/machineservice/operations.h"
#include "host/machineservice/refusal.h"
#include "host/linkruntime/runtime.h"
#include "host/linkpipes/streamrequests.h"
#include "p2p/ruri/admission.h"

namespace kiv::host::linkruntime {
namespace hm = host::machineservice;
namespace {

uint64_t Word(const hm::Nonce& id, size_t at) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v |= uint64_t{id[at + i]} << (8 * i);
  return v;
}

StreamNoticeScope ScopeOf(hm::Mode mode, const hm::Frame& lease, const hm::Nonce& connection,
                          const hm::Digest& enrollment) {
  StreamNoticeScope scope;
  if (mode != hm::kModeStream) return scope;
  scope.Enrollment = enrollment;
  scope.Epoch = lease.Epoch;
  scope.Connection = connection;
  return scope;
}

void Observe(const AdmissionBinding& b, std::string_view stage) {
  if (b.preview) b.preview("stream-stage", stage);
}

}  // namespace

Result<std::unique_ptr<hm::Client>> NewRuntimeClientContext(const Context& ctx, const hm::PipeEnvironment& env,
                                                           std::string_view name, hm::ServerAuth auth) {
  Result<std::unique_ptr<hm::Client>> client = hm::Client::NewClientContext(ctx, env, name, std::move(auth));
  if (!client) return Fail(client.error());
  (*client)->set_query_server(true);
  return client;
}

hm::Mode TargetMode(std::string_view target) {
  if (target == "stream") return hm::kModeStream;
  if (target == "vnc") return hm::kModeLocalVNC;
  return hm::kModeNativeRDP;
}

std::string_view LocalEndpoint(hm::Mode mode) {
  switch (mode) {
    case hm::kModeStream:
      return "127.0.0.1:3391";
    case hm::kModeLocalVNC:
      return "127.0.0.1:5900";
    default:
      return "127.0.0.1:3389";
  }
}

bool LeaseCheck(const hm::Frame& hello, const hm::Frame& lease) {
  return hello.Epoch == lease.Epoch && hello.Revision == lease.Revision && hello.Generation == lease.Generation;
}

p2p::ruri::LocalAdmissionFn LocalAdmissionHook(std::shared_ptr<const AdmissionBinding> binding) {
  return [binding](const Context& ctx,
                   const p2p::ruri::LocalAdmissionTarget& t) -> Result<std::shared_ptr<p2p::ruri::LocalAdmissionLease>> {
    const AdmissionBinding& b = *binding;
    if (!t.valid()) return Fail(p2p::ruri::ErrAdmissionRefused());
    const hm::Mode mode = TargetMode(t.target);
    if (mode != b.lease.Mode || t.target != b.target || t.endpoint != LocalEndpoint(mode) || !b.gate ||
        !b.gate->valid()) {
      Observe(b, "admission-selection-refused");
      return Fail(hm::ErrAuthorityRefused());
    }
    Result<std::unique_ptr<hm::Client>> client =
        b.open_admission ? b.open_admission(ctx) : Result<std::unique_ptr<hm::Client>>(Fail(hm::ErrAuthorityRefused()));
    if (!client) {
      Observe(b, "admission-rpc-refused");
      return Fail(client.error());
    }
    const hm::Frame hello = (*client)->hello();
    if (!LeaseCheck(hello, b.lease) || hello.Mode != mode) {
      (*client)->Close();
      Observe(b, "admission-tuple-refused");
      return Fail(hm::ErrAuthorityRefused());
    }
    const hm::Nonce& id = t.connection;
    const hm::Digest digest = t.EnrollmentBinding();
    Status admitted = Ok();
    if (mode == hm::kModeStream) {
      admitted = linkpipes::AdmitStream(**client, id, digest);
    } else {
      Result<hm::Frame> r =
          (*client)->DoContext(ctx, nullptr, hm::kOpConnectionAdmission, mode, Word(id, 0), Word(id, 8), 0, 0);
      if (!r) admitted = Fail(r.error());
    }
    (*client)->Close();
    if (!admitted) return Fail(admitted.error());

    const StreamNoticeScope scope = ScopeOf(mode, b.lease, id, digest);
    if (b.record) b.record(kNoticeOpened, scope);
    if (b.rt) b.rt->connections.fetch_add(1);

    Context session = ctx;
    auto release = [binding, mode, id, scope, session] {
      const AdmissionBinding& rb = *binding;
      if (rb.rt) rb.rt->connections.fetch_sub(1);
      const bool ended = session.Done();
      uint32_t kind = ended ? kNoticeAbnormal : kNoticeEnded;
      auto [limit, cancel] = WithTimeout(Context::Background(*rb.clock), kReleaseClientLimit);
      Result<std::unique_ptr<hm::Client>> c =
          rb.open_admission ? rb.open_admission(limit) : Result<std::unique_ptr<hm::Client>>(Fail(hm::ErrAuthorityRefused()));
      if (c) {
        if (LeaseCheck((*c)->hello(), rb.lease)) {
          (void)(*c)->DoContext(limit, nullptr, hm::kOpReleaseConnection, mode, Word(id, 0), Word(id, 8), 0, 0);
        } else {
          kind = kNoticeAbnormal;
        }
        (*c)->Close();
      }
      if (rb.record) rb.record(kind, scope);
    };
    return std::make_shared<p2p::ruri::LocalAdmissionLease>(t, std::move(release));
  };
}

StreamControlFn StreamControlHook(std::shared_ptr<const AdmissionBinding> binding) {
  return [binding](const Context& ctx, const p2p::ruri::LocalAdmissionTarget& t, bool sas) -> StreamControlReply {
    const AdmissionBinding& b = *binding;
    if (t.target != "stream" || !b.gate || !b.gate->valid()) return {{}, hm::ErrAuthorityRefused()};
    auto [limited, cancel] = WithTimeout(ctx, kStreamControlLimit);
    Result<std::unique_ptr<hm::Client>> client =
        b.open_admission ? b.open_admission(limited) : Result<std::unique_ptr<hm::Client>>(Fail(hm::ErrAuthorityRefused()));
    if (!client) return {{}, client.error()};
    if (!LeaseCheck((*client)->hello(), b.lease)) {
      (*client)->Close();
      return {{}, hm::ErrAuthorityRefused()};
    }
    linkpipes::StreamControlAnswer answer = linkpipes::StreamControl(**client, sas ? 1 : 0, t.connection);
    (*client)->Close();
    StreamControlReply out;
    out.err = answer.error;
    if (sas) {
      out.frame.Accepted = answer.accepted;
      out.frame.Outcome = answer.outcome;
      return out;
    }
    const host::authority::StreamDesktopSignal& s = answer.signal;
    out.frame.Epoch = s.Epoch;
    out.frame.ValidForMS = s.ValidForMS;
    out.frame.State = s.State;
    out.frame.Attendance = s.Attendance;
    out.frame.Generation = s.Generation;
    out.frame.Consent = p2p::ruri::StreamConsent{s.Consent.Allowed, s.Consent.Version, s.Consent.Revision};
    out.frame.SAS = p2p::ruri::StreamSASCapability{s.SAS.Support, s.SAS.Eligible, s.SAS.ControlEpoch, s.SAS.LeaseRemainingMS};
    return out;
  };
}

}  // namespace kiv::host::linkruntime
