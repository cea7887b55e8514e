// The owner's token and a new password leave no copy in freed memory while the client reads the
// token file and sends its request and the server reads, checks and answers it. Runs on the
// scanning allocator of freed_scan_testing; server and client share the process, so both are
// searched.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/secret/freed_scan_testing.h"
#include "base/secret/secret.h"
#include "p2p/ownerauth/server.h"

namespace kiv::p2p::ownerauth {
namespace {

using ::kiv::testing::FreedMemoryScan;

constexpr std::string_view kHost = "22x6gb4at4th75ryhdb8g6nbhfbg5ew0";
// An unattended password as the handler hands it back for a done "off".
constexpr std::string_view kPassword = "7QK3M-XR9TB-2HWNF-CJ4PV-D6GZA-E";

class PlainNamespace final : public NamespaceVerifier {
 public:
  kiv::Status Prepare(const std::string& state_dir) override {
    std::filesystem::create_directories(state_dir + "/owner");
    return Ok();
  }
  kiv::Status Verify(const std::string&) override { return Ok(); }
};

// Answers every action "done", with the new password for "off"; status is plain.
class PasswordHandler final : public Handler {
 public:
  Event HandleOwnerAction(const Context&, std::string_view action, const Progress&) override {
    Event e;
    e.Outcome = "done";
    e.Reason = "";
    if (action == "off") e.Password.emplace(kPassword);
    return e;
  }
  Event Status() override {
    Event e;
    e.Outcome = "done";
    e.Reason = "";
    e.PolicyState = "READY_REQUIRED";
    return e;
  }
};

class OwnerSocketFreed : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = "/tmp/kiv-owner-freed-" + std::to_string(::getpid());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  void TearDown() override {
    Stop();
    std::filesystem::remove_all(dir);
  }
  void Start() {
    auto grants = std::make_shared<Grants>(std::string(kHost), clock);
    auto s = Server::Listen(
        ServerConfig{dir, std::string(kHost), std::make_shared<PlainNamespace>(), std::nullopt, grants,
                     std::make_shared<PasswordHandler>()});
    ASSERT_TRUE(s) << s.error().Text();
    server = *s;
    serving = std::thread([this] { (void)server->Serve(ctx); });
  }
  // Closes the server and waits for its connections' tasks, so that what they free is freed now.
  void Stop() {
    if (server) server->Close();
    if (serving.joinable()) serving.join();
    server.reset();
  }
  // The token the next request presents, read before any scan starts.
  std::string Token() {
    std::stringstream s;
    s << std::ifstream(dir + "/owner/owner-action.token").rdbuf();
    std::string text = s.str();
    auto record = DecodeTokenRecord(text);
    EXPECT_TRUE(record);
    return record ? record->TokenBase64 : std::string();
  }

  FakeClock clock;
  Context ctx = Context::Background(clock);
  std::string dir;
  std::shared_ptr<Server> server;
  std::thread serving;
};

TEST_F(OwnerSocketFreed, NoFreedBlockHoldsTheTokenOrThePassword) {
  struct Case {
    std::string_view action;
    bool scan_password;  // else the presented token
  } cases[] = {
      {"status", false},
      {"require", false},
      {"off", false},
      {"off", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.action) + (c.scan_password ? ", the password" : ", the token"));
    ASSERT_NO_FATAL_FAILURE(Start());
    const std::string token = Token();
    ASSERT_EQ(token.size(), 43u);
    const std::string_view secret = c.scan_password ? kPassword : std::string_view(token);
    FreedMemoryScan scan(AsBytes(secret));
    {
      Result<Event> r = Do(ctx, dir, c.action);
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->Outcome, "done");
      EXPECT_EQ(r->Password.has_value(), c.action == "off");
      // The password handed back is the caller's to wipe.
      if (r->Password) {
        EXPECT_EQ(*r->Password, kPassword);
        Wipe(*r->Password);
      }
    }
    Stop();
    EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
  }
}

}  // namespace
}  // namespace kiv::p2p::ownerauth
