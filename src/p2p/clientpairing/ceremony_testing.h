// Test support for client pairing ceremonies: settings that trust the test signalling service, a
// pairing input buffer the ceremony zeroes, a ceremony run on a task of its own, and a host that
// speaks the pairing legs through a real pairing window.
//
// The host side reaches the device one of two ways: through the service's own end of the device's
// connection (ScriptedHost: the test reads what the device sent and answers as the service would
// relay it, malformed or out of order if it likes), or as a host connection of its own whose
// messages the service relays by rendezvous (the end-to-end tests).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/encoding/encoding.h"
#include "p2p/clientpairing/ceremony.h"
#include "p2p/pairing/accessdevice.h"
#include "p2p/pairing/authorization.h"
#include "p2p/pairing/authorization_testing.h"
#include "p2p/registry/ledger.h"
#include "p2p/registry/ledger_testing.h"
#include "p2p/registry/receipts.h"
#include "p2p/pairing/exchange_testing.h"
#include "p2p/pairing/payload.h"
#include "p2p/pairing/window.h"
#include "p2p/pairingdiagnostics/trace.h"
#include "p2p/signal/envelope.h"
#include "p2p/signal/fixture_testing.h"
#include "p2p/signal/messages.h"
#include "p2p/sigwire/wire.h"

namespace kiv::p2p::clientpairing::testing {

namespace fixture = signal::fixture;

// The caller's pairing input: a buffer the ceremony must leave all zeros.
struct Input {
  std::string text;
  explicit Input(std::string t) : text(std::move(t)) {}
  std::span<std::byte> Span() { return std::span<std::byte>(reinterpret_cast<std::byte*>(text.data()), text.size()); }
  bool Zeroed() const { return text.find_first_not_of('\0') == std::string::npos; }
};

inline Secret DeviceKey(unsigned char seed = 0x60) { return pairing::testing::KeyFromSeed(seed).secret_key.Clone(); }
inline Bytes PubOf(const Secret& key) {
  const ByteView pub = key.View().subspan(crypto::kEd25519SeedSize);
  return Bytes(pub.begin(), pub.end());
}

// A legacy-mode configuration for the service; the input is the caller's buffer.
inline Config LegacyConfig(const fixture::Service& service, Input& input) {
  Config c;
  c.OutboundPolicy = fixture::Trusting(service);
  c.SignalURL = service.URL();
  c.Token = "device-token";
  c.Principal = std::string(pairing::testing::kPrincipal);
  c.DeviceLabel = "Office laptop";
  c.PairingInput = input.Span();
  c.DeviceKey = DeviceKey();
  c.Mode = Mode::kLegacy;
  return c;
}

// The service's receipt key in the tests.
inline registry::testing::TestKey SignalKey() { return registry::testing::KeyFromSeed(0x40); }

// An access-device configuration: both hooks approve, the signer signs with the device key.
inline Config AccessConfig(const fixture::Service& service, Input& input) {
  Config c = LegacyConfig(service, input);
  c.Mode = Mode::kAccessDevice;
  c.OnPinAuthenticated = [](const Context&, const PinCandidate&) { return Ok(); };
  c.OnEnrollmentAuthenticated = [](const Context&, const PinCandidate&, const pairing::AccessDeviceRequest&) {
    return Ok();
  };
  c.SignalReceiptPin = SignalKey().pub;
  c.SignDevice = [key = std::make_shared<Secret>(DeviceKey())](const Context&, ByteView m) -> kiv::Result<Bytes> {
    return pairing::testing::SignWith(*key, m);
  };
  return c;
}

// Run on a task of its own, so that the test can play the host meanwhile. A run still going when
// the test leaves (a failed expectation) is shut down rather than waited for without end.
struct Running {
  Prepared* prepared = nullptr;
  std::future<kiv::Result<Result>> done;
  Running(Prepared* p, std::future<kiv::Result<Result>> f) : prepared(p), done(std::move(f)) {}
  Running(Running&&) = default;
  ~Running() {
    if (done.valid() && done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      prepared->ShutdownTransport();
    }
  }
  // The outcome, or none when the ceremony did not end within the limit.
  std::optional<kiv::Result<Result>> Wait(std::chrono::milliseconds limit = fixture::kWait) {
    if (done.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return done.get();
  }
};
inline Running Start(Prepared& p, const Context& ctx, Observer* observer = nullptr) {
  return Running(&p, std::async(std::launch::async, [&p, ctx, observer] { return p.Run(ctx, observer); }));
}

// The class of a failed outcome; 0 for a success or an outcome not ended.
inline int ClassOfOutcome(const std::optional<kiv::Result<Result>>& r) {
  if (!r || *r) return 0;
  auto c = ClassOf(r->error());
  return c ? static_cast<int>(*c) : -1;
}

// Rows the ceremony recorded, for checks of its diagnostics.
class Rows final : public pairingdiagnostics::Sink {
 public:
  void Write(const pairingdiagnostics::Row& row) noexcept override {
    std::lock_guard lock(mu_);
    rows_.push_back(row);
    cv_.notify_all();
    if (on_row) on_row(row);
  }
  std::vector<pairingdiagnostics::Row> Take() {
    std::lock_guard lock(mu_);
    return rows_;
  }
  // Waits (bounded, on the real clock) for a row that `match` picks.
  bool WaitFor(const std::function<bool(const pairingdiagnostics::Row&)>& match) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, fixture::kWait, [&] {
      for (const pairingdiagnostics::Row& r : rows_) {
        if (match(r)) return true;
      }
      return false;
    });
  }
  bool Has(pairingdiagnostics::Stage stage, pairingdiagnostics::Result result, pairingdiagnostics::Code code = pairingdiagnostics::Code::kNone) {
    for (const pairingdiagnostics::Row& r : Take()) {
      if (r.Stage == stage && r.Result == result && r.Code == code) return true;
    }
    return false;
  }
  std::function<void(const pairingdiagnostics::Row&)> on_row;  // set before the run

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<pairingdiagnostics::Row> rows_;
};

