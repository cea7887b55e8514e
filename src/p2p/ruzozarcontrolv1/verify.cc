// Verification of a control document against what the host expects of it, and the host's own
// signatures on the documents it sends.
#include <boost/url/parse.hpp>

#include <string>
#include <string_view>
#include <utility>

#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "p2p/ruzozarcontrolv1/internal.h"

namespace kiv::p2p::ruzozarcontrolv1 {
namespace {

Status ContextFault(std::string_view code) { return Refuse(kStageContext, code); }

bool Identity(const json::Value* x, std::string_view revision_member, const VerifyContext& ctx) {
  return !ctx.HostID.empty() && ctx.AssociationGeneration != 0 && ctx.PolicyRevision != 0 &&
         TextOf(x, "hostId") == ctx.HostID && NumOf(x, "associationGeneration") == ctx.AssociationGeneration &&
         NumOf(x, revision_member) == ctx.PolicyRevision;
}

Status Window(const json::Value* x, std::uint64_t limit, std::uint64_t now) {
  const std::uint64_t issued = NumOf(x, "issuedAt");
  const std::uint64_t expires = NumOf(x, "expiresAt");
  if (expires <= issued || (limit != 0 && expires - issued > limit)) return ContextFault("TTL");
  if (now < issued || now >= expires) return ContextFault("TIME");
  return {};
}

bool SameChannel(const json::Value* x, const VerifyContext& ctx) {
  return TextOf(x, "hostChannelId") == ctx.HostChannelID;
}

Status verifySignature(ByteView key, ByteView bytes, const json::Value* sig) {
  const std::string* text = sig == nullptr ? nullptr : sig->if_string();
  if (text == nullptr || key.size() != crypto::kEd25519PublicKeySize || bytes.empty() ||
      !IsCanonicalB64(*text, crypto::kEd25519SignatureSize)) {
    return Refuse(kStageSignature, "SIGNATURE");
  }
  auto raw = encoding::Base64UrlDecode(*text);
  if (!raw || !crypto::Ed25519Verify(key, bytes, *raw)) return Refuse(kStageSignature, "SIGNATURE");
  return {};
}

// The path characters written as they are by the default encoding; all else is %XX.
bool KeptInPath(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

// The path as written is its default encoding: no percent-encoded form of its own.
bool PathInDefaultForm(const boost::urls::url_view& u) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (char ch : u.path()) {
    const auto c = static_cast<unsigned char>(ch);
    if (KeptInPath(c)) {
      encoded.push_back(ch);
    } else {
      encoded += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return encoded == std::string_view(u.encoded_path());
}

// An https URL with a host, no user information and no fragment, in its default path form.
bool PlainHTTPS(const boost::urls::url_view& u) {
  return u.scheme() == "https" && u.has_authority() && !u.host().empty() && !u.has_userinfo() &&
         !u.has_fragment() && PathInDefaultForm(u);
}

Result<Value> Resign(const Value& v, json::Value members) {
  auto shared = std::make_shared<const json::Value>(std::move(members));
  Value copy = ValueAccess::Make(v.Kind(), shared, {});
  std::string raw = copy.Encode();
  return ValueAccess::Make(v.Kind(), std::move(shared), std::move(raw));
}

// Signs `bytes`; the signature as unpadded base64url, or signature:SIGNATURE when it is not
// 64 bytes. The signer's own errors pass through.
Result<std::string> SignBytes(Signer* signer, const Bytes& bytes) {
  Bytes copy = bytes;
  auto sig = signer->Sign(copy);
  if (!sig) return Fail(sig.error());
  if (sig->size() != crypto::kEd25519SignatureSize) return Refuse(kStageSignature, "SIGNATURE");
  return encoding::Base64UrlEncode(*sig);
}

// Sets the string member `name` of the object at `path` below the root; false when absent.
bool SetMember(json::Value& root, std::initializer_list<std::string_view> path, std::string_view name,
               std::string text) {
  json::Value* at = &root;
  for (std::string_view p : path) {
    at = at->Find(p);
    if (at == nullptr) return false;
  }
  json::Value* member = at->Find(name);
  if (member == nullptr) return false;
  *member = json::Value(std::move(text));
  return true;
}

// A fresh decoded copy of a document, as Sign signs it.
Result<Value> Redecode(const Value& v) {
  const std::string encoded = v.Encode();
  return DecodeFor(encoded, TextOf(v.Members(), "hostChannelId"));
}

}  // namespace

bool allowedURL(std::string_view url, const std::vector<std::string>& allowed) {
  auto u = boost::urls::parse_uri(url);
  if (!u || !PlainHTTPS(*u)) return false;
  for (const std::string& entry : allowed) {
    auto a = boost::urls::parse_uri(entry);
    if (!a || !PlainHTTPS(*a) || a->has_query()) continue;
    if (a->encoded_host_and_port() == u->encoded_host_and_port() && a->path() == u->path()) return true;
  }
  return false;
}

Status Verify(const Value& v, std::uint64_t now, const VerifyContext& ctx) {
  const json::Value* tree = v.Members();
  if (tree == nullptr || !IsCanonicalB64(ctx.HostChannelID, 16)) return ContextFault("CHANNEL");
  if (TextOf(tree, "hostChannelId") != ctx.HostChannelID) return ContextFault("CHANNEL");
  const std::string& kind = v.Kind();
  const Direction direction = DirectionOf(kind);
  if (direction == Direction::kUnset || direction != ctx.Dir) return ContextFault("DIRECTION");
  const json::Value* body = Member(tree, "body");
  const json::Value* value = ValueObject(body);

  if (kind == kKindState) {
    if (!ctx.VerifySnapshot || TextOf(value, "hostId") != ctx.HostID) return ContextFault("SNAPSHOT");
    auto snapshot = ReadRecord<ruzozarwirev3::SignedPolicyStateSnapshot>(*body);
    if (!snapshot) return Fail(snapshot.error());
    return ctx.VerifySnapshot(*snapshot);
  }

  const auto& tx = ctx.Transaction;
  if (kind == kKindMetadata || kind == kKindPasswordObservation) {
    if (!SameChannel(value, ctx)) return ContextFault("CHANNEL");
    if (!Identity(value, "policyRevision", ctx)) return ContextFault("IDENTITY");
    if (Status s = Window(value, kMaxLifetimeSeconds, now); !s) return s;
  } else if (kind == kKindTighten) {
    const json::Value* observation = Member(body, "observation");
    const json::Value* obs = Member(observation, "value");
    const json::Value* request = Member(body, "request");
    if (!SameChannel(obs, ctx)) return ContextFault("CHANNEL");
    const json::Value* salt = Member(obs, "kdfSaltBase64");
    if (TextOf(obs, "state") != "absent" || salt == nullptr || !salt->is_null() ||
        !Identity(obs, "policyRevision", ctx) || NumOf(request, "associationGeneration") != ctx.AssociationGeneration ||
        NumOf(request, "expectedPolicyRevision") != ctx.PolicyRevision) {
      return ContextFault("TIGHTEN");
    }
    if (Status s = Window(request, kMaxLifetimeSeconds, now); !s) return s;
    if (Status s = Window(obs, kMaxLifetimeSeconds, now); !s) return s;
    auto bytes = canonicalMap("password", *obs);
    if (!bytes) return Fail(bytes.error());
    if (Status s = verifySignature(ctx.ConnectorPublicKey, *bytes, Member(observation, "connectorSigBase64")); !s) {
      return s;
    }
  } else if (kind == kKindChallengeRequest) {
    if (ctx.PolicyRevision == 0 || NumOf(body, "expectedPolicyRevision") != ctx.PolicyRevision ||
        !ctx.ObservationDigest || TextOf(body, "passwordObservationDigestBase64") != *ctx.ObservationDigest) {
      return ContextFault("OBSERVATION");
    }
    return {};
  } else if (kind == kKindSet) {
    if (!tx || now >= tx->ExpiresAt || TextOf(body, "challengeId") != tx->ChallengeID ||
        TextOf(body, "challengeDigestBase64") != tx->ChallengeDigestBase64 ||
        !IsCanonicalB64(tx->ReauthBindingDigestBase64, 32) ||
        TextOf(body, "reauthBindingDigestBase64") != tx->ReauthBindingDigestBase64) {
      return ContextFault("TRANSACTION");
    }
  } else if (kind == kKindAck) {
    if (!SameChannel(body, ctx)) return ContextFault("CHANNEL");
    if (!Identity(body, "policyRevision", ctx) || now >= NumOf(body, "relaxationExpiresAt")) {
      return ContextFault("ACK");
    }
  } else if (kind == kKindChallenge) {
    if (!SameChannel(value, ctx)) return ContextFault("CHANNEL");
    if (!Identity(value, "expectedPolicyRevision", ctx) || !tx || TextOf(value, "challengeId") != tx->ChallengeID ||
        NumOf(value, "expiresAt") != tx->ExpiresAt) {
      return ContextFault("TRANSACTION");
    }
    if (Status s = Window(value, kMaxLifetimeSeconds, now); !s) return s;
  } else if (kind == kKindReauthStart || kind == kKindReauthReady) {
    if (!SameChannel(value, ctx)) return ContextFault("CHANNEL");
    if (!tx || TextOf(value, "challengeId") != tx->ChallengeID ||
        TextOf(value, "challengeDigestBase64") != tx->ChallengeDigestBase64 ||
        TextOf(value, "hostChannelId") != ctx.HostChannelID || NumOf(value, "expiresAt") != tx->ExpiresAt) {
      return ContextFault("TRANSACTION");
    }
    if (Status s = Window(value, kMaxLifetimeSeconds, now); !s) return s;
    if (kind == kKindReauthStart) {
      if (!allowedURL(TextOf(value, "authorizationUrl"), ctx.AllowedURLs)) return ContextFault("URL");
    } else if (!tx->ReauthBindingDigestBase64.empty() &&
               TextOf(value, "reauthBindingDigestBase64") != tx->ReauthBindingDigestBase64) {
      return ContextFault("TRANSACTION");
    }
  } else if (kind == kKindResult) {
    if (!SameChannel(value, ctx)) return ContextFault("CHANNEL");
    const json::Value* digest = Member(value, "observationDigestBase64");
    const bool digest_ok = ctx.ObservationDigest
                               ? TextOf(value, "observationDigestBase64") == *ctx.ObservationDigest &&
                                     digest != nullptr && digest->is_string()
                               : digest != nullptr && digest->is_null();
    if (!IsCanonicalB64(ctx.RequestID, 16) || TextOf(value, "requestId") != ctx.RequestID ||
        TextOf(tree, "requestId") != ctx.RequestID || !digest_ok ||
        NumOf(value, "associationGeneration") != ctx.AssociationGeneration ||
        NumOf(value, "policyRevision") != ctx.PolicyRevision) {
      return ContextFault("RESULT");
    }
    if (Status s = Window(value, 0, now); !s) return s;
  }

  auto bytes = CanonicalBytes(v, ctx.forms);
  if (!bytes) return Fail(bytes.error());
  if (kind == kKindChallenge && (!tx || encoding::Base64UrlEncode(crypto::Sha256(*bytes)) != tx->ChallengeDigestBase64)) {
    return ContextFault("TRANSACTION");
  }
  if (direction == Direction::kServerToHost) {
    auto key = ctx.ServerKeys.find(TextOf(body, "kid"));
    if (key == ctx.ServerKeys.end()) return Refuse(kStageSignature, "SIGNATURE");
    return verifySignature(key->second, *bytes, Member(body, "sigBase64"));
  }
  const json::Value* sig = kind == kKindTighten ? Member(Member(body, "request"), "connectorSigBase64")
                                                : Member(body, "connectorSigBase64");
  return verifySignature(ctx.ConnectorPublicKey, *bytes, sig);
}

Result<Value> Sign(const Value& v, const FormFuncs& funcs, Signer* signer) {
  if (signer == nullptr) return Refuse(kStageSignature, "SIGNER");
  const Direction direction = DirectionOf(v.Kind());
  if (direction == Direction::kUnset || v.Kind() == kKindChallengeRequest) {
    return Refuse(kStageSignature, "SIGNER_BRANCH");
  }
  if (v.Members() == nullptr) return Refuse(kStageSchema, "FORGED_VALUE");
  if (v.Kind() == kKindTighten) {
    auto copy = Redecode(v);
    if (!copy) return Fail(copy.error());
    json::Value members = *copy->Members();
    const json::Value* obs = Member(Member(Member(&members, "body"), "observation"), "value");
    auto observation_bytes = canonicalMap("password", obs == nullptr ? json::Value() : *obs);
    if (!observation_bytes) return Fail(observation_bytes.error());
    auto observation_sig = SignBytes(signer, *observation_bytes);
    if (!observation_sig) return Fail(observation_sig.error());
    SetMember(members, {"body", "observation"}, "connectorSigBase64", std::move(*observation_sig));
    auto request_bytes = CanonicalBytes(*copy, funcs);
    if (!request_bytes) return Fail(request_bytes.error());
    auto request_sig = SignBytes(signer, *request_bytes);
    if (!request_sig) return Fail(request_sig.error());
    SetMember(members, {"body", "request"}, "connectorSigBase64", std::move(*request_sig));
    return Resign(v, std::move(members));
  }
  auto bytes = CanonicalBytes(v, funcs);
  if (!bytes) return Fail(bytes.error());
  auto sig = SignBytes(signer, *bytes);
  if (!sig) return Fail(sig.error());
  auto copy = Redecode(v);
  if (!copy) return Fail(copy.error());
  json::Value members = *copy->Members();
  SetMember(members, {"body"}, direction == Direction::kServerToHost ? "sigBase64" : "connectorSigBase64",
            std::move(*sig));
  return Resign(v, std::move(members));
}

}  // namespace kiv::p2p::ruzozarcontrolv1
