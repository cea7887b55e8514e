// kiv-rdp-fixture under a temporary platform root: the records it writes are what the readiness
// probe needs, and its end says the service stopped.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/hostmanager/checkerror.h"
#include "host/hostmanager/rdp.h"
#include "host/hostmanager/rdp_testing.h"
#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "platform/registry/registry.h"
#include "platform/roots/temp_root_testing.h"
#include "platform/service/service.h"

namespace kiv::host::hostmanager {
namespace {

struct Started {
  pid_t pid = -1;
  int input = -1;   // the fixture's standard input
  std::string said;  // its first line
};

Started Start(const std::string& root, const std::vector<std::string>& args) {
  int in[2], out[2];
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  Started s;
  s.pid = ::fork();
  if (s.pid == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::setenv(std::string(platform::kPlatformRootVariable).c_str(), root.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(KIV_RDP_FIXTURE)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(KIV_RDP_FIXTURE, argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  s.input = in[1];
  FILE* f = ::fdopen(out[0], "r");
  char line[256] = {};
  if (std::fgets(line, sizeof line, f) != nullptr) s.said = line;
  std::fclose(f);
  return s;
}
Started Start(const std::string& root, const std::string& address) { return Start(root, {"--listen", address}); }

int Wait(pid_t pid) {
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Outcome(const Status& s) { return s ? "ready" : CheckCode(s.error()); }

// The probe over the fixture's records below a root: its service manager, registry and host.
struct RecordsProbe {
  explicit RecordsProbe(const platform::TempRoot& root)
      : services(root.roots().Under("/services")), registry(root.roots().RegistryStore()) {
    host.services = &services;
    host.registry = &registry;
  }
  platform::FileServiceManager services;
  platform::Registry registry;
  RDPHost host;
};

TEST(RDPFixtureProgram, ItsRecordsMakeTheProbeReadyUntilItsInputEnds) {
  auto root = platform::TempRoot::Make(true);
  ASSERT_TRUE(root);
  Started fixture = Start(root->path(), "127.0.0.1:0");
  ASSERT_EQ(fixture.said.rfind("ready 127.0.0.1:", 0), 0u) << fixture.said;
  std::string address = fixture.said.substr(6);
  address.pop_back();  // the line feed

  RecordsProbe probe(*root);
  RDPHost& host = probe.host;
  host.address = address;
  EXPECT_EQ(Outcome(rdpProbe(Context::Background(), host)), "ready");

  ::close(fixture.input);
  EXPECT_EQ(Wait(fixture.pid), 0);
  EXPECT_EQ(Outcome(rdpProbe(Context::Background(), host)), "rdp-service");

  // A second start over the same records serves again, until SIGTERM.
  Started again = Start(root->path(), "127.0.0.1:0");
  ASSERT_EQ(again.said.rfind("ready 127.0.0.1:", 0), 0u) << again.said;
  host.address = again.said.substr(6, again.said.size() - 7);
  EXPECT_EQ(Outcome(rdpProbe(Context::Background(), host)), "ready");
  ::kill(again.pid, SIGTERM);
  EXPECT_EQ(Wait(again.pid), 0);
  ::close(again.input);
  EXPECT_EQ(Outcome(rdpProbe(Context::Background(), host)), "rdp-service");
}

TEST(RDPFixtureProgram, AnAddressInUseEndsItWithoutARunningRecord) {
  auto root = platform::TempRoot::Make(true);
  ASSERT_TRUE(root);
  testing::Listener taken;
  Started fixture = Start(root->path(), taken.address());
  EXPECT_EQ(fixture.said, "");
  EXPECT_EQ(Wait(fixture.pid), 1);
  ::close(fixture.input);
  platform::FileServiceManager services(root->roots().Under("/services"));
  Result<platform::ServiceStatus> status = services.QueryStatus("TermService");
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_NE(status->state, static_cast<uint32_t>(platform::ServiceState::kRunning));
}

// Beside a real RDP server, the fixture writes the records and the certificate that server
// presents, and listens on nothing: the probe is ready while the server listens, and the
// "certificate" fact is the certificate's.
TEST(RDPFixtureProgram, RecordsOnlyNamesTheServersCertificateAndListensOnNothing) {
  auto root = platform::TempRoot::Make(true);
  ASSERT_TRUE(root);
  const Bytes der = crypto::RandomBytes(300);
  const std::string pem = root->path() + "/server.crt";
  {
    std::ofstream out(pem);
    out << "-----BEGIN CERTIFICATE-----\n" << encoding::Base64Encode(der) << "\n-----END CERTIFICATE-----\n";
  }
  std::optional<testing::Listener> server(std::in_place);
  Started fixture = Start(root->path(), {"--records-only", "--certificate", pem});
  ASSERT_EQ(fixture.said, "ready records\n");

  RecordsProbe probe(*root);
  RDPHost& host = probe.host;
  host.address = server->address();
  host.certificate_store = RDPCertificateStore(root->roots());
  EXPECT_EQ(Outcome(rdpProbe(Context::Background(), host)), "ready");
  const crypto::Sha256Digest digest = crypto::Sha256(der);
  std::string expected;
  for (std::byte b : digest) {
    expected += (expected.empty() ? "" : ":") + encoding::HexEncode(ByteView(&b, 1));
  }
  EXPECT_EQ(rdpCertificateFingerprint(host), expected);
  // The server gone, nothing of the fixture's answers on its port.
  server.reset();
  EXPECT_EQ(Outcome(rdpProbe(Context::Background(), host)), "rdp-listener");

  ::close(fixture.input);
  EXPECT_EQ(Wait(fixture.pid), 0);
  EXPECT_EQ(Outcome(rdpProbe(Context::Background(), host)), "rdp-service");
}

TEST(RDPFixtureProgram, RecordsOnlyRefusesACertificateItCannotRead) {
  auto root = platform::TempRoot::Make(true);
  ASSERT_TRUE(root);
  Started fixture = Start(root->path(), {"--records-only", "--certificate", root->path() + "/missing.crt"});
  EXPECT_EQ(fixture.said, "");
  EXPECT_EQ(Wait(fixture.pid), 1);
  ::close(fixture.input);
}

// Beside a server process named with --server, the record says running while that process runs
// and stopped as soon as it ends, without the fixture's input ending (another program may listen
// on the port by then). A server already gone, or no number, is refused.
TEST(RDPFixtureProgram, RecordsOnlyBesideAServerSayStoppedOnceThatServerEnds) {
  auto root = platform::TempRoot::Make(true);
  ASSERT_TRUE(root);
  testing::Listener listener;
  const pid_t server = ::fork();
  if (server == 0) {
    for (;;) ::pause();
  }
  ASSERT_GT(server, 0);
  // Ended however the test ends, unless it was reaped already.
  struct Ends {
    pid_t pid;
    ~Ends() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } ends{server};
  Started fixture = Start(root->path(), {"--records-only", "--server", std::to_string(server)});
  ASSERT_EQ(fixture.said, "ready records\n");
  RecordsProbe probe(*root);
  probe.host.address = listener.address();
  EXPECT_EQ(Outcome(rdpProbe(Context::Background(), probe.host)), "ready");
  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);
  ends.pid = 0;
  EXPECT_EQ(Wait(fixture.pid), 0);
  EXPECT_EQ(Outcome(rdpProbe(Context::Background(), probe.host)), "rdp-service");
  ::close(fixture.input);

  const struct {
    const char* name;
    std::string pid;
    int code;
  } refused[] = {{"a server that has ended", std::to_string(server), 1}, {"no number", "12x", 2}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    Started again = Start(root->path(), {"--records-only", "--server", c.pid});
    EXPECT_EQ(again.said, "");
    EXPECT_EQ(Wait(again.pid), c.code);
    ::close(again.input);
    EXPECT_EQ(Outcome(rdpProbe(Context::Background(), probe.host)), "rdp-service");
  }
}

}  // namespace
}  // namespace kiv::host::hostmanager