// One message the device sent: its type, and for a pairing leg the leg's payload.
struct Sent {
  std::string type;
  std::string text;
  std::string payload;  // a leg's body
  std::string rendezvous;
};

inline std::optional<Sent> ParseSent(const std::string& text) {
  auto env = signal::Peek(text);
  if (!env) return std::nullopt;
  Sent out{env->Type, text, {}, {}};
  if (auto leg = signal::Unmarshal<signal::PakeLeg>(text)) {
    out.payload = leg->Payload.bytes;
    out.rendezvous = leg->Rendezvous;
  }
  return out;
}

template <class Body>
std::string LegText(std::string_view type, std::string_view rendezvous, const Body& body) {
  signal::PakeLeg leg;
  static_cast<signal::Envelope&>(leg) = sigwire::PakeLegEnv(type);
  leg.Rendezvous = std::string(rendezvous);
  leg.Payload.bytes = *json::EncodeCanonical(body);
  return *signal::Marshal(leg);
}

// A pairing window on the host's identity, and the moves of its side of the ceremony. `send`
// and `next` carry the host's messages to the device and the device's to the host.
class HostMoves {
 public:
  HostMoves(Clock& clock, unsigned char identity_seed = 0x10)
      : clock_(clock),
        opened_at_(clock.Now()),
        identity_(pairing::testing::KeyFromSeed(identity_seed).secret_key.Clone()),
        opened_(pairing::Window::NewWindowUntil(identity_, clock.Now(), clock.Now() + std::chrono::seconds(600),
                                                pairing::testing::GoodInfo())) {}
  virtual ~HostMoves() = default;

  pairing::Window& window() { return *opened_.window; }
  const pairing::DisplayCode& code() const { return opened_.code; }
  const std::string& rendezvous() const { return opened_.code.Rendezvous; }
  const Secret& identity() const { return identity_; }
  Bytes ConnectorPub() const { return PubOf(identity_); }
  const std::string& HostID() const { return opened_.window->HostID(); }

  virtual void Send(const std::string& text) = 0;
  // The device's next message other than its hello; none once it has closed or gone quiet.
  virtual std::optional<Sent> Next() = 0;

  template <class Body>
  void SendLeg(std::string_view type, const Body& body) {
    Send(LegText(type, rendezvous(), body));
  }

  // Reads the next message and checks its type; the leg's payload or the whole text.
  std::optional<Sent> Expect(std::string_view type) {
    std::optional<Sent> m = Next();
    EXPECT_TRUE(m) << "no " << type;
    if (!m) return std::nullopt;
    EXPECT_EQ(m->type, type);
    if (m->type != type) return std::nullopt;
    return m;
  }

