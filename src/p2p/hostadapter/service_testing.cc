#include "p2p/hostadapter/service_testing.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "p2p/hostid/hostid.h"
#include "p2p/ruzozaractivationv1/contract_testing.h"
#include "p2p/signal/fixture_testing.h"

namespace kiv::p2p::hostadapter::testing {

namespace av = ruzozaractivationv1;
namespace avt = ruzozaractivationv1::testing;
namespace sf = signal::fixture;
using std::chrono::milliseconds;

namespace {

constexpr std::uint64_t kWindowSeconds = 30;
constexpr std::uint64_t kWorkerGeneration = 7;

std::string TextAt(const json::Value& doc, std::string_view name) {
  const json::Value* v = doc.Find(name);
  return v && v->if_string() ? *v->if_string() : std::string();
}
std::uint64_t NumberAt(const json::Value& doc, std::string_view name) {
  const json::Value* v = doc.Find(name);
  if (v == nullptr || !v->is_number()) return 0;
  auto n = v->ToUint64();
  return n ? *n : 0;
}
bool NullAt(const json::Value& doc, std::string_view name) {
  const json::Value* v = doc.Find(name);
  return v == nullptr || v->is_null();
}

json::Value RandomId() { return json::Value(encoding::Base64UrlEncode(crypto::RandomBytes(16))); }

std::string RecordDigest(const std::string& record) {
  return avt::DigestText(av::ServerRecordDigest(avt::Must("server-record", record)));
}

bool IsChallengeKnob(Knob k) {
  return k == Knob::kBinaryChallenge || k == Knob::kSilentChallenge || k == Knob::kForeignChallenge ||
         k == Knob::kForgedChallenge;
}

}  // namespace

class ActivationService::Impl {
 public:
  explicit Impl(ServiceOptions o) : options(std::move(o)), service(SignalOptions()) {
    dispatcher = std::thread([this] { Dispatch(); });
  }
  ~Impl() {
    stop = true;
    dispatcher.join();
    std::vector<std::thread> joined;
    {
      std::lock_guard lock(mu);
      joined.swap(handlers);
    }
    for (std::thread& t : joined) t.join();
  }

  static sf::Options SignalOptions() {
    sf::Options o;
    o.opening = sf::Opening::kNothing;
    return o;
  }

  std::uint64_t Now() const {
    if (options.now) return static_cast<std::uint64_t>(options.now());
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  }

  void Dispatch() {
    while (!stop) {
      std::shared_ptr<sf::Session> s = service.NextSession(milliseconds(20));
      if (!s) continue;
      std::lock_guard lock(mu);
      handlers.emplace_back([this, s] {
        std::optional<std::string> first = Next(*s);
        if (first && options.others && !IsHello(*first)) {
          options.others(s, std::move(*first));
        } else if (first) {
          Handle(*s, *first);
        }
        ++ended;
      });
    }
  }

  // The next message of the host, or none once it closed or the service stops.
  // A connection the host ended is noted with whether it sent a close frame.
  std::optional<std::string> Next(sf::Session& s) {
    while (!stop) {
      if (auto m = s.Next(milliseconds(20))) return m;
      if (const sf::CloseSeen seen = s.WaitClosed(milliseconds(0)); seen.closed) {
        std::lock_guard lock(mu);
        closes.push_back(seen.graceful);
        return std::nullopt;
      }
    }
    return std::nullopt;
  }
  // Waits for the host to end the connection.
  void AwaitClose(sf::Session& s) {
    while (Next(s)) {
    }
  }

  std::optional<Knob> Take(const std::string& operation, bool challenge) {
    std::lock_guard lock(mu);
    for (auto it = armed.begin(); it != armed.end(); ++it) {
      if (IsChallengeKnob(it->first) != challenge) continue;
      if (!it->second.empty() && it->second != operation) continue;
      Knob k = it->first;
      armed.erase(it);
      return k;
    }
    return std::nullopt;
  }

  void Fault(std::string what) {
    std::lock_guard lock(mu);
    faults.push_back(std::move(what));
  }

  std::vector<std::string>& History(const std::string& host, const std::string& key_digest) {
    auto& h = records[host];
    if (h.empty()) {
      h.push_back(avt::Set(std::string(avt::kNeverRecordJSON), {{"hostId", json::Value(host)},
                                                              {"connectorKeyDigestBase64", json::Value(key_digest)}}));
    }
    return h;
  }

