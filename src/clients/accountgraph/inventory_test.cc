#include "clients/accountgraph/inventory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "clients/accountgraph/graph_testing.h"
#include "clients/accountgraph/inventory_manifest.h"
#include "clients/accountgraph/projection.h"
#include "contract/validation/registry.h"

namespace kiv::clients::accountgraph {
namespace {

const ValidatedInventory& Inventory() {
  static const ValidatedInventory inv = [] {
    Result<ValidatedInventory> r = LoadEmbeddedInventory();
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r.has_value() ? *r : ValidatedInventory{};
  }();
  return inv;
}

std::string Sha(std::string_view s) {
  return encoding::HexEncode(ByteView(crypto::Sha256(ByteView(reinterpret_cast<const std::byte*>(s.data()), s.size()))));
}

TEST(InventoryTest, EmbeddedManifestLoadsAndEveryByteCounts) {
  ASSERT_FALSE(Inventory().Rows.empty());
  EXPECT_EQ(Inventory().Digest, manifest::kInventoryDigest);
  std::string changed(manifest::kInventoryManifest);
  // Still valid JSON after the change: a letter inside a text.
  std::size_t at = changed.find("\"rewrite\"");
  ASSERT_NE(at, std::string::npos);
  changed[at + 1] = 'R';
  ASSERT_TRUE(json::DecodeStrict(changed, json::Limits(1u << 23, 64, {json::DepthRule::Scalars::kDoNotCount,
                                                                       json::DepthRule::Root::kLevel1})).has_value());
  Result<ValidatedInventory> r = loadInventory(changed);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "invalid embedded relationship inventory");
}

// Manifests of the test's own, loaded against their own digest: the later steps still refuse.
TEST(InventoryTest, RowsAreChecked) {
  std::string base(manifest::kInventoryManifest);
  // The line of the first reference row.
  std::size_t first = base.rfind("\n", base.find("\"cloneAction\":\"rewrite\""));
  std::size_t end = base.find("\n", first + 1);
  ASSERT_NE(first, std::string::npos);
  std::string row = base.substr(first + 1, end - first - 1);
  if (row.back() == ',') row.pop_back();
  auto with_first_row = [&](const std::string& r) {
    std::string m = base;
    m.replace(first + 1, end - first - 1, r + ",");
    return m;
  };
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string r = row;
    std::size_t at = r.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    r.replace(at, from.size(), to);
    return with_first_row(r);
  };
  // The unchanged row, loaded against its digest, passes: the cases below fail for their change.
  std::string same = with_first_row(row);
  std::size_t target_at = row.find(",\"targetKind\":\"");
  ASSERT_NE(target_at, std::string::npos);
  std::string target = row.substr(target_at, row.find('"', target_at + 15) + 1 - target_at);
  ASSERT_TRUE(LoadInventoryExpecting(same, Sha(same)).has_value());
  struct Case {
    const char* name;
    std::string manifest;
  };
  std::string first_rewrite = base;
  {
    // A row repeated exactly.
    first_rewrite.replace(first + 1, 0, row + ",\n");
  }
  std::string undeclared = base;
  undeclared.replace(0, 1, "{\"extra\":1,");
  const Case cases[] = {
      {"repeated row", first_rewrite},
      {"unknown value shape", replaced("\"valueShape\":\"scalar\"", "\"valueShape\":\"leaf\"")},
      {"rewrite without target", replaced(target, "")},
      {"unknown target kind", replaced(target, ",\"targetKind\":\"printer\"")},
      {"undeclared member", undeclared},
      {"root entry", replaced("\"rootEntry\":\"graph.", "\"rootEntry\":\"remote.")},
      {"segment kind", replaced("\"kind\":\"property\"", "\"kind\":\"member\"")},
      {"gateway mode", replaced("\"ordered\":false}", "\"ordered\":false,\"gatewayMode\":\"other\"}")},
      {"policy digest", [&] {
         std::string m = base;
         std::size_t at = m.find(manifest::kPolicyDigest);
         m[at] = m[at] == '0' ? '1' : '0';
         return m;
       }()},
      {"schema digest", [&] {
         std::string m = base;
         std::size_t at = m.find(manifest::kSchemaDigests[3].sha256);
         m[at] = m[at] == '0' ? '1' : '0';
         return m;
       }()},
      {"trailing data", base + "{}"},
  };
  for (const Case& c : cases) {
    Result<ValidatedInventory> r = LoadInventoryExpecting(c.manifest, Sha(c.manifest));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Text(), "invalid embedded relationship inventory") << c.name;
  }
}

std::vector<std::string> Pointers(const std::vector<Occurrence>& os) {
  std::vector<std::string> out;
  for (const Occurrence& o : os) out.push_back(o.Pointer);
  return out;
}

const Occurrence* At(const std::vector<Occurrence>& os, std::string_view pointer) {
  for (const Occurrence& o : os) {
    if (o.Pointer == pointer) return &o;
  }
  return nullptr;
}

