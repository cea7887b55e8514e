// kiv-link run as a process: its announcement, one serving process per state folder, and the end
// an interrupt gives it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/durable/test_dir.h"
#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "p2p/linkcompose/v3.h"
#include "p2p/ruri/host.h"
#include "p2p/signal/fixture_testing.h"

extern char** environ;

namespace {

using kiv::durable::testing::TestDir;

struct Child {
  pid_t pid = -1;
  int err = -1;  // read end of its standard error
  int out = -1;
};

Child Spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {}) {
  int err_pipe[2], out_pipe[2];
  EXPECT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  std::vector<char*> argv;
  std::string program = KIV_LINK;
  argv.push_back(program.data());
  std::vector<std::string> copy = args;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  Child c;
  std::vector<std::string> env_copy = extra_env;
  std::vector<char*> envp;
  for (std::string& e : env_copy) envp.push_back(e.data());
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  envp.push_back(nullptr);
  EXPECT_EQ(posix_spawn(&c.pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(err_pipe[1]);
  ::close(out_pipe[1]);
  c.err = err_pipe[0];
  c.out = out_pipe[0];
  return c;
}

// Reads `fd` until `want` has been seen or the bound passed; what was read.
std::string ReadUntil(int fd, const std::string& want, std::chrono::seconds bound) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + bound;
  while (got.find(want) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[1024];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// Waits for the child's end within the bound; its exit code, or -1.
int Wait(const Child& c, std::chrono::seconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(c.pid, &status, WNOHANG);
    if (r == c.pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (std::chrono::steady_clock::now() > end) {
      ::kill(c.pid, SIGKILL);
      ::waitpid(c.pid, &status, 0);
      return -1;
    }
    ::usleep(10'000);
  }
}

TEST(KivLinkRun, OneServingProcessPerFolderAndInterruptEndsIt) {
  TestDir dir;
  const std::string state = dir / "state";
  const std::string config = dir / "ruzozar.json";
  // Nothing listens on the signalling endpoint: run keeps retrying its registration.
  std::ofstream(config) << R"({"signalUrl":"wss://127.0.0.1:9/ws","stateDir":")" << state
                        << R"(","environment":"prod","targets":{"rdp":3389},"enabledTargets":["rdp"],)"
                        << R"("approvalPolicy":"on","lease":{"issuer":"KIVHostBroker","kid":"k1",)"
                        << R"("pubBase64":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="}})";
  Child first = Spawn({"run", "--console", "--config", config});
  const std::string announce = ReadUntil(first.err, "devFault=\"\"\n", std::chrono::seconds(20));
  const std::string prefix = "kiv-link: hostId=";
  ASSERT_EQ(announce.rfind(prefix, 0), 0u) << announce;
  const std::string host_id = announce.substr(prefix.size(), announce.find(' ', prefix.size()) - prefix.size());
  EXPECT_NE(announce.find(" mode=console environment=prod servingBaseline=legacy-m1c legacyDev=false devFault=\"\"\n"),
            std::string::npos)
      << announce;

  // host-id reads the same key.
  Child id = Spawn({"host-id", "--state", state});
  const std::string id_out = ReadUntil(id.out, "hostPub: ", std::chrono::seconds(20));
  EXPECT_EQ(Wait(id, std::chrono::seconds(20)), 0);
  EXPECT_EQ(id_out.rfind("hostId: " + host_id + "\n", 0), 0u) << id_out;

  // A second run on the folder fails at once.
  Child second = Spawn({"run", "--config", config});
  const std::string second_err = ReadUntil(second.err, "\n", std::chrono::seconds(20));
  EXPECT_EQ(Wait(second, std::chrono::seconds(20)), 2);
  EXPECT_EQ(second_err, "kiv-link run: host-running: hostactivation: runtime lock held\n");

  // While the first serves, the lock is not to be had; after its interrupt it is.
  EXPECT_FALSE(kiv::p2p::linkcompose::acquireCommandRuntimeLock(nullptr, state));
  ASSERT_EQ(::kill(first.pid, SIGINT), 0);
  EXPECT_EQ(Wait(first, std::chrono::seconds(20)), 0);
  EXPECT_TRUE(kiv::p2p::linkcompose::acquireCommandRuntimeLock(nullptr, state));
  for (int fd : {first.err, first.out, id.err, id.out, second.err, second.out}) ::close(fd);
}

