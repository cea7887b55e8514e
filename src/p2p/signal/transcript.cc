#include "p2p/signal/transcript.h"

#include <fmt/format.h>

#include "base/json/lenient.h"
#include "p2p/quote.h"

namespace kiv::p2p::signal {

namespace {

// The claims as their JSON object, read without regard to case but refusing other members.
struct WireClaims : session::TranscriptClaims {
  static const json::LenientMembers<WireClaims>& Members() {
    using C = session::TranscriptClaims;
    using W = WireClaims;
    static const json::LenientMembers<W> t{
        json::RefuseUnknownMembers{},
        {
            json::Plain<&C::V, W>("v"),
            json::Plain<&C::SID, W>("sid"),
            json::Plain<&C::Gen, W>("gen"),
            json::Plain<&C::Role, W>("role"),
            json::Plain<&C::SelfFp, W>("selfFp"),
            json::Plain<&C::SelfID, W>("selfId"),
            json::Plain<&C::PeerID, W>("peerId"),
            json::Plain<&C::Proto, W>("proto"),
            json::Plain<&C::IAT, W>("iat"),
            json::Plain<&C::Exp, W>("exp"),
        }};
    return t;
  }
};

struct WireTranscript {
  std::string Sid;
  json::Raw C;
  Bytes Sig;
  static const json::LenientMembers<WireTranscript>& Members() {
    using T = WireTranscript;
    static const json::LenientMembers<T> t{
        json::RefuseUnknownMembers{},
        {
            json::Plain<&T::Sid>("sid"),
            json::Plain<&T::C>("c"),
            json::Plain<&T::Sig>("sig"),
        }};
    return t;
  }
};

Error EncodeFailure(std::string_view detail) {
  return Error::New(fmt::format("signal: encode transcript: {}", detail));
}
Error DecodeFailure(std::string_view detail) {
  return Error::New(fmt::format("signal: decode transcript: {}", detail));
}
std::string SignatureLength(std::size_t got) {
  return fmt::format("signature must be {} bytes, got {}", kTranscriptSignatureBytes, got);
}

}  // namespace

Result<std::string> EncodeTranscript(const session::Transcript& transcript) {
  Result<std::string> canonical = session::CanonicalBytes(transcript.Claims);
  if (!canonical) return Fail(Error::Wrap("signal: encode transcript: ", canonical.error()));
  if (canonical->size() <= session::kTranscriptPrefixBytes) {
    return Fail(EncodeFailure("canonical bytes shorter than domain prefix"));
  }
  if (transcript.Sig.size() != kTranscriptSignatureBytes) {
    return Fail(EncodeFailure(SignatureLength(transcript.Sig.size())));
  }
  WireTranscript wire{transcript.Claims.SID,
                      json::Raw{canonical->substr(session::kTranscriptPrefixBytes)},
                      transcript.Sig};
  Result<std::string> bytes = json::EncodeCanonical(wire);
  if (!bytes) return Fail(Error::Wrap("signal: encode transcript: ", bytes.error()));
  return bytes;
}

Result<session::Transcript> DecodeTranscript(std::string_view bytes, std::string_view envelope_sid) {
  WireTranscript wire;
  Status read = json::DecodeLenient(bytes, wire);
  if (!read) {
    if (Is(read.error(), json::ErrTrailingData())) {
      return Fail(DecodeFailure("trailing bytes after transcript object"));
    }
    return Fail(Error::Wrap("signal: decode transcript: ", read.error()));
  }
  if (wire.C.empty()) return Fail(DecodeFailure("missing c"));
  WireClaims claims;
  Status c = json::DecodeLenient(wire.C.bytes, claims);
  if (!c) {
    if (Is(c.error(), json::ErrTrailingData())) return Fail(DecodeFailure("trailing bytes in c"));
    return Fail(Error::Wrap("signal: decode transcript claims: ", c.error()));
  }
  Result<std::string> canonical = session::CanonicalBytes(claims);
  if (!canonical) return Fail(Error::Wrap("signal: decode transcript: ", canonical.error()));
  if (std::string_view(*canonical).substr(session::kTranscriptPrefixBytes) != wire.C.bytes) {
    return Fail(DecodeFailure("noncanonical claims encoding"));
  }
  if (wire.Sid != claims.SID) {
    return Fail(DecodeFailure(fmt::format("outer sid {} != claims sid {}", QuoteText(wire.Sid),
                                          QuoteText(claims.SID))));
  }
  if (!envelope_sid.empty() && wire.Sid != envelope_sid) {
    return Fail(DecodeFailure(fmt::format("transcript sid {} != envelope sid {}",
                                          QuoteText(wire.Sid), QuoteText(envelope_sid))));
  }
  if (wire.Sig.size() != kTranscriptSignatureBytes) {
    return Fail(DecodeFailure(SignatureLength(wire.Sig.size())));
  }
  session::Transcript out{static_cast<const session::TranscriptClaims&>(claims), std::move(wire.Sig)};
  Result<std::string> again = EncodeTranscript(out);
  if (!again) return Fail(Error::Wrap("signal: decode transcript: ", again.error()));
  if (*again != bytes) return Fail(DecodeFailure("noncanonical transcript envelope encoding"));
  return out;
}

}  // namespace kiv::p2p::signal
