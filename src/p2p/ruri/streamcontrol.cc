#include "p2p/ruri/streamcontrol.h"

#include <array>
#include <stop_token>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "base/sync/select.h"

namespace kiv::p2p::ruri {

KIV_DEFINE_SENTINEL(ErrShortWrite, "short write");

namespace {

constexpr std::uint64_t kMaxSafe = (std::uint64_t{1} << 53) - 1;

bool SafeCount(std::uint64_t n) { return n >= 1 && n <= kMaxSafe; }

bool DesktopStateName(std::string_view s) {
  static constexpr std::array<std::string_view, 9> kStates = {"login",   "saver",       "locked",        "secure",
                                                              "default", "stopped",     "unavailable",   "transitioning",
                                                              "locked-default"};
  for (auto k : kStates) {
    if (k == s) return true;
  }
  return false;
}

bool NoStatusMembers(const StreamControlFrame& f) {
  return f.Epoch.empty() && f.Sequence == 0 && f.ValidForMS == 0 && !f.Capabilities && !f.Consent && !f.SAS;
}

// "sas-request" (and a version 2 "status-request"): only a request id.
bool RequestRule(const StreamControlFrame& f) {
  return ValidRequestID(f.Request) && f.State.empty() && f.Attendance.empty() && f.Generation == 0 && !f.Accepted &&
         f.Outcome.empty();
}

bool ResultRule(const StreamControlFrame& f) {
  if (!ValidRequestID(f.Request) || !f.State.empty() || !f.Attendance.empty() || f.Generation != 0) return false;
  if (f.Outcome == "accepted" || f.Outcome == "observed") return f.Accepted;
  if (f.Outcome == "denied" || f.Outcome == "unsupported") return !f.Accepted;
  return f.Outcome == "unknown";
}

bool DesktopRule(const StreamControlFrame& f) {
  return (f.Attendance == "attended" || f.Attendance == "unattended") && DesktopStateName(f.State) && f.Generation != 0;
}

bool CommonRule(const StreamControlFrame& f) {
  return !f.Accepted && f.Outcome.empty() && SafeCount(f.Generation) && ValidRequestID(f.Epoch);
}

}  // namespace

std::string_view StreamChannelLabel(std::string_view proto, std::uint32_t version) {
  return proto == "stream" && version == 2 ? "ruzozar-stream-control/2" : "stream-1";
}

const json::Table<StreamCapabilities>& StreamCapabilities::JsonTable() {
  using T = StreamCapabilities;
  static const json::Table<T> t{{
      json::Optional("contract", &T::Contract),
      json::Optional("desktopState", &T::DesktopState),
      json::Optional("sasRequests", &T::SASRequests),
      json::Optional("fullReplacement", &T::FullReplacement),
      json::Optional("maxClients", &T::MaxClients),
  }};
  return t;
}

const json::Table<StreamConsent>& StreamConsent::JsonTable() {
  using T = StreamConsent;
  static const json::Table<T> t{{
      json::Optional("allowed", &T::Allowed),
      json::Optional("version", &T::Version),
      json::Optional("revision", &T::Revision),
  }};
  return t;
}

const json::Table<StreamSASCapability>& StreamSASCapability::JsonTable() {
  using T = StreamSASCapability;
  static const json::Table<T> t{{
      json::Optional("support", &T::Support),
      json::Optional("eligible", &T::Eligible),
      json::Optional("controlEpoch", &T::ControlEpoch),
      json::Optional("leaseRemainingMs", &T::LeaseRemainingMs),
  }};
  return t;
}

const json::Table<StreamControlFrame>& StreamControlFrame::JsonTable() {
  using T = StreamControlFrame;
  static const json::Table<T> t{{
      json::Optional("epoch", &T::Epoch, json::kOmitEmpty),
      json::Optional("sequence", &T::Sequence, json::kOmitEmpty),
      json::Optional("validForMs", &T::ValidForMS, json::kOmitEmpty),
      json::Optional("capabilities", &T::Capabilities, json::kOmitEmpty),
      json::Optional("consent", &T::Consent, json::kOmitEmpty),
      json::Optional("sas", &T::SAS, json::kOmitEmpty),
      json::Optional("v", &T::V),
      json::Optional("kind", &T::Kind),
      json::Optional("request", &T::Request, json::kOmitEmpty),
      json::Optional("state", &T::State, json::kOmitEmpty),
      json::Optional("attendance", &T::Attendance, json::kOmitEmpty),
      json::Optional("generation", &T::Generation, json::kOmitEmpty),
      json::Optional("accepted", &T::Accepted, json::kOmitEmpty),
      json::Optional("outcome", &T::Outcome, json::kOmitEmpty),
  }};
  return t;
}

bool ValidRequestID(std::string_view id) {
  if (id.size() != 32) return false;
  bool nonzero = false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    nonzero = nonzero || c != '0';
  }
  return nonzero;
}