// Against the signalling service on loopback, trusted through SSL_CERT_FILE alone: run answers
// the challenge with its signed register under the announced host id, and ends on an interrupt.
TEST(KivLinkRun, RegistersWithTheSignallingService) {
  kiv::p2p::signal::fixture::Service service;
  TestDir dir;
  const std::string state = dir / "state";
  const std::string config = dir / "ruzozar.json";
  const std::string bundle = dir / "roots.pem";
  std::ofstream(bundle) << service.RootPEM();
  std::ofstream(config) << R"({"signalUrl":")" << service.URL() << R"(","stateDir":")" << state
                        << R"(","environment":"prod","targets":{"rdp":3389},"enabledTargets":["rdp"],)"
                        << R"("approvalPolicy":"on","lease":{"issuer":"KIVHostBroker","kid":"k1",)"
                        << R"("pubBase64":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="}})";
  Child run = Spawn({"run", "--console", "--access-devices=false", "--config", config},
                    {"SSL_CERT_FILE=" + bundle, "SSL_CERT_DIR=" + dir.path()});
  const std::string announce = ReadUntil(run.err, "devFault=\"\"\n", std::chrono::seconds(20));
  const std::string prefix = "kiv-link: hostId=";
  ASSERT_EQ(announce.rfind(prefix, 0), 0u) << announce;
  const std::string host_id = announce.substr(prefix.size(), announce.find(' ', prefix.size()) - prefix.size());

  std::shared_ptr<kiv::p2p::signal::fixture::Session> session = service.NextSession(std::chrono::seconds(20));
  ASSERT_TRUE(session) << "no connection; stderr: " << ReadUntil(run.err, "\n", std::chrono::seconds(1));
  std::optional<std::string> reg = session->Next(std::chrono::seconds(20));
  ASSERT_TRUE(reg);
  boost::json::object msg = boost::json::parse(*reg).as_object();
  EXPECT_EQ(msg.at("type").as_string(), "register");
  EXPECT_EQ(msg.at("hostId").as_string(), host_id);
  const kiv::Bytes nonce = session->ChallengeNonce();
  ASSERT_EQ(nonce.size(), 32u);
  // The proof is the host key's signature over the challenge and the host id.
  std::ifstream key_file(state + "/host.key", std::ios::binary);
  std::string key((std::istreambuf_iterator<char>(key_file)), std::istreambuf_iterator<char>());
  ASSERT_EQ(key.size(), 64u);
  const kiv::ByteView pub = kiv::AsBytes(std::string_view(key).substr(32));
  kiv::Result<kiv::Bytes> sent_pub = kiv::encoding::Base64Decode(std::string(msg.at("pub").as_string()));
  kiv::Result<kiv::Bytes> proof = kiv::encoding::Base64Decode(std::string(msg.at("proof").as_string()));
  ASSERT_TRUE(sent_pub && proof);
  EXPECT_TRUE(std::equal(sent_pub->begin(), sent_pub->end(), pub.begin(), pub.end()));
  EXPECT_TRUE(kiv::crypto::Ed25519Verify(pub, kiv::p2p::ruri::RegisterProofBytes(nonce, host_id), *proof));

  ASSERT_EQ(::kill(run.pid, SIGINT), 0);
  EXPECT_EQ(Wait(run, std::chrono::seconds(20)), 0);
  EXPECT_TRUE(session->WaitClosed(std::chrono::seconds(20)).closed);
  EXPECT_TRUE(kiv::p2p::linkcompose::acquireCommandRuntimeLock(nullptr, state));
  ::close(run.err);
  ::close(run.out);
}

}  // namespace
