// kiv-link-client's command line: each command with its operand and options, anywhere among
// them, and every form it refuses before anything is opened.
#include "cmd/kiv-link-client/arguments.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kiv::cmd::linkclient {
namespace {

TEST(LinkClientArguments, TakesEachCommandWithItsOperandAndOptions) {
  struct Case {
    std::vector<std::string> args;
    Command command;
    std::string operand, target, folder, data, label;
  };
  const std::string d;  // none given: ResolveFolder finds one
  const Case cases[] = {
      {{"pair", "ABCD-EFGH-JKLM"}, Command::kPair, "ABCD-EFGH-JKLM", "", d, "", ""},
      {{"pair", "ABCD-EFGH-JKLM", "--label", "Desk"}, Command::kPair, "ABCD-EFGH-JKLM", "", d, "", "Desk"},
      {{"--label=Desk two", "pair", "C"}, Command::kPair, "C", "", d, "", "Desk two"},
      {{"list"}, Command::kList, "", "", d, "", ""},
      {{"--folder", "/tmp/rh", "list", "--data=/home/u/d"}, Command::kList, "", "", "/tmp/rh", "/home/u/d", ""},
      {{"connect", "host-1"}, Command::kConnect, "host-1", "", d, "", ""},
      {{"connect", "--target", "rdp", "host-1"}, Command::kConnect, "host-1", "rdp", d, "", ""},
      {{"connect", "host-1", "--target=vnc", "--folder=rel/f"}, Command::kConnect, "host-1", "vnc", "rel/f", "", ""},
      {{"forget", "3f0c2b1a-9d8e-4c7b-a6f5-e4d3c2b1a090"},
       Command::kForget, "3f0c2b1a-9d8e-4c7b-a6f5-e4d3c2b1a090", "", d, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Result<Arguments> got = ParseArguments(c.args);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->command, c.command);
    EXPECT_EQ(got->operand, c.operand);
    EXPECT_EQ(got->target, c.target);
    EXPECT_EQ(got->folder, c.folder);
    EXPECT_EQ(got->data, c.data);
    EXPECT_EQ(got->label, c.label);
  }
}

TEST(LinkClientArguments, RefusesWhatNoCommandTakes) {
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const Case cases[] = {
      {{}, "no command given"},
      {{"--folder", "/tmp/rh"}, "no command given"},
      {{"status"}, "unknown command \"status\""},
      {{"pair"}, "pair takes the pairing code the host shows"},
      {{"pair", "A", "B"}, "\"B\" is one too many"},
      {{"list", "extra"}, "list takes no operand; \"extra\" is one too many"},
      {{"connect"}, "connect takes the host"},
      {{"forget"}, "forget takes the host"},
      {{"connect", "h", "--target", "ssh"}, "--target is vnc or rdp, not \"ssh\""},
      {{"connect", "h", "--target"}, "--target needs a value"},
      {{"connect", "h", "--target="}, "--target needs a value"},
      {{"connect", "h", "--target", "vnc", "--target", "rdp"}, "--target is given twice"},
      {{"list", "--target", "rdp"}, "--target is connect's option"},
      {{"connect", "h", "--label", "Desk"}, "--label is pair's option"},
      {{"list", "--data", "relative/d"}, "--data needs an absolute path"},
      {{"list", "--verbose"}, "unknown option --verbose"},
      {{"list", "-v"}, "unknown option -v"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Result<Arguments> got = ParseArguments(c.args);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().Text().find(c.says), std::string::npos) << got.error().Text();
  }
}

// A folder given is taken as it is; none given, the first folder holding link files: the user's
// host manager folder, the kiv-host-manager account's, then scripts/run-host's.
TEST(LinkClientArguments, FindsTheHostsFolderWhenNoneIsGiven) {
  const std::string mine = "/home/u/.local/share/kiv-host-manager";
  const std::string account = "/var/lib/kiv-host-manager/.local/share/kiv-host-manager";
  const std::string run_host = "/var/lib/kiv-dev";
  struct Case {
    std::string given, home;
    std::vector<std::string> with_link;
    std::string found;  // empty: refused
  };
  const Case cases[] = {
      {"", "/home/u", {mine, account, run_host}, mine},
      {"", "/home/u", {account, run_host}, account},
      {"", "/home/u", {run_host}, run_host},
      {"", "/home/u/", {mine}, mine},
      {"", "/var/lib/kiv-host-manager", {account}, account},
      {"", "", {account}, account},
      {"", "relative", {"relative/.local/share/kiv-host-manager", run_host}, run_host},
      {"/srv/f", "/home/u", {mine}, "/srv/f"},
      {"", "/home/u", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given + " " + c.home + " " + ::testing::PrintToString(c.with_link));
    std::vector<std::string> asked;
    Result<std::string> got = ResolveFolder(c.given, c.home, [&](const std::string& folder) {
      asked.push_back(folder);
      return std::find(c.with_link.begin(), c.with_link.end(), folder) != c.with_link.end();
    });
    if (c.found.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), "no host's link files (link/ruzozar.json) in " + mine + ", " + account + ", " + run_host);
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.found);
    }
  }
}

}  // namespace
}  // namespace kiv::cmd::linkclient
