#include "p2p/ruri/hsession.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "base/json/lenient.h"
#include "base/json/record.h"
#include "p2p/quote.h"
#include "p2p/ruzozarwirev3/host.h"
#include "p2p/session/lease_v3.h"

namespace kiv::p2p::ruri {

namespace {

// An "answer-v3" in the form the wire encodes: its transcript as the record's own JSON.
struct AnswerV3Frame {
  std::int64_t V = 0;
  std::string Type;
  std::string SID;
  std::uint64_t Gen = 0;
  std::string SDP;
  json::Raw Transcript;
  static const json::LenientMembers<AnswerV3Frame>& Members() {
    using F = AnswerV3Frame;
    static const json::LenientMembers<F> t{
        json::Plain<&F::V>("v"),     json::Plain<&F::Type>("type"), json::Plain<&F::SID>("sid"),
        json::Plain<&F::Gen>("gen"), json::Plain<&F::SDP>("sdp"),   json::Plain<&F::Transcript>("transcript"),
    };
    return t;
  }
};

AnswerV3Frame FrameOf(const ruzozarwirev3::AnswerV3& m) {
  return {m.V, m.Type, m.SID, m.Gen, m.SDP, json::Raw{json::EncodeRecord(m.Transcript, json::WriteOptions{})}};
}

class WireSessionConn final : public SessionWire {
 public:
  explicit WireSessionConn(std::shared_ptr<sigwire::Wire> w) : w_(std::move(w)) {}
  Status SendReport(const Context& ctx, const signal::Report& m) override { return w_->Send(ctx, m); }
  Status SendBye(const Context& ctx, const signal::Bye& m) override { return w_->Send(ctx, m); }
  Status SendLeaseRenew(const Context& ctx, const signal::LeaseRenew& m) override { return w_->Send(ctx, m); }
  Status SendResume(const Context& ctx, const signal::Resume& m) override { return w_->Send(ctx, m); }
  Status SendSessionV3(const Context& ctx, const ruzozarwirev3::Message& m) override {
    return w_->SendSessionV3(ctx, m);
  }
  Status SendAnswer(const Context& ctx, const signal::Offer& m) override { return w_->Send(ctx, m); }
  Status SendAnswerV3(const Context& ctx, const ruzozarwirev3::AnswerV3& m) override {
    return w_->SendSessionV3(ctx, FrameOf(m));
  }
  Status SendCandidate(const Context& ctx, const signal::Candidate& m) override { return w_->Send(ctx, m); }
  Status SendApprovalRequest(const Context& ctx, const signal::ApprovalRequest& m) override {
    return w_->Send(ctx, m);
  }

