// Admission attempts over real connect factors: the host's factor manager proves the host code or
// the unattended password with the device's own client, the session authorization is verified
// through the contract, and the lease is signed and verified as the host verifies it.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "p2p/pairing/factorhost_testing.h"
#include "p2p/ruri/admission.h"
#include "p2p/ruri/admission_testing.h"
#include "p2p/session/lease_testing.h"
#include "p2p/session/lease_v3.h"

namespace kiv::p2p::ruri::testing {

inline std::string SidOf(int n) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%032x", n);
  return buf;
}

// One session ready to become an attempt: its factor result, evidence, binding and lease.
struct MadeSession {
  std::shared_ptr<pairing::ConnectFactorResult> result;
  std::shared_ptr<AdmissionEvidence> evidence;
  AdmissionBinding binding;
  session::SessionAuthorization authorization;
  session::VerifiedLeaseContextV3 lease;
};

class AttemptRig {
 public:
  pairing::testing::FactorHost host;
  session::testing::RotatedKeysVerifier lease_keys;
  std::shared_ptr<AdmissionAuthorityOwner> owner;
  int next_session = 1;

  AttemptRig() { owner = NewOwner(Registration(false)); }

  Time Now() const { return host.Now(); }
  // The factor context's expiry, 60 s after the rig's start.
  Time Deadline() const { return pairing::testing::At(pairing::testing::kIssued + 60); }

  // The published authority: the host code, or the unattended password as the host's custodian
  // holds it now.
  AdmissionAuthoritySnapshot Registration(bool unattended) const {
    if (!unattended) return RequiredAuthority(3, 9, 4);
    const pairing::UnattendedSecretSnapshot s = host.secrets->ObserveUnattendedSecret();
    return UnattendedAuthority(3, 9, 4, s.PasswordGeneration, s.Token);
  }

  session::SessionAuthorization Authorization(const std::string& sid, const std::string& target, int attempt,
                                              bool unattended) const {
    session::SessionAuthorization a;
    a.V = 3;
    a.Sid = sid;
    a.AttemptIdBase64 = encoding::Base64UrlEncode(Bytes(16, static_cast<std::byte>(attempt)));
    a.Principal = std::string(pairing::testing::kPrincipal);
    a.HostId = host.host_id;
    a.Target = target;
    a.AssociationGeneration = 3;
    a.PolicyRevision = 9;
    a.HostCapabilityDigest = encoding::Base64UrlEncode(Bytes(32, std::byte{2}));
    a.TransportPubBase64 = encoding::Base64UrlEncode(Bytes(32, std::byte{3}));
    if (unattended) {
      const pairing::UnattendedSecretSnapshot s = host.secrets->ObserveUnattendedSecret();
      a.TwoFactorRequired = false;
      a.SecondFactor = "unattended-password";
      a.PolicyAckState = "effective-off";
      a.PasswordGeneration.Set(s.PasswordGeneration);
      a.KdfSaltBase64.Set(s.KDFSaltBase64);
    } else {
      a.TwoFactorRequired = true;
      a.SecondFactor = "host-code";
      a.PolicyAckState = "required";
      a.PasswordGeneration.SetNull();
      a.KdfSaltBase64.SetNull();
    }
    return a;
  }

