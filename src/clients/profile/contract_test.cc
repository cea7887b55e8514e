// The library records against the contract set: every fixture of the record corpus passes the
// registry's check at its trusted entry, and documents changed where a record's contract refuses
// them are refused there, at the place the change was made.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/json.h"
#include "contract/boundary/raw_check.h"
#include "contract/contract.h"
#include "contract/contractset/contractset.h"
#include "contract/validation/registry.h"
#include "clients/profile/contract_testing.h"
#include "clients/profile/library.h"
#include "clients/profile/profile.h"
#include "clients/profile/records_testing.h"
#include "clients/profile/snapshot_testing.h"
#include "clients/profile/sync.h"

namespace kiv::clients::profile {
namespace {

using contract::contractset::ContractId;
using contract::validation::DefaultRegistry;

const std::string kProfileEntry = ContractId("/contracts/client/entries/v1/connection-profile");
const std::string kSnapshotEntry = ContractId("/contracts/client/entries/v1/library-snapshot");
const std::string kSafeSnapshotEntry = ContractId("/contracts/client/entries/v1/safe-library-snapshot");
const std::string kSyncBlobEntry = ContractId("/contracts/client/entries/v1/sync-blob");

// "" when the document passes, else the registry's code and pointer.
std::string Check(const std::string& entry, const json::Value& doc) {
  auto reg = DefaultRegistry();
  EXPECT_TRUE(reg) << reg.error().Text();
  if (!reg) return "no registry";
  auto r = (*reg)->Validate(entry, doc);
  if (r.OK) return "";
  return r.Code + (r.Pointer.empty() ? "" : " at " + r.Pointer);
}

// Replaces (or with an empty value text, removes) the member at a slash-separated path.
json::Value Edit(json::Value doc, const std::string& path, const std::string& value) {
  json::Value* cur = &doc;
  std::vector<std::string> parts;
  for (size_t start = 1, end; start <= path.size(); start = end + 1) {
    end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    parts.push_back(path.substr(start, end - start));
  }
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (json::Array* a = cur->if_array()) {
      cur = &(*a)[std::stoul(parts[i])];
    } else {
      cur = cur->Find(parts[i]);
    }
    EXPECT_NE(cur, nullptr) << path;
    if (!cur) return doc;
  }
  json::Object* obj = cur->if_object();
  EXPECT_NE(obj, nullptr) << path;
  if (!obj) return doc;
  for (size_t i = 0; i < obj->size(); ++i) {
    if ((*obj)[i].name == parts.back()) {
      obj->erase(obj->begin() + static_cast<long>(i));
      break;
    }
  }
  if (!value.empty()) obj->push_back(json::Member{parts.back(), Parse(value)});
  return doc;
}

const char* const kCurrentProfiles[] = {"profile-rdp.json",     "profile-vnc.json", "profile-ssh.json",
                                        "profile-stream.json",  "profile-proxmox.json", "profile-avd.json",
                                        "profile-windows365.json"};

TEST(ProfileContract, EveryCurrentProfileFixturePasses) {
  for (const char* name : kCurrentProfiles) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Check(kProfileEntry, Parse(Fixture(name))), "");
  }
}

TEST(ProfileContract, APredecessorStreamProfileIsRefusedByTheCurrentSet) {
  // The current definitions accept only schema version 2 for provider "stream".
  json::Value v1 = Parse(Fixture("profile-stream-v1.json"));
  EXPECT_EQ(Check(kProfileEntry, v1).rfind("INVALID_SCHEMA", 0), 0u);
}

TEST(ProfileContract, TheSnapshotPassesOnceItsPredecessorProfileIsGone) {
  json::Value lib = Parse(Fixture("library-snapshot.json"));
  EXPECT_NE(Check(kSnapshotEntry, lib), "");
  json::Array& profiles = *lib.Find("profiles")->if_array();
  size_t removed = 0;
  for (size_t i = 0; i < profiles.size(); ++i) {
    const json::Value* v = profiles[i].Find("schemaVersion");
    const json::Value* p = profiles[i].Find("provider");
    if (p && p->if_string() && *p->if_string() == "stream" && v && json::Encode(*v, {}) == "1") {
      profiles.erase(profiles.begin() + static_cast<long>(i));
      ++removed;
      break;
    }
  }
  ASSERT_EQ(removed, 1u);
  EXPECT_EQ(Check(kSnapshotEntry, lib), "");
}

// Changes that the contract refuses although the records read them (bounds, enumerations,
// required and closed member sets, the per-provider block rules and the conditional rules).
struct Mutation {
  const char* fixture;
  const char* path;
  const char* value;  // "" removes the member
};

