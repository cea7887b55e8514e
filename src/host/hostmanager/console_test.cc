#include "host/hostmanager/console.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "host/hostmanager/checkerror.h"
#include "host/hostmanager/console_testing.h"
#include "host/hostpackage/privatestore.h"
#include "platform/console/login_bus_testing.h"
#include "platform/filesecurity/filesecurity.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::host::hostmanager {
namespace {

namespace fs = std::filesystem;

using testing::ConsoleFixture;

TEST(ConsoleAdmission, Table) {
  const std::string self = platform::UserSID(platform::DefaultFileIdentity(), ::geteuid());
  struct Case {
    const char* name;
    uint32_t process_session;
    uint32_t console_session;
    std::string user;
    bool locked;
    bool active;
    std::string expected_sid;  // empty: this process's user
    std::string want;          // "admitted", a code, or an error text
  };
  const Case cases[] = {
      {"the console user, unlocked", 5, 5, "root", false, true, "", "admitted"},
      {"session 0", 0, 5, "root", false, true, "", "console-session"},
      {"another session than the console's", 6, 5, "root", false, true, "", "console-session"},
      {"a locked console", 5, 5, "root", true, true, "", "console-locked"},
      {"a console session that is not active", 5, 5, "root", false, false, "", "console-locked"},
      {"nobody signed in", 5, 5, "", false, true, "", "console username unavailable: <nil>"},
      {"another user at the console", 5, 5, "nobody", false, true, "", "console SID mismatch/unavailable: <nil>"},
      {"the host manager started as another user", 5, 5, "root", false, true, "S-1-5-21-1-2-3-1001",
       "console SID mismatch/unavailable: <nil>"},
      {"an account that does not resolve", 5, 5, "kiv-no-such-user", false, true, "",
       "console SID mismatch/unavailable: LookupAccountName: ERROR_NONE_MAPPED (1332)"},
  };
  for (const Case& c : cases) {
    ConsoleFixture f;
    ASSERT_TRUE(f.bus->ready());
    f.Session(c.console_session, c.user, c.active);
    ASSERT_TRUE(f.bus->Tell("set " + std::to_string(c.console_session) + (c.locked ? " 1" : " 0")));
    f.facts->session = c.process_session;
    Result<uint32_t> got = consoleAdmission(*f.facts, c.expected_sid.empty() ? self : c.expected_sid);
    std::string outcome = "admitted";
    if (!got) outcome = CheckCode(got.error()).empty() ? got.error().Text() : CheckCode(got.error());
    EXPECT_EQ(outcome, c.want) << c.name;
    if (got) {
      EXPECT_EQ(*got, c.console_session) << c.name;
    }
  }
}

// The desktops, which the login manager's files do not describe, through facts of the test's.
class DesktopFacts final : public ConsoleFacts {
 public:
  Result<uint32_t> ProcessSession() const override { return 3u; }
  uint32_t ActiveConsoleSession() const override { return 3; }
  Result<std::string> TokenUser() const override { return std::string("S-1-5-21-9-9-9-1001"); }
  Result<platform::ConsoleSessionInfo> QuerySession(uint32_t) const override {
    platform::ConsoleSessionInfo info;
    info.user = "kivowner";
    info.domain = domain;
    return info;
  }
  Result<AccountLookup> LookupAccountName(std::string_view name) const override {
    looked_up = name;
    return AccountLookup{"S-1-5-21-9-9-9-1001", true};
  }
  Result<std::string> WindowStationName() const override { return station; }
  Result<std::string> ThreadDesktopName() const override { return desktop; }
  Result<std::string> InputDesktopName() const override { return input; }
  std::string domain;
  Result<std::string> station = std::string("WinSta0");
  Result<std::string> desktop = std::string("Default");
  Result<std::string> input = std::string("Default");
  mutable std::string looked_up;
};

TEST(ConsoleAdmission, DesktopsAndDomains) {
  struct Case {
    const char* name;
    std::function<void(DesktopFacts&)> arrange;
    std::string want;
    std::string account;
  };
  const Error unreadable = Error::New("access denied");
  const Case cases[] = {
      {"a local account", [](DesktopFacts&) {}, "admitted", "kivowner"},
      {"a domain account", [](DesktopFacts& f) { f.domain = "CORP"; }, "admitted", "CORP\\kivowner"},
      {"the secure desktop takes input", [](DesktopFacts& f) { f.input = std::string("Winlogon"); }, "console-desktop",
       "kivowner"},
      {"an input desktop that cannot be opened", [&](DesktopFacts& f) { f.input = Fail(unreadable); },
       "input desktop unavailable: access denied", "kivowner"},
      {"another window station", [](DesktopFacts& f) { f.station = std::string("Service-0x0-3e7$"); },
       "console-desktop", "kivowner"},
      {"a thread desktop that cannot be read", [&](DesktopFacts& f) { f.desktop = Fail(unreadable); },
       "console-desktop", "kivowner"},
  };
  for (const Case& c : cases) {
    DesktopFacts f;
    c.arrange(f);
    Result<uint32_t> got = consoleAdmission(f, "S-1-5-21-9-9-9-1001");
    std::string outcome = "admitted";
    if (!got) outcome = CheckCode(got.error()).empty() ? got.error().Text() : CheckCode(got.error());
    EXPECT_EQ(outcome, c.want) << c.name;
    EXPECT_EQ(f.looked_up, c.account) << c.name;
  }
}

TEST(StaleShadowCredentials, ValidateAndRemove) {
  const std::string valid = "kivshadow:::0123456789abcdefABCDEF0123456789:\n";
  ASSERT_EQ(valid.size(), 46u);
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: absent
    mode_t mode;
    std::string want;  // "present", "absent", or the error text (or its start, ending in ": ")
  };
  const Case cases[] = {
      {"the shadow server's form", valid, 0600, "present"},
      {"absent", std::nullopt, 0600, "absent"},
      {"47 bytes", "kivshadow:::0123456789abcdefABCDEF01234567890:\n", 0600, "foreign stale SAM refused"},
      {"another user name", "kivshadox:::0123456789abcdefABCDEF0123456789:\n", 0600, "foreign stale SAM refused"},
      {"no line end", "kivshadow:::0123456789abcdefABCDEF0123456789::", 0600, "foreign stale SAM refused"},
      {"a character that is no hex digit", "kivshadow:::0123456789abcdefABCDEF012345678g:\n", 0600,
       "invalid stale SAM"},
      {"readable by every account", valid, 0644, "foreign allow ACE"},
  };
  for (const Case& c : cases) {
    Result<platform::TempRoot> root = platform::TempRoot::Make(false);
    ASSERT_TRUE(root);
    const std::string path = root->roots().Under("/shadow-auth.sam");
    if (c.content) {
      std::ofstream(path) << *c.content;
      ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    }
    const std::string sid = hostpackage::userSID();
    Result<bool> got = validateStaleSAM(path, sid);
    std::string outcome = got ? (*got ? "present" : "absent") : got.error().Text();
    EXPECT_NE(outcome.find(c.want), std::string::npos) << c.name << ": " << outcome;
    Status removed = removeStaleSAM(path, sid);
    EXPECT_EQ(bool(removed), bool(got)) << c.name;
    // Only the shadow server's own form is deleted; every other file is left as it was.
    EXPECT_EQ(fs::exists(path), c.content.has_value() && c.want != "present") << c.name;
  }
}

TEST(ConsoleInputMode, DisableSelection) {
  struct FakeInput final : ConsoleInput {
    Result<uint32_t> mode;
    std::optional<uint32_t>* set;
    Result<uint32_t> Mode() override { return mode; }
    Status SetMode(uint32_t m) override {
      *set = m;
      return Ok();
    }
  };
  struct Case {
    const char* name;
    bool console;
    Result<uint32_t> mode;
    std::optional<uint32_t> want;
  };
  const Case cases[] = {
      {"quick-edit and insert on", true, 0x1F7u, 0x197u},
      {"both off already", true, 0x07u, 0x87u},
      {"a mode that cannot be read", true, Fail(Error::New("invalid handle")), std::nullopt},
      {"no console", false, 0u, std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<uint32_t> set;
    Status s = DisableSelection([&]() -> std::unique_ptr<ConsoleInput> {
      if (!c.console) return nullptr;
      auto input = std::make_unique<FakeInput>();
      input->mode = c.mode;
      input->set = &set;
      return input;
    });
    EXPECT_TRUE(s) << c.name;
    EXPECT_EQ(set, c.want) << c.name;
  }
  EXPECT_TRUE(DisableSelection());
}

}  // namespace
}  // namespace kiv::host::hostmanager
