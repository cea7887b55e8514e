#include "p2p/session/lease.h"

#include <limits>
#include <vector>

#include <fmt/format.h>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "p2p/quote.h"
#include "p2p/session/jws.h"

namespace kiv::p2p::session {

namespace {

Error Refuse(std::string text) { return Error::New(std::move(text)); }

// The protected header of a lease.
struct LeaseJWSHeader {
  std::string Alg;
  std::string Kid;
  static const json::LenientMembers<LeaseJWSHeader>& Members() {
    static const json::LenientMembers<LeaseJWSHeader> table{
        json::Plain<&LeaseJWSHeader::Alg>("alg"),
        json::Plain<&LeaseJWSHeader::Kid>("kid"),
    };
    return table;
  }
};

// The check-and-record both guards share: refused below 1, refused at or under the highest value
// accepted for the sid, else recorded at once.
Status Accept(std::mutex& mu, std::map<std::string, std::int64_t, std::less<>>& highest,
              std::string_view sid, std::int64_t value, std::string_view below_one,
              std::string_view replay) {
  if (value <= 0) return Fail(Refuse(fmt::format(fmt::runtime(below_one), value)));
  std::lock_guard lock(mu);
  auto it = highest.find(sid);
  if (it != highest.end() && it->second >= value) {
    return Fail(Refuse(fmt::format(fmt::runtime(replay), value, it->second, sid)));
  }
  if (it == highest.end()) {
    highest.emplace(std::string(sid), value);
  } else {
    it->second = value;
  }
  return Ok();
}

}  // namespace

const json::LenientMembers<LeaseClaims>& LeaseClaims::Members() {
  static const json::LenientMembers<LeaseClaims> table{
      json::Plain<&LeaseClaims::Iss>("iss"),
      json::Plain<&LeaseClaims::Aud>("aud"),
      json::Plain<&LeaseClaims::Sid>("sid"),
      json::Plain<&LeaseClaims::HostId>("hostId"),
      json::Plain<&LeaseClaims::Principal>("principal"),
      json::Plain<&LeaseClaims::Epoch>("epoch"),
      json::Plain<&LeaseClaims::Iat>("iat"),
      json::Plain<&LeaseClaims::Nbf>("nbf"),
      json::Plain<&LeaseClaims::Exp>("exp"),
  };
  return table;
}

bool IsSessionID(std::string_view sid) {
  if (sid.size() != 32) return false;
  for (char c : sid) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Status EpochGuard::CheckAndAccept(std::string_view sid, std::int64_t epoch) {
  return Accept(mu_, highest_, sid, epoch, "p2p/session: lease epoch must be >= 1, got {}",
                            "p2p/session: lease epoch replay: epoch {} <= highest accepted {} for sid {}");
}

Status ReplayGuard::CheckAndAccept(std::string_view sid, std::int64_t gen) {
  return Accept(mu_, highest_, sid, gen, "replay: gen must be >= 1, got {}",
                             "replay: gen {} <= highest accepted {} for sid {}");
}

const LeaseSigningKey* LeaseVerifier::KeyFor(std::string_view kid) const {
  if (kid == Current.KID && Current.Pubkey.size() == crypto::kEd25519PublicKeySize) return &Current;
  if (Previous && kid == Previous->KID && Previous->Pubkey.size() == crypto::kEd25519PublicKeySize) {
    return &*Previous;
  }
  return nullptr;
}

Result<LeaseClaims> LeaseVerifier::VerifyLease(std::string_view lease, Time now) const {
  CompactJWSParts parts = SplitCompactJWS(lease);
  if (parts.size() != 3) {
    return Fail(Refuse(fmt::format(
        "p2p/session: lease: malformed compact JWS (want 3 dot-separated segments, got {})", parts.size())));
  }
  auto header = encoding::Base64UrlDecode(parts[0]);
  if (!header) return Fail(Error::Wrap("p2p/session: lease: malformed header segment: ", header.error()));
  auto payload = encoding::Base64UrlDecode(parts[1]);
  if (!payload) return Fail(Error::Wrap("p2p/session: lease: malformed payload segment: ", payload.error()));
  auto sig = encoding::Base64UrlDecode(parts[2]);
  if (!sig) return Fail(Error::Wrap("p2p/session: lease: malformed signature segment: ", sig.error()));

  LeaseJWSHeader h;
  if (Status s = json::DecodeLenient(AsText(*header), h, kJWSLimits); !s) {
    return Fail(Error::Wrap("p2p/session: lease: malformed header JSON: ", s.error()));
  }
  if (h.Alg != kJWSAlgorithm) {
    return Fail(Refuse(fmt::format("p2p/session: lease: unsupported alg {}, want EdDSA", QuoteText(h.Alg))));
  }
  const LeaseSigningKey* key = KeyFor(h.Kid);
  if (key == nullptr) {
    return Fail(Refuse(fmt::format("p2p/session: lease: unrecognized kid {}", QuoteText(h.Kid))));
  }
  if (!crypto::Ed25519Verify(key->Pubkey, AsBytes(SigningInput(lease)), *sig)) {
    return Fail(
        Refuse(fmt::format("p2p/session: lease: signature verification failed for kid {}", QuoteText(h.Kid))));
  }

  LeaseClaims c;
  if (Status s = json::DecodeLenient(AsText(*payload), c, kJWSLimits); !s) {
    return Fail(Error::Wrap("p2p/session: lease: malformed claims JSON: ", s.error()));
  }
  if (c.Aud != kLeaseAudience) {
    return Fail(Refuse(fmt::format("p2p/session: lease: unexpected aud {}, want {}", QuoteText(c.Aud),
                                   QuoteText(kLeaseAudience))));
  }
  if (!ExpectedIss.empty() && c.Iss != ExpectedIss) {
    return Fail(Refuse(fmt::format("p2p/session: lease: unexpected iss {}", QuoteText(c.Iss))));
  }
  if (!IsSessionID(c.Sid)) {
    return Fail(Refuse(
        fmt::format("p2p/session: lease: sid must be 32 lowercase hex chars, got {}", QuoteText(c.Sid))));
  }
  if (c.Exp <= c.Iat) {
    return Fail(
        Refuse(fmt::format("p2p/session: lease: exp ({}) must be strictly after iat ({})", c.Exp, c.Iat)));
  }
  // iat + 300 >= exp, without overflow: an iat within 300 of the largest value fails here.
  if (c.Iat > std::numeric_limits<std::int64_t>::max() - kMaxLeaseWindowSeconds ||
      c.Iat + kMaxLeaseWindowSeconds < c.Exp) {
    return Fail(Refuse(fmt::format("p2p/session: lease: validity window (exp={}, iat={}) exceeds max {}s",
                                   c.Exp, c.Iat, kMaxLeaseWindowSeconds)));
  }
  if (c.Nbf > c.Exp) {
    return Fail(Refuse(fmt::format("p2p/session: lease: nbf ({}) must not be after exp ({})", c.Nbf, c.Exp)));
  }
  if (c.Epoch < 1) return Fail(Refuse(fmt::format("p2p/session: lease: epoch must be >= 1, got {}", c.Epoch)));
  // The clock's seconds lie far inside the 64-bit range, so the skew is added to them, never to
  // a claim that may sit at either limit.
  const std::int64_t secs = now.UnixSeconds();
  if (secs + kLeaseSkewSeconds < c.Nbf) {
    return Fail(Refuse(fmt::format("p2p/session: lease: not yet valid (nbf={}, now={}, skew={}s)", c.Nbf, secs,
                                   kLeaseSkewSeconds)));
  }
  if (secs - kLeaseSkewSeconds > c.Exp) {
    return Fail(Refuse(fmt::format("p2p/session: lease: expired (exp={}, now={}, skew={}s)", c.Exp, secs,
                                   kLeaseSkewSeconds)));
  }
  if (Epochs == nullptr) return Fail(Refuse("p2p/session: lease: verifier has no EpochGuard configured"));
  if (Status s = Epochs->CheckAndAccept(c.Sid, c.Epoch); !s) return Fail(s.error());
  return c;
}

}  // namespace kiv::p2p::session