TEST(InventoryTest, EnumerateProfileReferences) {
  Result<std::vector<Occurrence>> r = Enumerate(Inventory(), "profile", testing::Complete("profile",
      R"({"id":"p1","provider":"ssh","folderId":null,"templateId":"t1","tags":["a","b"],)"
      R"("credential":{"credentialId":"c1"},"target":{"kind":"ruri","tag":"ssh","deviceId":"d1"},)"
      R"("settings":{"ssh":{"jumpHosts":["p2",null],"certificates":[{"credentialId":"c2"}]}}})"));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  const Occurrence* folder = At(*r, "/folderId");
  ASSERT_NE(folder, nullptr);
  EXPECT_TRUE(folder->Null);
  EXPECT_EQ(folder->TargetID, "");
  EXPECT_EQ(folder->TargetKind, "folder");
  struct Want {
    const char* pointer;
    const char* kind;
    const char* id;
    const char* clone;
  };
  const Want wants[] = {
      {"/id", "profile", "p1", "allocate"},
      {"/templateId", "template", "t1", "rewrite"},
      {"/tags/0", "tag", "a", "preserve"},
      {"/tags/1", "tag", "b", "preserve"},
      {"/credential/credentialId", "credentialMetadata", "c1", "rewrite"},
      {"/settings/ssh/jumpHosts/0", "profile", "p2", "rewrite"},
      {"/settings/ssh/certificates/0/credentialId", "credentialMetadata", "c2", "rewrite"},
      {"/target/deviceId", "", "", "preserve"},
  };
  for (const Want& w : wants) {
    const Occurrence* o = At(*r, w.pointer);
    ASSERT_NE(o, nullptr) << w.pointer;
    EXPECT_EQ(o->TargetKind, w.kind) << w.pointer;
    EXPECT_EQ(o->TargetID, w.id) << w.pointer;
    EXPECT_EQ(o->CloneAction, w.clone) << w.pointer;
    EXPECT_EQ(Inventory().Rows[o->RowIndex].RootEntry, "graph.profile.doc");
  }
  const Occurrence* jump_null = At(*r, "/settings/ssh/jumpHosts/1");
  ASSERT_NE(jump_null, nullptr);
  EXPECT_TRUE(jump_null->Null);
  // Only the rows of the "ssh" alternative: no cloud broker row, and no gateway row without its mode.
  EXPECT_EQ(At(*r, "/target/brokerId"), nullptr);
  EXPECT_EQ(At(*r, "/settings/gateway/credential/credential/credentialId"), nullptr);
  for (const Occurrence& o : *r) {
    const RowPolicy& row = Inventory().Rows[o.RowIndex];
    ASSERT_FALSE(row.BranchGuards.empty());
    EXPECT_EQ(json::Encode(row.BranchGuards[0].Const, {}), "\"ssh\"") << o.Pointer;
  }
  std::vector<std::string> ps = Pointers(*r);
  EXPECT_EQ(std::set<std::string>(ps.begin(), ps.end()).size(), ps.size());
}

TEST(InventoryTest, EnumerateGuardsAndPresence) {
  // A gateway credential counts only in mode "credential".
  Result<std::vector<Occurrence>> gw = Enumerate(Inventory(), "folder", testing::Complete("folder",
      R"({"id":"f1","parentId":null,"defaultCredential":{"credentialId":"c0"},)"
      R"("defaults":{"rdp":{"gateway":{"credential":{"mode":"credential","credential":{"credentialId":"c9"}}}},)"
      R"("vnc":{"gateway":{"credential":{"mode":"none","credential":{"credentialId":"c8"}}}}}})"));
  ASSERT_TRUE(gw.has_value()) << gw.error().Text();
  ASSERT_NE(At(*gw, "/defaults/rdp/gateway/credential/credential/credentialId"), nullptr);
  EXPECT_EQ(At(*gw, "/defaults/rdp/gateway/credential/credential/credentialId")->TargetID, "c9");
  EXPECT_EQ(At(*gw, "/defaults/vnc/gateway/credential/credential/credentialId"), nullptr);

  // A provider matching no guard: only unguarded rows, and every profile row is guarded.
  Result<std::vector<Occurrence>> none = Enumerate(Inventory(), "profile", R"({"id":"p","provider":"fax"})");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  // Without "credential" nothing below it is visited and nothing fails.
  Result<std::vector<Occurrence>> bare = Enumerate(Inventory(), "profile", testing::Complete("profile",
      R"({"id":"p","provider":"rdp","folderId":null,"templateId":null})"));
  ASSERT_TRUE(bare.has_value()) << bare.error().Text();
  EXPECT_EQ(At(*bare, "/credential/credentialId"), nullptr);

  struct Bad {
    const char* kind;
    std::string doc;
    const char* error;
  };
  // Whole documents but for the fault named, so that each fails for its own reason.
  const Bad bads[] = {
      {"profile", testing::Complete("profile", R"({"id":"p","provider":"rdp","credential":{}})"),
       "invalid validated live document"},
      {"folder", testing::Complete("folder", R"({"id":"f","parentId":"","defaultCredential":{"credentialId":"c"}})"),
       "invalid validated live document"},
      {"folder", testing::Complete("folder", R"({"id":"f","parentId":5,"defaultCredential":{"credentialId":"c"}})"),
       "invalid validated live document"},
      {"folder", testing::Complete("folder", R"({"id":"f","parentId":null,"defaultCredential":"c"})"),
       "invalid validated live document"},
      {"folder", R"({"id":"f"})", "invalid validated live document"},
      {"folder", R"([])", "invalid validated live document"},
      {"folder", R"({"id":"f"} {})", "invalid validated live document"},
      {"folder", R"({"id":"f","id":"g"})", "invalid validated live document"},
      {"printer", R"({"id":"f"})", "invalid embedded relationship inventory"},
      {"folder", "", "invalid embedded relationship inventory"},
  };
  for (const Bad& b : bads) {
    Result<std::vector<Occurrence>> r = Enumerate(Inventory(), b.kind, b.doc);
    ASSERT_FALSE(r.has_value()) << b.doc;
    EXPECT_EQ(r.error().Text(), b.error) << b.doc;
  }

  ValidatedInventory forged = Inventory();
  forged.Digest[0] = forged.Digest[0] == '0' ? '1' : '0';
  Result<std::vector<Occurrence>> r = Enumerate(forged, "tag", R"({"name":"a"})");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "invalid embedded relationship inventory");
}