const Mutation kRefused[] = {
    {"profile-rdp.json", "/settings/display/colorDepth", "12"},
    {"profile-rdp.json", "/settings/display/scaling", "\"110\""},
    {"profile-rdp.json", "/settings/kiv", "{}"},                 // a block its provider excludes
    {"profile-rdp.json", "/settings/input/gamepad", "{}"},       // stream only
    {"profile-rdp.json", "/settings/rdp/timeouts/readMs", "5"},  // VNC timeouts only
    {"profile-rdp.json", "/settings/gateway/port", "70000"},
    {"profile-rdp.json", "/settings/gateway/port", "1.5"},
    {"profile-rdp.json", "/settings/gateway/credential", "{\"mode\":\"Primary\"}"},
    {"profile-rdp.json", "/name", "\"\""},
    {"profile-rdp.json", "/name", ""},
    {"profile-rdp.json", "/folderId", ""},
    {"profile-rdp.json", "/unknown", "1"},
    {"profile-rdp.json", "/schemaVersion", "2"},
    {"profile-rdp.json", "/provider", "\"Rdp\""},
    {"profile-rdp.json", "/updatedAt", "\"2026-03-01T09:15:00Z\""},
    {"profile-rdp.json", "/color", "\"#12345\""},
    {"profile-rdp.json", "/tags", "[\"a\",\"a\"]"},
    {"profile-rdp.json", "/tags", "[\" padded\"]"},
    {"profile-rdp.json", "/connectCount", "-1"},
    {"profile-rdp.json", "/target/kind", "\"Direct\""},
    {"profile-rdp.json", "/target/port", "0"},
    {"profile-rdp.json", "/promptPolicy", "null"},
    {"profile-rdp.json", "/session/openIn", "\"dock\""},
    {"profile-vnc.json", "/settings/clipboard/files", "true"},
    {"profile-vnc.json", "/settings/vnc/jpegQuality", "\"OFF\""},
    {"profile-vnc.json", "/settings/vnc/timeouts/tcpAckMs", "5"},
    {"profile-vnc.json", "/settings/vnc/preferredEncodings", "[\"raw\",\"raw\"]"},
    {"profile-ssh.json", "/settings/display", "{}"},
    {"profile-ssh.json", "/settings/ssh/localeEnv", "{\"PATH\":\"/bin\"}"},
    {"profile-ssh.json", "/settings/ssh/x11", "\"on\""},
    {"profile-ssh.json", "/settings/ssh/cols", "\"Auto\""},
    {"profile-ssh.json", "/target/tag", "\"vnc\""},
    {"profile-stream.json", "/credential", "{\"credentialId\":\"c1\"}"},
    {"profile-stream.json", "/credential_source", "\"kiv-link\""},
    {"profile-stream.json", "/settings/rdp", "{}"},
    {"profile-stream.json", "/settings/audio/capture", "\"on\""},
    {"profile-stream.json", "/settings/kiv/bitrate", "{\"mode\":\"cap\"}"},
    {"profile-stream.json", "/settings/display/mode", "\"fixed\""},
    {"profile-proxmox.json", "/target/kind", "\"direct\""},
    {"profile-proxmox.json", "/settings/proxmox/spice", "{\"handler\":\"custom\",\"customPath\":\"\",\"proxyOverride\":null,\"fullscreen\":false}"},
    {"profile-avd.json", "/target/resource/kind", "\"cloudPc\""},
    {"profile-windows365.json", "/target/resource/cloudPcId", "\"\""},
};

TEST(ProfileContract, MutatedFixturesAreRefusedWhereTheContractRefusesThem) {
  for (const Mutation& m : kRefused) {
    SCOPED_TRACE(std::string(m.fixture) + " " + m.path + " = " + m.value);
    json::Value base = Parse(Fixture(m.fixture));
    ASSERT_EQ(Check(kProfileEntry, base), "");
    EXPECT_EQ(Check(kProfileEntry, Edit(base, m.path, m.value)).rfind("INVALID_SCHEMA", 0), 0u);
  }
}

// Changes the contract allows: the same fixtures stay valid (null where null is allowed, absent
// three-state members, the keyword forms).
const Mutation kAccepted[] = {
    {"profile-rdp.json", "/settings/display", "null"},
    {"profile-rdp.json", "/settings/display/colorDepth", "32.0"},
    {"profile-rdp.json", "/settings/gateway/credential", "{\"mode\":\"primary\"}"},
    {"profile-rdp.json", "/notes", ""},
    {"profile-rdp.json", "/credential", "null"},
    {"profile-rdp.json", "/securityPolicy", "{\"anything\":[1,2]}"},
    {"profile-vnc.json", "/settings/vnc/jpegQuality", "\"off\""},
    {"profile-ssh.json", "/settings/ssh/cols", "\"auto\""},
    {"profile-ssh.json", "/settings/ssh/localeEnv", "{\"LANG\":\"C\",\"LC_ALL\":\"C\"}"},
    {"profile-stream.json", "/repair_required", "true"},
    {"profile-stream.json", "/settings/kiv/bitrate", "{\"mode\":\"cap\",\"maxKbps\":8000}"},
};

