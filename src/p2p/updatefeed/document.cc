#include "p2p/updatefeed/document.h"

#include <utility>
#include <vector>

#include "base/encoding/encoding.h"
#include "base/encoding/utf8.h"
#include "base/json/record.h"
#include "base/timefmt/timefmt.h"

namespace kiv::p2p::updatefeed {

namespace {

struct EnvelopeDoc {
  uint64_t format_version = 0;
  std::string payload;
  std::vector<json::Value> signatures;
  static const json::Table<EnvelopeDoc>& JsonTable() {
    static const json::Table<EnvelopeDoc> table{{
        json::Required("format_version", &EnvelopeDoc::format_version),
        json::Required("payload", &EnvelopeDoc::payload),
        json::Required("signatures", &EnvelopeDoc::signatures),
    }};
    return table;
  }
};

struct NoUpdateDoc {
  uint64_t schema = 0;
  std::string product, channel, os, arch;
  uint64_t metadata_sequence = 0;
  std::string issued_at, expires_at;
  bool no_update = false;
  static const json::Table<NoUpdateDoc>& JsonTable() {
    static const json::Table<NoUpdateDoc> table{{
        json::Required("schema", &NoUpdateDoc::schema),
        json::Required("product", &NoUpdateDoc::product),
        json::Required("channel", &NoUpdateDoc::channel),
        json::Required("os", &NoUpdateDoc::os),
        json::Required("arch", &NoUpdateDoc::arch),
        json::Required("metadata_sequence", &NoUpdateDoc::metadata_sequence),
        json::Required("issued_at", &NoUpdateDoc::issued_at),
        json::Required("expires_at", &NoUpdateDoc::expires_at),
        json::Required("no_update", &NoUpdateDoc::no_update),
    }};
    return table;
  }
};

struct ArtifactDoc {
  std::string path;
  int64_t size = 0;
  std::string sha256;
  static const json::Table<ArtifactDoc>& JsonTable() {
    static const json::Table<ArtifactDoc> table{{
        json::Required("path", &ArtifactDoc::path),
        json::Required("size", &ArtifactDoc::size),
        json::Required("sha256", &ArtifactDoc::sha256),
    }};
    return table;
  }
};

// The release document's own members; the release record's members stand beside them in the
// same object.
struct ReleaseDocOwn {
  uint64_t schema = 0;
  uint64_t metadata_sequence = 0;
  std::string issued_at, expires_at;
  ArtifactDoc artifact;
  std::string inventory_sha256;
  static const json::Table<ReleaseDocOwn>& JsonTable() {
    static const json::Table<ReleaseDocOwn> table{{
        json::Required("schema", &ReleaseDocOwn::schema),
        json::Required("metadata_sequence", &ReleaseDocOwn::metadata_sequence),
        json::Required("issued_at", &ReleaseDocOwn::issued_at),
        json::Required("expires_at", &ReleaseDocOwn::expires_at),
        json::Required("artifact", &ReleaseDocOwn::artifact),
        json::Required("inventory_sha256", &ReleaseDocOwn::inventory_sha256),
    }};
    return table;
  }
  static bool Owns(std::string_view name) {
    for (const auto& field : {"schema", "metadata_sequence", "issued_at", "expires_at", "artifact", "inventory_sha256"}) {
      if (name == field) return true;
    }
    return false;
  }
};

Error Malformed(const Error& cause) { return Error::Wrap("", ErrMalformedMetadata(), ": " + cause.Text()); }

template <class T>
Result<T> Typed(const json::Value& value) {
  Result<T> decoded = json::FromValue<T>(value);
  if (!decoded) return Fail(Malformed(decoded.error()));
  return decoded;
}

Status ParseTimes(std::string_view issued, std::string_view expires, Header& header) {
  Result<Time> i = timefmt::Parse(issued);
  if (!i) return Fail(Malformed(i.error()));
  Result<Time> e = timefmt::Parse(expires);
  if (!e) return Fail(Malformed(e.error()));
  header.IssuedAt = *i;
  header.ExpiresAt = *e;
  return Ok();
}

std::string_view AsText(ByteView bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

// The artifact's file is longer than its extension, the product's.
bool ArtifactPath(const Artifact& artifact, std::string_view product) {
  std::optional<std::string_view> file = ArtifactFile(artifact);
  return file && file->size() > 3 && file->ends_with(product == kProductHost ? ".msi" : ".zip");
}

}  // namespace

std::optional<std::string_view> ArtifactFile(const Artifact& artifact) {
  const std::string prefix = "/updates/artifacts/" + artifact.sha256 + "/";
  std::string_view path = artifact.path;
  if (!path.starts_with(prefix)) return std::nullopt;
  std::string_view file = path.substr(prefix.size());
  if (!IsSafeName(file) || file.find('/') != std::string_view::npos) return std::nullopt;
  return file;
}

Status ValidateHeader(const Header& h) {
  bool ok = h.Schema == 1 && (h.Product == kProductHost || h.Product == kProductClient) &&
            (h.Channel == "beta" || h.Channel == "stable") && h.OS == "windows" && h.Arch == "amd64" &&
            h.MetadataSequence >= 1 && h.ExpiresAt > h.IssuedAt &&
            h.ExpiresAt - h.IssuedAt <= std::chrono::seconds(kMaxValiditySeconds);
  if (!ok) return Fail(ErrMalformedMetadata());
  return Ok();
}

Result<Bytes> ParseEnvelope(ByteView body) {
  if (body.size() > kMaxEnvelopeBytes) return Fail(ErrMalformedMetadata());
  Result<EnvelopeDoc> doc = StrictJSON<EnvelopeDoc>(AsText(body));
  if (!doc) return Fail(doc.error());
  if (doc->format_version != 1 || !doc->signatures.empty()) return Fail(ErrMetadataAuthentication());
  if (doc->payload.size() > kMaxPayloadText) return Fail(ErrMalformedMetadata());
  Result<Bytes> payload = encoding::Base64Decode(doc->payload);
  if (!payload) return Fail(Malformed(payload.error()));
  if (encoding::Base64Encode(*payload) != doc->payload || payload->size() > kMaxDocumentBytes ||
      !encoding::IsValidUtf8(AsText(*payload))) {
    return Fail(ErrMalformedMetadata());
  }
  return std::move(*payload);
}

Result<Payload> ParsePayload(ByteView bytes, std::string_view publisher_id) {
  json::Value value;
  if (Status s = detail::StrictValue(AsText(bytes), value); !s) return Fail(s.error());
  const json::Object* object = value.if_object();
  if (object == nullptr) return Fail(ErrMalformedMetadata());
  Payload out;
  for (const json::Member& m : *object) {
    if (m.name != "no_update") continue;
    Result<NoUpdateDoc> doc = Typed<NoUpdateDoc>(value);
    if (!doc) return Fail(doc.error());
    if (!doc->no_update) return Fail(ErrMalformedMetadata());
    Header h{doc->schema, doc->product, doc->channel, doc->os, doc->arch, doc->metadata_sequence, {}, {}};
    if (Status s = ParseTimes(doc->issued_at, doc->expires_at, h); !s) return Fail(s.error());
    if (Status s = ValidateHeader(h); !s) return Fail(s.error());
    out.NoUpdate = std::move(h);
    return out;
  }
  // One flat object: the document's own members, and the release record's beside them.
  json::Object own, release_members;
  for (const json::Member& m : *object) (ReleaseDocOwn::Owns(m.name) ? own : release_members).push_back(m);
  Result<ReleaseDocOwn> doc = Typed<ReleaseDocOwn>(json::Value(std::move(own)));
  if (!doc) return Fail(doc.error());
  Result<Release> release = Typed<Release>(json::Value(std::move(release_members)));
  if (!release) return Fail(release.error());
  FeedRelease r;
  r.Header = {doc->schema, release->product, release->channel, release->os, release->arch, doc->metadata_sequence,
              {}, {}};
  if (Status s = ParseTimes(doc->issued_at, doc->expires_at, r.Header); !s) return Fail(s.error());
  r.Release = std::move(*release);
  r.Artifact = {doc->artifact.path, doc->artifact.size, doc->artifact.sha256};
  r.InventorySHA256 = doc->inventory_sha256;
  if (Status s = ValidateHeader(r.Header); !s) return Fail(s.error());
  if (Status s = ValidateRelease(r.Release, publisher_id); !s) return Fail(s.error());
  if (r.Artifact.size < 1 || !IsDigest(r.Artifact.sha256) || !IsDigest(r.InventorySHA256) ||
      !ArtifactPath(r.Artifact, r.Release.product)) {
    return Fail(ErrMalformedMetadata());
  }
  out.Release = std::move(r);
  return out;
}

}  // namespace kiv::p2p::updatefeed
