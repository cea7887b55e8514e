// kiv-signal-fixture as scripts/run-host starts it: the line it announces itself with names the
// lease configuration a host and a client are given (issuer, key id, key), the leases of a
// session verify under exactly that configuration, and a session's lease renewal is answered with
// the next epoch's lease, so that a link outlives its first lease.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/durable/test_dir.h"
#include "base/encoding/encoding.h"
#include "p2p/outbound/policy.h"
#include "p2p/session/lease.h"
#include "p2p/signal/client.h"
#include "p2p/signal/messages.h"

#ifndef KIV_SIGNAL_FIXTURE
#error "KIV_SIGNAL_FIXTURE names the kiv-signal-fixture program"
#endif

using namespace std::chrono_literals;

namespace kiv::p2p::signal {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The program as run-host starts it: serving until its standard input, a pipe the test holds the
// write end of, ends; its standard output in a file.
class Program {
 public:
  Program(const std::string& folder, const std::string& out) {
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::execl(KIV_SIGNAL_FIXTURE, KIV_SIGNAL_FIXTURE, folder.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    feed_ = in[1];
  }
  ~Program() {
    if (feed_ >= 0) ::close(feed_);
    if (pid_ > 0) {
      for (int i = 0; i < 500 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) ::usleep(10'000);
      if (::waitpid(pid_, nullptr, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  int feed_ = -1;
};

TEST(SignalFixtureProgram, AnnouncesTheLeaseItSignsAndRenewsIt) {
  durable::testing::TestDir folder;
  const std::string out = folder / "ready";
  Program service(folder.path(), out);
  ASSERT_TRUE(service.started());
  std::string line;
  for (int i = 0; i < 3000 && line.find('\n') == std::string::npos; ++i) {
    ::usleep(10'000);
    line = ReadAll(out);
  }
  std::istringstream ready(line);
  std::string word, url, key, issuer, kid;
  ready >> word >> url >> key >> issuer >> kid;
  ASSERT_EQ(word, "ready") << line;
  ASSERT_FALSE(kid.empty()) << "the ready line names no lease issuer and key id: " << line;
  Result<Bytes> pub = encoding::Base64Decode(key);
  ASSERT_TRUE(pub) << key;

  Result<outbound::Policy> policy =
      outbound::Policy::New({.TrustRoots = outbound::RootSet{ReadAll(folder / "signal-root.pem")}});
  ASSERT_TRUE(policy) << policy.error().Text();
  Context ctx = Context::Background(SystemClock());
  auto bounded = WithTimeout(ctx, 30s);
  Result<Dialed> host = DialWithPolicy(bounded.first, url, *policy);
  ASSERT_TRUE(host) << url << ": " << host.error().Text();
  Result<Dialed> client = DialWithPolicy(bounded.first, url, *policy);
  ASSERT_TRUE(client) << client.error().Text();

  Register r;
  r.V = 1;
  r.Type = std::string(kTypeRegister);
  r.HostId = "host-one";
  ASSERT_TRUE(host->client->Send(bounded.first, r));
  Result<Received> registered = host->client->Recv(bounded.first);
  ASSERT_TRUE(registered) << registered.error().Text();
  ASSERT_EQ(registered->Env.Type, "register-ok");
  Connect c;
  c.V = 1;
  c.Type = std::string(kTypeConnect);
  c.HostId = "host-one";
  c.Proto = "vnc";
  ASSERT_TRUE(client->client->Send(bounded.first, c));
  Result<Received> opened = host->client->Recv(bounded.first);
  ASSERT_TRUE(opened) << opened.error().Text();
  ASSERT_EQ(opened->Env.Type, "session-open");
  Result<SessionOpen> open = Unmarshal<SessionOpen>(opened->Data.view());
  ASSERT_TRUE(open) << open.error().Text();

  // The verifier a host configured from the announcement builds.
  session::EpochGuard epochs;
  const session::LeaseVerifier verifier{.ExpectedIss = issuer, .Current = {kid, *pub}, .Epochs = &epochs};
  Result<session::LeaseClaims> first = verifier.VerifyLease(open->Lease.Jws, SystemClock().Now());
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->Iss, issuer);

  LeaseRenew renew;
  renew.V = 1;
  renew.Type = std::string(kTypeLeaseRenew);
  renew.SID = opened->Env.SID;
  renew.ReqId = "renew-1";
  ASSERT_TRUE(host->client->Send(bounded.first, renew));
  auto answer_within = WithTimeout(ctx, 10s);
  Result<Received> answered = host->client->Recv(answer_within.first);
  ASSERT_TRUE(answered) << "no answer to the session's lease renewal: " << answered.error().Text();
  ASSERT_EQ(answered->Env.Type, "lease");
  Result<Lease> lease = Unmarshal<Lease>(answered->Data.view());
  ASSERT_TRUE(lease) << lease.error().Text();
  EXPECT_EQ(lease->ReqId, "renew-1");
  Result<session::LeaseClaims> next = verifier.VerifyLease(lease->Jws, SystemClock().Now());
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_EQ(next->Sid, first->Sid);
  EXPECT_GT(next->Epoch, first->Epoch);
}

}  // namespace
}  // namespace kiv::p2p::signal