Result<std::string> NewStreamRequestID() { return encoding::HexEncode(crypto::RandomBytes(16)); }

bool valid(const StreamControlFrame& f) {
  if (f.V == 2) return validV2(f);
  if (f.V != 1 || !NoStatusMembers(f)) return false;
  if (f.Kind == "sas-request") return RequestRule(f);
  if (f.Kind == "sas-result") return ResultRule(f);
  if (f.Kind == "desktop-state") return f.Request.empty() && !f.Accepted && f.Outcome.empty() && DesktopRule(f);
  return false;
}

bool validV2(const StreamControlFrame& f) {
  if (f.V != 2) return false;
  if (f.Kind == "sas-request" || f.Kind == "status-request") return NoStatusMembers(f) && RequestRule(f);
  if (f.Kind == "sas-result") return NoStatusMembers(f) && ResultRule(f);
  if (f.Kind == "stream-capabilities") {
    if (!CommonRule(f) || !f.Request.empty() || !f.State.empty() || !f.Attendance.empty() || f.Sequence != 0 ||
        f.ValidForMS != 0 || f.Consent || f.SAS || !f.Capabilities) {
      return false;
    }
    const StreamCapabilities& c = *f.Capabilities;
    return c.Contract == 2 && c.DesktopState && c.SASRequests && c.FullReplacement && c.MaxClients == 1;
  }
  if (f.Kind == "stream-status") {
    if (!CommonRule(f) || f.Capabilities || !SafeCount(f.Sequence) || f.ValidForMS < 1 || f.ValidForMS > 250) return false;
    if (!f.Consent || !SafeCount(f.Consent->Revision) || f.Consent->Version != (f.Consent->Allowed ? 1u : 0u)) return false;
    if (!ValidRequestID(f.Request) || !DesktopRule(f) || !f.SAS) return false;
    const StreamSASCapability& s = *f.SAS;
    if (s.Support != "supported" && s.Support != "unsupported" && s.Support != "unknown") return false;
    if (s.ControlEpoch > kMaxSafe || s.LeaseRemainingMs > 250) return false;
    if (s.Eligible && (s.Support != "supported" || s.ControlEpoch < 1 || s.LeaseRemainingMs < 1)) return false;
    return true;
  }
  return false;
}

streamControlChannel::streamControlChannel(Context ctx, std::shared_ptr<transport::DetachedChannel> dc,
                                           std::uint32_t version)
    : ctx_(std::move(ctx)), dc_(std::move(dc)), negotiated_(version) {}

Result<std::size_t> streamControlChannel::Read(std::span<std::byte> buf) {
  for (;;) {
    auto n = dc_->Read(buf);
    if (!n) {
      (void)Close();
      return Fail(n.error());
    }
    if (*n > 0 && buf[0] == std::byte{kStreamControlKind}) {
      const std::string_view json(reinterpret_cast<const char*>(buf.data()) + 1, *n - 1);
      if (Status s = consume(json); !s) {
        (void)Close();
        return Fail(s.error());
      }
      continue;
    }
    return *n;
  }
}

Result<std::size_t> streamControlChannel::Write(ByteView message) {
  std::lock_guard<std::mutex> l(write_);
  return dc_->Write(message);
}

Status streamControlChannel::Close() {
  closed_.Fire();
  return dc_->Close();
}

