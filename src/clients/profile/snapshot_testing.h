// Helpers of the tests that check the library documents against their contracts: documents read
// as JSON values, and a snapshot's safe form made from its records.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "contract/validation/registry.h"
#include "clients/profile/library.h"
#include "clients/profile/profile.h"
#include "clients/profile/records_testing.h"

namespace kiv::clients::profile {

// The document as a JSON value; a null value, with a test failure, when it does not parse.
inline json::Value Parse(const std::string& text) {
  auto v = contract::validation::DecodeJSONValue(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Replaces the profiles, folders, templates and provider folder overlays of the snapshot document
// doc with decoded's, each written from its full record and read back as its safe type.
inline void ProjectSafeItems(json::Value& doc, const LibrarySnapshot& decoded) {
  auto project = [&](const char* list, auto safe_type, const auto& items) {
    json::Array out;
    for (const auto& item : items) out.push_back(Parse(Encode(Decode<decltype(safe_type)>(Encode(item)))));
    *doc.Find(list) = json::Value(std::move(out));
  };
  project("profiles", SafeConnectionProfile{}, decoded.Profiles);
  project("folders", SafeFolder{}, decoded.Folders);
  project("templates", SafeTemplate{}, decoded.Templates);
  project("providerFolderOverlays", SyncProviderFolderOverlay{}, decoded.ProviderFolderOverlays);
}

}  // namespace kiv::clients::profile