  // A session of `target` whose factor was proven just now, under the host code or the
  // unattended password (which must be set).
  MadeSession Make(const std::string& target = "vnc", bool unattended = false) {
    MadeSession m;
    const int n = next_session++;
    // A manager accepts five host-code starts a minute: a fresh one every five sessions.
    if (n % 5 == 0) host.manager = host.NewManager();
    const std::string sid = SidOf(n);
    m.authorization = Authorization(sid, target, n % 250 + 1, unattended);
    auto digest = session::SessionAuthorizationDigest(m.authorization);
    EXPECT_TRUE(digest);
    if (!digest) return m;
    const std::string digest_text = encoding::Base64UrlEncode(ByteView(digest->data(), digest->size()));
    pairing::ConnectFactorBinding b{sid,
                                    m.authorization.AttemptIdBase64,
                                    host.host_id,
                                    m.authorization.Principal,
                                    target,
                                    digest_text,
                                    "E:1",
                                    "host-session-1",
                                    Now() + std::chrono::seconds(300)};
    std::unique_ptr<pairing::ConnectFactorClient> client;
    if (unattended) {
      // The attempt budget takes one unattended attempt a second.
      host.Seconds(1);
      pairing::UnattendedFactorBinding u;
      static_cast<pairing::ConnectFactorBinding&>(u) = b;
      const pairing::UnattendedSecretSnapshot s = host.secrets->ObserveUnattendedSecret();
      u.PasswordGeneration = s.PasswordGeneration;
      u.KdfSaltBase64 = s.KDFSaltBase64;
      auto challenge = host.manager->BeginUnattended(Now(), u);
      EXPECT_TRUE(challenge) << (challenge ? "" : challenge.error().Text());
      if (!challenge) return m;
      client = host.PasswordClient(*challenge, u);
    } else {
      auto begun = host.manager->Begin(Now(), b);
      EXPECT_TRUE(begun) << (begun ? "" : begun.error().Text());
      if (!begun) return m;
      client = host.CodeClient(*begun, b);
    }
    if (!client) return m;
    auto result = host.Run(*client, *host.manager);
    EXPECT_TRUE(result) << (result ? "" : result.error().Text());
    if (!result) return m;
    m.result = *result;
    m.lease = Lease(m.authorization);
    if (unattended) {
      m.evidence = NewUnattendedPasswordAdmissionEvidence(m.result, *m.result->Context().Unattended,
                                                          m.lease.Authorization(),
                                                          host.secrets->ObserveUnattendedSecret());
    } else {
      m.evidence = NewRequiredFactorAdmissionEvidence(m.result, *m.result->Context().Required, m.lease.Authorization());
    }
    EXPECT_TRUE(m.evidence);
    m.binding = {sid, m.authorization.AttemptIdBase64, target, Registration(unattended)};
    m.binding.Authority.LeaseAuthorizationDigest = digest_text;
    return m;
  }

  // The lease of the authorization, signed for 120 s from now and verified as the host does.
  session::VerifiedLeaseContextV3 Lease(const session::SessionAuthorization& a) {
    session::LeaseClaimsV3 c;
    c.V = 3;
    c.Iss = "https://signal.test";
    c.Aud = "kiv-p2p-lease-v3";
    c.Sid = a.Sid;
    c.HostId = a.HostId;
    c.Principal = a.Principal;
    c.Epoch = static_cast<std::uint64_t>(next_session);
    c.Iat = c.Nbf = static_cast<std::uint64_t>(Now().UnixSeconds());
    c.Exp = c.Iat + 120;
    c.Authorization = a;
    auto d = session::SessionAuthorizationDigest(a);
    if (d) c.AuthorizationDigestBase64 = encoding::Base64UrlEncode(ByteView(d->data(), d->size()));
    auto payload = json::EncodeCanonical(c);
    const std::string jws = session::testing::SignCompact(lease_keys.current, session::testing::Header("k2"),
                                                          payload ? *payload : "");
    session::HostLeaseExpectation e;
    e.SID = a.Sid;
    e.HostID = a.HostId;
    e.EnabledTargets = {"rdp", "vnc", "stream"};
    e.AssociationGeneration = a.AssociationGeneration;
    e.PolicyRevision = a.PolicyRevision;
    e.TwoFactorRequired = a.TwoFactorRequired;
    e.SecondFactor = a.SecondFactor;
    e.PasswordGeneration = a.PasswordGeneration.value();
    e.KDFSaltBase64 = a.KdfSaltBase64.value();
    auto verified = lease_keys.verifier.VerifyLeaseV3ForHost(jws, Now(), e);
    EXPECT_TRUE(verified) << (verified ? "" : verified.error().Text());
    return verified ? *verified : session::VerifiedLeaseContextV3{};
  }

  Result<std::shared_ptr<AdmissionAttempt>> Attempt(MadeSession& m) {
    return NewAdmissionAttemptWithTicket(owner, owner->Ticket(), m.evidence, m.binding);
  }
  std::shared_ptr<AdmissionAttempt> MustAttempt(MadeSession& m) {
    auto a = Attempt(m);
    EXPECT_TRUE(a) << (a ? "" : a.error().Text());
    return a ? *a : nullptr;
  }
};

}  // namespace kiv::p2p::ruri::testing
