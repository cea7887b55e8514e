#include "platform/groups/groups.h"

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/io/sigpipe_testing.h"
#include "platform/winerror/winerror.h"

namespace kiv::platform {
namespace {

// The group database's programs start with SIGPIPE at its default and unblocked, though this
// process (as every program of the system) ignores it, here blocking it too: the started shell
// exits with 1 when its own SIGPIPE is ignored or blocked.
TEST(LocalGroups, TheirProgramsStartWithSIGPIPEAtItsDefault) {
  const std::vector<std::string> probe = {
      "/bin/sh", "-c",
      "ign=$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status); "
      "blk=$(sed -n 's/^SigBlk:[[:space:]]*//p' /proc/$$/status); "
      "exit $(( ((0x$ign | 0x$blk) >> 12) & 1 ))"};
  EXPECT_EQ(detail::RunFixedProgram(probe), 0) << "SIGPIPE at its default here already";
  testing::IgnoredAndBlockedSigpipe pipe_signal;
  ASSERT_TRUE(pipe_signal.ok());
  const int started = detail::RunFixedProgram(probe);
  pipe_signal.Restore();
  EXPECT_EQ(started, 0) << "the program started with SIGPIPE ignored or blocked";
  EXPECT_EQ(detail::RunFixedProgram({"/bin/sh", "-c", "exit 7"}), 7);
  EXPECT_EQ(detail::RunFixedProgram({"/nonexistent/program"}), -1);
}

TEST(LocalGroups, NamesMapToLinuxNames) {
  EXPECT_EQ(LinuxGroupName("KIV Host Operators"), "kiv-host-operators");
}

TEST(LocalGroups, SystemLookupReadsTheGroupDatabase) {
  IdentityConfig ids;
  ids.machine = {1, 2, 3};
  std::unique_ptr<LocalGroups> groups = SystemLocalGroups(ids);
  Result<std::string> root = groups->LookupSID("Root");
  ASSERT_TRUE(root);
  EXPECT_EQ(*root, GroupSID(ids, 0));
  Result<std::string> none = groups->LookupSID("KIV No Such Group 7f3a");
  ASSERT_FALSE(none);
  EXPECT_EQ(WinErrorOf(none.error()), 1332u);
  EXPECT_EQ(groups->CreateGroup("root", "x"), kErrorAliasExists) << "an existing group is reported, not recreated";
  EXPECT_EQ(groups->DeleteGroup("KIV No Such Group 7f3a"), kNerrGroupNotFound);
  Result<std::vector<std::string>> members = groups->Members("KIV No Such Group 7f3a");
  ASSERT_FALSE(members);
  EXPECT_EQ(WinErrorOf(members.error()), kNerrGroupNotFound);
}

// A group's members are the users the database lists for it, as their SIDs.
TEST(LocalGroups, SystemMembersAreTheListedUsers) {
  IdentityConfig ids;
  ids.machine = {1, 2, 3};
  std::unique_ptr<LocalGroups> groups = SystemLocalGroups(ids);
  const std::string name = "KIV Members Test " + std::to_string(::getpid());
  ASSERT_EQ(groups->CreateGroup(name, ""), 0u);
  struct Removed {
    LocalGroups& groups;
    const std::string& name;
    ~Removed() { EXPECT_EQ(groups.DeleteGroup(name), 0u); }
  } removed{*groups, name};
  Result<std::vector<std::string>> empty = groups->Members(name);
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_TRUE(empty->empty());
  const struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr) << "the machine has the user nobody";
  const std::string member = UserSID(ids, nobody->pw_uid);
  ASSERT_EQ(groups->AddMember(name, member), 0u);
  Result<std::vector<std::string>> members = groups->Members(name);
  ASSERT_TRUE(members) << members.error().Text();
  EXPECT_EQ(*members, std::vector<std::string>{member});
}

TEST(LocalGroups, MemoryTableResults) {
  MemoryLocalGroups g;
  EXPECT_EQ(g.CreateGroup("KIV Host Operators", "Local KIV Host sharing operators"), 0u);
  EXPECT_EQ(g.CreateGroup("kiv host operators", "again"), kErrorAliasExists);
  EXPECT_EQ(g.AddMember("KIV Host Operators", "S-1-5-21-1-2-3-1000"), 0u);
  EXPECT_EQ(g.AddMember("KIV Host Operators", "S-1-5-21-1-2-3-1000"), kErrorMemberInAlias);
  EXPECT_EQ(g.AddMember("Other", "S-1-5-21-1-2-3-1000"), kNerrGroupNotFound);
  Result<std::string> sid = g.LookupSID("KIV Host Operators");
  ASSERT_TRUE(sid);
  EXPECT_EQ(g.Snapshot().at("kiv host operators").comment, "Local KIV Host sharing operators");
  EXPECT_EQ(*g.Members("kiv host operators"), std::vector<std::string>{"S-1-5-21-1-2-3-1000"});
  EXPECT_EQ(g.DeleteGroup("KIV Host Operators"), 0u);
  EXPECT_FALSE(g.LookupSID("KIV Host Operators"));
  EXPECT_EQ(WinErrorOf(g.Members("KIV Host Operators").error()), kNerrGroupNotFound);
}

}  // namespace
}  // namespace kiv::platform
