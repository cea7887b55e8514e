// Client versions for the self-update's tests: a release of "kiv-connect" with its files zipped
// by zip, its program "signed" by a fake publisher that hands back the version's identity, and a
// download transport serving one version's archive.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/context/context.h"
#include "base/json/record.h"
#include "clients/selfupdate/bundle.h"
#include "clients/selfupdate/runtime.h"
#include "clients/selfupdate/store.h"
#include "p2p/updatefeed/feed.h"
#include "p2p/updatefeed/feed_testing.h"
#include "p2p/updatefeed/verifier.h"

namespace kiv::clients::selfupdate::testing {

inline std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Version {
  p2p::updatefeed::Release release;
  std::vector<std::pair<std::string, std::string>> files;
  std::string zip;
  std::vector<p2p::updatefeed::InventoryEntry> Entries() const {
    std::vector<p2p::updatefeed::InventoryEntry> out;
    for (const auto& [name, bytes] : files) {
      out.push_back({name, static_cast<int64_t>(bytes.size()), p2p::updatefeed::Sha256Text(AsBytes(bytes))});
    }
    return out;
  }
  std::string Inventory() const { return p2p::updatefeed::InventoryDigest(Entries()).value(); }
  p2p::updatefeed::Artifact Art() const {
    const std::string sha = p2p::updatefeed::Sha256Text(AsBytes(zip));
    return {p2p::updatefeed::testing::ArtifactPath(sha, "kiv-connect.zip"), static_cast<int64_t>(zip.size()), sha};
  }
  Selection Select() const { return Selection{release, Art(), Inventory()}; }
  std::string Identity() const {
    std::vector<p2p::updatefeed::InventoryEntry> entries = Entries();
    p2p::updatefeed::SignedIdentity id{1, release, std::string(kPrimaryProgram), {entries.begin() + 1, entries.end()}};
    return json::EncodeRecord(id, json::WriteOptions{});
  }
};

// The update feed's view of a client on Windows 11 amd64 in the stable channel: release 1 with
// the inventory `installed_inventory` installed, updater, host protocol and state schema 1, its
// data in the "library" format; an artifact and its expansion of at most `max_artifact` and
// `max_expanded` bytes.
inline p2p::updatefeed::Runtime InstalledRuntime(std::string installed_inventory, int64_t max_artifact = 1 << 20,
                                                 int64_t max_expanded = 1 << 20) {
  p2p::updatefeed::Runtime rt;
  rt.Target = {"kiv-connect", "stable", "windows", "amd64"};
  rt.WindowsMajor = 11;
  rt.Updater = 1;
  rt.HostProtocol = 1;
  rt.StateSchema = 1;
  rt.InstalledRelease = 1;
  rt.InstalledInventory = std::move(installed_inventory);
  rt.DataFormats = {"library"};
  rt.MaxArtifactBytes = max_artifact;
  rt.MaxExpandedBytes = max_expanded;
  return rt;
}

// Version `sequence` made in `dir`, declaring it can read the data of `from` when given.
inline Version MakeVersion(const std::string& dir, uint64_t sequence, const Version* from) {
  Version v;
  v.release = p2p::updatefeed::testing::HostRelease(sequence);
  v.release.product = "kiv-connect";
  v.release.apply_kind = "client-zip";
  v.release.package_id = "kiv-connect-" + std::to_string(sequence);
  if (from) {
    v.release.data_compatibility = json::Field<p2p::updatefeed::DataCompatibility>(
        p2p::updatefeed::DataCompatibility{from->release.release_sequence, from->Inventory(), {"library"}});
  }
  v.files = {{std::string(kPrimaryProgram), "MZ client " + std::to_string(sequence)},
             {"app.pak", "resources " + std::to_string(sequence)}};
  const std::string folder = dir + "/v" + std::to_string(sequence);
  std::filesystem::create_directories(folder);
  for (const auto& [name, bytes] : v.files) std::ofstream(folder + "/" + name, std::ios::binary) << bytes;
  const std::string zip = "cd " + folder + " && zip -q -X ../v" + std::to_string(sequence) + ".zip KivConnect.exe app.pak";
  EXPECT_EQ(std::system(zip.c_str()), 0);
  v.zip = ReadBytes(dir + "/v" + std::to_string(sequence) + ".zip");
  return v;
}

class FakePublisher : public p2p::updatefeed::PublisherVerifier {
 public:
  Result<Bytes> Verify(const Context&, const p2p::updatefeed::File& file, const p2p::updatefeed::ATSProfile&) override {
    if (file.Name == kPrimaryProgram) return ToBytes(identity);
    return Bytes{};
  }
  std::string identity;
};

class VersionServer : public Downloader {
 public:
  Status DownloadArtifact(const Context&, const p2p::updatefeed::Artifact& a, int64_t,
                          const p2p::updatefeed::ArtifactWriter& writer) override {
    if (!serving || serving->Art().sha256 != a.sha256) return Fail(Error::New("404 not found"));
    return writer(AsBytes(serving->zip));
  }
  const Version* serving = nullptr;
};

// Installs `version` into the install root `install` (made owner-only) and bootstraps `store` for
// the data root `data`: answers the path of the installed version's program.
inline std::string InstallVersion(Store& store, const std::string& install, const std::string& data,
                                  const Version& version) {
  const Context ctx = Context::Background();
  VaultDisk disk;
  VersionServer server;
  server.serving = &version;
  Reader installer;
  installer.Root = install;
  installer.disk = &disk;
  installer.Transport = &server;
  std::filesystem::create_directories(install);
  ::chmod(install.c_str(), 0700);
  Result<std::unique_ptr<p2p::updatefeed::Package>> opened = installer.Open(ctx, version.Art());
  EXPECT_TRUE(opened) << opened.error().Text();
  if (opened) {
    EXPECT_TRUE((*opened)->Close());
  }
  p2p::updatefeed::AuthenticatedInstallation a;
  a.release = version.release;
  a.floors = version.Select().Floors();
  a.primary = std::string(kPrimaryProgram);
  EXPECT_TRUE(store.Bootstrap(ctx, data, &a, version.Art().path, version.Art().size, version.Art().sha256));
  return install + "/versions/" + version.Art().sha256 + "/payload/KivConnect.exe";
}

// The service system of a client run as `*program` from the install root `*install` (both read at
// each call) on a system of build 22631: the fake publisher, the test profile, the update API at a
// loopback port nothing listens on, installed version "1.0.0" and `clock`.
inline ServiceSystem InstalledSystem(const std::string* install, const std::string* program, Clock* clock) {
  ServiceSystem system;
  system.restrict_library_search = [] { return Ok(); };
  system.install_root = [install]() -> Result<std::string> { return *install; };
  system.executable_path = [program]() -> Result<std::string> { return *program; };
  system.windows_build = [] { return uint64_t{22631}; };
  system.publisher = std::make_shared<FakePublisher>();
  system.profile = p2p::updatefeed::testing::TestProfile();
  system.https.base = "https://127.0.0.1:9";
  system.installed_version = "1.0.0";
  system.clock = clock;
  return system;
}

}  // namespace kiv::clients::selfupdate::testing
