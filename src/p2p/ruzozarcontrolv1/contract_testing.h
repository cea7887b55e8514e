// Test helpers of the control contract: the golden documents of testdata/golden.py, the three
// outside forms written from their layouts, seeded signers, the context each golden document
// verifies under, and edits of a document's JSON.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "base/secret/secret.h"
#include "p2p/ruzozarcontrolv1/contract.h"

namespace kiv::p2p::ruzozarcontrolv1::testing {

#include "p2p/ruzozarcontrolv1/testdata/golden.inc"

inline Bytes Hex(std::string_view hex) { return *encoding::HexDecode(hex); }
inline std::string HexOf(ByteView b) { return encoding::HexEncode(b); }

// Framing as the canonical forms write it.
struct Framer {
  Bytes out;
  Framer& Item(ByteView b) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::byte>(static_cast<std::uint64_t>(b.size()) >> (8 * i)));
    out.insert(out.end(), b.begin(), b.end());
    return *this;
  }
  Framer& Text(std::string_view s) { return Item(AsBytes(s)); }
  static Bytes U64(std::uint64_t n) {
    Bytes b;
    for (int i = 7; i >= 0; --i) b.push_back(static_cast<std::byte>(n >> (8 * i)));
    return b;
  }
  Framer& Num(std::uint64_t n) { return Item(U64(n)); }
  Framer& Raw(std::string_view b64) { return Item(*encoding::Base64UrlDecode(b64)); }
  Framer& Flag(bool f) { return Item(Bytes{f ? std::byte{1} : std::byte{0}}); }
  template <class T, class F>
  Framer& Opt(const std::optional<T>& v, F&& encode) {
    if (!v) return Item(Bytes{std::byte{0}});
    Bytes b{std::byte{1}};
    const Bytes inner = encode(*v);
    b.insert(b.end(), inner.begin(), inner.end());
    return Item(b);
  }
};

inline Bytes TestChallengeBytes(const ruzozarwirev3::PolicyChangeChallenge& c) {
  Framer f;
  f.Text("kiv-policy-change-challenge-v1").Num(1).Raw(c.ChallengeID).Raw(c.HostChannelID).Raw(c.Nonce);
  f.Text(c.Principal).Text(c.HostID).Num(c.AssociationGeneration).Num(c.ExpectedPolicyRevision);
  f.Flag(c.DesiredTwoFactorRequired).Num(c.PasswordGeneration).Raw(c.KdfSaltBase64).Num(c.IssuedAt).Num(c.ExpiresAt);
  return f.out;
}

inline Result<Bytes> TestStateBytes(const ruzozarwirev3::PolicyStateSnapshot& s) {
  auto raw = [](const std::string& b64) { return *encoding::Base64UrlDecode(b64); };
  Framer f;
  f.Text("kiv-policy-state-v1").Num(1).Text(s.HostID).Num(s.AssociationGeneration).Num(s.PolicyRevision);
  f.Text(s.State).Flag(s.TwoFactorRequired).Text(s.SecondFactor);
  f.Opt(s.TransactionDigest, raw).Opt(s.HostAckDigest, raw).Opt(s.RelaxationExpiresAt, Framer::U64);
  f.Opt(s.PasswordGeneration, Framer::U64).Opt(s.KdfSaltBase64, raw);
  return f.out;
}

inline Bytes TestAckBytes(const ruzozarwirev3::HostPolicyAck& a) {
  Framer f;
  f.Text("kiv-host-policy-ack-v1").Num(1).Text(a.HostID).Num(a.AssociationGeneration).Num(a.PolicyRevision);
  f.Raw(a.TransactionDigest).Raw(a.PreparedStateDigest).Raw(a.HostChannelID).Num(a.RelaxationExpiresAt);
  f.Num(a.PasswordGeneration).Raw(a.KdfSaltBase64);
  return f.out;
}

inline FormFuncs TestForms() { return FormFuncs{TestChallengeBytes, TestStateBytes, TestAckBytes}; }

// An Ed25519 signer over a fixed seed; `truncate` drops bytes of each signature.
class SeedSigner : public Signer {
 public:
  explicit SeedSigner(std::string_view seed_hex, std::size_t truncate = 0)
      : seed_(ByteView(Hex(seed_hex))), truncate_(truncate) {}
  Result<Bytes> Sign(ByteView message) override {
    ++calls;
    auto sig = crypto::Ed25519Sign(seed_, message);
    if (!sig) return Fail(sig.error());
    return Bytes(sig->begin(), sig->end() - static_cast<std::ptrdiff_t>(truncate_));
  }
  int calls = 0;

 private:
  Secret seed_;
  std::size_t truncate_;
};

inline const GoldenDocument& Golden(std::string_view name) {
  for (const GoldenDocument& d : kGoldenDocuments) {
    if (d.name == name) return d;
  }
  std::abort();
}

// The context under which a golden document verifies at kNow.
inline VerifyContext GoldenContext(const GoldenDocument& d) {
  VerifyContext ctx;
  ctx.HostChannelID = std::string(kChannel);
  ctx.HostID = std::string(kHostID);
  ctx.AssociationGeneration = 3;
  ctx.PolicyRevision = d.revision;
  ctx.Dir = DirectionOf(d.kind);
  ctx.ConnectorPublicKey = Hex(kConnectorPubHex);
  ctx.ServerKeys.emplace(std::string(kKid), Hex(kServerPubHex));
  ctx.forms = TestForms();
  ctx.Transaction = PolicyTransaction{std::string(kChallengeID), std::string(kChallengeDigest),
                                      std::string(kBindingDigest), kNow + 60};
  ctx.RequestID = std::string(kResultRequestID);
  ctx.ObservationDigest = std::string(kObservationDigest);
  ctx.VerifySnapshot = [](const ruzozarwirev3::SignedPolicyStateSnapshot& s) -> Status {
    auto bytes = TestStateBytes(s.Value);
    auto sig = encoding::Base64UrlDecode(s.SigBase64);
    if (!sig || s.Kid != kKid || !crypto::Ed25519Verify(Hex(kServerPubHex), *bytes, *sig)) {
      return Fail(MakeContractError(kStageSignature, "SIGNATURE"));
    }
    return {};
  };
  ctx.AllowedURLs = {"https://account.example.test/reauth"};
  return ctx;
}

// The document's JSON with the member at `path` set to `v` (or removed when `remove`).
inline std::string Edit(std::string_view doc, std::initializer_list<std::string_view> path, json::Value v,
                        bool remove = false) {
  auto tree = json::DecodeStrict(doc, json::Limits(1 << 20, 64, {json::DepthRule::Scalars::kDoNotCount,
                                                                 json::DepthRule::Root::kLevel0}));
  json::Value* at = &*tree;
  std::vector<std::string_view> names(path);
  for (std::size_t i = 0; i + 1 < names.size(); ++i) at = at->Find(names[i]);
  json::Object& obj = *at->if_object();
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it->name == names.back()) {
      if (remove) {
        obj.erase(it);
      } else {
        it->value = std::move(v);
      }
      return json::Encode(*tree, json::WriteOptions{});
    }
  }
  obj.push_back(json::Member{std::string(names.back()), std::move(v)});
  return json::Encode(*tree, json::WriteOptions{});
}

inline std::string CodeOf(const Error& e) {
  const ContractError* c = AsContractError(e);
  return c == nullptr ? "not a contract error: " + e.Text() : c->Text();
}

}  // namespace kiv::p2p::ruzozarcontrolv1::testing