Status streamControlChannel::send(const StreamControlFrame& f) {
  std::lock_guard<std::mutex> w(write_);
  if (closed_.Fired() || !valid(f) || ctx_.Done()) return Fail(ErrAdmissionRefused());
  const std::string json = json::EncodeRecord(f, json::WriteOptions{});
  if (json.size() > kMaxStreamControlJSON) return Fail(ErrAdmissionRefused());
  if (f.Kind == "sas-request") {
    std::lock_guard<std::mutex> l(mu_);
    if (!sasEligibleLocked(now())) return Fail(ErrAdmissionRefused());
  }
  Bytes msg;
  msg.reserve(json.size() + 1);
  msg.push_back(std::byte{kStreamControlKind});
  for (char c : json) msg.push_back(static_cast<std::byte>(c));
  auto n = dc_->Write(msg);
  if (!n) return Fail(n.error());
  if (*n < msg.size()) return Fail(ErrShortWrite());
  return Ok();
}

Status streamControlChannel::consume(std::string_view text) {
  if (text.size() > kMaxStreamControlJSON) return Fail(ErrAdmissionRefused());
  auto f = json::DecodeRecord<StreamControlFrame>(
      text, json::Limits(kMaxStreamControlJSON, 8, {json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel0}));
  if (!f || !valid(*f)) return Fail(ErrAdmissionRefused());
  StreamControlReceive receive;
  {
    std::lock_guard<std::mutex> l(mu_);
    receive = receive_;
  }
  if (!receive) return Ok();
  if (Status s = receive(*f); !s) return Fail(ErrAdmissionRefused());
  return Ok();
}

void streamControlChannel::InstallReceive(StreamControlReceive receive) {
  std::lock_guard<std::mutex> l(mu_);
  receive_ = std::move(receive);
}

void streamControlChannel::InstallClientReceive(StreamControlObserver observer) {
  std::lock_guard<std::mutex> l(mu_);
  observer_ = std::move(observer);
  receive_ = [this](const StreamControlFrame& f) { return ClientReceive(f); };
}

Status streamControlChannel::ClientReceive(const StreamControlFrame& f) {
  if (f.V == 2 && (f.Kind == "stream-capabilities" || f.Kind == "stream-status")) {
    if (Status s = acceptStatus(now(), f); !s) return s;
    if (f.Kind == "stream-status") {
      auto [current, ok] = currentStatus();
      if (!ok || current.Request != f.Request || current.Sequence != f.Sequence) return Ok();
    }
  }
  StreamControlObserver observer;
  std::shared_ptr<sync::BoundedQueue<StreamControlFrame>> result;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (f.Kind == "sas-request" || f.Kind == "status-request") return Fail(ErrAdmissionRefused());
    if (negotiated_ == 2 && capabilities_ && f.V != 2) return Fail(ErrAdmissionRefused());
    if (ctx_.Done() || closed_.Fired()) return Ok();
    if (f.Kind == "sas-result") {
      if (pending_.empty() || f.Request != pending_ || !result_) return Ok();
      result = result_;
    } else {
      observer = observer_;
    }
  }
  if (result) {
    if (!result->TrySend(StreamControlFrame(f))) return Fail(ErrAdmissionRefused());
    return Ok();
  }
  if (observer) observer(f);
  return Ok();
}

Status streamControlChannel::acceptStatus(Time t, const StreamControlFrame& f) {
  std::shared_ptr<sync::BoundedQueue<StreamControlFrame>> queue;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!epoch_.empty() && (f.Epoch != epoch_ || f.Generation != generation_)) return Fail(ErrAdmissionRefused());
    if (f.Kind == "stream-capabilities") {
      if (capabilities_ || negotiated_ != 2) return Fail(ErrAdmissionRefused());
      capabilities_ = true;
      epoch_ = f.Epoch;
      generation_ = f.Generation;
      return Ok();
    }
    if (!capabilities_ || f.Sequence <= last_sequence_) return Fail(ErrAdmissionRefused());
    last_sequence_ = f.Sequence;
    if (f.Request != status_request_ || !status_result_ || t < status_started_ ||
        !(t < status_started_ + kStatusAnswerWait)) {
      return Ok();
    }
    status_ = f;
    status_until_ = status_started_ + std::chrono::milliseconds(f.ValidForMS);
    sas_until_ = status_started_ + std::chrono::milliseconds(std::min(f.SAS->LeaseRemainingMs, f.ValidForMS));
    if (!(t < status_until_)) return Ok();
    queue = status_result_;
  }
  if (!queue->TrySend(StreamControlFrame(f))) return Fail(ErrAdmissionRefused());
  return Ok();
}

