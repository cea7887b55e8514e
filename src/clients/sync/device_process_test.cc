// Two devices of one account in two processes, each with its own transport and credential,
// against the sync service stand-in: each edits, both sync, they end on one head.
//
// The second device is a child process forked before the test binary starts any thread; the
// parent drives it over a pipe, one command a line, and reads one answer a line.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "clients/sync/fixture_testing.h"
#include "clients/sync/transport.h"
#include "contract/contract.h"

namespace kiv::clients::sync {
namespace {

using testing::TestCredential;
using testing::TestIdentity;

const std::string kAccount = "11111111-2222-3333-4444-555555555555:66666666-7777-8888-9999-000000000000";

bool WriteLine(int fd, const std::string& line) {
  const std::string text = line + "\n";
  return ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// One line, or empty when none came within 30 s (a stuck peer).
std::string ReadLine(int fd) {
  std::string line;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30'000) <= 0) return {};
    char c;
    if (::read(fd, &c, 1) != 1) return {};
    if (c == '\n') return line;
    line.push_back(c);
  }
}

// The child: a device with its own credential. Commands:
//   key                                  -> the public key in hex
//   open ORIGIN CA_PATH TOKEN ACTOR EPOCH -> "ok" or the error
//   pull                                 -> "ETAG GENERATION BLOB-OR-EMPTY"
//   push ETAG GENERATION ID,ID,...       -> "pushed ETAG GENERATION", "refused CODE" or the error
void Serve(int in, int out) {
  // The contract tables, as the parent's test environment loads them.
  if (!kiv::contract::InitializeContracts()) return;
  auto credential = std::make_shared<TestCredential>();
  std::shared_ptr<TestIdentity> identity;
  std::shared_ptr<SecureTransport> transport;
  Context ctx = Context::Background();
  for (;;) {
    std::istringstream cmd(ReadLine(in));
    std::string verb;
    cmd >> verb;
    if (verb.empty()) return;
    if (verb == "key") {
      WriteLine(out, credential->PublicKeyHex());
    } else if (verb == "open") {
      std::string origin, ca_path, token, actor, audience;
      uint64_t epoch = 0;
      cmd >> origin >> ca_path >> token >> actor >> epoch >> audience;
      std::string pem;
      if (FILE* f = std::fopen(ca_path.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) pem.append(buf, n);
        std::fclose(f);
      }
      identity = std::make_shared<TestIdentity>(ActorSession{token, kAccount, "1", audience, actor, epoch, credential});
      p2p::outbound::StdTransport::Settings settings;
      settings.tls = p2p::outbound::TLSSettings{};
      settings.tls->roots = p2p::outbound::RootSet{pem};
      auto t = SecureTransport::NewSecure(
          origin, identity, SyncHttpClient{std::make_shared<p2p::outbound::StdTransport>(settings), Duration{0}});
      if (!t) {
        WriteLine(out, t.error().Text());
        continue;
      }
      transport = *t;
      WriteLine(out, "ok");
    } else if (verb == "pull" && transport) {
      auto head = transport->Pull(ctx, "");
      WriteLine(out, head ? head->ETag + " " + std::to_string(head->Generation) + " " +
                                (head->Empty ? std::string("-") : std::string(AsText(head->Blob)))
                          : head.error().Text());
    } else if (verb == "push" && transport) {
      std::string etag, ids;
      uint64_t generation = 0;
      cmd >> etag >> generation >> ids;
      std::vector<int> list;
      std::istringstream split(ids);
      for (std::string id; std::getline(split, id, ',');) list.push_back(std::atoi(id.c_str()));
      auto pushed = transport->Push(ctx, testing::NewServiceID(), {etag, generation},
                                    AsBytes(testing::Blob(list, "dev-child")));
      if (pushed) {
        WriteLine(out, "pushed " + pushed->ETag + " " + std::to_string(pushed->Generation));
      } else if (auto failure = ServiceFailureOf(pushed.error())) {
        WriteLine(out, "refused " + failure->Code);
      } else {
        WriteLine(out, pushed.error().Text());
      }
    } else {
      WriteLine(out, "unknown command");
    }
  }
}

struct Child {
  pid_t pid = -1;
  int to = -1;
  int from = -1;
};
Child* g_child = nullptr;

class ChildEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    int down[2], up[2];
    ASSERT_EQ(::pipe2(down, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(up, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::close(down[1]);
      ::close(up[0]);
      Serve(down[0], up[1]);
      ::_exit(0);
    }
    ::close(down[0]);
    ::close(up[1]);
    g_child = new Child{pid, down[1], up[0]};
  }
  void TearDown() override {
    if (!g_child) return;
    ::close(g_child->to);
    ::close(g_child->from);
    ::kill(g_child->pid, SIGKILL);
    int status = 0;
    ::waitpid(g_child->pid, &status, 0);
    delete g_child;
    g_child = nullptr;
  }
};
[[maybe_unused]] ::testing::Environment* const kChild = ::testing::AddGlobalTestEnvironment(new ChildEnvironment);

std::string Ask(const std::string& line) {
  if (!g_child || !WriteLine(g_child->to, line)) return "no child";
  return ReadLine(g_child->from);
}

TEST(SyncTwoProcesses, BothEditAndConverge) {
  ASSERT_NE(g_child, nullptr);
  const std::string child_key = Ask("key");
  ASSERT_EQ(child_key.size(), 64u) << child_key;
  // The parent's device, and the child's actor registered with the key it reported.
  auto parent_credential = std::make_shared<TestCredential>();
  const std::string parent_actor = testing::NewServiceID();
  const std::string child_actor = testing::NewServiceID();
  testing::SyncServiceFixture fixture(
      {{"token-p", kAccount}, {"token-c", kAccount}},
      {{parent_actor, kAccount, parent_credential, 1, false}, {child_actor, kAccount, nullptr, 2, false, child_key}});
  ASSERT_TRUE(fixture.started());

  auto identity = std::make_shared<TestIdentity>(
      ActorSession{"token-p", kAccount, "1", fixture.Audience(), parent_actor, 1, parent_credential});
  auto transport = *SecureTransport::NewSecure(fixture.Origin(), identity, fixture.Client());
  Context ctx = Context::Background();
  ASSERT_EQ(Ask("open " + fixture.Origin() + " " + fixture.CAPath() + " token-c " + child_actor + " 2 " +
                fixture.Audience()),
            "ok");

  // The parent edits first.
  auto head = transport->Pull(ctx, "");
  ASSERT_TRUE(head) << head.error().Text();
  ASSERT_TRUE(transport->Push(ctx, testing::NewServiceID(), {head->ETag, head->Generation},
                              AsBytes(testing::Blob({1}, "dev-parent"))));
  // The child pushes on the head it saw before: refused as stale; it pulls and pushes again.
  EXPECT_EQ(Ask("push " + head->ETag + " " + std::to_string(head->Generation) + " 1,2"), "refused BASE_STALE");
  std::istringstream pulled(Ask("pull"));
  std::string etag, blob;
  uint64_t generation = 0;
  pulled >> etag >> generation >> blob;
  EXPECT_EQ(generation, 1u);
  EXPECT_EQ(blob, testing::Blob({1}, "dev-parent"));
  const std::string pushed = Ask("push " + etag + " " + std::to_string(generation) + " 1,2");
  ASSERT_EQ(pushed.rfind("pushed ", 0), 0u) << pushed;
  // Both read one head.
  auto last = transport->Pull(ctx, "");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Generation, 2u);
  EXPECT_EQ(std::string(AsText(last->Blob)), testing::Blob({1, 2}, "dev-child"));
  std::istringstream again(Ask("pull"));
  std::string child_etag;
  again >> child_etag;
  EXPECT_EQ(child_etag, last->ETag);
}

}  // namespace
}  // namespace kiv::clients::sync
