// Records and documents for the tests of the account graph store: a scope key, sync records of
// each kind built from small documents, and the profile fixture of the profile records' tests.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "base/json/lenient.h"
#include "clients/accountgraph/graph.h"
#include "clients/profile/records_testing.h"
#include "clients/profile/sync.h"

namespace kiv::clients::accountgraph::testing {

inline const std::string kScope(64, 'a');
inline const std::string kOtherScope(64, 'b');

template <class T>
T Read(std::string_view text) {
  return profile::Decode<T>(text);
}

// A small record document made whole: every top-level member its kind's schema requires and the
// text leaves out is added with a plain value (a direct target for a profile of a provider that
// has one; a cloud profile names its own target). Members the text holds are kept as they are, so
// a test's document says only what the test is about and still reads as a live document.
inline std::string Complete(std::string_view kind, std::string_view doc) {
  constexpr std::string_view kWhen = "\"2026-03-02T10:00:00.000Z\"";
  Result<json::Value> value = json::DecodeStrict(
      doc, json::Limits(1u << 24, 128, {json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel1}));
  EXPECT_TRUE(value && value->is_object()) << doc;
  if (!value || !value->is_object()) return std::string(doc);
  std::vector<std::pair<std::string, std::string>> defaults;
  if (kind == "profile") {
    defaults = {{"schemaVersion", "1"}, {"name", "\"P\""}, {"folderId", "null"}, {"templateId", "null"},
                {"tags", "[]"}, {"favorite", "false"}, {"target", R"({"kind":"direct","host":"h.example","port":22})"},
                {"promptPolicy", "\"ifMissing\""}, {"settings", "{}"},
                {"session", R"({"reconnect":"off","onClose":"keep"})"}, {"automotive", R"({"exposed":false})"},
                {"connectCount", "0"}, {"updatedAt", std::string(kWhen)}};
  } else if (kind == "template") {
    defaults = {{"schemaVersion", "1"}, {"name", "\"T\""}, {"settings", "{}"}, {"updatedAt", std::string(kWhen)}};
  } else if (kind == "folder") {
    defaults = {{"name", "\"F\""}, {"parentId", "null"}, {"sort", "0"}, {"defaults", "{}"},
                {"createdAt", std::string(kWhen)}, {"updatedAt", std::string(kWhen)}};
  } else if (kind == "tag") {
    defaults = {{"updatedAt", std::string(kWhen)}};
  } else if (kind == "favorite") {
    defaults = {{"sort", "0"}, {"updatedAt", std::string(kWhen)}};
  } else if (kind == "credentialMetadata") {
    defaults = {{"name", "\"C\""}, {"kind", "\"password\""}, {"updatedAt", std::string(kWhen)}};
  } else if (kind == "providerFolderOverlay") {
    defaults = {{"schemaVersion", "1"}, {"folderKey", "\"k\""}, {"updatedAt", std::string(kWhen)}};
  } else if (kind == "broker") {
    defaults = {{"schemaVersion", "1"}, {"name", "\"B\""}, {"updatedAt", std::string(kWhen)}};
  }
  json::Object& members = *value->if_object();
  for (const auto& [name, text] : defaults) {
    if (value->Find(name)) continue;
    members.push_back({name, *json::DecodeStrict(text, json::Limits(4096, 8, {json::DepthRule::Scalars::kDoNotCount,
                                                                             json::DepthRule::Root::kLevel1}))});
  }
  return json::Encode(*value, json::WriteOptions{});
}

// A live folder record whose document's updatedAt equals its revision's wall time.
inline profile::FolderSyncRecord Folder(const std::string& id, const std::string& name = "Work",
                                        const std::string& wall = "2026-03-02T10:00:00.000Z") {
  return Read<profile::FolderSyncRecord>(
      R"({"type":"folder","id":")" + id + R"(","revision":{"wallTime":")" + wall +
      R"(","counter":0,"actorId":"actor-a"},"deleted":false,"doc":{"id":")" + id + R"(","name":")" + name +
      R"(","parentId":null,"sort":0,"defaults":{},"createdAt":"2026-03-01T10:00:00.000Z","updatedAt":")" + wall +
      R"("}})");
}

inline profile::TagSyncRecord Tag(const std::string& name, const std::string& wall = "2026-03-02T10:00:00.000Z") {
  return Read<profile::TagSyncRecord>(R"({"type":"tag","id":")" + name + R"(","revision":{"wallTime":")" + wall +
                                      R"(","counter":0,"actorId":"actor-a"},"deleted":false,"doc":{"name":")" +
                                      name + R"(","updatedAt":")" + wall + R"("}})");
}

inline profile::CredentialMetadataSyncRecord Credential(const std::string& id, const std::string& kind = "password",
                                                        const std::string& wall = "2026-03-02T10:00:00.000Z") {
  return Read<profile::CredentialMetadataSyncRecord>(
      R"({"type":"credentialMetadata","id":")" + id + R"(","revision":{"wallTime":")" + wall +
      R"(","counter":0,"actorId":"actor-a"},"deleted":false,"doc":{"id":")" + id + R"(","name":"Key","kind":")" +
      kind + R"(","updatedAt":")" + wall + R"("}})");
}

// The SSH profile of the profile records' fixtures, as a live profile record.
inline profile::ProfileSyncRecord SshProfile() {
  return Read<profile::ProfileSyncRecord>(
      R"({"type":"profile","id":"p-ssh","revision":{"wallTime":"2026-03-02T10:00:00.000Z","counter":0,"actorId":"actor-a"},"deleted":false,"doc":)" +
      profile::Fixture("profile-ssh.json") + "}");
}

}  // namespace kiv::clients::accountgraph::testing