  std::string Sign(const std::string& message, std::optional<Knob> knob) const {
    std::string kid(options.sign_with_previous ? avt::kPreviousKID : avt::kCurrentKID);
    std::string seed(options.sign_with_previous ? avt::kServerPreviousSeedHex : avt::kServerCurrentSeedHex);
    if (knob == Knob::kWrongKid) kid = "act-unknown";
    if (knob == Knob::kBadSignature) {
      // The other key's signature under this kid: well formed, and false.
      seed = std::string(options.sign_with_previous ? avt::kServerCurrentSeedHex : avt::kServerPreviousSeedHex);
    }
    return avt::ServerSigned(message, kid, seed);
  }

  static bool IsHello(const std::string& text) {
    auto hello = av::DecodeEntry("message", text);
    return hello && hello->Kind() == "activation-hello-v1";
  }
  // The golden issuer and environment replaced by the configured ones.
  std::string Named(std::string text) const {
    if (!options.issuer.empty()) text = avt::Set(std::move(text), {{"value/issuer", json::Value(options.issuer)}});
    if (!options.environment.empty()) {
      text = avt::Set(std::move(text), {{"value/environment", json::Value(options.environment)}});
    }
    return text;
  }
  void Handle(sf::Session& s, const std::string& hello_text);

  ServiceOptions options;
  sf::Service service;
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> ended{0};
  std::thread dispatcher;

