#include "p2p/ownerauth/namespace.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "base/durable/durable.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::p2p::ownerauth {
namespace {

using platform::AccessEntry;
using platform::SecurityDescriptor;

platform::IdentityConfig Ids() {
  platform::IdentityConfig c;
  c.machine = {11, 22, 33};
  return c;
}

SecurityDescriptor ReadBack(const std::string& path, const platform::IdentityConfig& ids) {
  durable::UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  EXPECT_TRUE(fd.valid()) << path;
  Result<SecurityDescriptor> sd = platform::ReadSecurity(fd.get(), ids);
  EXPECT_TRUE(sd) << path;
  return sd ? *sd : SecurityDescriptor{};
}

void Shell(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// The owner descriptor written on a real folder and file reads back as passing both verdicts;
// hostile changes made from outside (an extra trustee through setfacl, group rights cut with chmod)
// refuse the exact verdict, and custody still accepts the partial right but not the stranger.
TEST(OwnerNamespace, DescriptorWrittenThenChangedFromOutside) {
  Result<platform::TempRoot> root = platform::TempRoot::Make(false);
  ASSERT_TRUE(root);
  const platform::IdentityConfig ids = Ids();
  Result<SecurityDescriptor> owner = platform::ParseSDDL(kOwnerDescriptor);
  ASSERT_TRUE(owner);
  const std::string folder = root->path() + "/owner";
  const std::string token = folder + "/owner-action.token";
  ASSERT_TRUE(platform::CreateFolderWithSecurity(folder, *owner, ids));
  ASSERT_TRUE(platform::CreateFileWithSecurity(token, *owner, 0, ids));
  for (const auto& [path, directory] : {std::pair{folder, true}, std::pair{token, false}}) {
    const SecurityDescriptor sd = ReadBack(path, ids);
    EXPECT_TRUE(NamespaceVerdict(sd, directory)) << path;
    EXPECT_TRUE(CustodyVerdict(sd)) << path;
    // The verdict is for the kind of object read: a folder's rights are not a file's.
    EXPECT_FALSE(NamespaceVerdict(sd, !directory)) << path;
  }

  Shell("setfacl -m u:nobody:r " + token);
  SecurityDescriptor sd = ReadBack(token, ids);
  EXPECT_EQ(sd.dacl.size(), 3u);
  EXPECT_TRUE(Is(NamespaceVerdict(sd, false).error(), ErrProfileRefused()));
  EXPECT_FALSE(CustodyVerdict(sd));

  Shell("chmod 0750 " + folder);
  sd = ReadBack(folder, ids);
  EXPECT_FALSE(NamespaceVerdict(sd, true));
  EXPECT_TRUE(CustodyVerdict(sd));
}

TEST(OwnerNamespace, VerdictTable) {
  const SecurityDescriptor good{
      "S-1-5-18",
      "S-1-5-32-544",
      true,
      true,
      {{0, 20, "S-1-5-18", platform::kAccessFileAll}, {0, 24, "S-1-5-32-544", 0x001201BF}}};
  ASSERT_TRUE(NamespaceVerdict(good, false));
  ASSERT_TRUE(CustodyVerdict(good));
  struct Case {
    const char* name;
    std::function<void(SecurityDescriptor&)> change;
    bool custody;  // what the custody verdict says of it
    bool exact = false;  // what the namespace verdict says of it
  };
  const Case cases[] = {
      {"not protected", [](auto& sd) { sd.dacl_protected = false; }, false},
      {"null dacl", [](auto& sd) { sd.dacl_present = false; sd.dacl.clear(); }, false},
      {"no entries", [](auto& sd) { sd.dacl.clear(); }, false},
      {"owned by a user", [](auto& sd) { sd.owner = "S-1-5-21-11-22-33-1000"; }, false},
      {"owned by the administrators", [](auto& sd) { sd.owner = "S-1-5-32-544"; }, true, true},
      {"entries in the other order", [](auto& sd) { std::swap(sd.dacl[0], sd.dacl[1]); }, true, true},
      {"third trustee", [](auto& sd) { sd.dacl.push_back({0, 24, "S-1-5-32-545", 0x00120089}); }, false},
      {"extra entry of a trusted trustee",
       [](auto& sd) { sd.dacl.push_back({0, 20, "S-1-5-18", platform::kAccessFileAll}); }, true},
      {"deny entry", [](auto& sd) { sd.dacl[1].type = platform::kAceAccessDenied; }, false},
      {"inherited entry", [](auto& sd) { sd.dacl[0].flags = 0x10; }, true},
      {"read-only administrators", [](auto& sd) { sd.dacl[1].mask = 0x00120089; }, true},
      {"system without write-dac", [](auto& sd) { sd.dacl[0].mask &= ~platform::kAccessWriteDAC; }, true},
      {"system twice", [](auto& sd) { sd.dacl[1] = sd.dacl[0]; }, true},
      {"administrators twice", [](auto& sd) { sd.dacl[0] = sd.dacl[1]; }, true},
      {"one entry", [](auto& sd) { sd.dacl.pop_back(); }, true},
  };
  for (const Case& c : cases) {
    SecurityDescriptor sd = good;
    c.change(sd);
    const Status ns = NamespaceVerdict(sd, false);
    ASSERT_EQ(static_cast<bool>(ns), c.exact) << c.name;
    if (!c.exact) {
      EXPECT_EQ(ns.error().Text(), "ownerauth: profile-refused") << c.name;
    }
    EXPECT_EQ(static_cast<bool>(CustodyVerdict(sd)), c.custody) << c.name;
  }
}

// A state directory laid out as the host writes it, owned by root with the owner descriptor.
class StateDir : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<platform::TempRoot> root = platform::TempRoot::Make(false);
    ASSERT_TRUE(root);
    root_.emplace(std::move(*root));
    dir_ = root_->path() + "/state";
    Result<SecurityDescriptor> sd = platform::ParseSDDL(kOwnerDescriptor);
    ASSERT_TRUE(sd);
    ASSERT_TRUE(platform::CreateFolderWithSecurity(dir_, *sd, ids_));
    for (const char* f : {"host.key", "activation-state.v1", "policy-state.v1"}) {
      ASSERT_TRUE(platform::CreateFileWithSecurity(dir_ + "/" + f, *sd, 0, ids_));
    }
    ASSERT_TRUE(platform::CreateFolderWithSecurity(dir_ + "/owner", *sd, ids_));
  }
  std::optional<platform::TempRoot> root_;
  std::string dir_;
  platform::IdentityConfig ids_ = Ids();
};

