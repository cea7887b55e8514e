#include "clients/accountgraph/graph.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <utility>

#include "base/crypto/crypto.h"
#include "base/encoding/utf8.h"
#include "base/json/json.h"
#include "base/json/lenient.h"
#include "base/json/shape.h"
#include "contract/boundary/bounded_scan.h"
#include "contract/validation/registry.h"

namespace kiv::clients::accountgraph {

using json::Folded;

namespace {

const json::WriteOptions kWrite{.short_escapes = true, .escape_html = true, .escape_line_separators = true};

const Error& ErrUnknownGraphMember() {
  static const Error err = Error::New("json: unknown field");
  return err;
}

// The name of `name` among `declared` without regard to case, as the typed decoder matches.
const std::string_view* MatchDeclared(std::string_view name, std::span<const std::string_view> declared) {
  std::string folded = json::internal::FoldKey(name);
  for (const std::string_view& d : declared) {
    if (json::internal::FoldKey(d) == folded) return &d;
  }
  return nullptr;
}

// Refuses a member of `object` that `declared` does not hold (matched without regard to case).
Status OnlyDeclared(const json::Object& object, std::span<const std::string_view> declared, std::string_view at) {
  for (const json::Member& m : object) {
    if (!MatchDeclared(m.name, declared)) {
      return Fail(Error::Wrap("", ErrUnknownGraphMember(), fmt::format(" \"{}\" at {}", m.name, at)));
    }
  }
  return Ok();
}

constexpr std::string_view kRootMembers[] = {"v", "scopeKey", "graphGeneration", "records"};
constexpr std::string_view kEnvelopeMembers[] = {"type", "id", "revision", "deleted", "restore", "doc"};
constexpr std::string_view kRevisionMembers[] = {"wallTime", "counter", "actorId"};
constexpr std::string_view kRestoreMembers[] = {"tombstoneRevision", "grantId"};

}  // namespace

Status CheckEnvelopeShape(const json::Value& envelope, std::string_view at) {
  const json::Object* object = envelope.if_object();
  if (!object) return Fail(Error::Wrap("", json::ErrWrongType(), fmt::format(" at {}", at)));
  if (Status s = OnlyDeclared(*object, kEnvelopeMembers, at); !s) return s;
  auto check_revision = [&](const json::Value* revision, std::string_view where) -> Status {
    if (revision == nullptr || !revision->is_object()) return Ok();
    return OnlyDeclared(*revision->if_object(), kRevisionMembers, where);
  };
  if (Status s = check_revision(Folded(*object, "revision"), at); !s) return s;
  if (const json::Value* restore = Folded(*object, "restore"); restore && restore->is_object()) {
    if (Status s = OnlyDeclared(*restore->if_object(), kRestoreMembers, at); !s) return s;
    if (Status s = check_revision(Folded(*restore->if_object(), "tombstoneRevision"), at); !s) return s;
  }
  return Ok();
}

namespace {

bool EmptyValue(const json::Value& v) {
  if (v.is_null()) return true;
  if (const bool* b = v.if_bool()) return !*b;
  if (const std::string* t = v.if_string()) return t->empty();
  if (const json::Array* a = v.if_array()) return a->empty();
  if (const json::Object* o = v.if_object()) return o->empty();
  if (json::NumberView n = v.if_number()) return *n == "0";
  return false;
}

// The strict reader's rule for the documents inside an envelope, which the record kind's own
// reader reads without it: a member that holds something and that the typed record did not keep
// (it is written again without it) is a member the record does not declare. Members written
// again only when set (false, empty, zero) are not told apart from undeclared empty ones.
Status KeptEverything(const json::Value& in, const json::Value& out, const std::string& at) {
  if (const json::Object* object = in.if_object()) {
    const json::Object* written = out.if_object();
    if (!written) return Ok();
    // Each written name is folded once, not once for every member read.
    std::vector<std::string> written_names;
    written_names.reserve(written->size());
    for (const json::Member& w : *written) written_names.push_back(json::internal::FoldKey(w.name));
    for (const json::Member& m : *object) {
      const json::Value* kept = nullptr;
      const std::string folded = json::internal::FoldKey(m.name);
      std::size_t k = 0;
      for (const json::Member& w : *written) {
        if (written_names[k++] == folded) kept = &w.value;  // the later duplicate wins
      }
      if (!kept) {
        if (EmptyValue(m.value)) continue;
        return Fail(Error::Wrap("", ErrUnknownGraphMember(), fmt::format(" \"{}\" at {}", m.name, at)));
      }
      if (Status s = KeptEverything(m.value, *kept, at + "/" + m.name); !s) return s;
    }
    return Ok();
  }
  if (const json::Array* array = in.if_array()) {
    const json::Array* written = out.if_array();
    if (!written || written->size() != array->size()) return Ok();
    for (std::size_t i = 0; i < array->size(); ++i) {
      if (Status s = KeptEverything((*array)[i], (*written)[i], at + "/" + std::to_string(i)); !s) return s;
    }
  }
  return Ok();
}

template <class T>
Status DecodeMap(const json::Value* in, RecordMap<T>& out, std::string_view kind) {
  if (in == nullptr || in->is_null()) {
    out.reset();
    return Ok();
  }
  const json::Object* object = in->if_object();
  if (!object) return Fail(Error::Wrap("", json::ErrWrongType(), fmt::format(" at /records/{}", kind)));
  std::map<std::string, T> map;
  for (const json::Member& m : *object) {
    std::string at = fmt::format("/records/{}/{}", kind, m.name);
    if (Status s = CheckEnvelopeShape(m.value, at); !s) return s;
    std::string text = json::Encode(m.value, kWrite);
    T record;
    Status read = json::DecodeLenient(text, record);
    if (!read) return Fail(Error::Wrap("", read.error(), fmt::format(" at {}", at)));
    Result<std::string> again = json::EncodeCanonical(record);
    if (!again) return Fail(Error::Wrap("", again.error(), fmt::format(" at {}", at)));
    Result<json::Value> written = contract::validation::DecodeJSONValue(*again);
    if (!written) return Fail(Error::Wrap("", written.error(), fmt::format(" at {}", at)));
    if (Status kept = KeptEverything(m.value, *written, at); !kept) return kept;
    map.insert_or_assign(m.name, std::move(record));
  }
  out = std::move(map);
  return Ok();
}

Result<GraphV2> TypedDecode(const json::Value& root) {
  const json::Object* object = root.if_object();
  if (!object) return Fail(json::ErrWrongType());
  if (Status s = OnlyDeclared(*object, kRootMembers, "/"); !s) return Fail(s.error());
  GraphV2 graph;
  if (const json::Value* v = Folded(*object, "v"); v && !v->is_null()) {
    Result<std::int64_t> n = v->ToInt64();
    if (!n) return Fail(n.error());
    graph.V = *n;
  }
  if (const json::Value* v = Folded(*object, "scopeKey"); v && !v->is_null()) {
    if (!v->is_string()) return Fail(json::ErrWrongType());
    graph.ScopeKey = *v->if_string();
  }
  if (const json::Value* v = Folded(*object, "graphGeneration"); v && !v->is_null()) {
    Result<std::uint64_t> n = v->ToUint64();
    if (!n) return Fail(n.error());
    graph.GraphGeneration = *n;
  }
  const json::Value* records = Folded(*object, "records");
  if (records == nullptr || records->is_null()) return graph;
  const json::Object* maps = records->if_object();
  if (!maps) return Fail(json::ErrWrongType());
  if (Status s = OnlyDeclared(*maps, kRecordKinds, "/records"); !s) return Fail(s.error());
  Records& r = graph.Records;
  Status s = DecodeMap(Folded(*maps, "profile"), r.Profiles, "profile");
  if (s) s = DecodeMap(Folded(*maps, "folder"), r.Folders, "folder");
  if (s) s = DecodeMap(Folded(*maps, "tag"), r.Tags, "tag");
  if (s) s = DecodeMap(Folded(*maps, "favorite"), r.Favorites, "favorite");
  if (s) s = DecodeMap(Folded(*maps, "template"), r.Templates, "template");
  if (s) s = DecodeMap(Folded(*maps, "broker"), r.Brokers, "broker");
  if (s) s = DecodeMap(Folded(*maps, "credentialMetadata"), r.CredentialMetadata, "credentialMetadata");
  if (s) {
    s = DecodeMap(Folded(*maps, "providerFolderOverlay"), r.ProviderFolderOverlays, "providerFolderOverlay");
  }
  if (!s) return Fail(s.error());
  return graph;
}

bool Complete(const GraphV2& g) {
  const Records& r = g.Records;
  return g.V == 2 && g.GraphGeneration <= kMaxJsonInteger && r.Profiles && r.Folders && r.Tags && r.Favorites &&
         r.Templates && r.Brokers && r.CredentialMetadata && r.ProviderFolderOverlays;
}

// The member of the live document that names its entry.
std::string_view IdentityMember(std::string_view kind) {
  if (kind == "tag") return "name";
  if (kind == "favorite") return "profileId";
  return "id";
}

Error EntryError(const Error& identity, std::string_view kind, std::string_view key, std::string_view what) {
  return Error::WithCause(fmt::format("graph {}/{} {}", kind, key, what), identity);
}

// Where one entry's envelope lies in an encoded document.
struct EntrySpan {
  std::string_view kind;
  const std::string* key;
  std::size_t begin, end;
  bool known = false;  // its bytes were taken from a known document
};

// Entries whose bytes a known document holds: those of its entries outside `changed`.
struct KnownEntries {
  const CheckedGraph* known = nullptr;
  const std::set<std::pair<std::string, std::string>>* changed = nullptr;
  // The bytes of the entry of `kind` under `key`, or none to encode it.
  std::optional<std::string_view> Of(std::string_view kind, const std::string& key) const {
    if (!known || !changed) return std::nullopt;
    std::pair<std::string, std::string> name{std::string(kind), key};
    if (changed->contains(name)) return std::nullopt;
    auto it = known->entries.find(name);
    if (it == known->entries.end()) return std::nullopt;
    return std::string_view(known->bytes).substr(it->second.first, it->second.second);
  }
};

template <class T>
Status EncodeMap(std::string& out, const RecordMap<T>& map, std::string_view kind, std::vector<EntrySpan>* spans,
                 const KnownEntries& reuse) {
  if (!map) {
    out += "null";
    return Ok();
  }
  out += '{';
  bool first = true;
  for (const auto& [key, record] : *map) {
    if (!first) out += ',';
    first = false;
    json::AppendCanonicalString(out, key);
    out += ':';
    std::size_t begin = out.size();
    std::optional<std::string_view> bytes = reuse.Of(kind, key);
    if (bytes) {
      out.append(*bytes);
    } else if (Status s = json::EncodeCanonicalAppend(out, record); !s) {
      return s;
    }
    if (spans) spans->push_back({kind, &key, begin, out.size(), bytes.has_value()});
  }
  out += '}';
  return Ok();
}

crypto::Sha256Digest Sha256Of(std::string_view bytes) {
  return crypto::Sha256(ByteView(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()));
}

// The compact form of a graph: the root, then each map with its entries in key order, with
// where each entry's envelope lies.
Status EncodeInto(std::string& out, const GraphV2& graph, std::vector<EntrySpan>* spans,
                  const KnownEntries& reuse = {}) {
  if (reuse.known) out.reserve(reuse.known->bytes.size() + 4096);
  out += "{\"v\":";
  out += std::to_string(graph.V);
  out += ",\"scopeKey\":";
  json::AppendCanonicalString(out, graph.ScopeKey);
  out += ",\"graphGeneration\":";
  out += std::to_string(graph.GraphGeneration);
  out += ",\"records\":{";
  const Records& r = graph.Records;
  std::array<std::pair<std::string_view, std::function<Status(std::string&)>>, 8> maps{{
      {"profile", [&](std::string& o) { return EncodeMap(o, r.Profiles, "profile", spans, reuse); }},
      {"folder", [&](std::string& o) { return EncodeMap(o, r.Folders, "folder", spans, reuse); }},
      {"tag", [&](std::string& o) { return EncodeMap(o, r.Tags, "tag", spans, reuse); }},
      {"favorite", [&](std::string& o) { return EncodeMap(o, r.Favorites, "favorite", spans, reuse); }},
      {"template", [&](std::string& o) { return EncodeMap(o, r.Templates, "template", spans, reuse); }},
      {"broker", [&](std::string& o) { return EncodeMap(o, r.Brokers, "broker", spans, reuse); }},
      {"credentialMetadata",
       [&](std::string& o) { return EncodeMap(o, r.CredentialMetadata, "credentialMetadata", spans, reuse); }},
      {"providerFolderOverlay",
       [&](std::string& o) { return EncodeMap(o, r.ProviderFolderOverlays, "providerFolderOverlay", spans, reuse); }},
  }};
  bool first = true;
  for (auto& [kind, encode] : maps) {
    if (!first) out += ',';
    first = false;
    json::AppendCanonicalString(out, kind);
    out += ':';
    if (Status s = encode(out); !s) return Fail(Error::Wrap("graph encode: ", s.error()));
  }
  out += "}}";
  return Ok();
}

std::map<std::pair<std::string, std::string>, std::pair<std::size_t, std::size_t>> EntrySpans(
    const std::vector<EntrySpan>& spans) {
  std::map<std::pair<std::string, std::string>, std::pair<std::size_t, std::size_t>> out;
  // The spans come map by map, each in key order: taking the maps in the order of their kinds,
  // every entry goes in at the end.
  std::vector<std::pair<std::size_t, std::size_t>> runs;  // [first, last) of each kind's spans
  for (std::size_t i = 0; i < spans.size(); ++i) {
    if (runs.empty() || spans[i].kind != spans[runs.back().first].kind) runs.push_back({i, i});
    runs.back().second = i + 1;
  }
  std::sort(runs.begin(), runs.end(),
            [&](const auto& a, const auto& b) { return spans[a.first].kind < spans[b.first].kind; });
  for (const auto& [first, last] : runs) {
    for (std::size_t i = first; i < last; ++i) {
      const EntrySpan& e = spans[i];
      out.emplace_hint(out.end(), std::make_pair(std::string(e.kind), *e.key),
                       std::make_pair(e.begin, e.end - e.begin));
    }
  }
  return out;
}

// The record of `kind` under `key` in `from` copied into `to`, replacing what is there.
void CopyEntry(Records& to, const Records& from, std::string_view kind, const std::string& key) {
  auto copy = [&](auto& into, const auto& source) {
    if (!into || !source) return;
    auto found = source->find(key);
    if (found != source->end()) (*into)[key] = found->second;
  };
  if (kind == "profile") copy(to.Profiles, from.Profiles);
  if (kind == "folder") copy(to.Folders, from.Folders);
  if (kind == "tag") copy(to.Tags, from.Tags);
  if (kind == "favorite") copy(to.Favorites, from.Favorites);
  if (kind == "template") copy(to.Templates, from.Templates);
  if (kind == "broker") copy(to.Brokers, from.Brokers);
  if (kind == "credentialMetadata") copy(to.CredentialMetadata, from.CredentialMetadata);
  if (kind == "providerFolderOverlay") copy(to.ProviderFolderOverlays, from.ProviderFolderOverlays);
}

// Whether the record of `kind` under `key` is the same in both.
bool SameEntry(const Records& a, const Records& b, std::string_view kind, const std::string& key) {
  auto same = [&](const auto& x, const auto& y) {
    if (!x || !y) return false;
    auto i = x->find(key);
    auto j = y->find(key);
    return i != x->end() && j != y->end() && i->second == j->second;
  };
  if (kind == "profile") return same(a.Profiles, b.Profiles);
  if (kind == "folder") return same(a.Folders, b.Folders);
  if (kind == "tag") return same(a.Tags, b.Tags);
  if (kind == "favorite") return same(a.Favorites, b.Favorites);
  if (kind == "template") return same(a.Templates, b.Templates);
  if (kind == "broker") return same(a.Brokers, b.Brokers);
  if (kind == "credentialMetadata") return same(a.CredentialMetadata, b.CredentialMetadata);
  return same(a.ProviderFolderOverlays, b.ProviderFolderOverlays);
}

}  // namespace

KIV_DEFINE_SENTINEL(ErrExpectedScopeRequired, "expected native scope is required")
KIV_DEFINE_SENTINEL(ErrGraphIncomplete, "graph closed aggregate is incomplete")
KIV_DEFINE_SENTINEL(ErrGraphRootNotClosed, "graph root is not closed")
KIV_DEFINE_SENTINEL(ErrGraphScopeMismatch, "graph scope does not match native scope")
KIV_DEFINE_SENTINEL(ErrGraphMapsNotClosed, "graph record maps are not closed")
KIV_DEFINE_SENTINEL(ErrGraphMapMissing, "graph map is missing")
KIV_DEFINE_SENTINEL(ErrGraphEnvelopeMalformed, "graph envelope malformed")
KIV_DEFINE_SENTINEL(ErrGraphIdentityMismatch, "graph envelope identity mismatch")
KIV_DEFINE_SENTINEL(ErrGraphDeletionMalformed, "graph deletion malformed")
KIV_DEFINE_SENTINEL(ErrGraphTombstoneDocument, "graph tombstone has document")
KIV_DEFINE_SENTINEL(ErrGraphLiveDocumentMissing, "graph live document missing")
KIV_DEFINE_SENTINEL(ErrGraphDocumentIdentity, "graph document identity mismatch")
KIV_DEFINE_SENTINEL(ErrGraphRevisionMissing, "graph revision missing")
KIV_DEFINE_SENTINEL(ErrGraphUpdatedAtMismatch, "graph updatedAt does not match revision")

GraphV2 EmptyGraph(std::string_view scope_key) {
  GraphV2 g;
  g.V = 2;
  g.ScopeKey = std::string(scope_key);
  Records& r = g.Records;
  r.Profiles.emplace();
  r.Folders.emplace();
  r.Tags.emplace();
  r.Favorites.emplace();
  r.Templates.emplace();
  r.Brokers.emplace();
  r.CredentialMetadata.emplace();
  r.ProviderFolderOverlays.emplace();
  return g;
}

Status ValidateAuthority(const json::Value& root, std::string_view expected_scope_key) {
  const json::Object* object = root.if_object();
  if (!object || object->size() != 4) return Fail(ErrGraphRootNotClosed());
  const json::Value* scope = root.Find("scopeKey");
  if (!scope || !scope->is_string() || *scope->if_string() != expected_scope_key) {
    return Fail(ErrGraphScopeMismatch());
  }
  const json::Value* records = root.Find("records");
  if (!records || !records->is_object() || records->if_object()->size() != 8) return Fail(ErrGraphMapsNotClosed());
  for (std::string_view kind : kRecordKinds) {
    const json::Value* map = records->Find(kind);
    if (!map || !map->is_object()) {
      return Fail(Error::WithCause(fmt::format("graph {} map is missing", kind), ErrGraphMapMissing()));
    }
    for (const json::Member& entry : *map->if_object()) {
      const std::string& key = entry.name;
      const json::Object* envelope = entry.value.if_object();
      if (!envelope || envelope->size() < 5 || envelope->size() > 6) {
        return Fail(EntryError(ErrGraphEnvelopeMalformed(), kind, key, "envelope malformed"));
      }
      const json::Value* type = entry.value.Find("type");
      const json::Value* id = entry.value.Find("id");
      if (!type || !type->is_string() || *type->if_string() != kind || !id || !id->is_string() ||
          *id->if_string() != key) {
        return Fail(EntryError(ErrGraphIdentityMismatch(), kind, key, "envelope identity mismatch"));
      }
      const json::Value* deleted = entry.value.Find("deleted");
      if (!deleted || !deleted->is_bool()) {
        return Fail(EntryError(ErrGraphDeletionMalformed(), kind, key, "deletion malformed"));
      }
      const json::Value* doc = entry.value.Find("doc");
      if (*deleted->if_bool()) {
        if (doc && !doc->is_null()) {
          return Fail(EntryError(ErrGraphTombstoneDocument(), kind, key, "tombstone has document"));
        }
        continue;
      }
      if (!doc || !doc->is_object()) {
        return Fail(EntryError(ErrGraphLiveDocumentMissing(), kind, key, "live document missing"));
      }
      const json::Value* identity = doc->Find(IdentityMember(kind));
      if (!identity || !identity->is_string() || *identity->if_string() != key) {
        return Fail(EntryError(ErrGraphDocumentIdentity(), kind, key, "document identity mismatch"));
      }
      const json::Value* revision = entry.value.Find("revision");
      if (!revision || !revision->is_object()) {
        return Fail(EntryError(ErrGraphRevisionMissing(), kind, key, "revision missing"));
      }
      if (const json::Value* updated = doc->Find("updatedAt")) {
        const json::Value* wall = revision->Find("wallTime");
        if (!wall || !(*wall == *updated)) {
          return Fail(EntryError(ErrGraphUpdatedAtMismatch(), kind, key, "updatedAt does not match revision"));
        }
      }
    }
  }
  return Ok();
}

namespace {

Result<GraphV2> DecodeTyped(std::string_view bytes, std::optional<std::string_view> expected_scope_key) {
  contract::boundary::BoundedLimits limits;
  limits.MaxBytes = static_cast<std::int64_t>(kGraphMaxBytes);
  limits.MaxDepth = kGraphMaxDepth;
  if (Status s = contract::boundary::ScanBoundedJSON(bytes, limits); !s) {
    return Fail(Error::Wrap("graph raw validation: ", s.error()));
  }
  Result<json::Value> generic = contract::validation::DecodeJSONValue(bytes);
  if (!generic) return Fail(Error::Wrap("graph json decode: ", generic.error()));
  Result<GraphV2> typed = TypedDecode(*generic);
  if (!typed) {
    json::WipeTexts(*generic);
    return Fail(Error::Wrap("graph typed decode: ", typed.error()));
  }
  if (!Complete(*typed)) {
    json::WipeTexts(*generic);
    return Fail(ErrGraphIncomplete());
  }
  Status authority = expected_scope_key ? ValidateAuthority(*generic, *expected_scope_key) : Ok();
  json::WipeTexts(*generic);
  if (!authority) return Fail(authority.error());
  return typed;
}

}  // namespace

Result<GraphV2> Decode(std::string_view bytes, std::string_view expected_scope_key) {
  if (expected_scope_key.empty()) return Fail(ErrExpectedScopeRequired());
  return DecodeTyped(bytes, expected_scope_key);
}

Result<GraphV2> DecodeView(std::string_view bytes) { return DecodeTyped(bytes, std::nullopt); }

Result<std::string> Encode(std::string_view expected_scope_key, const GraphV2& graph) {
  std::string out;
  if (Status s = EncodeInto(out, graph, nullptr); !s) return Fail(s.error());
  Result<GraphV2> check = Decode(out, expected_scope_key);
  if (!check) return Fail(check.error());
  return out;
}

namespace {

Result<CheckedGraph> DecodeCheckedDigest(std::string_view bytes, std::string_view expected_scope_key, bool digest) {
  Result<GraphV2> graph = Decode(bytes, expected_scope_key);
  if (!graph) return Fail(graph.error());
  CheckedGraph out{std::string(bytes), digest ? Sha256Of(bytes) : crypto::Sha256Digest{}, std::move(*graph), {}};
  // The entries' bytes are known only when the encoder writes the document exactly so.
  std::string again;
  std::vector<EntrySpan> spans;
  if (EncodeInto(again, out.graph, &spans) && again == bytes) out.entries = EntrySpans(spans);
  std::fill(again.begin(), again.end(), '\0');
  return out;
}

}  // namespace

Result<CheckedGraph> DecodeChecked(std::string_view bytes, std::string_view expected_scope_key) {
  return DecodeCheckedDigest(bytes, expected_scope_key, true);
}

Result<EncodedGraph> EncodeChecked(std::string_view expected_scope_key, GraphV2 graph, const CheckedGraph* known,
                                   const std::set<std::pair<std::string, std::string>>* changed, bool digest) {
  EncodedGraph out;
  std::vector<EntrySpan> spans;
  if (Status s = EncodeInto(out.bytes, graph, &spans, KnownEntries{known, changed}); !s) return Fail(s.error());
  if (!known || known->entries.empty() || !Complete(graph) || expected_scope_key.empty()) {
    Result<CheckedGraph> whole = DecodeCheckedDigest(out.bytes, expected_scope_key, digest);
    if (!whole) return Fail(whole.error());
    out.checked = std::move(*whole);
    return out;
  }
  // The whole document's bytes: its size, depth, text and syntax. Every byte of it is the root's
  // (the document of the same root over empty maps), an entry's that stood at this same place in
  // `known` (which passed this scan whole), or a changed entry's, scanned below in the root's
  // document at this same place; the maps' keys are distinct and UTF-8 (see below), so written
  // distinctly. So when the size fits and those parts pass, the whole passes; otherwise the whole is
  // scanned, and refuses as it would have.
  contract::boundary::BoundedLimits limits;
  limits.MaxBytes = static_cast<std::int64_t>(kGraphMaxBytes);
  limits.MaxDepth = kGraphMaxDepth;
  GraphV2 root = EmptyGraph(graph.ScopeKey);
  root.V = graph.V;
  root.GraphGeneration = graph.GraphGeneration;
  std::string root_bytes;
  if (Status s = EncodeInto(root_bytes, root, nullptr); !s) return Fail(s.error());
  const std::size_t prefix = root_bytes.size() - 2;  // up to the maps' closing braces
  // Each entry to read again: its span and the root's document with it in its kind's map.
  struct Fresh {
    const EntrySpan* span;
    std::string document;
  };
  std::vector<Fresh> fresh;
  struct WipeFresh {
    std::vector<Fresh>& fresh;
    ~WipeFresh() {
      for (Fresh& f : fresh) std::fill(f.document.begin(), f.document.end(), '\0');
    }
  } wipe_fresh{fresh};
  bool parts_pass = out.bytes.size() <= kGraphMaxBytes && contract::boundary::ScanBoundedJSON(root_bytes, limits);
  for (const EntrySpan& e : spans) {
    // Bytes taken from `known` are its entry's, and the record is the one it decoded from them.
    if (e.known) continue;
    auto was = known->entries.find({std::string(e.kind), *e.key});
    if (was != known->entries.end() && was->second.second == e.end - e.begin &&
        std::string_view(known->bytes).substr(was->second.first, was->second.second) ==
            std::string_view(out.bytes).substr(e.begin, e.end - e.begin)) {
      continue;
    }
    std::string one;
    one.reserve(root_bytes.size() + e.key->size() + (e.end - e.begin) + 8);
    const std::string empty_map = "\"" + std::string(e.kind) + "\":{}";
    std::size_t at = root_bytes.find(empty_map);
    if (at == std::string::npos || at > prefix) return Fail(ErrGraphIncomplete());
    one.append(root_bytes, 0, at + empty_map.size() - 1);
    json::AppendCanonicalString(one, *e.key);
    one += ':';
    one.append(out.bytes, e.begin, e.end - e.begin);
    one.append(root_bytes, at + empty_map.size() - 1, std::string::npos);
    // A key that is not UTF-8 is written with U+FFFD for what is not, so it reads as another key
    // (or as one that another key is also written as): the document is read whole, and gives what
    // Decode gives for it.
    if (!encoding::IsValidUtf8(*e.key)) {
      std::fill(one.begin(), one.end(), '\0');
      Result<CheckedGraph> whole = DecodeCheckedDigest(out.bytes, expected_scope_key, digest);
      if (!whole) return Fail(whole.error());
      out.checked = std::move(*whole);
      return out;
    }
    parts_pass = parts_pass && contract::boundary::ScanBoundedJSON(one, limits);
    fresh.push_back({&e, std::move(one)});
  }
  if (!parts_pass) {
    if (Status s = contract::boundary::ScanBoundedJSON(out.bytes, limits); !s) {
      return Fail(Error::Wrap("graph raw validation: ", s.error()));
    }
  }
  // The root and the maps: the same root over eight empty maps.
  Result<GraphV2> root_check = Decode(root_bytes, expected_scope_key);
  if (!root_check) return Fail(root_check.error());
  // Each entry: known by its bytes, or read on its own under that root. (The spans name the
  // keys of `graph`, whose maps keep their nodes when it is moved.)
  out.checked.graph = std::move(graph);
  out.checked.graph.V = root_check->V;
  out.checked.graph.ScopeKey = root_check->ScopeKey;
  out.checked.graph.GraphGeneration = root_check->GraphGeneration;
  out.checked.entries = EntrySpans(spans);
  std::size_t next = 0;
  for (const EntrySpan& e : spans) {
    if (e.known) continue;
    if (next < fresh.size() && fresh[next].span == &e) {
      Result<GraphV2> entry = Decode(fresh[next].document, expected_scope_key);
      ++next;
      if (!entry) return Fail(entry.error());
      CopyEntry(out.checked.graph.Records, entry->Records, e.kind, *e.key);
      continue;
    }
    // Bytes that read as this record before read as it again.
    if (!SameEntry(out.checked.graph.Records, known->graph.Records, e.kind, *e.key)) {
      CopyEntry(out.checked.graph.Records, known->graph.Records, e.kind, *e.key);
    }
  }
  out.checked.bytes = out.bytes;
  if (digest) out.checked.digest = Sha256Of(out.bytes);
  return out;
}

}  // namespace kiv::clients::accountgraph