TEST(ProfileContract, AllowedChangesStayValid) {
  for (const Mutation& m : kAccepted) {
    SCOPED_TRACE(std::string(m.fixture) + " " + m.path + " = " + m.value);
    EXPECT_EQ(Check(kProfileEntry, Edit(Parse(Fixture(m.fixture)), m.path, m.value)), "");
  }
}

// The schema documents the library records are described by (scripts/contracts/author-profile.py).
std::vector<std::string> AuthoredSchemaPaths() {
  std::vector<std::string> out;
  for (std::string_view path : contract::contractset::Paths()) {
    if (path.starts_with("schemas/profile/") || path.starts_with("schemas/providers/")) out.emplace_back(path);
  }
  for (const char* entry : {"connection-profile", "library-snapshot", "safe-library-snapshot", "sync-blob"}) {
    out.push_back(std::string("schemas/entries/v1/") + entry + ".schema.json");
  }
  return out;
}

TEST(ProfileContract, EveryIntegerOfTheAuthoredSchemasIsBoundedToWhatItsRecordHolds) {
  // The walk finds what it looks for: an integer with one bound, and one whose maximum is past
  // the signed 64-bit range.
  EXPECT_EQ(UnboundedIntegers(Parse(R"({"properties":{"a":{"type":"integer","minimum":0},
      "b":{"type":["integer","null"],"minimum":0,"maximum":9223372036854775808},
      "c":{"type":"integer","minimum":-9223372036854775808,"maximum":9223372036854775807},
      "d":{"type":"integer","const":1},"e":{"type":"number"}}})")),
            (std::vector<std::string>{"/properties/a", "/properties/b"}));

  const std::vector<std::string> paths = AuthoredSchemaPaths();
  EXPECT_EQ(paths.size(), 18u);
  for (const std::string& path : paths) {
    std::optional<std::string_view> text = contract::contractset::Find(path);
    ASSERT_TRUE(text) << path;
    EXPECT_EQ(UnboundedIntegers(Parse(std::string(*text))), std::vector<std::string>{}) << path;
  }
}

// An integer past what the records hold is refused by the contract check, at the schema and at
// the numeric policy generated from it, instead of passing a document the records cannot read;
// the largest one they hold passes both and reads.
TEST(ProfileContract, IntegersPastTheSigned64BitRangeAreRefusedAtTheContractCheck) {
  ASSERT_TRUE(contract::InitializeContracts());
  const json::Value base = Parse(Fixture("profile-rdp.json"));
  struct Case {
    const char* path;   // a NonNegativeInt, an inline integer, an Integer
    const char* value;
    bool holds;
  };
  const Case cases[] = {
      {"/connectCount", "9223372036854775807", true},
      {"/connectCount", "9223372036854775808", false},
      {"/session/reconnectBackoffMs", "9223372036854775808", false},
      {"/session/reconnectAttempts", "9223372036854775808", false},
      {"/settings/rdp/timeouts/connectMs", "1e19", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " = " + c.value);
    const std::string raw = json::Encode(Edit(base, c.path, c.value), {});
    const std::string schema = Check(kProfileEntry, Parse(raw));
    const std::string policy = contract::boundary::CheckRaw(raw, kProfileEntry, "profile.local-read").Code;
    ConnectionProfile record;
    const Status read = json::DecodeLenient(raw, record);
    if (c.holds) {
      EXPECT_EQ(schema, "");
      EXPECT_EQ(policy, "");
      EXPECT_TRUE(read) << read.error().Text();
    } else {
      EXPECT_EQ(schema, "INVALID_SCHEMA");
      EXPECT_EQ(policy, "NUMERIC_POLICY_VIOLATION");
      ASSERT_FALSE(read);
      EXPECT_NE(read.error().Text().find("integer out of int64 range"), std::string::npos) << read.error().Text();
    }
  }
}

