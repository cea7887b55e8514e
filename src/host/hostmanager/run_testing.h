// For tests of the preview run and what stands on it: an installed package of this process's
// user under a temporary platform root, beside a host whose Remote Desktop is ready, and the
// private files and folders the package's checks accept.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/hostmanager/rdp_testing.h"
#include "host/hostmanager/run.h"
#include "host/hostpackage/modes.h"
#include "p2p/ruri/paired.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::host::hostmanager::testing {

inline void Private(const std::string& path, bool folder) {
  if (folder) fs::create_directories(path);
  ASSERT_EQ(::chmod(path.c_str(), folder ? 0700 : 0600), 0) << path;
}

inline void PutPrivate(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  Private(path, false);
}

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An installed package of this process's user (root/bin/kivtest holding the manager program,
// which the setting names as the running program), beside a host whose Remote Desktop is ready.
struct RunFixture {
  platform::TempRoot temp = *platform::TempRoot::Make(false);
  RDPFixture rdp;
  PreviewSetting setting;
  std::string root;
  std::string bundle;
  std::string state;
  std::map<std::string, std::string> facts;
  std::shared_ptr<PreviewRuntime> runtime = std::make_shared<PreviewRuntime>();

  RunFixture() {
    setting.package.roots = temp.roots();
    setting.package.build.packageToken = "kivtest";
    root = *setting.package.roots.LocalAppData() + "/KIV/HostPreview";
    bundle = root + "/bin/kivtest";
    state = root + "/state-win-slice1";
    std::string at = temp.path();
    for (const char* part : {"/root", "/.local", "/share", "/KIV", "/HostPreview", "/bin", "/kivtest"}) {
      at += part;
      Private(at, true);
    }
    PutPrivate(bundle + "/KIVHostPreview.exe", "manager program");
    setting.package.program = bundle + "/KIVHostPreview.exe";
    setting.deployment = {"signal.test", "stun.test", "https://signal.test",
                          "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="};
    setting.rdp = rdp.host;
    setting.window_owner = [](uint64_t window) -> Result<WindowOwner> {
      if (window == 7) return WindowOwner{11, ::getpid(), true};
      if (window == 8) return WindowOwner{12, ::getpid() + 1, true};
      if (window == 9) return WindowOwner{0, 0, false};
      return Fail(Error::New("invalid window handle"));
    };
    setting.process_session = [] { return Result<uint32_t>(4u); };
    runtime->Admission = [] { return Result<uint32_t>(4u); };
    runtime->Facts = [this](std::string_view name, std::string_view value) { facts[std::string(name)] = value; };
  }
  // The state folder as a run leaves it.
  void State() {
    Private(state, true);
    PutPrivate(state + "/native-rdp-origin-v1.json", hostpackage::OriginMarker(hostpackage::Mode{0}));
  }
  void Paired(bool binding) {
    std::vector<p2p::ruri::PairedEntry> entries;
    if (binding) entries.push_back({"alice@kiv", Bytes(32, std::byte{1}), "", 1700000000, "off"});
    ASSERT_TRUE(p2p::ruri::writePairedStoreAtomic(state + "/paired.json", entries));
  }
};

}  // namespace kiv::host::hostmanager::testing
