// The development install the maintenance program's end-to-end runs stand on: under a temporary
// platform root in /var/tmp, the package holding the maintenance program as its member, the
// service manager stand-in over the owned services. The tests' build gives KIV_E2E_SIGNING (the
// development signing hierarchy) and KIV_E2E_MAINTENANCE (the program).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <gtest/gtest.h>

#include "base/context/context.h"
#include "base/durable/durable.h"
#include "base/error/error.h"
#include "host/broker/e2e/fixed_groups_testing.h"
#include "host/broker/e2e/install_testing.h"
#include "host/custody/fixture_testing.h"
#include "host/custody/records.h"
#include "host/custody/statestore.h"
#include "host/devinstall/devinstall.h"
#include "host/devinstall/signer.h"
#include "platform/identity/identity.h"
#include "platform/roots/roots.h"
#include "platform/service/control.h"
#include "platform/service/service.h"

namespace kiv::host::testing {

// Writes `bytes` to `path` whole, owned by root with `mode`.
inline void PutFile(const std::string& path, ByteView bytes, mode_t mode) {
  durable::FileOptions options;
  options.mode = mode;
  options.owner_uid = 0;
  options.owner_gid = 0;
  Status written = durable::WriteFileAtomic(path, bytes, options);
  ASSERT_TRUE(written) << path << ": " << written.error().Text();
}

class MaintenanceInstallE2E : public ::testing::Test {
 protected:
  void TearDown() override {
    if (supervisor_) broker::testing::StopInstalledServices(*supervisor_);
    if (root_) {
      std::error_code ec;
      if (!std::getenv("KIV_E2E_KEEP")) std::filesystem::remove_all(root_->Root(), ec);
    }
  }

  // Makes the platform root under /var/tmp (the maintenance boundary refuses the shared temporary
  // folder for the installation's paths) and installs the package of `o` into it, signed by the
  // development hierarchy, with its operators in `operator_gid`; then adds the maintenance
  // program to the package.
  void InstallWithMaintenance(devinstall::DevInstallOptions o, gid_t operator_gid) {
    char folder[] = "/var/tmp/kiv.XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    auto root = platform::Roots::FromRoot(folder);
    ASSERT_TRUE(root) << root.error().Text();
    root_.emplace(std::move(*root));
    ASSERT_EQ(::chmod(root_->Root().c_str(), 0755), 0);
    groups_.emplace(platform::DefaultFileIdentity(), operator_gid);
    o.root = root_->Root();
    o.signing = KIV_E2E_SIGNING;
    o.groups = &*groups_;
    auto installed = devinstall::InstallDevelopment(o);
    ASSERT_TRUE(installed) << installed.error().Text();
    install_ = *installed;
    ASSERT_NO_FATAL_FAILURE(AddMaintenanceProgram());
  }

  // The service manager over the install's service records and its supervisor, whose control
  // channel the maintenance program reaches.
  void StartServiceManager() {
    manager_.emplace(install_.service_records);
    control_ = root_->Root() + "/control";
    platform::SupervisorOptions options;
    options.control_path = control_;
    options.environment = {"KIV_PLATFORM_ROOT=" + root_->Root()};
    auto s = platform::Supervisor::New(*manager_, root_->Root() + "/notify", options);
    ASSERT_TRUE(s) << s.error().Text();
    supervisor_ = std::move(*s);
  }

  // The development install carries no maintenance program: it is added as the package's member,
  // signed by the same hierarchy, with the manifest and the installed record that name it.
  void AddMaintenanceProgram() {
    const std::string dir = install_.package_directory;
    Result<std::unique_ptr<devinstall::DevSigner>> signer = devinstall::DevSigner::Load(KIV_E2E_SIGNING);
    ASSERT_TRUE(signer) << signer.error().Text();
    Result<Bytes> program = durable::ReadFileBounded(KIV_E2E_MAINTENANCE, custody::kMemberSizeLimit);
    ASSERT_TRUE(program) << program.error().Text();
    Result<Bytes> signature = (*signer)->SignDetached(*program);
    ASSERT_TRUE(signature) << signature.error().Text();
    ASSERT_NO_FATAL_FAILURE(PutFile(dir + "/KIVHostMaintenance.exe", *program, 0755));
    ASSERT_NO_FATAL_FAILURE(PutFile(dir + "/KIVHostMaintenance.exe.p7s", *signature, 0644));
    custody::PayloadManifest manifest;
    manifest.Version = 1;
    manifest.Release = install_.installed.Release;
    manifest.StateSchema = install_.installed.StateSchema;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      if (name == "manifest.json") continue;
      manifest.Files[name] = custody::testing::Sha256Hex(custody::testing::ReadWholeFile(entry.path().string()));
    }
    const std::string manifest_bytes = custody::EncodeDurable(manifest, custody::PayloadManifest::JsonTable());
    ASSERT_NO_FATAL_FAILURE(PutFile(dir + "/manifest.json", AsBytes(manifest_bytes), 0644));
    install_.installed.ManifestSHA256 = custody::testing::Sha256Hex(manifest_bytes);
    PutFile(Install() + "/installed.json",
            AsBytes(custody::EncodeDurable(install_.installed, custody::Installed::JsonTable())), 0644);
  }

  std::string Install() const { return root_->ProgramFiles() + "/KIV/Host"; }
  std::string DataRoot() const { return root_->ProgramData() + "/RUZOzar"; }

  // The machine as the maintenance program sees it.
  virtual custody::Environment Machine() = 0;
  // The policy the machine's store holds.
  custody::Policy StoredPolicy() {
    auto opened = custody::FilePolicyStore::Open(custody::ProcessStoreDeps(Machine(), nullptr), DataRoot());
    EXPECT_TRUE(opened) << opened.error().Text();
    if (!opened) return {};
    opened->store->Close();
    return opened->policy;
  }

  std::optional<platform::Roots> root_;
  std::optional<broker::testing::FixedGroups> groups_;
  devinstall::DevInstall install_;
  std::optional<platform::FileServiceManager> manager_;
  std::string control_;
  std::unique_ptr<platform::Supervisor> supervisor_;
};

}  // namespace kiv::host::testing