 private:
  std::shared_ptr<sigwire::Wire> w_;
};

struct failureReportPayload {
  std::string FailureClass;
  static const json::LenientMembers<failureReportPayload>& Members() {
    static const json::LenientMembers<failureReportPayload> t{
        json::Plain<&failureReportPayload::FailureClass>("failureClass"),
    };
    return t;
  }
};

constexpr std::string_view kDiagnosticReasons[] = {"lease",         "revoked",       "identity",       "local-target",
                                                   "authorization", "setup-timeout", "approval-denied"};

bool InDiagnosticVocabulary(std::string_view s) {
  return std::find(std::begin(kDiagnosticReasons), std::end(kDiagnosticReasons), s) != std::end(kDiagnosticReasons);
}

constexpr std::int64_t kMaxContinuationSecond = (std::int64_t{1} << 53) - 1;

}  // namespace

Status SessionWire::SendCandidate(const Context&, const signal::Candidate&) {
  return Fail(sigwire::ErrLegacySendRefused());
}
Status SessionWire::SendApprovalRequest(const Context&, const signal::ApprovalRequest&) {
  return Fail(sigwire::ErrLegacySendRefused());
}

Status SessionAdmissionAttempt::Reserve(Time) { return Fail(ErrAdmissionRefused()); }
Status SessionAdmissionAttempt::AuthorizeAnswer(Time) { return Fail(ErrAdmissionRefused()); }
Status SessionAdmissionAttempt::TransportVerified(Time) { return Fail(ErrAdmissionRefused()); }
Status SessionAdmissionAttempt::BeginDial(Time) { return Fail(ErrAdmissionRefused()); }
void SessionAdmissionAttempt::SetSocketClose(std::function<void()>) {}
Status SessionAdmissionAttempt::SocketReady(Time) { return Fail(ErrAdmissionRefused()); }
Result<SessionAdmissionAttempt::ActivationGate> SessionAdmissionAttempt::Commit(Time) {
  return Fail(ErrAdmissionRefused());
}

std::shared_ptr<SessionWire> WireOf(std::shared_ptr<sigwire::Wire> wire) {
  if (!wire) return nullptr;
  return std::make_shared<WireSessionConn>(std::move(wire));
}

// ---- Record

void hSession::setWire(std::shared_ptr<SessionWire> w) {
  std::lock_guard lock(mu);
  wire = std::move(w);
}

std::shared_ptr<SessionWire> hSession::getWire() const {
  std::lock_guard lock(mu);
  return wire;
}

bridge::VerifiedLeaseContext hSession::getLease() const {
  std::lock_guard lock(mu);
  return lease;
}

Result<std::string> hSession::armOwnRenew(Time now, const RequestIDMaker& maker) {
  Result<std::string> id = maker ? maker() : randReqID();
  if (!id) return id;
  std::lock_guard lock(mu);
  while (outstanding.size() >= kMaxOutstandingRenewals) outstanding.erase(outstanding.begin());
  outstanding.push_back({*id, now});
  return id;
}

leaseApplyResult hSession::applyLease(std::string_view reqId, const bridge::VerifiedLeaseContext& l) {
  std::lock_guard lock(mu);
  leaseApplyResult r;
  lease = l;
  if (l.ok && !reqId.empty()) {
    auto it = std::find_if(outstanding.begin(), outstanding.end(), [&](const ownRenew& o) { return o.id == reqId; });
    if (it != outstanding.end()) {
      Time sent = it->sentAt;
      outstanding.erase(outstanding.begin(), it + 1);
      r.correlated = true;
      anchorSentAt = sent;
      anchorIAT = l.iat;
      offsetUpper = (l.iat + std::chrono::seconds(1)) - sent;
      offsetKnown = true;
    }
  }
  if (l.ok && offsetKnown) deadline = anchorSentAt + (l.exp - anchorIAT) - std::chrono::seconds(1);
  if (r.correlated && !readyForAnswer) {
    readyForAnswer = true;
    r.becameReady = true;
  }
  if (r.becameReady && !approval_pending && pendingOffer) {
    r.pending = std::move(pendingOffer);
    pendingOffer.reset();
    answerStarted = true;
  }
  r.ready = readyForAnswer;
  r.answerStarted = answerStarted;
  r.answered = answered;
  r.offsetKnown = offsetKnown;
  r.offsetUpper = offsetUpper;
  r.deadline = deadline;
  return r;
}

bool hSession::isLeaseLapsedLocked(Time now) {
  if (family == kFamilyV3) {
    if (v3Terminal || !ValidHostContinuationTimeV3(now) || now < v3LastTime) return true;
    v3LastTime = now;
    return offsetKnown && !deadline.IsZero() && now >= deadline;
  }
  if (family == kFamilyLegacy) return offsetKnown && !deadline.IsZero() && now >= deadline - kLeaseGuard;
  return false;
}

Status SessionAdmissionAttempt::WithStreamGate(bool, Time, const Error&, const std::function<Status()>&) const {
  return Fail(ErrAdmissionRefused());
}

Status HostSessionContinuationV3::GuardBridgeStart(const std::function<Status()>&) { return Fail(ErrAdmissionRefused()); }
Status HostSessionContinuationV3::Start() { return Fail(ErrAdmissionRefused()); }

HostContinuationLiveV3 hSession::continuationSnapshot() const {
  std::lock_guard lock(mu);
  return {verifiedV3, deadline, v3LastTime, bridgeStarted && !v3Terminal, v3Terminal};
}

Status hSession::installContinuation(const HostLeaseV3& previous, const HostLeaseV3& next,
                                     const bridge::VerifiedLeaseContext& transport, Time sentAt, Time checked_at,
                                     const std::function<Time()>& clock) {
  std::lock_guard lock(mu);
  Time now = clock();
  if (v3Terminal || !bridgeStarted || !ValidHostContinuationTimeV3(now) || now < checked_at || now < v3LastTime ||
      now >= deadline || !(previous == verifiedV3)) {
    return Fail(ErrAdmissionRefused());
  }
  Time d = HostContinuationDeadlineV3(sentAt, next);
  if (d.IsZero() || now >= d) return Fail(ErrAdmissionRefused());
  verifiedV3 = next;
  lease = transport;
  deadline = d;
  anchorSentAt = sentAt;
  anchorIAT = Time::FromUnixSeconds(static_cast<std::int64_t>(next.Iat));
  v3LastTime = now;
  return Ok();
}

bool hSession::continuationCurrent() const {
  std::lock_guard lock(mu);
  return !v3Terminal;
}

std::vector<std::function<void()>> hSession::markContinuationRetired() {
  std::shared_ptr<HostSessionContinuationV3> cont;
  {
    std::lock_guard lock(mu);
    if (v3Terminal) return {};
    v3Terminal = true;
    cont = continuation;
  }
  std::vector<std::function<void()>> out;
  if (renewCancel) out.push_back(renewCancel);
  if (cont) out.push_back([cont] { cont->Close(); });
  if (agent) out.push_back([a = agent] { a->Close(); });
  out.push_back([this] { retireStream(); });
  return out;
}

void hSession::stop() {
  if (family == kFamilyV3) {
    std::lock_guard lock(mu);
    v3Terminal = true;
  }
  std::call_once(stopOnce, [this] {
    if (admission) admission->Invalidate();
    if (renewCancel) renewCancel();
    std::shared_ptr<HostSessionContinuationV3> cont;
    std::function<void()> socket_close, stream_cancel;
    std::function<Status()> stream_retire;
    {
      std::lock_guard lock(mu);
      accessRetired = true;
      cont = continuation;
      socket_close = accessSocketClose;
      stream_cancel = streamCancel;
      stream_retire = streamRetire;
    }
    if (stream_cancel) stream_cancel();
    if (socket_close) socket_close();
    if (cont) cont->Close();
    if (agent) agent->Close();
    if (stream_retire) {
      Status s = stream_retire();
      std::lock_guard lock(mu);
      streamRetireErr = s ? std::nullopt : std::optional<Error>(s.error());
    }
    if (managementRelease) managementRelease();
  });
}

void hSession::retireStream() {
  std::function<void()> socket_close, stream_cancel;
  std::function<Status()> stream_retire;
  {
    std::lock_guard lock(mu);
    socket_close = accessSocketClose;
    stream_cancel = streamCancel;
    stream_retire = streamRetire;
  }
  if (stream_cancel) {
    stream_cancel();
    if (socket_close) socket_close();
  }
  if (stream_retire) {
    Status s = stream_retire();
    std::lock_guard lock(mu);
    streamRetireErr = s ? std::nullopt : std::optional<Error>(s.error());
  }
}

void onConnectionStateChange(const std::shared_ptr<hSession>& hs, int state) {
  if (state != 5 && state != 6) return;
  std::thread([hs] { hs->stop(); }).detach();
}

SessionWireFamily sessionFamily(SessionTable& table, std::string_view sid) {
  std::lock_guard lock(table.mu);
  auto it = table.sessions.find(std::string(sid));
  return it == table.sessions.end() ? 0 : it->second->family;
}

std::shared_ptr<hSession> sessionByFamily(SessionTable& table, std::string_view sid, SessionWireFamily family) {
  std::lock_guard lock(table.mu);
  auto it = table.sessions.find(std::string(sid));
  if (it == table.sessions.end() || it->second->family != family) return nullptr;
  return it->second;
}

Result<std::string> randReqID() { return encoding::HexEncode(crypto::RandomBytes(16)); }

// ---- Ending

signal::Report reportFailure(std::string_view sid, std::string_view failure_class) {
  signal::Report r;
  r.V = 1;
  r.Type = "report";
  r.SID = std::string(sid);
  r.Side = "b";
  r.Outcome = "failed";
  std::string payload = "{\"failureClass\":";
  json::AppendString(payload, failure_class, json::WriteOptions{});
  payload += "}";
  r.Payload = json::Raw{std::move(payload)};
  return r;
}

signal::Report reportBridged(std::string_view sid, const bridge::BridgeStats* stats) {
  signal::Report r;
  r.V = 1;
  r.Type = "report";
  r.SID = std::string(sid);
  r.Side = "b";
  r.Outcome = "bridge-closed";
  if (stats != nullptr) {
    r.Payload = json::Raw{"{\"connToChanBytes\":" + std::to_string(stats->ConnToChanBytes) +
                          ",\"chanToConnBytes\":" + std::to_string(stats->ChanToConnBytes) +
                          ",\"highWaterBufferedAmount\":" + std::to_string(stats->HighWaterBufferedAmount) + "}"};
  }
  return r;
}

std::string diagnosticTerminalReason(std::string_view reason, const signal::Report& report) {
  failureReportPayload payload;
  if (!report.Payload.empty()) (void)json::DecodeLenient(report.Payload.bytes, payload);
  if (InDiagnosticVocabulary(reason)) return std::string(reason);
  if (InDiagnosticVocabulary(payload.FailureClass)) return payload.FailureClass;
  return "host-closed";
}

bool finishSessionLocal(SessionTable& table, const std::shared_ptr<hSession>& hs, std::string_view reason,
                        const signal::Report& report) {
  bool removed = false;
  {
    std::lock_guard lock(table.mu);
    auto it = table.sessions.find(hs->sid);
    if (it != table.sessions.end() && it->second == hs) {
      table.sessions.erase(it);
      removed = true;
    }
  }
  if (removed && report.Outcome != "bridge-closed") {
    std::string why = diagnosticTerminalReason(reason, report);
    std::lock_guard lock(hs->mu);
    if (hs->diagnosticTerminal.empty()) hs->diagnosticTerminal = std::move(why);
  }
  hs->stop();
  return removed;
}

void reportAndBye(const Context& ctx, const std::shared_ptr<SessionWire>& wire, const std::shared_ptr<hSession>& hs,
                  std::string_view reason, signal::Report report) {
  if (!hs) return;
  if (hs->family == kFamilyV3) {
    bool answered = false;
    {
      std::lock_guard lock(hs->mu);
      answered = hs->answered;
    }
    if (!answered && hs->admission) sendHostRefusalV3(ctx, wire, hs->sid, hs->admission->LeaseAuthorizationDigest());
    return;
  }
  if (hs->family != kFamilyLegacy || !wire) return;
  report.Paths = hs->paths ? hs->paths->Drain(true) : std::vector<signal::PathObservation>{};
  {
    auto [c, cancel] = WithTimeout(ctx, kEndSendTimeout);
    (void)wire->SendReport(c, report);
  }
  if (!reason.empty()) {
    signal::Bye bye;
    bye.V = 1;
    bye.Type = "bye";
    bye.SID = hs->sid;
    bye.Reason = std::string(reason);
    auto [c, cancel] = WithTimeout(ctx, kEndSendTimeout);
    (void)wire->SendBye(c, bye);
  }
}

void finishSession(const Context& ctx, SessionTable& table, const std::shared_ptr<SessionWire>& wire,
                   const std::shared_ptr<hSession>& hs, std::string_view reason, const signal::Report& report) {
  if (finishSessionLocal(table, hs, reason, report) && wire) reportAndBye(ctx, wire, hs, reason, report);
}

void sendHostRefusalV3(const Context& ctx, const std::shared_ptr<SessionWire>& wire, std::string_view sid,
                       std::string_view authorizationDigest) {
  auto frame = ruzozarwirev3::NewSessionCancel(
      {std::string(sid), std::string(authorizationDigest), std::string("local-unavailable")});
  if (!frame || !wire) return;
  auto [c, cancel] = WithTimeout(ctx, kEndSendTimeout);
  (void)wire->SendSessionV3(c, *frame);
}

void refuseHostOpenV3(const Context& ctx, const std::shared_ptr<SessionWire>& wire, std::string_view hostID,
                      std::string_view sid, std::string_view leaseJws) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = leaseJws.find('.', start);
    parts.push_back(leaseJws.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return;
  auto middle = encoding::Base64UrlDecode(parts[1]);
  if (!middle) return;
  auto claims = session::DecodeLeaseClaimsV3(ToString(*middle));
  if (!claims || claims->Sid != sid || claims->HostId != hostID) return;
  sendHostRefusalV3(ctx, wire, sid, claims->AuthorizationDigestBase64);
}

std::vector<std::string> terminateTargetSIDsForFamily(std::string_view hostID,
                                                      const std::map<std::string, std::shared_ptr<hSession>>& sessions,
                                                      SessionWireFamily family, const signal::SessionTerminate& m) {
  std::vector<std::string> out;
  auto all = [&] {
    for (const auto& [sid, hs] : sessions) {
      if (hs->family == family) out.push_back(sid);
    }
  };
  if (m.Scope.empty() || m.Scope == "sid") {
    auto it = sessions.find(m.SID);
    if (it != sessions.end() && it->second->family == family) out.push_back(m.SID);
  } else if (m.Scope == "all") {
    all();
  } else if (m.Scope == "host") {
    if (m.Host == hostID) all();
  }
  return out;
}

Result<session::Transcript> applyConnectorDevFault(std::string_view fault, const Secret& host_priv,
                                                   const session::Transcript& transcript) {
  session::TranscriptClaims claims = transcript.Claims;
  if (fault == "gen2Replay") {
    claims.Gen++;
  } else if (fault == "dtlsCertMismatch") {
    if (claims.SelfFp.empty()) return Fail(Error::New("ruri: dev fault " + QuoteText(fault) + ": empty selfFp"));
    claims.SelfFp[0] = claims.SelfFp[0] == '0' ? '1' : '0';
  } else {
    return Fail(Error::New("ruri: unknown dev fault " + QuoteText(fault)));
  }
  return session::SignTranscript(host_priv, claims);
}

Status SendAnswerV3On(sigwire::Wire& w, const Context& ctx, const ruzozarwirev3::AnswerV3& m) {
  return w.SendSessionV3(ctx, FrameOf(m));
}

Status SendHostAnswer(const Context& ctx, SessionTable& table, const std::shared_ptr<hSession>& hs,
                  const std::shared_ptr<SessionWire>& wire, const AnswerFrame& answer,
                  const std::function<Status(const hSession&)>& authority) {
  Status sent = Ok();
  if (!wire) {
    sent = Fail(Error::New("ruri: no signalling connection"));
  } else if (authority) {
    sent = authority(*hs);
  }
  if (sent) {
    // The answer's send is bounded like every other send of a session's end: a stalled
    // connection must not hold the receive loop, and with it every other session.
    auto [c, cancel] = WithTimeout(ctx, kEndSendTimeout);
    sent = std::holds_alternative<signal::Offer>(answer) ? wire->SendAnswer(c, std::get<signal::Offer>(answer))
                                                         : wire->SendAnswerV3(c, std::get<ruzozarwirev3::AnswerV3>(answer));
  }
  if (!sent) {
    if (hs->family == kFamilyV3) finishSession(ctx, table, wire, hs, "authorization", reportFailure(hs->sid, "authorization"));
    return sent;
  }
  std::lock_guard lock(hs->mu);
  hs->answered = true;
  return Ok();
}

// ---- Leases

bool ValidHostContinuationTimeV3(Time t) {
  if (t.IsZero()) return false;
  std::int64_t s = t.UnixSeconds();
  return s >= 1 && s <= kMaxContinuationSecond;
}

Time HostContinuationDeadlineV3(Time sentAt, const HostLeaseV3& lease) {
  if (!ValidHostContinuationTimeV3(sentAt) || lease.Iat >= lease.Exp || lease.Exp - lease.Iat > 300) return Time();
  // Both bounds fit a Time: exp - iat is at most 300 s and exp must itself be a time the host
  // can hold for the absolute bound to mean anything.
  auto exp = Time::FromUnixSecondsChecked(static_cast<std::int64_t>(std::min<std::uint64_t>(
      lease.Exp, static_cast<std::uint64_t>(kMaxContinuationSecond))));
  if (!exp) return Time();
  Time relative = sentAt + std::chrono::seconds(static_cast<std::int64_t>(lease.Exp - lease.Iat - 1));
  return std::min(relative, *exp) - kLeaseGuard;
}

Status sendOwnRenew(const Context& ctx, const std::shared_ptr<SessionWire>& wire, const std::shared_ptr<hSession>& hs,
                    Time now, const RequestIDMaker& maker) {
  if (!hs || hs->family != kFamilyLegacy) return Ok();
  auto id = hs->armOwnRenew(now, maker);
  if (!id) return Fail(id.error());
  if (!wire) return Fail(Error::New("ruri: no signalling connection"));
  signal::LeaseRenew m;
  m.V = 1;
  m.Type = "lease-renew";
  m.SID = hs->sid;
  m.ReqId = *id;
  if (hs->paths) m.Paths = hs->paths->Drain(false);
  return wire->SendLeaseRenew(ctx, m);
}

void renewTick(const Context& ctx, const std::shared_ptr<hSession>& hs, const std::shared_ptr<SessionWire>& wire,
               Time now, const RequestIDMaker& maker, const ErrorReporter& reporter) {
  if (!wire || !hs || hs->family != kFamilyLegacy) return;
  if (!sendOwnRenew(ctx, wire, hs, now, maker) && reporter) reporter("lease", "renew id generation failed; tick skipped");
}

void runRenewTicker(const Context& ctx, const std::shared_ptr<hSession>& hs, Duration interval,
                    const std::function<Time()>& now, const RequestIDMaker& maker, const ErrorReporter& reporter) {
  if (interval <= Duration::zero()) return;
  while (ctx.Sleep(interval)) renewTick(ctx, hs, hs->getWire(), now(), maker, reporter);
}

namespace {

struct watchdogTeardown {
  std::shared_ptr<hSession> hs;
  signal::Report rep;
  std::string byeReason;
  std::string errCode;
  std::string errMsg;
};

}  // namespace

void LeaseWatchdogPass(const Context& ctx, SessionTable& table, const std::function<Time()>& now,
                       const ErrorReporter& reporter, sync::WorkerGroup& senders) {
  (void)ctx;
  std::vector<watchdogTeardown> downs;
  {
    std::lock_guard table_lock(table.mu);
    for (const auto& [sid, hs] : table.sessions) {
      std::lock_guard lock(hs->mu);
      // The clock is read under the session's lock: an install that moved the session's last
      // accepted time did so under this lock from a reading no later than this one.
      Time t = now();
      watchdogTeardown d;
      if (hs->isLeaseLapsedLocked(t)) {
        d = {hs, reportFailure(sid, "lease-lapsed"), "lease-lapsed", "lease",
             "local lease deadline reached with no fresh renewal"};
      } else if (hs->approval_pending && !hs->answered && t >= hs->approvalExp) {
        hs->approval_pending = false;
        d = {hs, reportFailure(sid, "approval-denied"), "approval-denied", "approval-denied",
             "approval request timed out with no response"};
      } else if (!hs->answered && t >= hs->setupDeadline && hs->offsetKnown) {
        d = {hs, reportFailure(sid, "handshake-timeout"), "timeout", "timeout",
             "session setup deadline reached before a successful answer"};
      } else if (!hs->answered && t >= hs->setupDeadline) {
        d = {hs, reportFailure(sid, "lease"), "lease", "lease", "session setup deadline reached before lease correlation"};
      } else {
        continue;
      }
      if (hs->family == kFamilyV3) hs->v3Terminal = true;
      downs.push_back(std::move(d));
    }
  }
  std::vector<watchdogTeardown> kept;
  for (watchdogTeardown& d : downs) {
    if (!finishSessionLocal(table, d.hs, d.byeReason, d.rep)) continue;
    if (reporter) reporter(d.errCode, d.errMsg);
    kept.push_back(std::move(d));
  }
  if (kept.empty()) return;
  senders.Go([kept = std::move(kept)](Context c) {
    for (const watchdogTeardown& d : kept) {
      if (auto w = d.hs->getWire()) reportAndBye(c, w, d.hs, d.byeReason, d.rep);
    }
  });
}

void runLeaseWatchdog(const Context& ctx, SessionTable& table, const std::function<Time()>& now,
                      const ErrorReporter& reporter) {
  sync::WorkerGroup senders(ctx);
  while (ctx.Sleep(kWatchdogEvery)) LeaseWatchdogPass(ctx, table, now, reporter, senders);
  senders.Close();
}

}  // namespace kiv::p2p::ruri
