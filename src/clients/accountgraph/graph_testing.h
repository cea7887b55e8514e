// Records and documents for the tests of the account graph store: a scope key, sync records of
// each kind built from small documents, and the profile fixture of the profile records' tests.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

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