bool streamControlChannel::liveLocked() const { return !closed_.Fired() && !ctx_.Done(); }

bool streamControlChannel::sasEligibleLocked(Time t) const {
  if (!liveLocked() || !capabilities_ || !status_ || t < status_started_ || !(t < status_until_) || !(t < sas_until_)) {
    return false;
  }
  const auto& sas = status_->SAS;
  return sas && sas->Support == "supported" && sas->Eligible && sas->ControlEpoch != 0;
}

bool streamControlChannel::sasEligible() {
  std::lock_guard<std::mutex> l(mu_);
  return sasEligibleLocked(now());
}

std::pair<StreamControlFrame, bool> streamControlChannel::currentStatus() {
  std::lock_guard<std::mutex> l(mu_);
  if (closed_.Fired() || !status_) return {{}, false};
  const bool ok = capabilities_ && now() < status_until_ && !ctx_.Done();
  return {*status_, ok};
}

std::tuple<Time, Time, bool> streamControlChannel::statusDeadlines(const StreamControlFrame& f) {
  std::lock_guard<std::mutex> l(mu_);
  if (closed_.Fired() || !status_ || !capabilities_ || !(now() < status_until_) || ctx_.Done()) return {Time(), Time(), false};
  if (f.Epoch != status_->Epoch || f.Generation != status_->Generation || f.Sequence != status_->Sequence ||
      f.Request != status_->Request) {
    return {Time(), Time(), false};
  }
  return {status_until_, sas_until_, true};
}

std::pair<StreamControlFrame, Status> streamControlChannel::requestStatus(const Context& ctx) {
  std::string id;
  std::shared_ptr<sync::BoundedQueue<StreamControlFrame>> queue;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!capabilities_ || !status_request_.empty()) return {{}, Fail(ErrAdmissionRefused())};
    auto drawn = NewStreamRequestID();
    if (!drawn) return {{}, Fail(drawn.error())};
    id = *drawn;
    queue = std::make_shared<sync::BoundedQueue<StreamControlFrame>>(1);
    status_result_ = queue;
    status_request_ = id;
    status_started_ = now();
  }
  struct Clear {
    streamControlChannel* ch;
    ~Clear() {
      std::lock_guard<std::mutex> l(ch->mu_);
      ch->status_request_.clear();
      ch->status_result_.reset();
    }
  } clear{this};
  auto [tctx, cancel] = WithTimeout(ctx, kStatusAnswerWait);
  {
    std::stop_callback<std::function<void()>> on_end(tctx.StopToken(), std::function<void()>([this] { (void)Close(); }));
    StreamControlFrame req;
    req.V = 2;
    req.Kind = "status-request";
    req.Request = id;
    if (Status s = send(req); !s) return {{}, s};
  }
  auto got = sync::Select(tctx, {closed_, *queue});
  if (!got) {
    std::lock_guard<std::mutex> l(mu_);
    status_until_ = Time();
    return {{}, Fail(got.error())};
  }
  if (*got == 0) return {{}, Fail(ErrAdmissionRefused())};
  auto answer = queue->TryReceive();
  if (!answer) return {{}, Fail(ErrAdmissionRefused())};
  return {*answer, Ok()};
}

