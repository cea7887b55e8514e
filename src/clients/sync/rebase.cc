#include "clients/sync/rebase.h"

#include <cstdio>
#include <map>
#include <vector>

#include "base/json/json.h"
#include "base/json/tokenizer.h"
#include "base/json/value.h"

namespace kiv::clients::sync {

KIV_DEFINE_SENTINEL(ErrDifferentIncarnations, "sync candidates name different incarnations")
KIV_DEFINE_SENTINEL(ErrDivergentDocuments, "equal sync revision has divergent documents")
KIV_DEFINE_SENTINEL(ErrRepositoryUnavailable, "sync repository unavailable")

namespace {

constexpr std::string_view kCredentialIncarnation{"credentialMetadata\0", 19};

// A parsed value in the comparison's own model: objects keyed by name (the last repeat wins),
// numbers as doubles.
struct Generic {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = Kind::kNull;
  bool b = false;
  double n = 0;
  std::string s;
  std::vector<Generic> items;
  std::map<std::string, Generic> members;
};

// Builds the value from the tokens; false when the text is no JSON.
bool Parse(std::string_view text, Generic& out) {
  json::Tokenizer tok(text);
  std::vector<Generic*> open;
  std::vector<std::string> pending_names;
  bool have_root = false;
  auto place = [&](Generic v) -> Generic* {
    if (open.empty()) {
      out = std::move(v);
      have_root = true;
      return &out;
    }
    Generic* parent = open.back();
    if (parent->kind == Generic::Kind::kArray) {
      parent->items.push_back(std::move(v));
      return &parent->items.back();
    }
    std::string name = std::move(pending_names.back());
    pending_names.pop_back();
    Generic& slot = parent->members[name];
    slot = std::move(v);
    return &slot;
  };
  for (;;) {
    const json::Token& t = tok.Next();
    switch (t.kind) {
      case json::TokenKind::kError:
        return false;
      case json::TokenKind::kEnd:
        return have_root;
      case json::TokenKind::kBeginObject:
      case json::TokenKind::kBeginArray: {
        Generic v;
        v.kind = t.kind == json::TokenKind::kBeginObject ? Generic::Kind::kObject : Generic::Kind::kArray;
        open.push_back(place(std::move(v)));
        break;
      }
      case json::TokenKind::kEndObject:
      case json::TokenKind::kEndArray:
        open.pop_back();
        break;
      case json::TokenKind::kName: {
        std::string name;
        json::Tokenizer::AppendUnescaped(t.text, name);
        pending_names.push_back(std::move(name));
        break;
      }
      case json::TokenKind::kString: {
        Generic v;
        v.kind = Generic::Kind::kString;
        json::Tokenizer::AppendUnescaped(t.text, v.s);
        place(std::move(v));
        break;
      }
      case json::TokenKind::kNumber: {
        auto d = json::ParseDouble(t.text);
        if (!d) return false;
        Generic v;
        v.kind = Generic::Kind::kNumber;
        v.n = *d;
        place(std::move(v));
        break;
      }
      case json::TokenKind::kTrue:
      case json::TokenKind::kFalse: {
        Generic v;
        v.kind = Generic::Kind::kBool;
        v.b = t.kind == json::TokenKind::kTrue;
        place(std::move(v));
        break;
      }
      case json::TokenKind::kNull:
        place(Generic{});
        break;
    }
  }
}

// The canonical text: members sorted by name, no white space, numbers in one notation.
void Canonical(const Generic& v, std::string& out) {
  switch (v.kind) {
    case Generic::Kind::kNull:
      out += "null";
      break;
    case Generic::Kind::kBool:
      out += v.b ? "true" : "false";
      break;
    case Generic::Kind::kNumber: {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.17g", v.n == 0 ? 0.0 : v.n);
      out += buf;
      break;
    }
    case Generic::Kind::kString:
      json::AppendString(out, v.s, {});
      break;
    case Generic::Kind::kArray: {
      out += '[';
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (i) out += ',';
        Canonical(v.items[i], out);
      }
      out += ']';
      break;
    }
    case Generic::Kind::kObject: {
      out += '{';
      bool first = true;
      for (const auto& [name, member] : v.members) {
        if (!first) out += ',';
        first = false;
        json::AppendString(out, name, {});
        out += ':';
        Canonical(member, out);
      }
      out += '}';
      break;
    }
  }
}

void Collect(const Generic& v, std::set<std::string>& ids) {
  if (v.kind == Generic::Kind::kObject) {
    for (const auto& [name, member] : v.members) {
      if (name == "credentialId" && member.kind == Generic::Kind::kString && !member.s.empty()) ids.insert(member.s);
      Collect(member, ids);
    }
  } else if (v.kind == Generic::Kind::kArray) {
    for (const Generic& item : v.items) Collect(item, ids);
  }
}

bool DocumentsEqual(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return jsonValueEqual(a ? *a : std::string_view(), b ? *b : std::string_view());
}

}  // namespace

int compareRevision(const profile::Revision& a, const profile::Revision& b) {
  if (int c = a.WallTime.compare(b.WallTime); c != 0) return c < 0 ? -1 : 1;
  if (a.Counter != b.Counter) return a.Counter < b.Counter ? -1 : 1;
  if (int c = a.ActorID.compare(b.ActorID); c != 0) return c < 0 ? -1 : 1;
  return 0;
}

bool jsonValueEqual(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return a.empty() && b.empty();
  Generic va, vb;
  if (!Parse(a, va) || !Parse(b, vb)) return false;
  std::string ca, cb;
  Canonical(va, ca);
  Canonical(vb, cb);
  return ca == cb;
}

Status collectCredentialIDs(std::string_view document, std::set<std::string>& ids) {
  Generic v;
  if (!Parse(document, v)) return Fail(ErrRepositoryUnavailable());
  Collect(v, ids);
  return Ok();
}

Result<RebaseResult> Rebase(const Candidate& left, const Candidate& right) {
  if (left.Incarnation.empty() || left.Incarnation != right.Incarnation) return Fail(ErrDifferentIncarnations());
  const int order = compareRevision(left.Revision, right.Revision);
  if (order == 0) {
    if (left.Deleted == right.Deleted && DocumentsEqual(left.Document, right.Document)) {
      return RebaseResult{left, std::nullopt};
    }
    return Fail(ErrDivergentDocuments());
  }
  bool right_wins = order < 0;
  if (left.Deleted != right.Deleted && left.Incarnation.starts_with(kCredentialIncarnation)) {
    // A credential metadata tombstone beats a live version whatever the revisions.
    right_wins = right.Deleted;
  }
  return right_wins ? RebaseResult{right, left} : RebaseResult{left, right};
}

}  // namespace kiv::clients::sync
