// Test support for the connect factor: one accepted connect (the host's half of the factor, the
// service's authorization and lease for it, what the admission expects), a clock the test sets,
// and the host's end of the exchange in process.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "base/encoding/encoding.h"
#include "p2p/clientadmission/clientadmission.h"
#include "p2p/pairing/factor_testing.h"
#include "p2p/session/lease_testing.h"

namespace kiv::p2p::clientadmission::testing {

using pairing::testing::At;
using pairing::testing::B64;
using pairing::testing::kIssued;
using pairing::testing::kPrincipal;
using pairing::testing::kSalt;
using pairing::testing::kUnattendedPassword;

// A clock a test sets, which may fail.
class TestClock final : public Clock {
 public:
  explicit TestClock(Time t) : now_(t) {}
  Result<Time> Now() override {
    std::lock_guard lock(mu_);
    if (fail_) return Fail(Error::New("clock failed"));
    return now_;
  }
  void Set(Time t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  // Working again, at t.
  void Reset(Time t) {
    std::lock_guard lock(mu_);
    now_ = t;
    fail_ = false;
  }
  void SetFailing() {
    std::lock_guard lock(mu_);
    fail_ = true;
  }

 private:
  std::mutex mu_;
  Time now_;
  bool fail_ = false;
};

inline std::array<std::byte, 32> Fill(int v) {
  std::array<std::byte, 32> a{};
  a.fill(static_cast<std::byte>(v));
  return a;
}

// One accepted connect: the host's half of the factor (its binding and signed challenge), the
// service's authorization and lease for it, and what the admission expects.
struct Connect {
  pairing::testing::Host host;
  session::testing::RotatedKeysVerifier service;
  session::SessionAuthorization authorization;
  crypto::Sha256Digest digest{};
  session::VerifiedLeaseContextV3 lease;
  Expected expected;
  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>(At(kIssued + 5));
  std::atomic<int> current_calls = 0;
  std::function<Status()> current_answer = [] { return Ok(); };

  explicit Connect(bool unattended = false, std::function<void(Connect&)> before_lease = nullptr)
      : host(unattended) {
    const std::array<std::byte, 32> transport = Fill(0x44);
    session::SessionAuthorization& a = authorization;
    a.V = 3;
    a.Sid = host.binding.SID;
    a.AttemptIdBase64 = host.binding.AttemptIDBase64;
    a.Principal = std::string(kPrincipal);
    a.HostId = host.binding.HostID;
    a.Target = host.binding.Target;
    a.AssociationGeneration = 2;
    a.PolicyRevision = 9;
    a.TwoFactorRequired = !unattended;
    a.SecondFactor = unattended ? "unattended-password" : "host-code";
    a.PolicyAckState = unattended ? "effective-off" : "required";
    a.HostCapabilityDigest = B64(Bytes(32, std::byte{0x55}));
    a.TransportPubBase64 = B64(transport);
    if (unattended) {
      a.PasswordGeneration.Set(3);
      a.KdfSaltBase64.Set(kSalt);
    } else {
      a.PasswordGeneration.SetNull();
      a.KdfSaltBase64.SetNull();
    }
    digest = *session::SessionAuthorizationDigest(a);

    // The host binds the same digest and a setup deadline inside the lease.
    host.binding.AuthorizationDigestBase64 = B64(digest);
    host.binding.SetupExpiresAt = At(kIssued + 200);
    if (unattended) {
      host.challenge.Context.Unattended->SessionAuthorizationDigestBase64 = B64(digest);
    } else {
      host.challenge.Context.Required->SessionAuthorizationDigestBase64 = B64(digest);
    }
    host.Sign(host.key);

    session::AuthorizationExpectation& e = expected.Authorization;
    e = {a.Sid,          a.AttemptIdBase64,     a.Principal,       a.HostId, a.Target, a.SecondFactor,
         unattended ? kSalt : "", a.AssociationGeneration, a.PolicyRevision, unattended ? 3U : 0U,
         a.TwoFactorRequired};
    expected.Factor = host.binding;
    expected.OwnTransportKey = transport;
    std::copy(host.key.public_key.begin(), host.key.public_key.end(), expected.ConnectorKey.begin());
    std::copy(digest.begin(), digest.end(), expected.AuthorizationDigest.begin());
    if (before_lease) before_lease(*this);

    session::LeaseClaimsV3 c;
    c.V = 3;
    c.Iss = "https://signal.test";
    c.Aud = "kiv-p2p-lease-v3";
    c.Sid = a.Sid;
    c.HostId = a.HostId;
    c.Principal = a.Principal;
    c.Epoch = 1;
    // The lease starts just after the factor context, so that its own start is what a check
    // before it meets.
    c.Iat = c.Nbf = kIssued + 3;
    c.Exp = kIssued + 250;
    c.Authorization = a;
    c.AuthorizationDigestBase64 = B64(digest);
    const std::string signed_lease =
        session::testing::SignCompact(service.current, session::testing::Header("k2"), *json::EncodeCanonical(c));
    auto verified = service.verifier.VerifyLeaseV3(signed_lease, At(kIssued + 3), expected.Authorization);
    EXPECT_TRUE(verified) << verified.error().Text();
    if (verified) lease = *verified;
  }

  CurrentFn Current() {
    return [this] {
      ++current_calls;
      return current_answer();
    };
  }
  Result<std::unique_ptr<Factor>> New(const Context& ctx = Context::Background()) {
    return Factor::New(ctx, clock, Current(), lease, expected, host.challenge);
  }
};

// The host's end of the exchange, in process.
class HostPeer : public Peer {
 public:
  explicit HostPeer(pairing::testing::Host& host) : host_(host) {}
  Result<ruzozarwirev3::ConnectFactorPakeB> ExchangeA(const Context& ctx,
                                                     const ruzozarwirev3::ConnectFactorPakeA& a) override {
    ++exchanges;
    if (on_a) on_a(ctx);
    if (ctx.Done()) return Fail(*ctx.Err());
    return host_.AnswerA(a);
  }
  Result<ruzozarwirev3::ConnectFactorConfirmA> ExchangeConfirmA(const Context& ctx,
                                                                const ruzozarwirev3::ConnectFactorConfirmA&) override {
    ++confirms;
    if (ctx.Done()) return Fail(*ctx.Err());
    return host_.ConfirmB(wrong_key ? host_.kca : host_.kcb);
  }
  std::function<void(const Context&)> on_a;
  bool wrong_key = false;
  int exchanges = 0;
  int confirms = 0;

 private:
  pairing::testing::Host& host_;
};

inline Bytes SecretOf(std::string_view text) { return Bytes(AsBytes(text).begin(), AsBytes(text).end()); }

inline bool AllZero(const Bytes& b) {
  return std::all_of(b.begin(), b.end(), [](std::byte x) { return x == std::byte{0}; });
}

}  // namespace kiv::p2p::clientadmission::testing