// The safe and sync forms made by the records themselves (encode the full record, decode as the
// safe type) pass the safe entries; the full snapshot does not, because it carries local members.
TEST(ProfileContract, SafeFormsPassTheSafeEntries) {
  json::Value lib = Parse(Fixture("library-snapshot.json"));
  json::Array& profiles = *lib.Find("profiles")->if_array();
  json::Array current;
  for (json::Value& p : profiles) {
    const json::Value* v = p.Find("schemaVersion");
    const json::Value* prov = p.Find("provider");
    if (!(prov && *prov->if_string() == "stream" && json::Encode(*v, {}) == "1")) current.push_back(p);
  }
  profiles = current;
  const std::string full = json::Encode(lib, {});
  ASSERT_EQ(Check(kSnapshotEntry, lib), "");
  // Each item projected: written from its full record and read as its safe type.
  LibrarySnapshot decoded = Decode<LibrarySnapshot>(full);
  json::Value safe_doc = Parse(full);
  ProjectSafeItems(safe_doc, decoded);
  EXPECT_EQ(Check(kSafeSnapshotEntry, safe_doc), "");
  EXPECT_NE(Check(kSafeSnapshotEntry, lib), "") << "the full snapshot holds local members";
  // An overlay that leaves the device carries safe defaults: the full one (a Spice path, an SSH
  // proxy command and locale, monitor ids, a tunnel profile) is refused in a safe snapshot.
  json::Value full_overlays = safe_doc;
  *full_overlays.Find("providerFolderOverlays") = *lib.Find("providerFolderOverlays");
  EXPECT_EQ(Check(kSafeSnapshotEntry, full_overlays).rfind("INVALID_SCHEMA", 0), 0u)
      << Check(kSafeSnapshotEntry, full_overlays);

  // A sync blob of every profile and folder of the safe snapshot.
  std::string blob =
      R"({"v":1,"generatedAt":"2026-03-01T09:15:00.250Z","deviceId":"dev-1","libraryVersion":12,"records":[)";
  const char* rev = R"("revision":{"wallTime":"2026-03-01T09:15:00.250Z","counter":7,"actorId":"dev-1"})";
  bool first = true;
  auto add = [&](const char* type, const json::Value& doc, const std::string& id) {
    blob += std::string(first ? "" : ",") + R"({"type":")" + type + R"(","id":")" + id + R"(",)" + rev +
            R"(,"deleted":false,"doc":)" + json::Encode(doc, {}) + "}";
    first = false;
  };
  for (const json::Value& p : *safe_doc.Find("profiles")->if_array()) add("profile", p, *p.Find("id")->if_string());
  blob += std::string(",") + R"({"type":"tag","id":"gone",)" + rev + R"(,"deleted":true,"doc":null})";
  blob += "]}";
  EXPECT_EQ(Check(kSyncBlobEntry, Parse(blob)), "");
  SyncBlobV1 sync = Decode<SyncBlobV1>(blob);
  const std::string canonical = Encode(sync);
  EXPECT_EQ(Check(kSyncBlobEntry, Parse(canonical)), "");
  EXPECT_EQ(Encode(Decode<SyncBlobV1>(canonical)), canonical);
  // A tombstone with a document is refused.
  std::string bad_tombstone = blob;
  bad_tombstone.replace(bad_tombstone.find(R"("deleted":true,"doc":null)"), 25, R"("deleted":true,"doc":{"name":"gone","updatedAt":"2026-03-01T09:15:00.250Z"})");
  EXPECT_NE(Check(kSyncBlobEntry, Parse(bad_tombstone)), "");
}

// The registry refuses a case variant of a union's discriminator beside the exact one, as the
// record reader does.
TEST(ProfileContract, CaseVariantDiscriminatorsAreRefused) {
  auto Passes = [](const std::string& entry, const std::string& text) {
    return Check(ContractId(entry), Parse(text)).empty();
  };
  std::string rdp = Fixture("profile-rdp.json");
  ASSERT_TRUE(Passes("/contracts/client/entries/v1/connection-profile", rdp));
  EXPECT_FALSE(Passes("/contracts/client/entries/v1/connection-profile",
                      rdp.substr(0, rdp.size() - 1) + ",\"PROVIDER\":\"vnc\"}"));
  std::string blob =
      R"({"v":1,"generatedAt":"2026-03-01T09:15:00.250Z","deviceId":"d1","libraryVersion":1,"records":[)"
      R"({"type":"tag","id":"t1","revision":{"wallTime":"2026-03-01T09:15:00.250Z","counter":1,)"
      R"("actorId":"a"},"deleted":false,"doc":{"name":"t1","updatedAt":"2026-03-01T09:15:00.250Z"}%s}]})";
  auto with = [&](const std::string& extra) {
    std::string b = blob;
    return b.replace(b.find("%s"), 2, extra);
  };
  ASSERT_TRUE(Passes("/contracts/client/entries/v1/sync-blob", with("")));
  EXPECT_FALSE(Passes("/contracts/client/entries/v1/sync-blob", with(",\"TYPE\":\"profile\"")));
}

}  // namespace
}  // namespace kiv::clients::profile