  mutable std::mutex mu;
  std::vector<std::thread> handlers;                         // guarded by mu
  std::deque<std::pair<Knob, std::string>> armed;            // guarded by mu
  std::map<std::string, std::vector<std::string>> records;   // by host id, guarded by mu
  std::vector<std::string> requests;                         // guarded by mu
  std::vector<std::string> faults;                           // guarded by mu
  std::vector<bool> closes;                                  // guarded by mu
  std::uint64_t generation = 0;                              // guarded by mu
  const json::Value deployment = avt::Id16(3);
};

void ActivationService::Impl::Handle(sf::Session& s, const std::string& hello_text) {
  auto hello = av::DecodeEntry("message", hello_text);
  if (!hello || hello->Kind() != "activation-hello-v1") {
    Fault("hello: " + (hello ? hello->Kind() : hello.error().Text()));
    return s.Cut();
  }
  const std::string host = TextAt(avt::Parse(hello_text), "hostId");
  auto pub = encoding::Base64UrlDecode(TextAt(avt::Parse(hello_text), "connectorPubBase64"));
  if (!pub) {
    Fault("hello: connector key");
    return s.Cut();
  }
  const std::string key_digest = encoding::Base64UrlEncode(crypto::Sha256(*pub));

  std::optional<Knob> opening = Take({}, true);
  const std::uint64_t now = Now();
  std::string challenge_text = avt::Set(Named(std::string(avt::kChallengeJSON)),
                                        {{"value/hostId", json::Value(opening == Knob::kForeignChallenge
                                                                          ? hostid::deriveHostID(Bytes(32, std::byte{5}))
                                                                          : host)},
                                         {"value/channelId", RandomId()},
                                         {"value/nonce", RandomId()},
                                         {"value/deploymentId", deployment},
                                         {"value/workerGeneration", avt::Num(kWorkerGeneration)},
                                         {"value/issuedAt", avt::Num(now)},
                                         {"value/expiresAt", avt::Num(now + kWindowSeconds)}});
  challenge_text = Sign(challenge_text, opening == Knob::kForgedChallenge ? std::optional(Knob::kBadSignature) : std::nullopt);
  if (opening == Knob::kSilentChallenge) return AwaitClose(s);
  if (opening == Knob::kBinaryChallenge) {
    s.SendBinary(challenge_text);
    return AwaitClose(s);
  }
  s.Send(challenge_text);
  const av::Value challenge = avt::Must("message", challenge_text);

  std::optional<std::string> request_text = Next(s);
  if (!request_text) return;
  {
    std::lock_guard lock(mu);
    requests.push_back(*request_text);
  }
  auto request = av::DecodeEntry("message-host-to-server", *request_text);
  if (!request || request->Kind() != "activation-request-v1") {
    Fault("request: " + (request ? request->Kind() : request.error().Text()));
    return s.Cut();
  }
  if (Status sig = av::VerifyRequest(*request, *pub); !sig) {
    Fault("request: connector signature");
    return s.Cut();
  }
  const json::Value req = *avt::Parse(*request_text).Find("value");
  const json::Value chal = *avt::Parse(challenge_text).Find("value");
  if (TextAt(req, "channelId") != TextAt(chal, "channelId") || TextAt(req, "hostId") != host ||
      TextAt(req, "challengeDigestBase64") != avt::DigestText(av::ChallengeDigest(challenge))) {
    Fault("request: binding");
    return s.Cut();
  }
  const std::string operation = TextAt(req, "operation");
  std::optional<Knob> knob = Take(operation, false);
  if (knob == Knob::kDropBeforeApply) return s.Cut();

  std::string outcome;
  json::Value record_out;  // null: no record
  std::uint64_t generation_out = 0;
  {
    std::lock_guard lock(mu);
    std::vector<std::string>& history = History(host, key_digest);
    const std::string cur_text = history.back();
    const json::Value cur = avt::Parse(cur_text);
    const std::string state = TextAt(cur, "state");
    const bool same_tx = !NullAt(cur, "transactionId") && TextAt(cur, "transactionId") == TextAt(req, "transactionId");
    const bool expected = NumberAt(req, "expectedRevision") == NumberAt(cur, "revision") &&
                          TextAt(req, "expectedRecordDigestBase64") == RecordDigest(cur_text);
    const bool has_ack = !NullAt(cur, "hostAckDigestBase64");
    const json::Value horizon = options.horizon ? avt::Num(options.horizon) : json::Value();
    auto next_revision = [&](std::string text) {
      return avt::Set(std::move(text), {{"revision", avt::Num(NumberAt(cur, "revision") + 1)}});
    };
    auto with_tuple = [&](std::string text) {
      return avt::Set(std::move(text), {{"transactionId", json::Value(TextAt(req, "transactionId"))},
                                        {"associationGeneration", *req.Find("associationGeneration")},
                                        {"policyRevision", *req.Find("policyRevision")},
                                        {"policyStateDigestBase64", *req.Find("policyStateDigestBase64")}});
    };
    std::optional<std::string> applied;
    std::string shown = cur_text;
    outcome = "conflict";
    const bool data_knob = knob == Knob::kUnavailable || knob == Knob::kConflict || knob == Knob::kRegressed ||
                           knob == Knob::kForked || knob == Knob::kSkipping || knob == Knob::kForeignTransaction;
    if (operation == "read") {
      outcome = "observed";
    } else if (data_knob) {
      outcome = "conflict";
    } else if (operation == "begin" || operation == "supersede") {
      const bool from = operation == "begin" ? state == "never" : state != "never";
      if (from && expected) {
        applied = avt::Set(with_tuple(next_revision(cur_text)),
                           {{"state", json::Value("pending")},
                            {"fenceGeneration", avt::Num(NumberAt(cur, "fenceGeneration") + 1)},
                            {"legacyRetireAfter", horizon},
                            {"hostAckDigestBase64", json::Value()}});
        outcome = "pending";
      } else if (same_tx) {
        outcome = state == "pending" ? "pending" : has_ack ? "acknowledged" : "activated";
      }
    } else if (operation == "commit") {
      if (state == "pending" && same_tx && expected && !NullAt(cur, "legacyRetireAfter")) {
        applied = avt::Set(next_revision(cur_text), {{"state", json::Value("activated")}});
        outcome = "activated";
      } else if (state == "activated" && same_tx) {
        outcome = has_ack ? "acknowledged" : "activated";
      }
    } else if (operation == "ack") {
      if (state == "activated" && same_tx && expected && !has_ack) {
        applied = avt::Set(next_revision(cur_text),
                           {{"hostAckDigestBase64", json::Value(avt::DigestText(av::RequestDigest(*request)))}});
        outcome = "acknowledged";
      } else if (state == "activated" && same_tx && has_ack) {
        outcome = "acknowledged";
      }
    }
    if (applied) {
      history.push_back(*applied);
      shown = *applied;
    }
    if (knob == Knob::kRegressed && history.size() >= 2) shown = history[history.size() - 2];
    if (knob == Knob::kForked) {
      shown = avt::Set(cur_text, {{"clockUncertaintySeconds", avt::Num((NumberAt(cur, "clockUncertaintySeconds") + 1) % 30)}});
    }
    if (knob == Knob::kSkipping) shown = avt::Set(cur_text, {{"revision", avt::Num(NumberAt(cur, "revision") + 2)}});
    if (knob == Knob::kForeignTransaction) {
      shown = avt::Set(next_revision(cur_text), {{"state", json::Value("pending")},
                                                 {"transactionId", RandomId()},
                                                 {"associationGeneration", avt::Num(1)},
                                                 {"policyRevision", avt::Num(1)},
                                                 {"policyStateDigestBase64", avt::Digest32(9)},
                                                 {"fenceGeneration", avt::Num(NumberAt(cur, "fenceGeneration") + 1)},
                                                 {"legacyRetireAfter", horizon},
                                                 {"hostAckDigestBase64", json::Value()}});
    }
    if (knob == Knob::kUnavailable) {
      outcome = "unavailable";
    } else {
      record_out = avt::Parse(shown);
      generation_out = ++generation;
    }
  }
  if (knob == Knob::kDropAfterApply) return s.Cut();

  const std::uint64_t issued = knob == Knob::kExpired ? now - 2 * kWindowSeconds
                               : knob == Knob::kFutureIssued ? now + 5
                                                             : Now();
  const std::uint64_t expires = issued + (knob == Knob::kLongWindow ? kWindowSeconds + 1 : kWindowSeconds);
  const bool with_record = !record_out.is_null();
  std::string receipt = avt::Set(
      Named(std::string(avt::kReceiptJSON)),
      {{"value/hostId", json::Value(host)},
       {"value/channelId", json::Value(TextAt(chal, "channelId"))},
       {"value/requestId", json::Value(TextAt(req, "requestId"))},
       {"value/requestDigestBase64", json::Value(avt::DigestText(av::RequestDigest(*request)))},
       {"value/deploymentId", deployment},
       {"value/workerGeneration", avt::Num(kWorkerGeneration)},
       {"value/outcome", json::Value(outcome)},
       {"value/record", record_out},
       {"value/recordDigestBase64", with_record ? json::Value(RecordDigest(avt::Text(record_out))) : json::Value()},
       {"value/observationSourceIdentity",
        with_record ? (knob == Knob::kNewSource ? avt::Id16(14) : avt::Id16(7)) : json::Value()},
       {"value/observationGeneration", with_record ? avt::Num(generation_out) : json::Value()},
       {"value/issuedAt", avt::Num(issued)},
       {"value/expiresAt", avt::Num(expires)}});
  receipt = Sign(receipt, knob);
  if (knob == Knob::kSilentReceipt) return AwaitClose(s);
  if (knob == Knob::kBinaryReceipt) {
    s.SendBinary(receipt);
  } else if (knob == Knob::kOversizeReceipt || knob == Knob::kLimitReceipt) {
    const std::size_t size = knob == Knob::kOversizeReceipt ? 4097 : 4096;
    s.Send("{\"pad\":\"" + std::string(size - 10, ' ') + "\"}");
  } else {
    s.Send(receipt);
  }
  AwaitClose(s);
}

ActivationService::ActivationService(ServiceOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
ActivationService::~ActivationService() = default;

std::string ActivationService::URL() const { return impl_->service.URL(); }
outbound::Policy ActivationService::Trusting() const { return sf::Trusting(impl_->service); }
std::string ActivationService::RootPEM() const { return impl_->service.RootPEM(); }
av::ServerPins ActivationService::Pins() { return avt::Pins(); }

void ActivationService::StallUpgrades(bool stall) {
  impl_->service.SetOpening(stall ? sf::Opening::kStallUpgrade : sf::Opening::kNothing);
}

void ActivationService::Arm(Knob knob, std::string operation) {
  std::lock_guard lock(impl_->mu);
  impl_->armed.emplace_back(knob, std::move(operation));
}

std::string ActivationService::Record(const std::string& host_id) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->records.find(host_id);
  return it == impl_->records.end() || it->second.empty() ? std::string() : it->second.back();
}

std::vector<std::string> ActivationService::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::vector<std::string> ActivationService::Faults() const {
  std::lock_guard lock(impl_->mu);
  return impl_->faults;
}

std::size_t ActivationService::Ended() const { return impl_->ended; }

std::vector<bool> ActivationService::HostCloses() const {
  std::lock_guard lock(impl_->mu);
  return impl_->closes;
}

}  // namespace kiv::p2p::hostadapter::testing
