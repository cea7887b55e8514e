// The new unattended password that `owner off` and `owner rotate` print leaves no copy in freed
// memory once the command has returned. Runs on the scanning allocator of freed_scan_testing;
// the owner socket's server shares the process and is searched too.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/secret/freed_scan_testing.h"
#include "base/secret/secret.h"
#include "host/linkcmd/owner.h"
#include "host/linkcmd/owner_testing.h"
#include "p2p/ownerauth/server.h"

namespace kiv::host::linkcmd {
namespace {

using ::kiv::testing::FreedMemoryScan;

constexpr std::string_view kHost = "22x6gb4at4th75ryhdb8g6nbhfbg5ew0";
constexpr std::string_view kPassword = "7QK3M-XR9TB-2HWNF-CJ4PV-D6GZA-E";

using testing::PlainNamespace;

// Answers every action "done", with a new password for "off" and "rotate".
class PasswordHandler final : public p2p::ownerauth::Handler {
 public:
  p2p::ownerauth::Event HandleOwnerAction(const Context&, std::string_view action, const Progress&) override {
    p2p::ownerauth::Event e;
    e.Outcome = "done";
    e.Reason = "";
    if (action == "off" || action == "rotate") e.Password.emplace(kPassword);
    return e;
  }
  p2p::ownerauth::Event Status() override {
    p2p::ownerauth::Event e;
    e.Outcome = "done";
    e.Reason = "";
    return e;
  }
};

TEST(OwnerCommandFreed, NoFreedBlockHoldsThePrintedPassword) {
  const std::string dir = "/tmp/kiv-ownercmd-freed-" + std::to_string(::getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string config = dir + "/ruzozar.json";
  std::ofstream(config) << R"({"signalUrl":"wss://x/ws","stateDir":")" << dir
                        << R"(","lease":{"issuer":"broker","kid":"k1","pubBase64":)"
                        << R"("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="}})";
  FakeClock clock;
  for (const char* action : {"off", "rotate"}) {
    SCOPED_TRACE(action);
    auto server = p2p::ownerauth::Server::Listen(p2p::ownerauth::ServerConfig{
        dir, std::string(kHost), std::make_shared<PlainNamespace>(), std::nullopt,
        std::make_shared<p2p::ownerauth::Grants>(std::string(kHost), clock), std::make_shared<PasswordHandler>()});
    ASSERT_TRUE(server) << server.error().Text();
    const Context serve_ctx = Context::Background(clock);
    std::thread serving([&] { (void)(*server)->Serve(serve_ctx); });
    // The printed line goes to a file: what the operator asked to see is not the command's memory.
    FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    int code = -1;
    {
      FreedMemoryScan scan(AsBytes(kPassword));
      code = cmdOwner(Context::Background(clock), {action, "--config", config}, out, nullptr);
      (*server)->Close();
      serving.join();
      server->reset();
      EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
    }
    EXPECT_EQ(code, 0);
    std::rewind(out);
    char line[128] = {};
    ASSERT_NE(std::fgets(line, sizeof line, out), nullptr);
    EXPECT_EQ(std::string(line), std::string(kPassword) + "\n");
    std::fclose(out);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kiv::host::linkcmd
