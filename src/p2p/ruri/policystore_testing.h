// A durable policy store over a temporary folder, with the control contract generator's keys: the
// service's signed policies, relaxations prepared from its challenge, the effective OFF of an
// acknowledgement and the evidence of a confirmation, all on a fake clock.
#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/clock/clock.h"
#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "base/json/record.h"
#include "base/secret/secret.h"
#include "contract/contract.h"
#include "p2p/durablereplace/durablereplace.h"
#include "p2p/ruri/filepolicy.h"
#include "p2p/ruri/policystate.h"
#include "p2p/ruri/policystore.h"
#include "p2p/ruri/relaxation.h"
#include "p2p/ruzozarcontrolv1/contract_testing.h"

namespace kiv::p2p::ruri::testing {

namespace golden = ruzozarcontrolv1::testing;

// The unattended secret a test sets, which can also be revoked for REQUIRED (counted; a test may
// make revocation fail).
class RevocableSecret final : public pairing::UnattendedSecretProvider, public RequiredSecretRevoker {
 public:
  pairing::UnattendedSecretSnapshot s;
  std::atomic<int> revocations{0};
  bool refuse_revocation = false;
  pairing::UnattendedSecretSnapshot ObserveUnattendedSecret() override { return s; }
  Status RevokeForRequired() override {
    ++revocations;
    if (refuse_revocation) return Fail(Error::New("revocation refused"));
    return Ok();
  }
};

class PolicyStoreFixture {
 public:
  explicit PolicyStoreFixture(const std::string& name)
      : clock(Time::FromUnixSeconds(static_cast<std::int64_t>(golden::kNow))) {
    EXPECT_TRUE(contract::InitializeContracts());
    dir = std::filesystem::path(::testing::TempDir()) / ("policystore-" + name + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    path = (dir / "state" / std::string(kPolicyStateFile)).string();
    Bytes key = golden::Hex(golden::kConnectorSeedHex);
    const Bytes pub = golden::Hex(golden::kConnectorPubHex);
    key.insert(key.end(), pub.begin(), pub.end());
    connector = Secret(ByteView(key));
    secrets = std::make_shared<RevocableSecret>();
    secrets->s.State = pairing::UnattendedSecretState::kPresent;
    secrets->s.HostID = std::string(golden::kHostID);
    secrets->s.PasswordGeneration = 4;
    secrets->s.KDFSaltBase64 = std::string(golden::kSalt);
    secrets->s.Token = "unattended:4:salt:true";
    verifier = *PinnedPolicySnapshotVerifier::New({{std::string(golden::kKid), golden::Hex(golden::kServerPubHex)}});
    off = *PinnedOffConfirmationVerifier::New({{std::string(golden::kKid), golden::Hex(golden::kServerPubHex)}},
                                              [this] { return mono.load(); });
  }
  ~PolicyStoreFixture() { std::filesystem::remove_all(dir); }

  // The replace the store writes through: counted, with a hook that runs first and may fail it.
  ReplaceFunc Replace() {
    return [this](const std::string& from, const std::string& to) -> Status {
      ++replaces;
      if (before_replace) {
        if (Status s = before_replace(from); !s) return s;
      }
      return durablereplace::Replace(from, to);
    };
  }

  DurablePolicyStore::Opened Open() {
    return OpenDurablePolicyStoreWithOffConfirmation(path, connector, verifier, off, &clock, secrets, Replace());
  }
  std::shared_ptr<DurablePolicyStore> OpenOk() {
    DurablePolicyStore::Opened o = Open();
    EXPECT_TRUE(o.store && o.err) << (o.err ? "" : o.err.error().Text());
    return o.store;
  }

  std::int64_t Now() const { return clock.Now().UnixSeconds(); }

  static SignedPolicyStateSnapshot ServerSigned(const PolicyStateSnapshot& v) {
    const Secret seed(ByteView(golden::Hex(golden::kServerSeedHex)));
    auto bytes = PolicyStateBytes(v);
    EXPECT_TRUE(bytes);
    auto sig = crypto::Ed25519Sign(seed, bytes ? *bytes : Bytes{});
    return SignedPolicyStateSnapshot{v, std::string(golden::kKid), encoding::Base64UrlEncode(*sig)};
  }

  static SignedPolicyStateSnapshot Required(std::uint64_t revision, std::uint64_t association = 3) {
    PolicyStateSnapshot v{std::string(golden::kHostID), association, revision};
    v.V = 1;
    v.State = "required";
    v.TwoFactorRequired = true;
    v.SecondFactor = "host-code";
    return ServerSigned(v);
  }

  // A relaxation of the service's challenge against a policy at `revision` for the secret `secrets`
  // holds (its generation and salt), issued now and
  // expiring in `lifetime` seconds; `variant` makes the challenge (and so the transaction) differ.
  std::unique_ptr<PreparedPolicyRelaxation> Relax(std::uint64_t revision, int variant = 0,
                                                  std::uint64_t lifetime = 60, std::uint64_t association = 3) {
    auto tree = json::DecodeStrict(golden::Golden("challenge").json,
                                   json::Limits(1 << 16, 16, {json::DepthRule::Scalars::kDoNotCount,
                                                              json::DepthRule::Root::kLevel0}));
    auto signed_challenge = *json::FromValue<SignedPolicyChangeChallenge>(*tree->Find("body"));
    PolicyChangeChallenge c = signed_challenge.Value;
    c.ExpectedPolicyRevision = revision;
    c.AssociationGeneration = association;
    c.IssuedAt = static_cast<std::uint64_t>(Now());
    c.ExpiresAt = c.IssuedAt + lifetime;
    c.PasswordGeneration = secrets->s.PasswordGeneration;
    c.KdfSaltBase64 = secrets->s.KDFSaltBase64;
    if (variant != 0) {
      Bytes nonce(16, std::byte(variant & 0xff));
      nonce[0] = std::byte((variant >> 8) & 0xff);
      c.Nonce = encoding::Base64UrlEncode(nonce);
    }
    const Secret seed(ByteView(golden::Hex(golden::kServerSeedHex)));
    auto sig = crypto::Ed25519Sign(seed, PolicyChangeChallengeBytes(c));
    RelaxationInput in;
    in.reauth_binding_digest = std::string(golden::kBindingDigest);
    in.ServerKeys.emplace(std::string(golden::kKid), golden::Hex(golden::kServerPubHex));
    in.ConnectorKey = &connector;
    in.Secrets = secrets.get();
    in.Challenge = SignedPolicyChangeChallenge{c, std::string(golden::kKid), encoding::Base64UrlEncode(*sig)};
    in.Principal = c.Principal;
    in.HostID = std::string(golden::kHostID);
    in.HostChannelID = std::string(golden::kChannel);
    in.AssociationGeneration = association;
    in.PolicyRevision = revision;
    in.Now = Now();
    auto prepared = PreparePolicyRelaxation(in);
    EXPECT_TRUE(prepared) << (prepared ? "" : prepared.error().Text());
    if (!prepared) return nullptr;
    challenge_expires = c.ExpiresAt;
    return std::move(prepared->Record);
  }

  // The service's pending OFF for a relaxation: the next revision, expiring at `expires` (the
  // challenge's expiry when 0).
  SignedPolicyStateSnapshot Pending(const PreparedPolicyRelaxation& relax, std::uint64_t revision,
                                    std::uint64_t expires = 0, std::uint64_t association = 3) const {
    PolicyStateSnapshot v{std::string(golden::kHostID), association, revision};
    v.V = 1;
    v.State = "pending-off";
    v.TwoFactorRequired = true;
    v.SecondFactor = "host-code";
    v.TransactionDigest = relax.TransactionDigest();
    v.RelaxationExpiresAt = expires != 0 ? expires : relax.ChallengeExpiresAt();
    v.PasswordGeneration = secrets->s.PasswordGeneration;
    v.KdfSaltBase64 = secrets->s.KDFSaltBase64;
    return ServerSigned(v);
  }

  static SignedPolicyStateSnapshot Effective(const SignedPolicyStateSnapshot& pending, const HostPolicyAck& ack) {
    PolicyStateSnapshot v = pending.Value;
    v.State = "effective-off";
    v.TwoFactorRequired = false;
    v.SecondFactor = "unattended-password";
    v.HostAckDigest = *HostPolicyAckDigest(ack);
    return ServerSigned(v);
  }

  // The host's observation of its password under the acknowledgement and the service's "stored"
  // result for it, both issued at `issued_at` (now when 0), sent at the current monotonic reading.
  OffConfirmationEvidence Evidence(const HostPolicyAck& ack, std::uint64_t issued_at = 0) {
    const std::uint64_t at = issued_at != 0 ? issued_at : static_cast<std::uint64_t>(Now());
    ruzozarcontrolv1::HostPasswordObservation o;
    o.V = 1;
    o.HostID = ack.HostID;
    o.AssociationGeneration = ack.AssociationGeneration;
    o.PolicyRevision = ack.PolicyRevision;
    o.HostChannelID = ack.HostChannelID;
    o.Nonce = "QkJCQkJCQkJCQkJCQkJCQg";
    o.State = "set";
    o.PasswordGeneration = ack.PasswordGeneration;
    o.KdfSaltBase64 = ack.KdfSaltBase64;
    o.IssuedAt = at;
    o.ExpiresAt = at + 60;
    OffConfirmationEvidence e;
    e.ObservationRequestID = std::string(golden::kResultRequestID);
    e.Observation.Value = o;
    e.Observation.ConnectorSigBase64 = SignObservation(o);
    ruzozarcontrolv1::HostControlResult r;
    r.V = 1;
    r.RequestID = e.ObservationRequestID;
    r.HostChannelID = ack.HostChannelID;
    r.ObservationDigestBase64 = encoding::Base64UrlEncode(*ruzozarcontrolv1::HostPasswordObservationDigest(o));
    r.Outcome = "stored";
    r.AssociationGeneration = ack.AssociationGeneration;
    r.PolicyRevision = ack.PolicyRevision;
    r.IssuedAt = at;
    r.ExpiresAt = at + 60;
    e.Result = SignResult(r);
    e.SentMonotonic = mono.load();
    return e;
  }
  // An observation the contract refuses has no bytes: it is signed over nothing.
  std::string SignObservation(const ruzozarcontrolv1::HostPasswordObservation& o) {
    auto bytes = ruzozarcontrolv1::HostPasswordObservationBytes(o);
    return encoding::Base64UrlEncode(*crypto::Ed25519Sign(connector, bytes ? *bytes : Bytes{}));
  }
  static ruzozarcontrolv1::SignedHostControlResult SignResult(const ruzozarcontrolv1::HostControlResult& r) {
    const Secret seed(ByteView(golden::Hex(golden::kServerSeedHex)));
    auto bytes = ruzozarcontrolv1::HostControlResultBytes(r);
    EXPECT_TRUE(bytes);
    return {r, std::string(golden::kKid), encoding::Base64UrlEncode(*crypto::Ed25519Sign(seed, bytes ? *bytes : Bytes{}))};
  }

  // Runs a store from nothing to "effective-off" at revision 10 (REQUIRED at 9 first) and gives
  // the acknowledgement.
  struct OffRun {
    SignedPolicyStateSnapshot pending;
    HostPolicyAck ack;
    SignedPolicyStateSnapshot effective;
  };
  OffRun ToEffectiveOff(DurablePolicyStore& store, bool install_effective = true) {
    OffRun run;
    EXPECT_TRUE(store.InstallRequired(Required(9)));
    auto relax = Relax(9);
    run.pending = Pending(*relax, 10);
    auto ack = store.PrepareOff(golden::kChannel, relax.get(), run.pending);
    EXPECT_TRUE(ack) << (ack ? "" : ack.error().Text());
    if (!ack) return run;
    run.ack = *ack;
    run.effective = Effective(run.pending, run.ack);
    if (install_effective) {
      Status s = store.InstallEffectiveOff(run.effective);
      EXPECT_TRUE(s) << (s ? "" : s.error().Text());
    }
    return run;
  }

  std::string FileText() const {
    std::stringstream s;
    s << std::ifstream(path, std::ios::binary).rdbuf();
    return s.str();
  }
  DurablePolicyRecord FileRecord() const {
    auto r = readPolicyRecord(path);
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    return r ? *r : DurablePolicyRecord{};
  }
  void WriteFile(const std::string& text) const {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }

  FakeClock clock;
  std::atomic<std::int64_t> mono{1'000'000'000};
  std::filesystem::path dir;
  std::string path;
  Secret connector;
  std::shared_ptr<RevocableSecret> secrets;
  std::shared_ptr<PinnedPolicySnapshotVerifier> verifier;
  std::shared_ptr<PinnedOffConfirmationVerifier> off;
  std::function<Status(const std::string& temp)> before_replace;
  int replaces = 0;
  std::uint64_t challenge_expires = 0;
};

}  // namespace kiv::p2p::ruri::testing