  // pake-a in, pake-b out.
  bool AnswerPakeA() {
    auto m = Expect(signal::kTypePakeA);
    if (!m) return false;
    auto a = signal::Unmarshal<pairing::PakeA>(m->payload);
    if (!a) return false;
    auto b = window().HandlePakeA(a->Rendezvous, a->Principal, a->PA, clock_.Now());
    EXPECT_TRUE(b);
    if (!b) return false;
    SendLeg(signal::kTypePakeB, pairing::PakeB{b->Rendezvous, b->PB, b->Pub});
    return true;
  }
  // The device's confirmation in, the host's out.
  bool AnswerConfirm() {
    auto m = Expect(signal::kTypePakeConfirm);
    if (!m) return false;
    auto c = signal::Unmarshal<pairing::PakeConfirm>(m->payload);
    if (!c) return false;
    auto mine = window().HandleConfirmA(c->Rendezvous, c->From, c->Mac, clock_.Now());
    EXPECT_TRUE(mine);
    if (!mine) return false;
    SendLeg(signal::kTypePakeConfirm, pairing::PakeConfirm{mine->Rendezvous, mine->From, mine->Mac});
    return true;
  }
  bool SendHostPayload() {
    auto p = window().SealHostPayload(clock_.Now());
    EXPECT_TRUE(p);
    if (!p) return false;
    last_host_payload = LegText(signal::kTypePakePayload, rendezvous(), pairing::PakePayload{p->Rendezvous, p->From, p->Sealed});
    Send(last_host_payload);
    return true;
  }
  std::string last_host_payload;  // the host payload leg as sent
  std::optional<pairing::DeviceOffer> ReadDevicePayload() {
    auto m = Expect(signal::kTypePakePayload);
    if (!m) return std::nullopt;
    auto p = signal::Unmarshal<pairing::PakePayload>(m->payload);
    if (!p) return std::nullopt;
    auto offer = window().HandleDevicePayload(p->Rendezvous, p->From, p->Sealed, clock_.Now());
    EXPECT_TRUE(offer);
    if (!offer) return std::nullopt;
    return *offer;
  }
  // The device's claim in; the window's acceptance of it.
  std::optional<std::pair<signal::PairClaim, pairing::ClaimAccept>> ReadClaim() {
    auto m = Expect(signal::kTypePairClaim);
    if (!m) return std::nullopt;
    auto claim = signal::Unmarshal<signal::PairClaim>(m->text);
    if (!claim) return std::nullopt;
    auto accept = window().VerifyClaimOffer(clock_.Now(), claim->Rendezvous, claim->Principal, claim->DevicePub,
                                            claim->ClaimSig);
    EXPECT_TRUE(accept);
    if (!accept) return std::nullopt;
    return std::make_pair(std::move(*claim), *accept);
  }
  void SendAccept(const pairing::ClaimAccept& accept, const signal::AccessDeviceCommit* access = nullptr,
                  std::string rendezvous_override = {}) {
    signal::PairClaimAccept m;
    static_cast<signal::Envelope&>(m) = sigwire::PairClaimAcceptEnv();
    if (access != nullptr) m.Access.emplace(*access);
    m.Rendezvous = rendezvous_override.empty() ? accept.Rendezvous : rendezvous_override;
    m.AcceptSig = Bytes(accept.AcceptSig.begin(), accept.AcceptSig.end());
    Send(*signal::Marshal(m));
  }
  void SendPairOK(const signal::AccessDeviceBundle* access = nullptr, std::string rendezvous_override = {},
                  std::string host_override = {}) {
    signal::PairOK m;
    m.V = 1;
    m.Type = std::string(signal::kTypePairOK);
    if (access != nullptr) m.Access.emplace(*access);
    m.Rendezvous = rendezvous_override.empty() ? rendezvous() : rendezvous_override;
    m.HostId = host_override.empty() ? HostID() : host_override;
    Send(*signal::Marshal(m));
  }

  // The exchange up to the host payload: pake-a answered, both confirmations, payload sent.
  bool ThroughHostPayload() { return AnswerPakeA() && AnswerConfirm() && SendHostPayload(); }

  // ---- Access-device enrollment

  // The offer the host's driver makes for the device of `device`, extending `ledger`: the
  // window's rendezvous, expiry and peer principal, the device payload's key and label.
  pairing::AccessDeviceRequest OfferFor(const pairing::DeviceOffer& device, const registry::HostAccessState& ledger,
                                        std::string transaction_id) {
    pairing::AccessDeviceRequest r;
    r.Capability = std::string(pairing::kAccessDeviceCapability);
    r.TransactionID = std::move(transaction_id);
    r.Rendezvous = rendezvous();
    r.ExpiresAt = (opened_at_ + std::chrono::seconds(600)).UnixSeconds();
    r.ExpectedRevision = ledger.Revision;
    r.ExpectedHead = ledger.HeadHash;
    r.Principal = window().AccessDevicePrincipal();
    r.HostID = HostID();
    r.ConnectorPub = ConnectorPub();
    r.DevicePub = Bytes(device.DevicePub.begin(), device.DevicePub.end());
    r.Label = device.DeviceLabel;
    return r;
  }
  // The ledger the driver offers against: the principal's, empty.
  registry::HostAccessState EmptyLedger(std::string_view principal = pairing::testing::kPrincipal) const {
    return *registry::NewHostAccess(principal, HostID(), ConnectorPub());
  }
  bool SendOffer(const pairing::AccessDeviceRequest& request) {
    auto sealed = window().SealAccessDeviceOffer(clock_.Now(), request);
    EXPECT_TRUE(sealed);
    if (!sealed) return false;
    SendLeg(signal::kTypeAccessDeviceOffer, pairing::PakePayload{sealed->Rendezvous, sealed->From, sealed->Sealed});
    return true;
  }

