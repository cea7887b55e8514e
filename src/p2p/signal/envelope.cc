#include "p2p/signal/envelope.h"

#include <charconv>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "base/encoding/casefold.h"
#include "base/json/tokenizer.h"
#include "base/secret/secret.h"
#include "p2p/quote.h"

namespace kiv::p2p::signal {

const Error& ErrInvalidRoutingEnvelope() {
  static const Error e = Error::New("signal: invalid routing envelope");
  return e;
}

bool IsInvalidRoutingEnvelope(const Error& err) { return Is(err, ErrInvalidRoutingEnvelope()); }

namespace {

Error Invalid(std::string_view detail) {
  return Error::Wrap("", ErrInvalidRoutingEnvelope(), fmt::format(": {}", detail));
}

enum class Routing { kNone, kV, kType, kSID };

// A name longer than this cannot fold to "v", "type" or "sid": four code points, each at most a
// twelve-byte escaped pair.
constexpr std::size_t kMaxRoutingNameRaw = 48;

Routing Classify(const json::Token& name, bool* exact) {
  static constexpr std::string_view kNames[] = {"v", "type", "sid"};
  *exact = false;
  if (name.text.size() > kMaxRoutingNameRaw) return Routing::kNone;
  std::string decoded;
  if (name.escaped) {
    json::Tokenizer::AppendUnescaped(name.text, decoded);
  } else {
    decoded.assign(name.text);
  }
  std::string folded = encoding::SimpleFold(decoded);
  for (std::size_t i = 0; i < 3; ++i) {
    if (folded == kNames[i]) {
      *exact = decoded == kNames[i];
      return static_cast<Routing>(i + 1);
    }
  }
  return Routing::kNone;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// What the tokenizer's stop inside the object means: a stop where the object could have closed
// (the end, or a closing bracket) leaves it incomplete; any other stop before a name is a bad
// name.
std::string_view NameFault(const json::Tokenizer& tokens, bool after_comma) {
  const json::TokenFailure& f = tokens.failure();
  std::string_view in = tokens.input();
  std::size_t at = f.offset;
  while (at < in.size() && IsSpace(in[at])) ++at;
  if (!after_comma && (at >= in.size() || in[at] == ']' || in[at] == '}')) {
    return "object is incomplete";
  }
  return "member name is invalid";
}

struct PeekOutcome {
  Envelope envelope;
  std::string_view detail;  // empty: success
  bool repair = false;      // the text needs repairing before it can be read
};

bool NeedsRepair(json::TokenError e) {
  return e == json::TokenError::kInvalidUtf8 || e == json::TokenError::kLoneSurrogate;
}

PeekOutcome Scan(std::string_view message) {
  PeekOutcome out;
  json::Tokenizer tokens(message);
  auto fail = [&](std::string_view detail) {
    out.envelope = Envelope{};
    out.detail = detail;
    return out;
  };
  const json::Token& first = tokens.Next();
  if (first.kind != json::TokenKind::kBeginObject) {
    if (first.kind == json::TokenKind::kError && NeedsRepair(tokens.failure().error)) {
      out.repair = true;
    }
    return fail("top level is not an object");
  }
  bool seen[4] = {false, false, false, false};
  bool after_comma = false;
  for (;;) {
    // The tokenizer reads a separating comma silently; it is after one when the byte before
    // the name token (past white space) is a comma.
    const json::Token& name = tokens.Next();
    if (name.kind == json::TokenKind::kEndObject) break;
    if (name.kind != json::TokenKind::kName) {
      if (name.kind == json::TokenKind::kError && NeedsRepair(tokens.failure().error)) {
        out.repair = true;
        return fail("member name is invalid");
      }
      std::string_view in = tokens.input();
      std::size_t at = tokens.failure().offset;
      std::size_t back = at;
      while (back > 0 && IsSpace(in[back - 1])) --back;
      after_comma = back > 0 && in[back - 1] == ',';
      return fail(NameFault(tokens, after_comma));
    }
    bool exact = false;
    Routing r = Classify(name, &exact);
    std::size_t depth = name.depth;
    // The member's value, read whole.
    const json::Token* value = &tokens.Next();
    if (value->kind == json::TokenKind::kError) {
      if (NeedsRepair(tokens.failure().error)) out.repair = true;
      return fail("member value is invalid");
    }
    json::Token scalar = *value;
    if (value->kind == json::TokenKind::kBeginObject || value->kind == json::TokenKind::kBeginArray) {
      for (;;) {
        const json::Token& t = tokens.Next();
        if (t.kind == json::TokenKind::kError) {
          if (NeedsRepair(tokens.failure().error)) out.repair = true;
          return fail("member value is invalid");
        }
        if ((t.kind == json::TokenKind::kEndObject || t.kind == json::TokenKind::kEndArray) &&
            t.depth == depth) {
          break;
        }
      }
    }
    if (r == Routing::kNone) continue;
    std::size_t k = static_cast<std::size_t>(r);
    if (!exact || seen[k]) return fail("routing member is ambiguous");
    seen[k] = true;
    switch (r) {
      case Routing::kV: {
        std::int64_t v = 0;
        std::string_view t = scalar.text;
        auto res = std::from_chars(t.data(), t.data() + t.size(), v);
        if (scalar.kind != json::TokenKind::kNumber || res.ec != std::errc() ||
            res.ptr != t.data() + t.size() || v < 1) {
          return fail("version has invalid shape");
        }
        out.envelope.V = v;
        break;
      }
      case Routing::kType:
      case Routing::kSID: {
        std::string text;
        if (scalar.kind == json::TokenKind::kString) {
          if (scalar.escaped) {
            json::Tokenizer::AppendUnescaped(scalar.text, text);
          } else {
            text.assign(scalar.text);
          }
        }
        if (scalar.kind != json::TokenKind::kString || text.empty()) {
          return fail(r == Routing::kType ? "type has invalid shape" : "sid has invalid shape");
        }
        (r == Routing::kType ? out.envelope.Type : out.envelope.SID) = std::move(text);
        break;
      }
      case Routing::kNone: break;
    }
  }
  const json::Token& end = tokens.Next();
  if (end.kind != json::TokenKind::kEnd) {
    if (end.kind == json::TokenKind::kError && NeedsRepair(tokens.failure().error)) {
      out.repair = true;
    }
    return fail("trailing data");
  }
  if (!seen[static_cast<std::size_t>(Routing::kV)] ||
      !seen[static_cast<std::size_t>(Routing::kType)]) {
    return fail("required routing member is absent");
  }
  return out;
}

}  // namespace

Result<Envelope> Peek(std::string_view message) {
  PeekOutcome o = Scan(message);
  if (o.repair) {
    // Invalid UTF-8 and lone surrogate escapes read as U+FFFD, as message bodies do: the
    // repaired copy is scanned once more (its size follows the message's).
    std::string repaired = json::RepairText(message);
    o = Scan(repaired);
    o.repair = false;
    Wipe(repaired);  // the message may carry a token
  }
  if (!o.detail.empty()) return Fail(Invalid(o.detail));
  return o.envelope;
}

Status CheckMarshalEnvelope(const Envelope& e) {
  if (e.V != 1 || e.Type.empty()) {
    return Fail(Error::New(
        fmt::format("signal: refusing to marshal message with unset envelope (v={} type={})", e.V,
                    p2p::QuoteText(e.Type))));
  }
  return Ok();
}

}  // namespace kiv::p2p::signal
