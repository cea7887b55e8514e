#include "host/broker/streamendpoint/peers.h"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "host/broker/streamendpoint/endpoint_testing.h"
#include "host/authority/authority.h"
#include "host/broker/streamendpoint/peersystem.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/serviceidentity.h"
#include "platform/service/service.h"

namespace kiv::host::broker::endpointtest {

using namespace std::chrono_literals;
using machineservice::ErrAuthorityRefused;
using machineservice::Frame;
using machineservice::Instance;
using machineservice::Peer;
using machineservice::Role;
using machineservice::ServerPipe;

namespace {

// The link runtime's control pipe with the fake link program connected and its request read.
class StreamPeerAuthentication : public endpointFixture {
 protected:
  void Connect(bool from_package = true) {
    auto made = machineservice::NewServerPipe(Machine().pipes, kStreamEndpointPipeName, {"S-1-5-21-1-2-3-54321"},
                                              platform::kSystemSID, 1, true);
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    pipe_ = std::move(*made);
    StartLink({"wait"}, true, from_package);
    ASSERT_TRUE(pipe_->Accept(Context::Background()).has_value() || pipe_->Accept(Context::Background()).has_value());
    ASSERT_TRUE(pipe_->ReadFrame(Context::Background(), 5s).has_value());
  }
  void TearDown() override {
    if (pipe_) pipe_->Close();
    endpointFixture::TearDown();
  }
  std::unique_ptr<ServerPipe> pipe_;
};

TEST_F(StreamPeerAuthentication, TheServicesCurrentProcessIsAuthenticatedAndClaimedOnce) {
  Connect();
  auto connector = authenticateBrokerStreamConnector(peers_, pipe_.get(), Instance{});
  ASSERT_TRUE(connector.has_value()) << connector.error().Text();
  EXPECT_EQ((*connector)->peer().Instance.PID, uint32_t(link_proc_.pid));
  EXPECT_TRUE((*connector)->peer().Has(Role::Runtime));
  EXPECT_TRUE((*connector)->claim().has_value());
  EXPECT_FALSE((*connector)->claim().has_value());  // once, without any further check
  // The same instance expected: accepted; another creation time: refused.
  const Instance same = (*connector)->peer().Instance;
  EXPECT_TRUE(authenticateBrokerStreamConnector(peers_, pipe_.get(), same).has_value());
  EXPECT_FALSE(authenticateBrokerStreamConnector(peers_, pipe_.get(), Instance{same.PID, same.Start + 1}).has_value());
  EXPECT_FALSE(authenticateBrokerStreamConnector(peers_, pipe_.get(), Instance{same.PID + 1, same.Start}).has_value());
}

TEST_F(StreamPeerAuthentication, TheServiceManagersRecordDecides) {
  struct Case {
    const char* name;
    std::function<void(fakePeerSystem&)> edit;
    const char* check;
  };
  const Case cases[] = {
      {"RUZOzar stopping", [](fakePeerSystem& p) { p.runtime_state = static_cast<uint32_t>(platform::ServiceState::kStopPending); },
       "scm-service-state"},
      {"RUZOzar running as another process", [](fakePeerSystem& p) { p.runtime_pid += 100000; }, "scm-service-pid"},
      {"a pipe whose access list is not the service's", [](fakePeerSystem& p) { p.pipe_security = false; },
       "pipe-create-dacl"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Connect();
    {
      std::lock_guard l(peers_.mu);
      c.edit(peers_);
    }
    auto connector = authenticateBrokerStreamConnector(peers_, pipe_.get(), Instance{});
    ASSERT_FALSE(connector.has_value());
    EXPECT_EQ(machineservice::IPCCheckOf(connector.error()), c.check);
  }
}

TEST_F(StreamPeerAuthentication, AnImageOutsideThePackageIsRefusedEvenAsTheService) {
  Connect(false);
  EXPECT_FALSE(authenticateBrokerStreamConnector(peers_, pipe_.get(), Instance{}).has_value());
}

TEST_F(StreamPeerAuthentication, AConnectorWhosePeerExitedSaysSo) {
  Connect();
  auto connector = authenticateBrokerStreamConnector(peers_, pipe_.get(), Instance{});
  ASSERT_TRUE(connector.has_value());
  ::kill(link_proc_.pid, SIGKILL);
  link_proc_.Wait();
  Status current = (*connector)->currentError();
  ASSERT_FALSE(current.has_value());
  EXPECT_TRUE(Is(current.error(), authority::ErrStreamRetainedPeerExited()));
  (*connector)->Close();
  (*connector)->Close();  // idempotent
}

TEST_F(StreamPeerAuthentication, AWorkerMessageFromAnotherProcessFailsBeforeAnyTokenIsRead) {
  Connect();  // the link program is the pipe's client, not the worker
  StartWorkerProgram({"exit", "0"});
  Status s = authenticateStreamWorkerMessage(peers_, pipe_.get(), worker_.get());
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(Is(s.error(), ErrAuthorityRefused()));
  EXPECT_EQ(machineservice::IPCCheckOf(s.error()), "stream-worker-pid");
  EXPECT_FALSE(authenticateStreamWorkerMessage(peers_, nullptr, worker_.get()).has_value());
  EXPECT_FALSE(authenticateStreamWorkerMessage(peers_, pipe_.get(), nullptr).has_value());
}

// This machine's checks: the pipe's access list read back, and a sender whose token is not the
// link service's.
TEST_F(StreamPeerAuthentication, TheMachinesChecksReadThePipeAndTheSendersToken) {
  Connect();
  fs::create_directories(root_ + "/services");
  platform::FileServiceManager manager(root_ + "/services");
  machineservice::KernelTokenSource tokens(platform::IdentityConfig{});
  BrokerStreamPeers machine(manager, tokens, Machine().pipes, root_ + "/pkg", [] { return Ok(); });
  // The control pipe was made for the SID "S-1-5-21-1-2-3-54321", not RUZOzar's service SID.
  EXPECT_FALSE(machine.VerifyPipeSecurity(*pipe_, machineservice::kRuntimeServiceName).has_value());
  // Read back: exactly its owner and its one allowed SID.
  EXPECT_TRUE(machineservice::verifyPipeSecurity(Machine().pipes, *pipe_, platform::kSystemSID, {"S-1-5-21-1-2-3-54321"}));
  Status other = machineservice::verifyPipeSecurity(Machine().pipes, *pipe_, platform::kSystemSID, {"S-1-5-21-1-2-3-54322"});
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(machineservice::IPCCheckOf(other.error()), "pipe-create-dacl");
  EXPECT_FALSE(machineservice::verifyPipeSecurity(Machine().pipes, *pipe_, platform::kSystemSID, {}).has_value());
  Result<uint32_t> client = machine.ClientProcessId(*pipe_);
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(*client, uint32_t(link_proc_.pid));
  // The fake runs as root: its token is no service's, whichever role is asked.
  for (bool worker : {false, true}) {
    Result<Peer> role = machine.MessageRole(*pipe_, worker);
    ASSERT_FALSE(role.has_value());
    EXPECT_TRUE(Is(role.error(), ErrAuthorityRefused()));
  }
  // No such service recorded: the service manager's proof fails.
  EXPECT_FALSE(machine.ServicePeer(machineservice::kRuntimeServiceName, *client).has_value());
}

// The link runtime really running as the service RUZOzar under its own virtual account, from the
// package: the machine's checks accept its message's token and the service manager's proof.
TEST_F(StreamPeerAuthentication, TheMachinesChecksAcceptTheRunningServicesToken) {
  constexpr uint32_t kRuntimeUid = 54321;  // the pipe's allowed SID "S-1-5-21-1-2-3-54321"
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((root_ + "/pkg").c_str(), 0755), 0);
  fs::permissions(root_ + "/pkg/kiv-ruri.exe", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec |
                                                   fs::perms::group_read | fs::perms::others_read);
  fs::create_directories(root_ + "/logs");
  ASSERT_EQ(::chmod((root_ + "/logs").c_str(), 0777), 0);
  fs::create_directories(root_ + "/services");
  platform::FileServiceManager manager(root_ + "/services");
  auto made = machineservice::NewServerPipe(Machine().pipes, kStreamEndpointPipeName, {"S-1-5-21-1-2-3-54321"},
                                            platform::kSystemSID, 1, true);
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  pipe_ = std::move(*made);
  const Frame lease = LeaseFrame();
  ASSERT_TRUE(manager.Install({std::string(machineservice::kRuntimeServiceName), root_ + "/pkg/kiv-ruri.exe",
                               {"link", root_ + "/logs/link", root_, Hex(lease.Epoch), std::to_string(lease.Revision),
                                std::to_string(lease.Generation), "wait"},
                               kRuntimeUid, kRuntimeUid}));
  auto supervisor = platform::Supervisor::New(manager, root_ + "/notify");
  ASSERT_TRUE(supervisor.has_value()) << supervisor.error().Text();
  struct stopAtEnd {
    platform::Supervisor& s;
    ~stopAtEnd() { (void)s.Stop(WithTimeout(Context::Background(), 5s).first, machineservice::kRuntimeServiceName); }
  } stop{**supervisor};
  // The fake reports nothing: it runs start pending, as a service whose start is under way.
  auto [start_ctx, cancel] = WithTimeout(Context::Background(), 1s);
  (void)(*supervisor)->Start(start_ctx, machineservice::kRuntimeServiceName);
  ASSERT_TRUE(pipe_->Accept(Context::Background()).has_value() || pipe_->Accept(Context::Background()).has_value())
      << "the link service's log: " << [&] {
           std::ifstream in(root_ + "/logs/link");
           return std::string(std::istreambuf_iterator<char>(in), {});
         }() << " state " << manager.QueryStatus(machineservice::kRuntimeServiceName)->state
      << " exit " << manager.QueryStatus(machineservice::kRuntimeServiceName)->exit_code;
  ASSERT_TRUE(pipe_->ReadFrame(Context::Background(), 5s).has_value());

  platform::IdentityConfig config;
  config.machine = {1, 2, 3};
  config.service_accounts = {{kRuntimeUid, std::string(machineservice::kRuntimeServiceName)}};
  machineservice::KernelTokenSource tokens(config, &manager);
  BrokerStreamPeers machine(manager, tokens, Machine().pipes, root_ + "/pkg", [] { return Ok(); });
  Result<uint32_t> client = machine.ClientProcessId(*pipe_);
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(*client, manager.QueryStatus(machineservice::kRuntimeServiceName)->pid);
  // The sender's token is the link service's: accepted in that role, refused as the worker.
  Result<Peer> role = machine.MessageRole(*pipe_, false);
  ASSERT_TRUE(role.has_value()) << role.error().Text() << " " << machineservice::IPCCheckOf(role.error());
  EXPECT_EQ(role->Identity.SID, machineservice::serviceSID(machineservice::kRuntimeServiceName));
  EXPECT_FALSE(role->Has(Role::Elevated));
  Result<Peer> as_worker = machine.MessageRole(*pipe_, true);
  ASSERT_FALSE(as_worker.has_value());
  EXPECT_EQ(machineservice::IPCCheckOf(as_worker.error()), "stream-message-validation");
  // The service manager names it as the running RUZOzar from the package.
  Result<Peer> service = machine.ServicePeer(machineservice::kRuntimeServiceName, *client);
  ASSERT_TRUE(service.has_value()) << service.error().Text() << " " << machineservice::IPCCheckOf(service.error());
  EXPECT_TRUE(service->Has(Role::Runtime));
  EXPECT_EQ(service->Identity.SID, role->Identity.SID);
  EXPECT_EQ(service->Instance.PID, *client);
  // The same process is not the worker service's.
  EXPECT_FALSE(machine.ServicePeer(machineservice::kStreamWorkerServiceName, *client).has_value());
}

// The link runtime keeps its memory to itself while it serves Stream, which hides its image from
// a broker without CAP_SYS_PTRACE (one holding only its required privileges): the image is then
// the service manager's record of RUZOzar's run when that record names this very process, and
// refused otherwise.
TEST(BrokerStreamPeersImage, TheHiddenImageOfTheLinkComesFromTheRecordOfItsRun) {
  if (::geteuid() != 0) GTEST_FAIL() << "needs root";
  constexpr uid_t kLinkUid = 61897;
  const std::string root = fs::temp_directory_path() / ("kivsp." + std::to_string(::getpid()));
  fs::create_directories(root + "/services");
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  platform::FileServiceManager manager(root + "/services");
  ASSERT_TRUE(manager.Install({"RUZOzar", "/usr/bin/sleep", {}, kLinkUid, kLinkUid}));
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  const pid_t link = ::fork();
  if (link == 0) {
    ::close(gate[1]);
    if (::setresgid(kLinkUid, kLinkUid, kLinkUid) != 0 || ::setresuid(kLinkUid, kLinkUid, kLinkUid) != 0 ||
        ::prctl(PR_SET_DUMPABLE, 0) != 0) {
      ::_exit(1);
    }
    char b;
    (void)!::read(gate[0], &b, 1);
    ::_exit(0);
  }
  ::close(gate[0]);
  ASSERT_GT(link, 0);
  Result<platform::Process> process = platform::Process::Open(link);
  ASSERT_TRUE(process) << process.error().Text();
  machineservice::KernelTokenSource tokens(platform::IdentityConfig{});
  machineservice::PipeEnvironment pipes;
  BrokerStreamPeers peers(manager, tokens, pipes, root + "/pkg", [] { return Ok(); });
  for (bool recorded : {true, false}) {
    SCOPED_TRACE(recorded ? "the record of this run" : "a record of another process");
    platform::ServiceStatus running;
    running.state = static_cast<uint32_t>(platform::ServiceState::kRunning);
    running.pid = recorded ? static_cast<uint32_t>(link) : static_cast<uint32_t>(::getpid());
    running.start = recorded ? process->start() : platform::Process::Self()->start();
    running.image = "/usr/bin/sleep";
    ASSERT_TRUE(manager.SetStatus("RUZOzar", running));
    std::string seen;
    bool hidden = false;
    std::thread([&] {
      __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
      __user_cap_data_struct data[2] = {};
      ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
      data[0].effective &= ~(1u << CAP_SYS_PTRACE);
      data[0].permitted &= ~(1u << CAP_SYS_PTRACE);
      ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
      hidden = !process->ImagePath().has_value();
      Result<std::string> image = peers.ImagePath(*process);
      seen = image ? *image : "refused";
    }).join();
    EXPECT_TRUE(hidden) << "the kernel showed the link's image itself";
    EXPECT_EQ(seen, recorded ? "/usr/bin/sleep" : "refused");
  }
  ::close(gate[1]);
  ::waitpid(link, nullptr, 0);
  fs::remove_all(root);
}

}  // namespace
}  // namespace kiv::host::broker::endpointtest
