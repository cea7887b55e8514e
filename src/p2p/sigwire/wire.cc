#include "p2p/sigwire/wire.h"

#include <cxxabi.h>

#include <cstdlib>
#include <limits>
#include <stop_token>

#include <boost/url/parse.hpp>

#include "contract/contractset/files.h"
#include "contract/validation/registry.h"
#include "p2p/pairingdiagnostics/trace.h"
#include "p2p/quote.h"

namespace kiv::p2p::sigwire {

namespace diag = pairingdiagnostics;
namespace validation = contract::validation;

KIV_DEFINE_SENTINEL(ErrLegacySendRefused, "sigwire: legacy send refused on external v3 wire")
KIV_DEFINE_SENTINEL(ErrV3Unavailable, "sigwire: v3 session transport unavailable")
KIV_DEFINE_SENTINEL(ErrV3Closed, "sigwire: v3 session transport closed")
KIV_DEFINE_SENTINEL(ErrV3CancelType, "sigwire: refused v3 cancellation type")
KIV_DEFINE_SENTINEL(ErrV3CancelSchema, "sigwire: refused v3 cancellation schema")
KIV_DEFINE_SENTINEL(ErrV3Frame, "sigwire: refused v3 session frame")
KIV_DEFINE_SENTINEL(ErrV3Schema, "sigwire: refused v3 session schema")
KIV_DEFINE_SENTINEL(ErrV3Envelope, "sigwire: refused v3 session envelope")
KIV_DEFINE_SENTINEL(ErrEndOfStream, "EOF")

std::string TypeName(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : type.name();
  std::free(demangled);
  // "kiv::p2p::signal::ConnectOK" prints as "signal.ConnectOK": the component and the type.
  std::string_view prefix = "kiv::p2p::";
  if (name.compare(0, prefix.size(), prefix) == 0) name = name.substr(prefix.size());
  for (size_t at = name.find("::"); at != std::string::npos; at = name.find("::", at + 1)) name.replace(at, 2, ".");
  return name;
}

bool DefaultSessionSchema(std::string_view frame) {
  auto value = validation::DecodeJSONValue(frame);
  if (!value) return false;
  auto registry = validation::DefaultRegistry();
  if (!registry) return false;
  std::string id = contract::contractset::ContractId("/contracts/client/entries/v1/ruzozar-session-wire");
  return (*registry)->Validate(id, *value).OK;
}

Wire::Wire() = default;

Wire::~Wire() {
  Close();
  if (task_ctx_) task_ctx_->second();  // a read task waiting for room ends without delivering
  if (task_.joinable()) task_.join();
}

Status Wire::SendSessionV3(const Context& ctx, const ruzozarwirev3::Message& message) {
  std::lock_guard lock(send_mu_);
  if (!send_v3_) return Fail(ErrV3Unavailable());
  if (closed_) return Fail(ErrV3Closed());
  if (message.Kind() != "session-cancel-v3" || message.Empty()) return Fail(ErrV3CancelType());
  auto bytes = ruzozarwirev3::Encode(message);
  if (!bytes) return Fail(ErrV3CancelSchema());
  return send_v3_(ctx, *bytes);
}

Status Wire::SendSessionFrame(const Context& ctx, const std::optional<std::string>& frame) {
  std::lock_guard lock(send_mu_);
  if (!send_v3_) return Fail(ErrV3Unavailable());
  if (closed_) return Fail(ErrV3Closed());
  if (!frame) return Fail(ErrV3Frame());
  if (!schema_ || !schema_(*frame)) return Fail(ErrV3Schema());
  auto env = signal::Peek(*frame);
  if (!env || env->V != 3) return Fail(ErrV3Envelope());
  if (env->Type != "answer-v3" && env->Type != "candidate-v3") {
    return Fail(Error::New(std::string(kRefusedV3Type) + QuoteText(env->Type)));
  }
  return send_v3_(ctx, *frame);
}

void Wire::Close() {
  std::call_once(close_once_, [&] {
    if (!external_) {
      // A send stuck on a service that stopped reading holds the send lock across its write:
      // the connection is cut first then (which ends that send), and the wire marked closed
      // once the lock is free, so Close never waits on a silent peer.
      std::unique_lock lock(send_mu_, std::try_to_lock);
      if (!lock.owns_lock()) {
        if (close_fn_) close_fn_();
        lock.lock();
        closed_ = true;
        return;
      }
      closed_ = true;
      lock.unlock();
      if (close_fn_) close_fn_();
      return;
    }
    if (external_stop_) external_stop_->second();
    if (close_fn_) close_fn_();
    (void)external_done_.Wait(Context::Background());
    std::lock_guard lock(send_mu_);
    closed_ = true;
  });
}

void Wire::CloseAndWait() {
  Close();
  if (external_) return;
  // Closing the connection alone does not end a read task that waits for room in a full queue
  // no one reads any more: ending the task's context does. A task that ends that way may leave
  // the queue without its last error entry; the wire is closed and its reader gone.
  if (task_ctx_) task_ctx_->second();
  (void)read_done_.Wait(Context::Background());
}

void Wire::ShutdownTransport() {
  if (client_) client_->ShutdownTransport();
}

void Wire::ReadLoop(Context ctx) {
  std::shared_ptr<diag::Trace> trace = diag::From(ctx);
  for (;;) {
    auto got = client_->Recv(ctx);
    std::uint64_t sequence = diag::ReceiveSequence(trace.get());
    if (!got && signal::IsInvalidRoutingEnvelope(got.error())) continue;
    if (!got) {
      diag::Row row;
      row.Stage = diag::Stage::kReadFrame;
      row.Result = diag::Result::kFailed;
      row.Code = diag::Code::kTransport;
      row.Sequence = sequence;
      row.Frame = diag::Frame::kOther;
      diag::Record(trace.get(), row);
      Msg last;
      last.Err = got.error();
      (void)incoming_.Send(ctx, std::move(last));
      break;
    }
    diag::Frame frame = diag::FrameOf(got->Env.Type);
    Msg m{sequence, std::move(got->Env), std::move(got->Data), std::nullopt};
    if (!incoming_.Send(ctx, std::move(m))) break;
    diag::Row row;
    row.Stage = diag::Stage::kQueueFrame;
    row.Result = diag::Result::kSucceeded;
    row.Sequence = sequence;
    row.Frame = frame;
    diag::Record(trace.get(), row);
  }
  if (on_task_end_) on_task_end_();
  read_done_.Fire();
}

void Wire::ExternalLoop(std::function<std::optional<ExternalV3Inbound>(const Context&)> next) {
  const Context& stop = external_stop_->first;
  for (;;) {
    std::optional<ExternalV3Inbound> item = next(stop);
    // The frame may carry a bearer token: it is wiped however it goes (delivered as a secret
    // text, dropped for its routing envelope, refused, or left behind by the stop).
    struct WipeRaw {
      std::optional<ExternalV3Inbound>& item;
      ~WipeRaw() {
        if (item) Wipe(item->Raw);
      }
    } wipe_raw{item};
    if (stop.Done()) break;
    Msg m;
    if (!item) {
      m.Err = ErrEndOfStream();
    } else if (item->Err) {
      m.Err = *item->Err;
    } else {
      auto env = signal::Peek(item->Raw);
      if (!env && signal::IsInvalidRoutingEnvelope(env.error())) continue;
      if (!env) {
        m.Err = env.error();
      } else {
        m.Env = std::move(*env);
        m.Data = item->Raw;
      }
    }
    bool last = m.Err.has_value();
    if (!incoming_.Send(stop, std::move(m)) || last) break;
  }
  external_done_.Fire();
}

// ---- Dialling

namespace {

struct OwnerLink {
  std::optional<std::stop_callback<std::function<void()>>> on_owner_stop;
};

Status SendHello(const Context& ctx, signal::Client& client, std::string_view token) {
  signal::Hello hello;
  static_cast<signal::Envelope&>(hello) = HelloEnv();
  hello.Token = token;
  return client.Send(ctx, hello);
}

}  // namespace

struct WireAccess {
  static std::unique_ptr<Wire> ClientWire(std::unique_ptr<signal::Client> client) {
    std::unique_ptr<Wire> w(new Wire());
    signal::Client* c = client.get();
    w->client_ = std::move(client);
    w->send_v3_ = [c](const Context& ctx, std::string_view frame) { return c->SendValidatedV3(ctx, frame); };
    w->close_fn_ = [c] { (void)c->Close(); };
    return w;
  }
  static void Start(Wire& w, std::pair<Context, Canceler> ctx, std::function<void()> on_end = nullptr) {
    w.on_task_end_ = std::move(on_end);
    w.task_ctx_.emplace(std::move(ctx));
    Context task = w.task_ctx_->first;
    w.task_ = std::jthread([&w, task] { w.ReadLoop(task); });
  }
  static std::unique_ptr<Wire> External(std::function<std::optional<ExternalV3Inbound>(const Context&)> next,
                                        std::function<Status(const Context&, std::string_view)> send_v3,
                                        std::function<void()> close) {
    std::unique_ptr<Wire> w(new Wire());
    w->external_ = true;
    w->send_v3_ = std::move(send_v3);
    w->close_fn_ = std::move(close);
    w->external_stop_.emplace(WithCancel(Context::Background()));
    Wire* raw = w.get();
    w->task_ = std::jthread([raw, next = std::move(next)]() mutable { raw->ExternalLoop(std::move(next)); });
    return w;
  }
};

Result<Dialed> Dial(const Context& ctx, std::string_view url, std::string_view token, const outbound::Policy& policy) {
  auto dialed = signal::DialWithPolicy(ctx, url, policy);
  if (!dialed) return Fail(Error::Wrap("sigwire: dial: ", dialed.error()));
  Status hello = SendHello(ctx, *dialed->client, token);
  if (!hello) {
    (void)dialed->client->Close();
    return Fail(Error::Wrap("sigwire: hello: ", hello.error()));
  }
  Bytes nonce = dialed->challenge.Nonce;
  auto wire = WireAccess::ClientWire(std::move(dialed->client));
  WireAccess::Start(*wire, WithCancel(ctx));
  return Dialed{std::move(wire), std::move(nonce)};
}

Result<Dialed> DialOwned(const Context& ctx, std::string_view url, std::string_view token,
                         std::shared_ptr<signal::TransportOwner> owner, const outbound::Policy& policy) {
  if (!owner) return Fail(Canceled());
  // The child ends with the owner's context too (at once when it has ended already).
  auto shared = std::make_shared<std::pair<Context, Canceler>>(WithCancel(ctx));
  auto link = std::make_shared<OwnerLink>();
  link->on_owner_stop.emplace(owner->context().StopToken(), std::function<void()>([shared] { shared->second(); }));
  auto unlink = [link, shared] {
    link->on_owner_stop.reset();
    shared->second();
  };
  const Context& cctx = shared->first;
  std::shared_ptr<diag::Trace> trace = diag::From(ctx);

  auto dialed = signal::DialWithPolicyOwned(cctx, url, nullptr, policy, owner);
  if (!dialed) {
    unlink();
    return Fail(dialed.error());
  }
  diag::End(trace.get(), diag::Stage::kDial, diag::Result::kSucceeded);
  diag::Step(trace.get(), diag::Stage::kHello);
  Status hello = SendHello(cctx, *dialed->client, token);
  if (!hello) {
    diag::End(trace.get(), diag::Stage::kHello, diag::Result::kFailed, diag::Code::kTransport);
    (void)dialed->client->Close();
    unlink();
    return Fail(hello.error());
  }
  diag::End(trace.get(), diag::Stage::kHello, diag::Result::kSucceeded);
  Bytes nonce = dialed->challenge.Nonce;
  auto wire = WireAccess::ClientWire(std::move(dialed->client));
  // The read task runs under the child; when it ends, the child is cancelled and unlinked.
  auto [task_ctx, task_cancel] = WithCancel(cctx);
  WireAccess::Start(*wire, {std::move(task_ctx), std::move(task_cancel)}, unlink);
  return Dialed{std::move(wire), std::move(nonce)};
}

Result<Dialed> DialChallengeOnly(const Context& ctx, std::string_view url, const outbound::Policy& policy) {
  auto dialed = signal::DialWithPolicy(ctx, url, policy);
  if (!dialed) return Fail(Error::Wrap("sigwire: dial: ", dialed.error()));
  Bytes nonce = dialed->challenge.Nonce;
  auto wire = WireAccess::ClientWire(std::move(dialed->client));
  WireAccess::Start(*wire, WithCancel(ctx));
  return Dialed{std::move(wire), std::move(nonce)};
}

std::unique_ptr<Wire> NewExternalV3Wire(std::function<std::optional<ExternalV3Inbound>(const Context&)> next,
                                        std::function<Status(const Context&, std::string_view)> send_v3,
                                        std::function<void()> close) {
  return WireAccess::External(std::move(next), std::move(send_v3), std::move(close));
}

// ---- Candidates and ICE servers

const json::LenientMembers<ICECandidate>& ICECandidate::Members() {
  static const json::LenientMembers<ICECandidate> table{
      json::Plain<&ICECandidate::Candidate>("candidate"),
      json::ThreeStateAlways<&ICECandidate::SdpMid>("sdpMid"),
      json::ThreeStateAlways<&ICECandidate::SdpMLineIndex>("sdpMLineIndex"),
      json::ThreeStateAlways<&ICECandidate::UsernameFragment>("usernameFragment"),
  };
  return table;
}

Result<std::string> CandidateJSON(const ICECandidate& c) { return json::EncodeCanonical(c); }

Result<ICECandidate> ParseCandidate(std::string_view text) { return json::DecodeLenient<ICECandidate>(text); }

void CandSink::Add(const ICECandidate& c) {
  if (OnRemote) OnRemote(c);
  std::lock_guard lock(mu_);
  if (ready_) {
    (void)agent_->AddRemoteCandidate(c);
  } else if (pending_.size() < kMaxPendingCandidates) {
    pending_.push_back(c);
  }
}

void CandSink::Open() {
  std::lock_guard lock(mu_);
  if (ready_) return;
  ready_ = true;
  for (const ICECandidate& c : pending_) (void)agent_->AddRemoteCandidate(c);
  pending_.clear();
}

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

bool MatchesTurnTransport(std::string_view url, std::string_view transport) {
  if (transport.empty()) return true;
  auto u = boost::urls::parse_uri(url);
  if (!u) return false;
  std::string scheme = Lower(u->scheme());
  std::optional<std::string> param;
  for (auto p : u->params()) {
    if (p.key == "transport") {
      param = Lower(p.has_value ? std::string_view(p.value) : std::string_view());
      break;
    }
  }
  std::string t = Lower(transport);
  if (t == "tcp") return scheme == "turn" && param == "tcp";
  if (t == "tls") return scheme == "turns";
  if (t == "udp") return scheme == "turn" && (!param || *param == "udp");
  return false;
}

std::vector<ICEServer> ICEServers(const std::vector<std::string>& stun_urls, const signal::TurnBlock* turn,
                                  std::string_view transport) {
  std::vector<ICEServer> out;
  for (const std::string& url : stun_urls) {
    if (!url.empty()) out.push_back(ICEServer{{url}, {}, {}});
  }
  if (turn != nullptr && !turn->Urls.empty()) {
    ICEServer server{{}, turn->Username, turn->Credential};
    for (const std::string& url : turn->Urls) {
      if (transport.empty() || MatchesTurnTransport(url, transport)) server.URLs.push_back(url);
    }
    if (!server.URLs.empty()) out.push_back(std::move(server));
  }
  return out;
}

Duration BackoffJitter(Duration d, const Clock& clock) {
  const std::int64_t n = d.count();
  if (n <= 0) return Duration(0);
  if (n == 1) return Duration(1);
  const std::int64_t half = n / 2;
  std::int64_t t = clock.Now().UnixNanos() % half;
  if (t < 0) t += half;
  // Above about 80% of the largest duration, up to 125% of it does not fit: the longest wait
  // there is.
  const std::int64_t base = n - n / 4;
  if (t > std::numeric_limits<std::int64_t>::max() - base) return Duration::max();
  return Duration(base + t);
}

// ---- Envelopes

namespace {
signal::Envelope Env(std::string_view type, std::string_view sid = {}) {
  return signal::Envelope{1, std::string(type), std::string(sid)};
}
}  // namespace

signal::Envelope HelloEnv() { return Env(signal::kTypeHello); }
signal::Envelope RegisterEnv() { return Env(signal::kTypeRegister); }
signal::Envelope RegisterPairingWindowEnv() { return Env(signal::kTypeRegisterPairingWindow); }
signal::Envelope ConnectEnv() { return Env(signal::kTypeConnect); }
signal::Envelope OfferEnv(std::string_view sid) { return Env(signal::kTypeOffer, sid); }
signal::Envelope AnswerEnv(std::string_view sid) { return Env(signal::kTypeAnswer, sid); }
signal::Envelope CandEnv(std::string_view sid) { return Env(signal::kTypeCandidate, sid); }
signal::Envelope ByeEnv(std::string_view sid) { return Env(signal::kTypeBye, sid); }
signal::Envelope LeaseRenewEnv(std::string_view sid) { return Env(signal::kTypeLeaseRenew, sid); }
signal::Envelope ReportEnv(std::string_view sid) { return Env(signal::kTypeReport, sid); }
signal::Envelope ResumeEnv(std::string_view sid) { return Env(signal::kTypeResume, sid); }
signal::Envelope ApprovalRequestEnv(std::string_view sid) { return Env(signal::kTypeApprovalRequest, sid); }
signal::Envelope ApprovalResponseEnv(std::string_view sid) { return Env(signal::kTypeApprovalResponse, sid); }
signal::Envelope PakeLegEnv(std::string_view leg_type) { return Env(leg_type); }
signal::Envelope PairClaimEnv() { return Env(signal::kTypePairClaim); }
signal::Envelope PairClaimAcceptEnv() { return Env(signal::kTypePairClaimAccept); }

}  // namespace kiv::p2p::sigwire
