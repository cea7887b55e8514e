// kiv-link-client's command line: each command with its operand and options, anywhere among
// them, and every form it refuses before anything is opened.
#include "cmd/kiv-link-client/arguments.h"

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
  const std::string d(kDefaultFolder);
  const Case cases[] = {
      {{"pair", "ABCD-EFGH-JKLM"}, Command::kPair, "ABCD-EFGH-JKLM", "vnc", d, "", ""},
      {{"pair", "ABCD-EFGH-JKLM", "--label", "Desk"}, Command::kPair, "ABCD-EFGH-JKLM", "vnc", d, "", "Desk"},
      {{"--label=Desk two", "pair", "C"}, Command::kPair, "C", "vnc", d, "", "Desk two"},
      {{"list"}, Command::kList, "", "vnc", d, "", ""},
      {{"--folder", "/tmp/rh", "list", "--data=/home/u/d"}, Command::kList, "", "vnc", "/tmp/rh", "/home/u/d", ""},
      {{"connect", "host-1"}, Command::kConnect, "host-1", "vnc", d, "", ""},
      {{"connect", "--target", "rdp", "host-1"}, Command::kConnect, "host-1", "rdp", d, "", ""},
      {{"connect", "host-1", "--target=vnc", "--folder=rel/f"}, Command::kConnect, "host-1", "vnc", "rel/f", "", ""},
      {{"forget", "3f0c2b1a-9d8e-4c7b-a6f5-e4d3c2b1a090"},
       Command::kForget, "3f0c2b1a-9d8e-4c7b-a6f5-e4d3c2b1a090", "vnc", d, "", ""},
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
      {{"pair"}, "pair takes the code the host's console shows"},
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

}  // namespace
}  // namespace kiv::cmd::linkclient
