#include "host/hostmanager/phones.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "host/hostpackage/privatestore.h"
#include "p2p/ruri/hostaccess_testing.h"
#include "p2p/ruri/paired.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::host::hostmanager {
namespace {

namespace fs = std::filesystem;

void Private(const std::string& path, bool folder) {
  if (folder) fs::create_directories(path);
  ASSERT_EQ(::chmod(path.c_str(), folder ? 0700 : 0600), 0) << path;
}

// A package root of this process's user under a temporary platform root, with the mode 0 state
// folder made as a run makes it (private, with its origin marker) when `state` is set.
struct PhoneFixture {
  platform::TempRoot temp = *platform::TempRoot::Make(false);
  hostpackage::Setting setting;
  std::string root;
  std::string state;
  explicit PhoneFixture(bool make_state) {
    setting.roots = temp.roots();
    setting.build.packageToken = "kivtest";
    root = *setting.roots.LocalAppData() + "/KIV/HostPreview";
    state = root + "/state-win-slice1";
    std::string at = temp.path();
    for (const std::string& part : {std::string("/root"), std::string("/.local"), std::string("/share"),
                                    std::string("/KIV"), std::string("/HostPreview")}) {
      at += part;
      Private(at, true);
    }
    if (!make_state) return;
    Private(state, true);
    std::ofstream(state + "/native-rdp-origin-v1.json") << hostpackage::OriginMarker(hostpackage::Mode{0});
    Private(state + "/native-rdp-origin-v1.json", false);
  }
  void Store(const std::vector<p2p::ruri::PairedEntry>& entries) {
    ASSERT_TRUE(p2p::ruri::writePairedStoreAtomic(state + "/paired.json", entries));
  }
};

p2p::ruri::PairedEntry Phone(const std::string& principal, uint8_t key, const std::string& label) {
  return p2p::ruri::PairedEntry{principal, Bytes(32, std::byte{key}), label, 1700000000, "off"};
}

std::string Listed(const Result<std::vector<PreviewPhone>>& got) {
  if (!got) return got.error().Text();
  std::string out;
  for (const PreviewPhone& p : *got) out += p.Principal + "/" + p.Fingerprint.substr(0, 8) + "/" + p.Label + ";";
  return out;
}

TEST(PreviewPhonesTest, ListAndRemove) {
  const std::string fp1 = p2p::ruri::PairedEntryFingerprint(Phone("a", 1, ""));
  const std::string fp2 = p2p::ruri::PairedEntryFingerprint(Phone("b", 2, ""));
  ASSERT_EQ(fp1.size(), 64u);
  struct Case {
    const char* name;
    bool state;
    std::optional<std::vector<p2p::ruri::PairedEntry>> store;
    bool remove;
    std::string principal;
    std::string fingerprint;
    std::string want;  // the listing, or the start of the error text
    size_t left;       // entries in the store afterwards
  };
  const std::vector<p2p::ruri::PairedEntry> two = {Phone("alice@kiv", 1, "Pixel"), Phone("bob@kiv", 2, "")};
  const Case cases[] = {
      {"a mode never run", false, std::nullopt, false, "", "", "", 0},
      {"a state without a store", true, std::nullopt, false, "", "", "", 0},
      {"two phones in store order", true, two, false, "", "", "alice@kiv/" + fp1.substr(0, 8) + "/Pixel;bob@kiv/" +
                                                                   fp2.substr(0, 8) + "/;", 2},
      {"remove one", true, two, true, "alice@kiv", fp1, "bob@kiv/" + fp2.substr(0, 8) + "/;", 1},
      {"remove from a mode never run", false, std::nullopt, true, "alice@kiv", fp1, "!not found", 0},
      {"remove without a store", true, std::nullopt, true, "alice@kiv", fp1, "!not found", 0},
      {"a fingerprint of 63 characters", true, two, true, "alice@kiv", fp1.substr(1), "phone selection invalid", 2},
      {"an empty principal", true, two, true, "", fp1, "phone selection invalid", 2},
      {"a fingerprint of another principal's phone", true, two, true, "alice@kiv", fp2,
       "ruri: stale or ambiguous phone selection", 2},
      {"two entries of one principal and key", true,
       std::vector<p2p::ruri::PairedEntry>{Phone("alice@kiv", 1, "x"), Phone("alice@kiv", 1, "y")}, true, "alice@kiv",
       fp1, "ruri: stale or ambiguous phone selection", 2},
  };
  for (const Case& c : cases) {
    PhoneFixture f(c.state);
    if (c.store) f.Store(*c.store);
    Result<std::vector<PreviewPhone>> got = PreviewPhones(f.setting, 0, c.principal, c.fingerprint, c.remove);
    if (c.want == "!not found") {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(hostpackage::IsNotFound(got.error())) << c.name << ": " << got.error().Text();
    } else {
      EXPECT_EQ(Listed(got), c.want) << c.name;
    }
    if (c.store) {
      Result<p2p::ruri::PairedStore> after = p2p::ruri::LoadPairedStore(f.state + "/paired.json");
      ASSERT_TRUE(after) << c.name;
      EXPECT_EQ(after->entries.size(), c.left) << c.name;
    }
  }
}

TEST(PreviewPhonesTest, RefusesWhatItDoesNotManage) {
  {
    // The paired-access form, for listing and for removal.
    p2p::ruri::testing::HostFixture access;
    ASSERT_TRUE(access.Init());
    PhoneFixture f(true);
    std::ofstream(f.state + "/paired.json") << access.Bytes();
    Private(f.state + "/paired.json", false);
    for (bool remove : {false, true}) {
      Result<std::vector<PreviewPhone>> got =
          PreviewPhones(f.setting, 0, "alice@kiv", std::string(64, 'a'), remove);
      ASSERT_FALSE(got) << remove;
      EXPECT_EQ(got.error().Text(), "ruri: Host access storage activation disabled") << remove;
    }
  }
  {
    // A run holds the package.
    PhoneFixture f(true);
    f.Store({Phone("alice@kiv", 1, "")});
    hostpackage::storage run;
    run.root = f.root;
    run.self = hostpackage::userSID();
    ASSERT_TRUE(run.takeLock());
    Result<std::vector<PreviewPhone>> got = PreviewPhones(f.setting, 0, "", "", false);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text().rfind("launcher lock occupied/unavailable: ", 0), 0u) << got.error().Text();
    ASSERT_TRUE(run.close());
    EXPECT_EQ(PreviewPhones(f.setting, 0, "", "", false)->size(), 1u);
  }
  {
    // A state folder whose origin marker is another mode's, and one that others may read.
    PhoneFixture f(true);
    f.Store({Phone("alice@kiv", 1, "")});
    std::ofstream(f.state + "/native-rdp-origin-v1.json") << hostpackage::OriginMarker(hostpackage::Mode{1});
    Result<std::vector<PreviewPhone>> got = PreviewPhones(f.setting, 0, "", "", false);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "invalid origin marker");
    std::ofstream(f.state + "/native-rdp-origin-v1.json") << hostpackage::OriginMarker(hostpackage::Mode{0});
    ::chmod(f.state.c_str(), 0755);
    got = PreviewPhones(f.setting, 0, "", "", false);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().Text().find("foreign allow ACE"), std::string::npos) << got.error().Text();
  }
  {
    // A build without a package.
    PhoneFixture f(true);
    f.setting.build.packageToken = "unpackaged";
    EXPECT_FALSE(PreviewPhones(f.setting, 0, "", "", false));
  }
}

}  // namespace
}  // namespace kiv::host::hostmanager
