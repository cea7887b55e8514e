// For tests: a temporary platform root with a user's profile and two setup extraction folders,
// each holding a three-file payload (one file in a sub-folder), the manager program, the
// launcher and the uninstaller; the builds that ship them; and a way to run a step as that user
// (the package code refuses uid 0, which is LocalSystem).
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "host/hostpackage/layout.h"
#include "platform/filesecurity/filesecurity.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::host::hostpackage::testing {

// A uid no account has: the tests drop to it.
inline constexpr uid_t kUser = 47123;

inline std::string UserSID(uid_t uid = kUser) { return platform::FileOwnerSID(platform::DefaultFileIdentity(), uid); }

inline std::string Sha(const std::string& content) {
  crypto::Sha256Digest d = crypto::Sha256(ByteView(reinterpret_cast<const std::byte*>(content.data()), content.size()));
  return encoding::HexEncode(ByteView(d.data(), d.size()));
}

inline void Put(const std::string& path, const std::string& content, mode_t mode = 0600, uid_t owner = kUser) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
  ASSERT_EQ(chown(path.c_str(), owner, owner), 0) << path;
}

inline void Folder(const std::string& path, mode_t mode = 0700, uid_t owner = kUser) {
  ASSERT_TRUE(mkdir(path.c_str(), mode) == 0 || errno == EEXIST) << path;
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
  ASSERT_EQ(chown(path.c_str(), owner, owner), 0) << path;
}

inline std::optional<std::string> Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// Drops the calling process to the user for good (a forked child does this).
inline bool BecomeUser(uid_t uid = kUser) {
  return setgroups(0, nullptr) == 0 && setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0;
}

// Runs fn in a child dropped to the user; gives what fn returned ("ok" or an error's text).
inline std::string RunAs(const std::function<Status()>& fn, uid_t uid = kUser) {
  int out[2];
  EXPECT_EQ(pipe(out), 0);
  pid_t child = fork();
  if (child == 0) {
    close(out[0]);
    std::string text = "could not drop to the user";
    if (BecomeUser(uid)) {
      Status s = fn();
      text = s ? "ok" : s.error().Text();
    }
    (void)!write(out[1], text.data(), text.size());
    _exit(0);
  }
  close(out[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return text;
}

// One extraction folder's content.
struct SetupFiles {
  std::string manager = "manager program";
  std::string launcher = "launcher";
  std::string uninstaller = "uninstaller";
  std::string ruri = "connector";  // kiv-ruri.exe
  std::string notes = "notes";     // notes.md
  std::string blob = "blob";       // sub/blob.bin
};

class PackageFixture {
 public:
  // With `nested`, the platform root is that folder inside the temporary one (a long root).
  explicit PackageFixture(const std::string& nested = "") {
    Result<platform::TempRoot> made = platform::TempRoot::Make(false);
    EXPECT_TRUE(made) << made.error().Text();
    temp_.emplace(std::move(*made));
    std::string base = temp_->path();
    for (size_t at = 0; at < nested.size();) {
      size_t slash = nested.find('/', at);
      if (slash == std::string::npos) slash = nested.size();
      base += "/" + nested.substr(at, slash - at);
      Folder(base, 0755, 0);
      at = slash + 1;
    }
    Result<platform::Roots> roots = platform::Roots::FromRoot(base);
    EXPECT_TRUE(roots);
    roots_.emplace(std::move(*roots));
    Folder(base + "/home", 0755, 0);
    home_ = base + "/home/" + std::to_string(kUser);
    Folder(home_);
  }

  const std::string& home() const { return home_; }
  std::string PackageRoot() const { return home_ + "/.local/share/KIV/HostPreview"; }
  // The private folders down to root/bin, as an earlier run made them.
  void LayRoot() const {
    for (const char* f : {"/.local", "/.local/share", "/.local/share/KIV", "/.local/share/KIV/HostPreview",
                          "/.local/share/KIV/HostPreview/bin"}) {
      Folder(home_ + f);
    }
  }

  const platform::Roots& roots() const { return *roots_; }

  // Lays out an extraction folder home/<name> and gives the setting of the build that ships it.
  Setting Setup(const std::string& name, const std::string& token, const std::string& version,
                const SetupFiles& files = {}) {
    const std::string dir = home_ + "/" + name;
    Folder(dir);
    Folder(dir + "/sub");
    Put(dir + "/" + std::string(kManagerProgram), files.manager, 0700);
    Put(dir + "/" + std::string(kLauncherProgram), files.launcher, 0700);
    Put(dir + "/" + std::string(kUninstallProgram), files.uninstaller, 0700);
    Put(dir + "/kiv-ruri.exe", files.ruri, 0700);
    Put(dir + "/notes.md", files.notes);
    Put(dir + "/sub/blob.bin", files.blob);
    Setting s;
    s.roots = *roots_;
    s.program = dir + "/" + std::string(kManagerProgram);
    s.build.packageToken = token;
    s.build.previewVersion = version;
    s.build.manifest = "{\"kiv-ruri.exe\":\"" + Sha(files.ruri) + "\",\"notes.md\":\"" + Sha(files.notes) +
                       "\",\"sub/blob.bin\":\"" + Sha(files.blob) + "\"}";
    s.build.required = {"kiv-ruri.exe", "notes.md", "sub/blob.bin"};
    return s;
  }

 private:
  std::optional<platform::TempRoot> temp_;
  std::optional<platform::Roots> roots_;
  std::string home_;
};

}  // namespace kiv::host::hostpackage::testing