std::pair<StreamControlFrame, Status> streamControlChannel::requestSAS(const Context& ctx,
                                                                       const StreamAuthorizer* authorizer) {
  std::string id;
  std::shared_ptr<sync::BoundedQueue<StreamControlFrame>> queue;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!pending_.empty() || !sasEligibleLocked(now())) return {{}, Fail(ErrAdmissionRefused())};
    auto drawn = NewStreamRequestID();
    if (!drawn) return {{}, Fail(drawn.error())};
    id = *drawn;
    queue = std::make_shared<sync::BoundedQueue<StreamControlFrame>>(1);
    result_ = queue;
    pending_ = id;
  }
  struct Clear {
    streamControlChannel* ch;
    ~Clear() {
      std::lock_guard<std::mutex> l(ch->mu_);
      ch->pending_.clear();
      ch->result_.reset();
    }
  } clear{this};
  StreamControlFrame unknown;
  unknown.V = 2;
  unknown.Kind = "sas-result";
  unknown.Request = id;
  unknown.Outcome = "unknown";
  auto [tctx, cancel] = WithTimeout(ctx, kSASAnswerWait);
  std::stop_callback<std::function<void()>> on_end(tctx.StopToken(), std::function<void()>([this] { (void)Close(); }));
  StreamControlFrame req;
  req.V = 2;
  req.Kind = "sas-request";
  req.Request = id;
  const Context& sctx = tctx;
  StreamSend op = [&]() -> Status {
    if (sctx.Done()) return Fail(*sctx.Err());
    return send(req);
  };
  Status sent = authorizer != nullptr ? (*authorizer)(op) : op();
  if (!sent) return {unknown, sent};
  auto got = sync::Select(tctx, {closed_, sync::Case::Done(ctx_), *queue});
  if (!got) {
    // The request's context ended while it ran: the stream closes, even when this call wakes
    // before the context's own callback has run.
    (void)Close();
    return {unknown, Fail(got.error())};
  }
  if (*got != 2) return {unknown, Fail(ErrAdmissionRefused())};
  auto answer = queue->TryReceive();
  if (!answer) return {unknown, Fail(ErrAdmissionRefused())};
  return {*answer, Ok()};
}

void StreamControlSlot::set(std::shared_ptr<streamControlChannel> ch) {
  std::lock_guard<std::mutex> l(mu_);
  ch_ = std::move(ch);
}

void StreamControlSlot::clearIf(const std::shared_ptr<streamControlChannel>& ch) {
  std::lock_guard<std::mutex> l(mu_);
  if (ch_ == ch) ch_.reset();
}

std::shared_ptr<streamControlChannel> StreamControlSlot::get() const {
  std::lock_guard<std::mutex> l(mu_);
  return ch_;
}

namespace {
StreamControlFrame Denied() {
  StreamControlFrame f;
  f.Outcome = "denied";
  return f;
}
}  // namespace

std::pair<StreamControlFrame, Status> StreamControlSlot::RequestStreamSAS(const Context& ctx) {
  auto ch = get();
  if (!ch) return {Denied(), Fail(ErrAdmissionRefused())};
  return ch->requestSAS(ctx, nullptr);
}

std::pair<StreamControlFrame, Status> StreamControlSlot::RequestStreamSASAuthorized(const Context& ctx,
                                                                                    const StreamAuthorizer& authorize) {
  auto ch = get();
  if (!ch || !authorize) return {Denied(), Fail(ErrAdmissionRefused())};
  return ch->requestSAS(ctx, &authorize);
}

std::pair<StreamControlFrame, Status> StreamControlSlot::RequestStreamStatus(const Context& ctx) {
  auto ch = get();
  if (!ch) return {{}, Fail(ErrAdmissionRefused())};
  return ch->requestStatus(ctx);
}

std::pair<StreamControlFrame, bool> StreamControlSlot::CurrentStreamStatus() {
  auto ch = get();
  if (!ch) return {{}, false};
  return ch->currentStatus();
}

bool StreamControlSlot::StreamSASEligible() {
  auto ch = get();
  return ch && ch->sasEligible();
}

std::tuple<Time, Time, bool> StreamControlSlot::StreamStatusDeadlines(const StreamControlFrame& f) {
  auto ch = get();
  if (!ch) return {Time(), Time(), false};
  return ch->statusDeadlines(f);
}

std::shared_ptr<streamControlChannel> withClientStreamControl(const Context& ctx,
                                                              std::shared_ptr<transport::DetachedChannel> dc,
                                                              std::string_view proto, StreamControlObserver observer,
                                                              StreamControlSlot& slot, std::uint32_t version) {
  if (proto != "stream") return nullptr;
  auto ch = std::make_shared<streamControlChannel>(ctx, std::move(dc), version);
  ch->InstallClientReceive(std::move(observer));
  slot.set(ch);
  return ch;
}

}  // namespace kiv::p2p::ruri