  // The device's signed claim, checked by the window, and the finished four-signature
  // authorization the host makes of it.
  struct AccessClaim {
    signal::PairClaim claim;
    pairing::ClaimAccept accept;
    pairing::AccessDeviceAuthorization authorization;
  };
  std::optional<AccessClaim> ReadAccessClaim(const pairing::AccessDeviceRequest& request) {
    auto m = Expect(signal::kTypePairClaim);
    if (!m) return std::nullopt;
    auto claim = signal::Unmarshal<signal::PairClaim>(m->text);
    EXPECT_TRUE(claim && claim->Access);
    if (!claim || !claim->Access) return std::nullopt;
    EXPECT_TRUE(claim->Access->Request == request);
    EXPECT_TRUE(window().VerifyAccessDeviceOffer(claim->Access->DeviceSignature, clock_.Now(), claim->Access->Request));
    auto accept = window().VerifyClaimOffer(clock_.Now(), claim->Rendezvous, claim->Principal, claim->DevicePub,
                                            claim->ClaimSig);
    EXPECT_TRUE(accept);
    if (!accept) return std::nullopt;
    AccessClaim out{*claim, *accept, {}};
    out.authorization.Request = request;
    out.authorization.DeviceSignature = claim->Access->DeviceSignature;
    out.authorization.HostSignature = pairing::testing::SignWith(identity_, pairing::AccessDeviceRequestBytes(request));
    out.authorization.ClaimSignature = claim->ClaimSig;
    out.authorization.AcceptSignature = Bytes(accept->AcceptSig.begin(), accept->AcceptSig.end());
    EXPECT_TRUE(pairing::VerifyAccessDeviceAuthorization(out.authorization));
    return out;
  }

  // The host's enroll event of the request's device onto `ledger`, at `at` (none: no time).
  registry::HostAccessEvent EnrollEvent(const registry::HostAccessState& ledger, const pairing::AccessDeviceRequest& r,
                                        const char* at = "2026-05-06T07:08:09Z") const {
    registry::HostDeviceGrant g;
    g.Principal = r.Principal;
    g.HostID = HostID();
    g.ConnectorPub = ConnectorPub();
    g.DeviceID = registry::DeviceID(r.DevicePub);
    g.DevicePub = r.DevicePub;
    g.EnrollmentID = r.TransactionID;
    if (at != nullptr) g.EnrolledAt.emplace(at);
    g.Revision = ledger.Revision + 1;
    g.Rights = "connect";
    registry::HostAccessEvent e;
    e.Principal = r.Principal;
    e.HostID = HostID();
    e.ConnectorPub = ConnectorPub();
    e.Revision = ledger.Revision + 1;
    e.PreviousHead = ledger.HeadHash;
    e.Operation = "enroll";
    e.TransactionID = r.TransactionID;
    e.DeviceID = g.DeviceID;
    e.EnrollmentID = r.TransactionID;
    if (at != nullptr) e.At.emplace(at);
    e.Grant.emplace(*registry::SignHostGrant(identity_, g));
    return *registry::SignHostEvent(identity_, e);
  }

  // The service's receipt of the event under `signal`, and the host's acknowledgment of both.
  signal::AccessDeviceBundle BundleFor(const registry::HostAccessEvent& e, const registry::testing::TestKey& signal) const {
    signal::AccessDeviceBundle b;
    b.Event = e;
    b.Receipt = registry::testing::SignReceipt(e, signal);
    b.Acknowledgment.emplace(*registry::SignHostAcknowledgment(identity_, e, b.Receipt));
    return b;
  }

 protected:
  Clock& clock_;
  Time opened_at_;
  Secret identity_;
  pairing::Window::Opened opened_;
};

// The host played through the service's own end of the device's connection.
class ScriptedHost final : public HostMoves {
 public:
  ScriptedHost(Clock& clock, fixture::Service& service, unsigned char identity_seed = 0x10)
      : HostMoves(clock, identity_seed), service_(service) {}

  // The device's connection, once it has reached the service.
  bool Connected() {
    if (!session_) session_ = service_.NextSession();
    return session_ != nullptr;
  }
  fixture::Session& session() { return *session_; }

  void Send(const std::string& text) override {
    if (Connected()) session_->Send(text);
  }
  std::optional<Sent> Next() override {
    if (!Connected()) return std::nullopt;
    for (;;) {
      std::optional<std::string> text = session_->Next();
      if (!text) return std::nullopt;
      std::optional<Sent> m = ParseSent(*text);
      if (!m) return std::nullopt;
      if (m->type != signal::kTypeHello) return m;
    }
  }

 private:
  fixture::Service& service_;
  std::shared_ptr<fixture::Session> session_;
};

}  // namespace kiv::p2p::clientpairing::testing
