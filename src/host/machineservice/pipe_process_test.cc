// Broker pipe tests between processes (fork): kept apart from the concurrency build, whose
// thread sanitizer cannot follow a forked child that starts threads.
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include "host/machineservice/pipe_testing.h"

namespace kiv::host::machineservice {
namespace {

using namespace pipetest;  // NOLINT

// Waits for a child and returns its exit code (-1 when it did not exit normally).
int Reap(pid_t child) {
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST_F(BrokerPipeTest, HelloRequestsAndRepliesBetweenProcesses) {
  auto server = Server(kRuriName);
  ASSERT_TRUE(server);
  RuriServer broker{server.get()};
  broker.Start();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto client = Client::NewClientContext(Context::Background(), env_, kRuriName, SelfAuth());
    if (!client) _exit(10);
    Frame hello = (*client)->hello();
    if (hello.Epoch != HelloFrame().Epoch || hello.Challenge != HelloFrame().Challenge) _exit(11);
    if ((*client)->server().pid != static_cast<uint32_t>(::getppid())) _exit(12);
    auto r1 = (*client)->Do(kOpLinkSync, 0, 0, 0, 0, 0);
    if (!r1 || r1->Operation != kOpLinkSync || r1->Challenge[0] != 0xC2) _exit(13);
    // The next request answers the reply: its new challenge.
    auto r2 = (*client)->Do(kOpLeaseAck, 0, 5, 0, 0, 0);
    if (!r2 || r2->Challenge[0] != 0xC3) _exit(14);
    // A request the broker refuses comes back refused with its frame; the client stays usable.
    auto r3 = (*client)->Do(kOpLeaseAck, 0, 5, 0, 1, 0);  // Window 1 on operation 6
    if (r3 || !Is(r3.error(), ErrAuthorityRefused()) || !As<Frame>(r3.error())) _exit(15);
    auto r4 = (*client)->Do(kOpLinkSync, 0, 0, 0, 0, 0);
    if (!r4 || r4->Challenge[0] != 0xC5) _exit(16);
    _exit(0);
  }
  EXPECT_EQ(Reap(child), 0);
  broker.Join();
  EXPECT_EQ(broker.outcomes, (std::vector<std::string>{"ok", "ok", "request-authorize-denied", "ok"}));
}

// Keeps CAP_DAC_OVERRIDE across the uid change, so the file's mode does not stop the child and
// only the server's own check can.
bool DropToUnusedUidKeepingFileAccess() {
  if (::prctl(PR_SET_KEEPCAPS, 1) != 0) return false;
  if (::setresgid(kUnusedUid, kUnusedUid, kUnusedUid) != 0) return false;
  if (::setresuid(kUnusedUid, kUnusedUid, kUnusedUid) != 0) return false;
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  data[0].effective = data[0].permitted = 1u << CAP_DAC_OVERRIDE;
  return ::syscall(SYS_capset, &hdr, data) == 0;
}

TEST_F(BrokerPipeTest, PeerOfAnotherUidIsRefusedByTheAccessList) {
  auto server = Server(kRuriName);
  ASSERT_TRUE(server);
  std::atomic<bool> accepted{false};
  std::thread t([&] {
    // Nobody of the other uid ever reaches the instance.
    for (int i = 0; i < 3 && !accepted; ++i) accepted = server->Accept().has_value();
  });
  auto path = *platform::PipePath(root_, kRuriName);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!DropToUnusedUidKeepingFileAccess()) _exit(20);
    // The file lets it in: only the server's own check can refuse it.
    if (::geteuid() != kUnusedUid || ::faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK, AT_EACCESS) != 0) _exit(21);
    auto c = Client::NewClientContext(Context::Background(), env_, kRuriName, SelfAuth());
    if (c) _exit(22);
    if (IPCCheckOf(c.error()) != "pipe-open") _exit(23);
    if (!platform::IsWinError(c.error(), platform::kErrorAccessDenied)) _exit(24);
    // The refusal came from the server (no errno behind it), not from the kernel's file check.
    const auto* code = As<platform::WinErrorCode>(c.error());
    _exit(code != nullptr && code->errno_value == 0 ? 0 : 25);
  }
  EXPECT_EQ(Reap(child), 0);
  t.join();
  EXPECT_FALSE(accepted);
  // uid 0 holds the allowed SID.
  std::thread t2([&] {
    if (server->Accept()) (void)server->WriteFrame(HelloFrame(), std::chrono::seconds(2));
  });
  auto c = Client::NewClientContext(Context::Background(), env_, kRuriName, SelfAuth());
  t2.join();
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Text());
}

TEST_F(BrokerPipeTest, MessageSentWithAnotherUidShowsItsSender) {
  auto server = Server(kRuriName);
  ASSERT_TRUE(server);
  auto path = *platform::PipePath(root_, kRuriName);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto h = platform::ConnectPipe(path, Context::Background());
    if (!h) _exit(30);
    Pipe p(std::move(*h), SystemClock());
    if (!p.ReadFrame(std::chrono::seconds(2))) _exit(31);
    if (!DropToUnusedUidKeepingFileAccess()) _exit(32);  // connected as root, writes as another uid
    Frame f = HelloFrame();
    f.Operation = kOpLinkSync;
    _exit(p.WriteFrame(f, std::chrono::seconds(2)) ? 0 : 33);
  }
  ASSERT_TRUE(server->Accept().has_value());
  ASSERT_TRUE(server->WriteFrame(HelloFrame(), std::chrono::seconds(2)).has_value());
  EXPECT_EQ(server->PeerCredentials()->uid, 0u);
  auto f = server->ReadFrame(std::chrono::seconds(2));
  ASSERT_TRUE(f.has_value()) << f.error().Text();
  ASSERT_TRUE(server->LastSender().has_value());
  EXPECT_EQ(server->LastSender()->uid, kUnusedUid);
  EXPECT_EQ(server->LastSender()->pid, child);
  EXPECT_EQ(Reap(child), 0);
}


TEST_F(BrokerPipeTest, PipeOpenToAuthenticatedUsersAdmitsAnotherUid) {
  constexpr std::string_view kStop = "\\\\.\\pipe\\KIVHost.Service.Stop.v1";
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);  // the namespace folder is open to everyone
  auto server = Server(kStop, {"S-1-5-11"});
  ASSERT_TRUE(server);
  auto back = platform::ReadPipeAccess(server->path());
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->access.others);
  std::thread t([&] {
    if (server->Accept()) (void)server->WriteFrame(HelloFrame(), std::chrono::seconds(2));
  });
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A plain drop: no capabilities kept, so the file's access list is what lets it in.
    if (::setresgid(kUnusedUid, kUnusedUid, kUnusedUid) != 0 || ::setresuid(kUnusedUid, kUnusedUid, kUnusedUid) != 0) {
      _exit(40);
    }
    auto c = Client::NewClientContext(Context::Background(), env_, kStop, SelfAuth());
    _exit(c ? 0 : 41);
  }
  EXPECT_EQ(Reap(child), 0);
  t.join();
  EXPECT_EQ(server->PeerCredentials()->uid, kUnusedUid);
}

}  // namespace
}  // namespace kiv::host::machineservice
