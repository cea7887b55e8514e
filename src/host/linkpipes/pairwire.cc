#include "host/linkpipes/pairwire.h"

#include <array>
#include <limits>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "host/authority/offcause.h"
#include "host/machineservice/refusal.h"
#include "host/machineservice/strictjson.h"
#include "p2p/pairing/authorization.h"
#include "p2p/registry/ledger.h"

namespace kiv::host::linkpipes {
namespace hm = host::machineservice;
namespace {

using json::Optional;

Status Refused() { return Fail(hm::ErrAuthorityRefused()); }

bool AllZero(const ID16& id) { return hm::IsZero(id); }

bool HexOf(std::string_view text, size_t n) { return host::preview::LowerHex(text, n); }

template <class R>
Status Read(const json::Value& body, R& out) {
  return StrictPairValue(body, out);
}

Status CheckWindow(const PairWindow& w) {
  if (w.Host_id.empty() || w.Code.empty() || w.Code.size() > 512 || w.Expires_at <= 0) return Refused();
  return Ok();
}

Status CheckRequest(const PairRequest& r) {
  host::preview::EnrollmentApproval a{r.Approval_id, r.Request_digest, r.Host_id,     r.Transaction_id,
                                      r.Principal,   r.Label,          r.Fingerprint, r.Expires_at};
  if (Status s = host::preview::Validate(a); !s) return Refused();
  if (r.Host_id.empty() || !HexOf(r.Approval_id, 16) || !HexOf(r.Request_digest, 32)) return Refused();
  return Ok();
}

Status CheckPreview(const host::preview::Record& r) {
  if (Status s = host::preview::Validate(r); !s) return Refused();
  if (r.Type != "pair-saved" && r.Type != "error") return Refused();
  return Ok();
}

Status CheckTerminal(const PairTerminal& t) {
  if (t.Status != "done" && t.Status != "cancelled" && t.Status != "failed" && t.Status != "recovery-required") {
    return Refused();
  }
  if (t.Code.empty() || t.Code == "pairing-failed" || t.Code == "pair-recovery-required" ||
      t.Code == "pair-invitation-expired" || host::authority::ValidPairUICode(t.Code)) {
    return Ok();
  }
  return Refused();
}

Status CheckAnswer(const PairAnswer& a) {
  if (!HexOf(a.Approval_id, 16) || !HexOf(a.Request_digest, 32) || !HexOf(a.Fingerprint, 32)) return Refused();
  if (a.Transaction_id.size() < 16 || a.Transaction_id.size() > 128) return Refused();
  if (a.Decision != "approve" && a.Decision != "deny") return Refused();
  return Ok();
}

Status CheckCancel(const PairCancel& c) {
  if (c.Reason != "owner-cancel" && c.Reason != "detach") return Refused();
  return Ok();
}

template <class R>
Status Checked(const json::Value& body, Status (*rule)(const R&)) {
  R record;
  if (Status s = Read(body, record); !s) return s;
  return rule(record);
}

// Exactly 16 integers 0-255 under the member.
bool IdArray(const json::Value& envelope, std::string_view name) {
  const json::Object* o = envelope.if_object();
  if (!o) return false;
  for (const json::Member& m : *o) {
    if (m.name != name) continue;
    const json::Array* a = m.value.if_array();
    if (!a || a->size() != 16) return false;
    for (const json::Value& e : *a) {
      Result<uint8_t> b = json::FromValue<uint8_t>(e);
      if (!b) return false;
    }
    return true;
  }
  return false;
}

bool Bound(const PairEnvelope& e, const MigrationTicket& t) {
  return e.ticket_id == t.ID && e.installation_id == t.Installation && e.broker_epoch == t.Epoch &&
         e.Generation == t.Generation && e.Policy_revision == t.PolicyRevision;
}

}  // namespace

namespace pairwire_internal {
Status CheckTopLevel(const json::Value& value, const std::vector<std::string_view>& names) {
  const json::Object* o = value.if_object();
  if (!o) return Refused();
  for (const json::Member& m : *o) {
    bool known = false;
    for (std::string_view n : names) known = known || n == m.name;
    if (!known) return Refused();
  }
  return Ok();
}

Result<json::Value> StrictValue(ByteView bytes) { return hm::StrictJSONValue(bytes, kPairEnvelopeLimit); }
}  // namespace pairwire_internal

const json::Table<PairWindow>& PairWindow::JsonTable() {
  using R = PairWindow;
  static const json::Table<R> table{{
      Optional("host_id", &R::Host_id),
      Optional("code", &R::Code),
      Optional("expires_at", &R::Expires_at),
  }};
  return table;
}

const json::Table<PairRequest>& PairRequest::JsonTable() {
  using R = PairRequest;
  static const json::Table<R> table{{
      Optional("approval_id", &R::Approval_id),
      Optional("request_digest", &R::Request_digest),
      Optional("host_id", &R::Host_id),
      Optional("transaction_id", &R::Transaction_id),
      Optional("principal", &R::Principal),
      Optional("label", &R::Label),
      Optional("fingerprint", &R::Fingerprint),
      Optional("expires_at", &R::Expires_at),
  }};
  return table;
}

const json::Table<PairTerminal>& PairTerminal::JsonTable() {
  using R = PairTerminal;
  static const json::Table<R> table{{Optional("status", &R::Status), Optional("code", &R::Code)}};
  return table;
}

const json::Table<PairAnswer>& PairAnswer::JsonTable() {
  using R = PairAnswer;
  static const json::Table<R> table{{
      Optional("approval_id", &R::Approval_id),
      Optional("request_digest", &R::Request_digest),
      Optional("transaction_id", &R::Transaction_id),
      Optional("fingerprint", &R::Fingerprint),
      Optional("decision", &R::Decision),
  }};
  return table;
}

const json::Table<PairCancel>& PairCancel::JsonTable() {
  using R = PairCancel;
  static const json::Table<R> table{{Optional("reason", &R::Reason)}};
  return table;
}

const json::Table<PairEnvelope>& PairEnvelope::JsonTable() {
  using R = PairEnvelope;
  static const json::Table<R> table{{
      Optional("v", &R::V),
      Optional("ticket_id", &R::ticket_id),
      Optional("installation_id", &R::installation_id),
      Optional("broker_epoch", &R::broker_epoch),
      Optional("generation", &R::Generation),
      Optional("policy_revision", &R::Policy_revision),
      Optional("stream_id", &R::stream_id),
      Optional("seq", &R::Seq),
      Optional("kind", &R::Kind),
      Optional("body", &R::Body),
  }};
  return table;
}

Status pairBody(std::string_view kind, const json::Value& body, bool from_service) {
  if (kind == "window" || kind == "request" || kind == "preview" || kind == "terminal") {
    if (!from_service) return Refused();
    if (kind == "window") return Checked<PairWindow>(body, CheckWindow);
    if (kind == "request") return Checked<PairRequest>(body, CheckRequest);
    if (kind == "preview") return Checked<host::preview::Record>(body, CheckPreview);
    return Checked<PairTerminal>(body, CheckTerminal);
  }
  if (kind == "answer" || kind == "cancel") {
    if (from_service) return Refused();
    if (kind == "answer") return Checked<PairAnswer>(body, CheckAnswer);
    return Checked<PairCancel>(body, CheckCancel);
  }
  return Refused();
}

// ---- codec ----

PairCodec::PairCodec(MigrationTicket ticket, bool server) : ticket_(std::move(ticket)), server_(server) {
  if (server_) {
    do {
      Bytes r = crypto::RandomBytes(16);
      std::copy(r.begin(), r.end(), reinterpret_cast<std::byte*>(stream_.data()));
    } while (AllZero(stream_));
  }
}

PairCodec::PairCodec(MigrationTicket ticket, ID16 stream, bool server)
    : ticket_(std::move(ticket)), stream_(stream), server_(server) {}

ID16 PairCodec::stream() const {
  std::lock_guard l(mu_);
  return stream_;
}
uint64_t PairCodec::sent() const {
  std::lock_guard l(mu_);
  return sent_;
}
uint64_t PairCodec::received() const {
  std::lock_guard l(mu_);
  return received_;
}

Result<Bytes> PairCodec::Encode(std::string_view kind, const json::Value& body) {
  std::lock_guard l(mu_);
  if (Status s = pairBody(kind, body, server_); !s) return Fail(s.error());
  if (AllZero(stream_)) return Fail(hm::ErrAuthorityRefused());
  if (sent_ == std::numeric_limits<uint64_t>::max()) return Fail(hm::ErrAuthorityRefused());
  ++sent_;
  PairEnvelope e;
  e.V = kPairEnvelopeVersion;
  e.ticket_id = ticket_.ID;
  e.installation_id = ticket_.Installation;
  e.broker_epoch = ticket_.Epoch;
  e.Generation = ticket_.Generation;
  e.Policy_revision = ticket_.PolicyRevision;
  e.stream_id = stream_;
  e.Seq = sent_;
  e.Kind = std::string(kind);
  e.Body = body;
  std::string text = json::EncodeRecord(e, json::WriteOptions{});
  if (text.size() > kPairEnvelopeLimit) return Fail(hm::ErrAuthorityRefused());
  return Bytes(reinterpret_cast<const std::byte*>(text.data()), reinterpret_cast<const std::byte*>(text.data()) + text.size());
}

Result<PairEnvelope> PairCodec::Decode(ByteView bytes) {
  std::lock_guard l(mu_);
  Result<json::Value> value = pairwire_internal::StrictValue(bytes);
  if (!value) return Fail(value.error());
  PairEnvelope e;
  if (Status s = StrictPairValue(*value, e); !s) return Fail(s.error());
  if (e.V != kPairEnvelopeVersion || !Bound(e, ticket_)) return Fail(hm::ErrAuthorityRefused());
  if (AllZero(e.stream_id) || received_ == std::numeric_limits<uint64_t>::max() || e.Seq != received_ + 1) {
    return Fail(hm::ErrAuthorityRefused());
  }
  if (Status s = pairBody(e.Kind, e.Body, !server_); !s) return Fail(s.error());
  ID16 stream = stream_;
  if (!server_ && AllZero(stream) && received_ == 0) stream = e.stream_id;
  if (e.stream_id != stream) return Fail(hm::ErrAuthorityRefused());
  for (std::string_view name : {"ticket_id", "installation_id", "broker_epoch", "stream_id"}) {
    if (!IdArray(*value, name)) return Fail(hm::ErrAuthorityRefused());
  }
  stream_ = stream;
  received_ = e.Seq;
  return e;
}

// ---- fence ----

bool PeerIsTicketSource(const MigrationTicket& t, const hm::Peer& p) {
  if (t.Source.SID.empty() || t.Source.LogonSID.empty() || t.SourceProcess.PID == 0 || t.SourceProcess.Start == 0) {
    return false;
  }
  return p.Instance == t.SourceProcess && p.Identity == t.Source && !p.Has(hm::Role::System);
}

PairApprovalFence::PairApprovalFence(MigrationTicket ticket, ID16 stream, hm::Peer peer, Clock& clock,
                                     std::function<Status()> check)
    : ticket_(std::move(ticket)), stream_(stream), peer_(std::move(peer)), now_(&clock), check_(std::move(check)) {}

bool PairApprovalFence::current(const Context& ctx) const {
  return !ctx.Done() && now_->Now() < ticket_.Deadline && PeerIsTicketSource(ticket_, peer_) &&
         ticket_.Version == 2 && ticket_.Action == 1 && !AllZero(stream_) && static_cast<bool>(check_);
}

Status PairApprovalFence::RefuseLocked() {
  state_ = "cancelled";
  return Refused();
}

std::string PairApprovalFence::state() const {
  std::lock_guard l(mu_);
  return state_;
}

Result<PairRequest> PairApprovalFence::Begin(const Context& ctx, const p2p::pairing::AccessDeviceRequest& request) {
  if (!check_ || !check_()) {
    Cancel();
    return Fail(hm::ErrAuthorityRefused());
  }
  std::lock_guard l(mu_);
  if (state_ != "window" || !current(ctx) || !p2p::pairing::ValidAccessDeviceRequest(request) ||
      request.ExpiresAt > ticket_.Deadline.UnixSeconds() || now_->Now().UnixSeconds() >= request.ExpiresAt) {
    return Fail(RefuseLocked().error());
  }
  Bytes approval = crypto::RandomBytes(16);
  validated_ = request;
  digest_ = p2p::pairing::AccessDeviceRequestDigest(validated_);
  PairRequest r;
  r.Approval_id = encoding::HexEncode(approval);
  r.Request_digest = encoding::HexEncode(ByteView(digest_.data(), digest_.size()));
  r.Host_id = request.HostID;
  r.Transaction_id = request.TransactionID;
  r.Principal = request.Principal;
  r.Label = request.Label;
  r.Fingerprint = p2p::registry::DeviceID(request.DevicePub);
  r.Expires_at = request.ExpiresAt;
  request_ = r;
  state_ = "awaiting";
  return r;
}

Status PairApprovalFence::Answer(const Context& ctx, const hm::Peer& from, const PairAnswer& answer) {
  if (!check_ || !check_()) {
    Cancel();
    return Refused();
  }
  std::lock_guard l(mu_);
  if (state_ != "awaiting" || !current(ctx) || now_->Now().UnixSeconds() >= request_.Expires_at ||
      !PeerIsTicketSource(ticket_, from) || from.Instance != peer_.Instance ||
      answer.Approval_id != request_.Approval_id || answer.Request_digest != request_.Request_digest ||
      answer.Transaction_id != request_.Transaction_id || answer.Fingerprint != request_.Fingerprint ||
      answer.Decision != "approve") {
    return RefuseLocked();
  }
  state_ = "authorized";
  {
    std::lock_guard al(answer_mu_);
    answer_ = true;
  }
  answer_cv_.notify_all();
  return Ok();
}

Status PairApprovalFence::Wait(const Context& ctx) {
  {
    std::unique_lock al(answer_mu_);
    Status waited = ctx.Wait(al, answer_cv_, [&] { return answer_; });
    if (!waited) {
      al.unlock();
      Cancel();
      return waited;
    }
    answer_ = false;
  }
  std::lock_guard l(mu_);
  if (state_ == "authorized" && current(ctx)) return Ok();
  return Refused();
}

void PairApprovalFence::Cancel() {
  std::lock_guard l(mu_);
  state_ = "cancelled";
}

Status PairApprovalFence::Commit(const Context& ctx, const std::function<Status(const PairAuthorization&)>& authorize,
                                 const std::function<Status()>& durable, const p2p::pairing::AccessDeviceRequest& request) {
  std::lock_guard l(mu_);
  if (state_ != "authorized" || !current(ctx) || now_->Now().UnixSeconds() >= request.ExpiresAt || !authorize ||
      !durable) {
    return RefuseLocked();
  }
  crypto::Sha256Digest digest = p2p::pairing::AccessDeviceRequestDigest(request);
  if (digest != digest_) return RefuseLocked();
  state_ = "committing";
  PairAuthorization proof;
  proof.StreamID = stream_;
  proof.ApprovalID = request_.Approval_id;
  proof.RequestDigest = request_.Request_digest;
  if (Status s = authorize(proof); !s) {
    state_ = "cancelled";
    return s;
  }
  if (!current(ctx)) return RefuseLocked();
  Status result = durable();
  state_ = "durable";
  return result;
}

Status PairApprovalFence::WithCurrent(const Context& ctx, const std::function<Status()>& fn) {
  std::lock_guard l(mu_);
  if (state_ == "cancelled" || !current(ctx) || !fn || !check_()) return RefuseLocked();
  if (!current(ctx)) return RefuseLocked();
  return fn();
}

// ---- the command's stream ----

const Error& ErrEndOfStream() {
  static const Error e = Error::New("end of stream");
  return e;
}

Status PairStreamOnPipe(hm::Pipe& pipe, const hm::Frame& hello, const Context& ctx, const PairHandler& handler,
                        const MigrationTicket& ticket) {
  std::optional<MonoTime> deadline = ctx.Deadline();
  if (!deadline || ctx.Done()) return Refused();
  Clock& clock = ctx.clock();
  Duration left = *deadline - clock.Monotonic();
  Duration to_ticket = ticket.Deadline - clock.Now();
  Duration skew = left > to_ticket ? left - to_ticket : to_ticket - left;
  if (skew > std::chrono::milliseconds(100) || left > std::chrono::seconds(600) || ticket.Version != 2 ||
      ticket.Action != 1 || hello.Epoch != ticket.Epoch || hello.Revision != ticket.PolicyRevision ||
      hello.Generation != ticket.Generation) {
    return Refused();
  }
  Bytes rid = crypto::RandomBytes(16);
  hm::Frame request = hello;
  request.Operation = kPairStreamOperation;
  std::copy(rid.begin(), rid.end(), reinterpret_cast<std::byte*>(request.RequestID.data()));
  request.Mode = 0;
  request.Flags = 0;
  request.Sequence = 0;
  request.Value = 0;
  request.Window = 0;
  if (Status s = pipe.WriteFrame(ctx, request, std::chrono::seconds(2)); !s) return s;
  // The send operation may be kept by another task (the command's answer relay); once the
  // stream returns it refuses, and the stream returns only after a send in progress has ended.
  struct SendState {
    explicit SendState(const MigrationTicket& t) : codec(t, ID16{}, false) {}
    std::mutex mu;
    PairCodec codec;
    bool ended = false;
  };
  auto state = std::make_shared<SendState>(ticket);
  struct EndSends {
    std::shared_ptr<SendState> s;
    ~EndSends() {
      std::lock_guard l(s->mu);
      s->ended = true;
    }
  } end_sends{state};
  PairSend send = [state, &pipe, &ctx](std::string_view kind, const json::Value& body) -> Status {
    std::lock_guard l(state->mu);
    if (state->ended) return Refused();
    if (Status s = ctx.Check(); !s) return s;
    Result<Bytes> bytes = state->codec.Encode(kind, body);
    if (!bytes) return Fail(bytes.error());
    return pipe.WriteMessage(ctx, *bytes);
  };
  for (;;) {
    Duration wait = *deadline - clock.Monotonic();
    if (wait > std::chrono::seconds(600)) wait = std::chrono::seconds(600);
    if (wait <= Duration::zero()) return Fail(DeadlineExceeded());
    Result<Bytes> message = pipe.ReadMessage(ctx, kPairEnvelopeLimit, wait);
    if (!message) return Fail(message.error());
    Result<PairEnvelope> envelope = [&] {
      std::lock_guard l(state->mu);
      return state->codec.Decode(*message);
    }();
    if (!envelope) return Fail(envelope.error());
    Status handled = handler(send, *envelope);
    if (handled) continue;
    if (Is(handled.error(), ErrEndOfStream())) return Ok();
    return handled;
  }
}

Status PairStreamV2(hm::Client& client, const Context& ctx, const PairHandler& handler, const MigrationTicket& ticket) {
  return client.PairStream([&](hm::Pipe& pipe, const hm::Frame& hello) {
    return PairStreamOnPipe(pipe, hello, ctx, handler, ticket);
  });
}

}  // namespace kiv::host::linkpipes