TEST_F(StateDir, CustodyOfTheStateEntries) {
  // unattended-secret.v1 is missing: that is fine.
  EXPECT_TRUE(verifyCustodyPaths(dir_, ids_));

  // A missing state directory is the system's error, not a verdict.
  const Status missing = verifyCustodyPaths(dir_ + "-gone", ids_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(durable::Errno(missing.error()), ENOENT);

  // An extra read entry for an ordinary user on host.key refuses.
  Shell("setfacl -m u:nobody:r " + dir_ + "/host.key");
  EXPECT_TRUE(Is(verifyCustodyPaths(dir_, ids_).error(), ErrProfileRefused()));
  Shell("setfacl -b " + dir_ + "/host.key");
  EXPECT_TRUE(verifyCustodyPaths(dir_, ids_));

  // Readable by everyone: the other class is the Users group.
  Shell("chmod o+r " + dir_ + "/activation-state.v1");
  EXPECT_TRUE(Is(verifyCustodyPaths(dir_, ids_).error(), ErrProfileRefused()));
  Shell("chmod o-r " + dir_ + "/activation-state.v1");

  // A symbolic link in place of an entry refuses, even to a file that would pass.
  ASSERT_EQ(rename((dir_ + "/policy-state.v1").c_str(), (root_->path() + "/p").c_str()), 0);
  ASSERT_EQ(symlink((root_->path() + "/p").c_str(), (dir_ + "/policy-state.v1").c_str()), 0);
  EXPECT_TRUE(Is(verifyCustodyPaths(dir_, ids_).error(), ErrProfileRefused()));
}

TEST_F(StateDir, OwnerFolderPath) {
  EXPECT_TRUE(verifyOwnerDirectoryPath(dir_));
  ASSERT_EQ(rmdir((dir_ + "/owner").c_str()), 0);
  EXPECT_TRUE(verifyOwnerDirectoryPath(dir_));  // only the owner folder itself may be missing
  EXPECT_FALSE(verifyOwnerDirectoryPath(dir_ + "/missing"));
  EXPECT_FALSE(verifyOwnerDirectoryPath(dir_ + "/host.key"));  // a file on the way
  // A symbolic link anywhere between the root and the owner folder refuses.
  const std::string link = root_->path() + "/link";
  ASSERT_EQ(symlink(dir_.c_str(), link.c_str()), 0);
  EXPECT_TRUE(Is(verifyOwnerDirectoryPath(link).error(), ErrProfileRefused()));
  ASSERT_EQ(mkdir((dir_ + "/deeper").c_str(), 0700), 0);
  EXPECT_FALSE(verifyOwnerDirectoryPath(link + "/deeper"));
  EXPECT_TRUE(verifyOwnerDirectoryPath(dir_ + "/deeper"));
  ASSERT_EQ(symlink((dir_ + "/owner-elsewhere").c_str(), (dir_ + "/owner").c_str()), 0);
  EXPECT_FALSE(verifyOwnerDirectoryPath(dir_));
}

// The test runs as root outside any login, which is LocalSystem; a child that drops to an unused
// uid is not, and its custody check refuses before it looks at anything.
TEST_F(StateDir, OnlyLocalSystemHasTheProfile) {
  ASSERT_EQ(geteuid(), 0u) << "the custody checks are exercised as root";
  ASSERT_TRUE(ProfileAllowed());
  EXPECT_TRUE(VerifyPrivilegedCustody(dir_));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(61234) != 0 || setuid(61234) != 0) _exit(10);
    if (ProfileAllowed()) _exit(11);
    const Status s = VerifyPrivilegedCustody(dir_);
    _exit(!s && Is(s.error(), ErrProfileRefused()) ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(StateDir, PrepareAndVerifyTheOwnerNamespace) {
  platformNamespace ns;
  const std::string folder = dir_ + "/owner";
  ASSERT_EQ(rmdir(folder.c_str()), 0);
  EXPECT_FALSE(ns.Verify(dir_));  // the folder is missing
  ASSERT_TRUE(ns.Prepare(dir_));
  EXPECT_TRUE(ns.Prepare(dir_));  // an existing folder is accepted
  EXPECT_TRUE(ns.Verify(dir_));

  Result<durable::UniqueFd> token = createToken(folder + "/owner-action.token");
  ASSERT_TRUE(token);
  EXPECT_TRUE(ns.Verify(dir_));
  EXPECT_FALSE(createToken(folder + "/owner-action.token"));  // never over an existing file

  // A socket bound as it is before it is protected carries read and write for its owner only:
  // it is read through its path descriptor and refused until protectSocket gives it the owner
  // descriptor.
  const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  durable::UniqueFd sock(s);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = folder + "/owner.sock";
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  const mode_t old = umask(0177);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  umask(old);
  EXPECT_TRUE(Is(ns.Verify(dir_).error(), ErrProfileRefused()));
  ASSERT_TRUE(protectSocket(sock_path));
  EXPECT_TRUE(ns.Verify(dir_));
  struct stat st {};
  ASSERT_EQ(lstat(sock_path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0770u);
  // Protecting follows no link and touches nothing that is not a socket.
  EXPECT_FALSE(protectSocket(folder + "/owner-action.token"));
  ASSERT_EQ(symlink(sock_path.c_str(), (folder + "/sock-link").c_str()), 0);
  EXPECT_FALSE(protectSocket(folder + "/sock-link"));
  ASSERT_EQ(unlink((folder + "/sock-link").c_str()), 0);
  // A stranger given the socket fails the exact verdict.
  Shell("setfacl -m u:nobody:rw " + sock_path);
  EXPECT_TRUE(Is(ns.Verify(dir_).error(), ErrProfileRefused()));
  ASSERT_TRUE(protectSocket(sock_path));  // written again, the stranger's entry is gone
  EXPECT_TRUE(ns.Verify(dir_));

  // A token that is a symbolic link, even to a file with the right descriptor, refuses.
  ASSERT_EQ(rename((folder + "/owner-action.token").c_str(), (root_->path() + "/t").c_str()), 0);
  ASSERT_EQ(symlink((root_->path() + "/t").c_str(), (folder + "/owner-action.token").c_str()), 0);
  EXPECT_TRUE(Is(ns.Verify(dir_).error(), ErrProfileRefused()));
  ASSERT_EQ(unlink((folder + "/owner-action.token").c_str()), 0);

  // An owner folder given a third trustee from outside fails both, and Prepare repairs nothing.
  Shell("setfacl -m u:nobody:rx " + folder);
  EXPECT_TRUE(Is(ns.Verify(dir_).error(), ErrProfileRefused()));
  EXPECT_TRUE(Is(ns.Prepare(dir_).error(), ErrProfileRefused()));
  EXPECT_FALSE(ns.Verify(dir_));
}

}  // namespace
}  // namespace kiv::p2p::ownerauth