// A cloud profile's target resource holds only its provider's members: each is an identity
// outside the library, and none of another provider's resource is asked for.
TEST(InventoryTest, CloudResourcesAreTheirProvidersOwn) {
  struct Case {
    const char* fixture;
    std::string doc;
    std::vector<std::string> external;
  };
  std::string node = profile::Fixture("profile-proxmox.json");
  const std::string guest = R"("resource":{"type":"qemu","node":"pve1","vmid":101})";
  ASSERT_NE(node.find(guest), std::string::npos);
  node.replace(node.find(guest), guest.size(), R"("resource":{"type":"node","node":"pve1"})");
  const Case cases[] = {
      {"profile-avd.json", profile::Fixture("profile-avd.json"),
       {"/target/resource/alias", "/target/resource/kind", "/target/resource/resourceId",
        "/target/resource/workspaceId"}},
      {"profile-windows365.json", profile::Fixture("profile-windows365.json"),
       {"/target/resource/cloudPcId", "/target/resource/kind"}},
      {"profile-proxmox.json", profile::Fixture("profile-proxmox.json"),
       {"/target/resource/node", "/target/resource/type", "/target/resource/vmid"}},
      {"profile-proxmox.json, a node", node, {"/target/resource/node", "/target/resource/type"}},
  };
  for (const Case& c : cases) {
    Result<std::vector<Occurrence>> r = Enumerate(Inventory(), "profile", c.doc);
    ASSERT_TRUE(r.has_value()) << c.fixture << ": " << r.error().Text();
    std::vector<std::string> external;
    for (const Occurrence& o : *r) {
      if (Inventory().Rows[o.RowIndex].Classification != "externalIdentity") continue;
      EXPECT_EQ(o.CloneAction, "preserve") << o.Pointer;
      EXPECT_EQ(o.DependencyAction, "preserveExternal") << o.Pointer;
      EXPECT_FALSE(o.Absent) << c.fixture << " " << o.Pointer;
      external.push_back(o.Pointer);
    }
    std::sort(external.begin(), external.end());
    EXPECT_EQ(external, c.external) << c.fixture;
  }
  // A node target without its node is refused; a guest needs its node too.
  for (const std::string& resource : {std::string(R"({"type":"node"})"), std::string(R"({"type":"lxc","vmid":1})")}) {
    std::string doc = profile::Fixture("profile-proxmox.json");
    doc.replace(doc.find(guest) + 11, guest.size() - 11, resource);
    Result<std::vector<Occurrence>> r = Enumerate(Inventory(), "profile", doc);
    EXPECT_FALSE(r.has_value()) << resource;
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every leaf of a whole synced document is a member the inventory knows: a scalar, an array
// element or a member of an object kept whole has an occurrence; and what its schema requires is
// asked for, what it leaves optional is not.
TEST(InventoryTest, EveryMemberOfAWholeDocumentHasARow) {
  Result<json::Value> graph = json::DecodeStrict(ReadFile(std::string(KIV_ACCOUNTGRAPH_TESTDATA) + "/golden/graph-v2.json"),
                                                 json::Limits(1u << 22, 64, {json::DepthRule::Scalars::kDoNotCount,
                                                                             json::DepthRule::Root::kLevel1}));
  ASSERT_TRUE(graph);
  const json::Value* records = graph->Find("records");
  ASSERT_TRUE(records && records->if_object());
  int documents = 0;
  for (const json::Member& kind : *records->if_object()) {
    for (const json::Member& record : *kind.value.if_object()) {
      const json::Value* doc = record.value.Find("doc");
      if (!doc || doc->is_null()) continue;
      ++documents;
      Result<std::vector<Occurrence>> r = Enumerate(Inventory(), kind.name, json::Encode(*doc, {}));
      ASSERT_TRUE(r) << kind.name << "/" << record.name << ": " << r.error().Text();
      std::set<std::string> known;
      for (const Occurrence& o : *r) known.insert(o.Pointer);
      // The leaves: scalars and array elements; an empty object or array, or a null, has none.
      std::vector<std::pair<std::string, const json::Value*>> stack{{"", doc}};
      while (!stack.empty()) {
        auto [pointer, v] = stack.back();
        stack.pop_back();
        if (const json::Object* o = v->if_object()) {
          if (known.count(pointer) && !pointer.empty()) continue;  // kept whole
          for (const json::Member& m : *o) stack.push_back({pointer + "/" + escapePointer(m.name), &m.value});
        } else if (const json::Array* a = v->if_array()) {
          for (std::size_t i = 0; i < a->size(); ++i) {
            EXPECT_TRUE(known.count(pointer + "/" + std::to_string(i))) << kind.name << " " << pointer << "/" << i;
            if ((*a)[i].if_object()) stack.push_back({pointer + "/" + std::to_string(i), &(*a)[i]});
          }
        } else if (!v->is_null()) {  // a null block has no members to know
          EXPECT_TRUE(known.count(pointer)) << kind.name << " " << pointer;
        }
      }
    }
  }
  EXPECT_GE(documents, 5);

  // The golden SSH profile without members its schema requires, and without optional ones.
  const json::Value* ssh = records->Find("profile")->Find("p-ssh")->Find("doc");
  ASSERT_NE(ssh, nullptr);
  auto without = [&](std::vector<std::string> path) {
    json::Value copy = *ssh;
    json::Value* parent = &copy;
    for (std::size_t i = 0; i + 1 < path.size(); ++i) parent = parent->Find(path[i]);
    EXPECT_NE(parent, nullptr);
    std::erase_if(*parent->if_object(), [&](const json::Member& m) { return m.name == path.back(); });
    return Enumerate(Inventory(), "profile", json::Encode(copy, {}));
  };
  struct Case {
    std::vector<std::string> path;
    bool ok;
  };
  const Case cases[] = {
      {{"name"}, false},
      {{"updatedAt"}, false},
      {{"session", "onClose"}, false},
      {{"settings", "ssh", "font", "size"}, false},
      {{"target", "port"}, false},
      {{"color"}, true},
      {{"session", "openIn"}, true},
      {{"settings", "ssh", "keepalive"}, true},
  };
  for (const Case& c : cases) {
    Result<std::vector<Occurrence>> r = without(c.path);
    EXPECT_EQ(r.has_value(), c.ok) << c.path.back();
    if (!r) {
      EXPECT_EQ(r.error().Text(), "invalid validated live document") << c.path.back();
    }
  }
}

// The leaves of a document no occurrence covers: a scalar or an array element without one, below
// no member kept whole.
std::vector<std::string> UnknownLeaves(const json::Value& doc, const std::vector<Occurrence>& occurrences) {
  std::set<std::string> known;
  for (const Occurrence& o : occurrences) known.insert(o.Pointer);
  std::vector<std::string> out;
  std::vector<std::pair<std::string, const json::Value*>> stack{{"", &doc}};
  while (!stack.empty()) {
    auto [pointer, v] = stack.back();
    stack.pop_back();
    if (const json::Object* o = v->if_object()) {
      if (known.count(pointer) && !pointer.empty()) continue;  // kept whole
      for (const json::Member& m : *o) stack.push_back({pointer + "/" + escapePointer(m.name), &m.value});
    } else if (const json::Array* a = v->if_array()) {
      for (std::size_t i = 0; i < a->size(); ++i) {
        std::string at = pointer + "/" + std::to_string(i);
        if (!known.count(at)) out.push_back(at);
        if ((*a)[i].if_object()) stack.push_back({at, &(*a)[i]});
      }
    } else if (!v->is_null() && !known.count(pointer)) {
      out.push_back(pointer);
    }
  }
  return out;
}

// The value a JSON pointer names, or null when it names none.
const json::Value* AtPointer(const json::Value& root, const std::string& pointer) {
  const json::Value* at = &root;
  std::size_t from = 1;
  while (at && from <= pointer.size()) {
    std::size_t end = pointer.find('/', from);
    if (end == std::string::npos) end = pointer.size();
    std::string token = pointer.substr(from, end - from);
    for (std::size_t i; (i = token.find("~1")) != std::string::npos;) token.replace(i, 2, "/");
    for (std::size_t i; (i = token.find("~0")) != std::string::npos;) token.replace(i, 2, "~");
    if (const json::Array* a = at->if_array()) {
      std::size_t index = std::strtoul(token.c_str(), nullptr, 10);
      at = index < a->size() ? &(*a)[index] : nullptr;
    } else {
      at = at->Find(token);
    }
    from = end + 1;
  }
  return at;
}

// The last member name of a pointer, past any array index.
std::string MemberName(const std::string& pointer) {
  std::string rest = pointer;
  while (!rest.empty()) {
    std::size_t slash = rest.rfind('/');
    std::string token = rest.substr(slash + 1);
    if (token.find_first_not_of("0123456789") != std::string::npos) return token;
    rest = rest.substr(0, slash);
  }
  return {};
}

json::Value DecodeValue(std::string_view text) {
  Result<json::Value> v = json::DecodeStrict(
      text, json::Limits(1u << 23, 128, {json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel1}));
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// The members of a profile, folder, tag, favorite, template and overlay of the device's own
// library that never leave it: what the inventory's local rows call local-only is exactly what the
// record's synced form leaves out, and its references are those of the synced form.
TEST(InventoryTest, LocalSourcesOfARealLibrary) {
  const std::string bytes = ReadFile(std::string(KIV_PROFILE_TESTDATA) + "/library-snapshot.json");
  ASSERT_FALSE(bytes.empty());
  json::Value library = DecodeValue(bytes);
  // (It holds a predecessor stream profile, which the migration's reader refuses.)
  profile::LibrarySnapshot snapshot = profile::Decode<profile::LibrarySnapshot>(bytes);
  Result<ManagedLibraryRecords> records = librarySnapshotRecords(snapshot);
  ASSERT_TRUE(records) << records.error().Text();
  const std::pair<const char*, const char*> lists[] = {{"profiles", "profile"},   {"folders", "folder"},
                                                        {"tags", "tag"},           {"favorites", "favorite"},
                                                        {"templates", "template"}, {"providerFolderOverlays", "providerFolderOverlay"}};
  std::set<std::string> local_names;
  int documents = 0;
  for (const auto& [list, kind] : lists) {
    const json::Value* items = library.Find(list);
    ASSERT_TRUE(items && items->if_array()) << list;
    for (const json::Value& item : *items->if_array()) {
      const std::string text = json::Encode(item, {});
      // The predecessor stream profile is not a document of the current schema; the migration
      // planner reads it.
      if (item.Find("id") && json::Encode(*item.Find("id"), {}) == "\"p-stream-old\"") continue;
      ++documents;
      Result<std::vector<Occurrence>> local = EnumerateLocalSource(Inventory(), kind, text);
      ASSERT_TRUE(local) << kind << ": " << local.error().Text() << " " << text;
      EXPECT_EQ(UnknownLeaves(item, *local), std::vector<std::string>{}) << kind << " " << text;

      // The synced form of the same record, as the library's edits write it into the graph.
      const json::Value* id = item.Find(std::string_view(kind) == "tag" ? "name" : std::string_view(kind) == "favorite" ? "profileId" : "id");
      ASSERT_TRUE(id && id->if_string()) << text;
      auto record = records->find(managedLibraryKey{kind, *id->if_string()});
      ASSERT_NE(record, records->end()) << kind << " " << *id->if_string();
      Result<std::string> encoded = json::EncodeCanonical(record->second);
      ASSERT_TRUE(encoded);
      json::Value synced_record = DecodeValue(*encoded);
      const json::Value* synced = synced_record.Find(kind) ? synced_record.Find(kind)->Find("doc") : synced_record.Find("doc");
      ASSERT_TRUE(synced && synced->is_object()) << *encoded;
      Result<std::vector<Occurrence>> graph = Enumerate(Inventory(), kind, json::Encode(*synced, {}));
      ASSERT_TRUE(graph) << graph.error().Text();

      std::set<std::string> stripped;
      for (const Occurrence& o : *local) {
        const RowPolicy& row = Inventory().Rows[o.RowIndex];
        EXPECT_EQ(row.RootEntry, std::string("local.") + kind + ".source");
        if (row.Classification != "localOnly" || o.Absent) continue;
        EXPECT_EQ(o.CloneAction, "strip") << o.Pointer;
        EXPECT_EQ(o.DependencyAction, "forbidTransfer") << o.Pointer;
        stripped.insert(o.Pointer);
        local_names.insert(MemberName(o.Pointer));
      }
      // Each local-only member is gone from the synced form, or left there as an empty object (a
      // VNC tunnel, whose profile stays on the device); every member the synced form lacks is one
      // of them or lies below one.
      for (const std::string& pointer : stripped) {
        EXPECT_NE(AtPointer(item, pointer), nullptr) << pointer;
        const json::Value* kept = AtPointer(*synced, pointer);
        EXPECT_TRUE(kept == nullptr || (kept->if_object() && kept->if_object()->empty()))
            << kind << " keeps " << pointer;
      }
      for (const std::string& leaf : UnknownLeaves(item, *graph)) {
        if (leaf == "/deleted") continue;  // the record's own deletion, the synced record's envelope member
        bool below = std::any_of(stripped.begin(), stripped.end(), [&](const std::string& p) {
          return leaf == p || leaf.rfind(p + "/", 0) == 0;
        });
        if (AtPointer(*synced, leaf) == nullptr) {
          EXPECT_TRUE(below) << kind << " drops " << leaf << " unmarked";
        }
      }
      // The same references, to the same records.
      auto references = [](const std::vector<Occurrence>& os) {
        std::set<std::tuple<std::string, std::string, std::string>> out;
        for (const Occurrence& o : os) {
          if (!o.TargetKind.empty() && !o.Absent && !o.Null) out.insert({o.Pointer, o.TargetKind, o.TargetID});
        }
        return out;
      };
      EXPECT_EQ(references(*local), references(*graph)) << kind << " " << text;
    }
  }
  EXPECT_EQ(documents, 13);
  const std::set<std::string> want = {"customPath", "identity", "ids", "localeEnv", "proxyCommand", "securityPolicy",
                                      "sshTunnel"};
  EXPECT_EQ(local_names, want);
}

// The credential store's binding of a secret: all four members stay on this device, and the
// schema of the contract set holds that form.
TEST(InventoryTest, CredentialBindingSource) {
  const std::string binding =
      R"({"credentialId":"cred-1","secretRef":"kiv-secret:cred-1","createdAt":"2026-03-02T10:00:00.000Z","updatedAt":"2026-03-02T10:00:00.000Z"})";
  Result<const contract::validation::Registry*> registry = contract::validation::DefaultRegistry();
  ASSERT_TRUE(registry);
  const std::string schema = contract::contractset::ContractId("/contracts/client/local/graph/v2#/$defs/CredentialBindingSource");
  EXPECT_TRUE((*registry)->Validate(schema, DecodeValue(binding)).OK);
  Result<std::vector<Occurrence>> r = EnumerateLocalSource(Inventory(), kCredentialBindingSource, binding);
  ASSERT_TRUE(r) << r.error().Text();
  std::vector<std::string> pointers;
  for (const Occurrence& o : *r) {
    EXPECT_EQ(Inventory().Rows[o.RowIndex].Classification, "localOnly") << o.Pointer;
    EXPECT_EQ(o.CloneAction, "strip");
    EXPECT_TRUE(o.TargetKind.empty()) << o.Pointer;
    pointers.push_back(o.Pointer);
  }
  std::sort(pointers.begin(), pointers.end());
  EXPECT_EQ(pointers, (std::vector<std::string>{"/createdAt", "/credentialId", "/secretRef", "/updatedAt"}));

  struct Bad {
    std::string_view kind;
    std::string doc;
    const char* error;
  };
  const Bad bads[] = {
      {kCredentialBindingSource, R"({"credentialId":"c","createdAt":"x","updatedAt":"x"})", "invalid validated live document"},
      {kCredentialBindingSource, "[]", "invalid validated live document"},
      {"binding", binding, "invalid embedded relationship inventory"},
      {kCredentialBindingSource, "", "invalid embedded relationship inventory"},
  };
  for (const Bad& b : bads) {
    Result<std::vector<Occurrence>> bad = EnumerateLocalSource(Inventory(), b.kind, b.doc);
    ASSERT_FALSE(bad) << b.doc;
    EXPECT_EQ(bad.error().Text(), b.error) << b.doc;
  }
  // A graph record's kind is not a local source's, nor the other way round.
  EXPECT_FALSE(Enumerate(Inventory(), kCredentialBindingSource, binding));
  EXPECT_FALSE((*registry)->Validate(schema, DecodeValue(R"({"credentialId":"c","secretRef":"r","createdAt":"2026-03-02T10:00:00.000Z"})")).OK);
}

// An allOf's parts are merged, and a propertyNames rule does not narrow the rows: every provider's
// settings have rows for every settings block, as the reference rows of every provider reach into
// the SSH and gateway blocks; an SSH profile's SSH block is reached through the allOf's reference.
TEST(InventoryTest, SettingsRowsCoverEveryBlockForEveryProvider) {
  const std::set<std::string> blocks = {"audio",  "clipboard", "display", "gateway", "input", "kiv",  "proxmox",
                                        "rdp",    "redirect",  "ssh",     "telemetry", "vnc", "voice"};
  const std::set<std::string> providers = {"avd", "proxmox", "rdp", "ssh", "stream", "vnc", "windows365"};
  for (const char* root : {"graph.profile.doc", "graph.template.doc"}) {
    std::map<std::string, std::set<std::string>> seen;  // provider -> settings blocks with value rows
    bool ssh_font = false;
    for (const RowPolicy& row : Inventory().Rows) {
      if (row.RootEntry != root || row.BranchGuards.empty()) continue;
      const std::string provider = json::Encode(row.BranchGuards[0].Const, {});
      if (row.InstancePath.size() > 2 && row.InstancePath[0].Name == "settings" && row.Classification == "value") {
        seen[provider.substr(1, provider.size() - 2)].insert(row.InstancePath[1].Name);
      }
      std::string path;
      for (const PathSegment& s : row.InstancePath) path += "/" + (s.Name.empty() ? "*" : s.Name);
      if (provider == "\"ssh\"" && path == "/settings/ssh/font/family") ssh_font = true;
    }
    EXPECT_TRUE(ssh_font) << root;
    for (const std::string& p : providers) EXPECT_EQ(seen[p], blocks) << root << " " << p;
  }
}

// The figures of the compiled manifest: rows per classification and per root entry family, the
// 67 root entries, and the clone and dependency actions every value row takes.
TEST(InventoryTest, RowCountsPerClassification) {
  std::map<std::string, std::size_t> by_class;
  std::map<std::string, std::size_t> by_family;  // "graph", "local", "selection"
  std::set<std::string> roots;
  for (const RowPolicy& row : Inventory().Rows) {
    ++by_class[row.Classification];
    ++by_family[row.RootEntry.substr(0, row.RootEntry.find('.'))];
    roots.insert(row.RootEntry);
    if (row.Classification == "value") {
      EXPECT_EQ(row.CloneAction, "preserve") << row.RootEntry;
      EXPECT_EQ(row.DependencyAction, "none") << row.RootEntry;
    }
  }
  const std::map<std::string, std::size_t> want_class = {
      {"externalIdentity", 38}, {"identity", 62}, {"localOnly", 145}, {"relationship", 254},
      {"revisionAuthority", 16}, {"value", 7864}};
  EXPECT_EQ(by_class, want_class);
  EXPECT_EQ(Inventory().Rows.size(), 8379u);
  const std::map<std::string, std::size_t> want_family = {{"graph", 4155}, {"local", 4222}, {"selection", 2}};
  EXPECT_EQ(by_family, want_family);
  std::set<std::string> want_roots = {"selection.all.overlayCompanion", "selection.profile.favoriteCompanion",
                                      "local.credentialBinding.source"};
  for (const char* kind : {"broker", "credentialMetadata", "favorite", "folder", "profile", "providerFolderOverlay",
                           "tag", "template"}) {
    for (const char* entry : {"deleted", "doc", "mapKey", "recordId", "recordType", "restore", "revision"}) {
      want_roots.insert(std::string("graph.") + kind + "." + entry);
    }
    want_roots.insert(std::string("local.") + kind + ".source");
  }
  EXPECT_EQ(roots, want_roots);
  EXPECT_EQ(roots.size(), 67u);
}

// A stream profile of schema version 2 is read by the rows of the "stream" branch, which look at
// "provider" alone: every leaf of its synced form has an occurrence and its references and the
// link target's device are found; the same rows read one still of schema version 1, and its
// local form, whose link identity and security policy never leave the device.
TEST(InventoryTest, StreamProfilesOfSchemaVersion2) {
  json::Value local = DecodeValue(profile::Fixture("profile-stream.json"));
  ASSERT_EQ(json::Encode(*local.Find("schemaVersion"), {}), "2");
  json::Value synced = local;
  std::erase_if(*synced.Find("target")->if_object(), [](const json::Member& m) { return m.name == "identity"; });
  std::erase_if(*synced.if_object(), [](const json::Member& m) { return m.name == "securityPolicy"; });
  std::erase_if(*synced.Find("settings")->Find("display")->Find("monitors")->if_object(),
                [](const json::Member& m) { return m.name == "ids"; });

  Result<std::vector<Occurrence>> r = Enumerate(Inventory(), "profile", json::Encode(synced, {}));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(UnknownLeaves(synced, *r), std::vector<std::string>{});
  for (const Occurrence& o : *r) {
    const RowPolicy& row = Inventory().Rows[o.RowIndex];
    ASSERT_FALSE(row.BranchGuards.empty()) << o.Pointer;
    EXPECT_EQ(json::Encode(row.BranchGuards[0].Const, {}), "\"stream\"") << o.Pointer;
    for (const BranchGuard& g : row.BranchGuards) {
      ASSERT_FALSE(g.Path.empty());
      EXPECT_NE(g.Path[0].Name, "schemaVersion") << o.Pointer;
      EXPECT_NE(g.Path[0].Name, "credential_source") << o.Pointer;
    }
  }
  struct Want {
    const char* pointer;
    const char* kind;
    const char* id;
  };
  for (const Want& w : {Want{"/id", "profile", "p-stream"}, Want{"/folderId", "folder", "f-work"},
                        Want{"/tags/0", "tag", "prod"}, Want{"/target/deviceId", "", ""}}) {
    const Occurrence* o = At(*r, w.pointer);
    ASSERT_NE(o, nullptr) << w.pointer;
    EXPECT_EQ(o->TargetKind, w.kind) << w.pointer;
    EXPECT_EQ(o->TargetID, w.id) << w.pointer;
  }
  EXPECT_EQ(Inventory().Rows[At(*r, "/target/deviceId")->RowIndex].Classification, "externalIdentity");
  EXPECT_NE(At(*r, "/credential_source"), nullptr);
  EXPECT_NE(At(*r, "/repair_required"), nullptr);

  // "provider" does not tell the two generations of a stream profile apart, so the branch's own
  // members are not asked for; what its blocks require still is.
  for (const auto& [pointer, ok] : {std::pair<std::vector<std::string>, bool>{{"credential_source"}, true},
                                    {{"name"}, true},
                                    {{"settings", "kiv", "focus", "follow"}, false},
                                    {{"session", "onClose"}, false}}) {
    json::Value copy = synced;
    json::Value* parent = &copy;
    for (std::size_t i = 0; i + 1 < pointer.size(); ++i) parent = parent->Find(pointer[i]);
    ASSERT_NE(parent, nullptr);
    std::erase_if(*parent->if_object(), [&](const json::Member& m) { return m.name == pointer.back(); });
    Result<std::vector<Occurrence>> without = Enumerate(Inventory(), "profile", json::Encode(copy, {}));
    EXPECT_EQ(without.has_value(), ok) << pointer.back();
    if (!without) {
      EXPECT_EQ(without.error().Text(), "invalid validated live document") << pointer.back();
    }
  }

  // A stream profile still in the shape of schema version 1 (a credential, provider blocks in its
  // settings) is read by the same rows: its credential reference is found and nothing is refused.
  const std::string predecessor = testing::Complete("profile",
      R"({"id":"s1","schemaVersion":1,"provider":"stream","settings":{"rdp":{"security":"nla"}},)"
      R"("credential":{"credentialId":"c-shared"}})");
  Result<std::vector<Occurrence>> old = Enumerate(Inventory(), "profile", predecessor);
  ASSERT_TRUE(old.has_value()) << old.error().Text();
  EXPECT_EQ(UnknownLeaves(DecodeValue(predecessor), *old), std::vector<std::string>{});
  ASSERT_NE(At(*old, "/credential/credentialId"), nullptr);
  EXPECT_EQ(At(*old, "/credential/credentialId")->TargetID, "c-shared");
  EXPECT_EQ(At(*old, "/credential/credentialId")->TargetKind, "credentialMetadata");
  EXPECT_TRUE(At(*old, "/credential_source")->Absent);

  Result<std::vector<Occurrence>> l = EnumerateLocalSource(Inventory(), "profile", json::Encode(local, {}));
  ASSERT_TRUE(l.has_value()) << l.error().Text();
  EXPECT_EQ(UnknownLeaves(local, *l), std::vector<std::string>{});
  const Occurrence* identity = At(*l, "/target/identity");
  ASSERT_NE(identity, nullptr);
  EXPECT_EQ(Inventory().Rows[identity->RowIndex].Classification, "localOnly");
  EXPECT_EQ(identity->CloneAction, "strip");
}

// The compiled manifest is what the generator writes for the contract set as it stands.
TEST(InventoryTest, ManifestIsCurrent) {
  const std::string command = std::string("/usr/bin/python3 ") + KIV_INVENTORY_GENERATOR + " --check";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

TEST(InventoryTest, OccurrencesAreBounded) {
  auto doc = [](std::size_t tags) {
    std::string d = R"({"id":"p","provider":"rdp","folderId":"f","templateId":"t","credential":{"credentialId":"c"},"tags":[)";
    for (std::size_t i = 0; i < tags; ++i) d += i ? ",\"t\"" : "\"t\"";
    return testing::Complete("profile", d + "]}");
  };
  // The document's other members and as many tags as make 65,536 occurrences: at the limit.
  Result<std::vector<Occurrence>> base = Enumerate(Inventory(), "profile", doc(0));
  ASSERT_TRUE(base.has_value()) << base.error().Text();
  const std::size_t tags = 65536 - base->size();
  Result<std::vector<Occurrence>> at_limit = Enumerate(Inventory(), "profile", doc(tags));
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error().Text();
  EXPECT_EQ(at_limit->size(), 65536u);
  Result<std::vector<Occurrence>> over = Enumerate(Inventory(), "profile", doc(tags + 1));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Text(), "clone closure exceeds bounded inventory limits");
}

TEST(InventoryTest, PointerEscapes) {
  EXPECT_EQ(escapePointer("a/b~c"), "a~1b~0c");
  EXPECT_EQ(escapePointer("~1"), "~01");
}

TEST(InventoryTest, CanonicalEncoding) {
  auto decode = [](std::string_view s) {
    return *json::DecodeStrict(s, json::Limits(1024, 16, {json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel1}));
  };
  EXPECT_EQ(*canonicalJSON(decode(R"({"b":1,"a":[true,null],"c":"<"})")), R"({"a":[true,null],"b":1,"c":"\u003c"})");
  // Names in UTF-8 byte order: U+00E9 (C3 A9) after "z" (7A); U+FF61 (EF BD A1) before U+1F600
  // (F0 9F 98 80), which UTF-16 order would reverse.
  EXPECT_EQ(*canonicalJSON(decode("{\"\xc3\xa9\":1,\"z\":2}")), "{\"z\":2,\"\xc3\xa9\":1}");
  EXPECT_EQ(*canonicalJSON(decode("{\"\xf0\x9f\x98\x80\":1,\"\xef\xbd\xa1\":2}")),
            "{\"\xef\xbd\xa1\":2,\"\xf0\x9f\x98\x80\":1}");
  EXPECT_EQ(*canonicalJSON(decode("\"\\u2028&>\\u0001\\t\x7f\"")), "\"\\u2028\\u0026\\u003e\\u0001\\t\x7f\"");
  EXPECT_EQ(*canonicalJSON(decode("9007199254740991")), "9007199254740991");
  for (const char* bad : {"-1", "1.5", "1e3", "9007199254740992", "-0", "[1,{\"a\":2.0}]"}) {
    Result<std::string> r = canonicalJSON(decode(bad));
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Text(), "invalid validated live document") << bad;
  }
  // Invalid UTF-8 made in code is written as U+FFFD.
  EXPECT_EQ(*canonicalJSON(json::Value(std::string("a\xff"))), "\"a\xef\xbf\xbd\"");
}

}  // namespace
}  // namespace kiv::clients::accountgraph
