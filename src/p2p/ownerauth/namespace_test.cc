#include "p2p/ownerauth/namespace.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>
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

}  // namespace
}  // namespace kiv::p2p::ownerauth
