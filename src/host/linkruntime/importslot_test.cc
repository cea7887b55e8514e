#include "host/linkruntime/importslot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

#include "host/machineservice/identity.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/peer.h"
#include "host/machineservice/pipe_testing.h"
#include "host/machineservice/pipeidentity.h"
#include "host/machineservice/refusal.h"
#include "host/linkruntime/import.h"
#include "platform/console/console.h"
#include "platform/console/login_testing.h"
#include "platform/pipe/pipe.h"
#include "platform/process/process.h"
#include "platform/winerror/winerror.h"

namespace kiv::host::linkruntime {
namespace {
namespace hm = host::machineservice;
using namespace std::chrono_literals;

host::authority::MigrationTicket Ticket(uint8_t id, uint32_t action = 1) {
  host::authority::MigrationTicket t;
  t.Version = 2;
  t.Action = action;
  t.Mode = 1;
  t.ID.fill(id);
  t.Installation.fill(0x22);
  t.Epoch = hm::pipetest::HelloFrame().Epoch;
  // The logon session's SID as the test's identity table knows one: a group.
  t.Source = hm::ConsoleIdentity{"S-1-5-21-1-2-3-1000", "S-1-5-21-1-2-3-2147483725", 2, 77};
  t.SourceProcess = hm::Instance{4242, 99};
  t.PolicyRevision = hm::pipetest::HelloFrame().Revision;
  t.Generation = hm::pipetest::HelloFrame().Generation;
  t.Deadline = SystemClock().Now() + 30s;
  return t;
}

// A broker end that writes its hello to each client and then waits for the client to leave.
struct HelloServer {
  std::unique_ptr<hm::ServerPipe> pipe;
  hm::Frame hello = hm::pipetest::HelloFrame();
  std::thread thread;
  void Start(int clients) {
    if (thread.joinable()) thread.join();
    thread = std::thread([this, clients] {
      for (int i = 0; i < clients; ++i) {
        while (!pipe->Accept()) {
          if (pipe->Closed()) return;
        }
        if (!pipe->WriteFrame(hello, 2s)) return;
        (void)pipe->ReadFrame(30s);
        pipe->Disconnect();
      }
    });
  }
  ~HelloServer() {
    if (pipe) pipe->Close();
    if (thread.joinable()) thread.join();
  }
};

class ImportSlotTest : public hm::pipetest::BrokerPipeTest {
 protected:
  void SetUp() override {
    BrokerPipeTest::SetUp();
    ruri_.pipe = Server(hm::pipetest::kRuriName);
    ASSERT_TRUE(ruri_.pipe);
    ruri_.Start(1);
    auto c = hm::Client::NewClientContext(Context::Background(), env_, hm::pipetest::kRuriName, hm::pipetest::SelfAuth());
    ASSERT_TRUE(c) << c.error().Text();
    client_ = std::move(*c);
    management_.pipe = Server(kManagementPipeName);
    ASSERT_TRUE(management_.pipe);

    parts_.pipes = &env_;
    parts_.service_sid = [] { return Result<std::string>(std::string("S-1-5-18")); };
    parts_.newManagementClient = [this](const Context& ctx) {
      return hm::Client::NewClientContext(ctx, env_, kManagementPipeName, hm::pipetest::SelfAuth());
    };
    parts_.publish_pipe = [this](hm::Client&, const host::authority::MigrationTicket&, const std::string& name) {
      std::lock_guard l(mu_);
      published_.push_back(name);
      return Ok();
    };
    parts_.abort = [this](hm::Client&, const host::authority::MigrationTicket&) {
      std::unique_lock l(mu_);
      ++aborts_;
      changed_.notify_all();
      // A held retirement keeps its worker running until the test lets it end.
      changed_.wait(l, [this] { return !hold_abort_; });
    };
    parts_.stage = [this](std::string_view s, const std::optional<Error>&, const host::authority::MigrationTicket&) {
      std::lock_guard l(mu_);
      stages_.emplace_back(s);
      changed_.notify_all();
    };
    parts_.failure = [this](const Error& e) {
      std::lock_guard l(mu_);
      failures_.push_back(hm::IPCCheckOf(e));
    };
  }
  void TearDown() override {
    HoldAborts(false);
    slot_.reset();
    if (client_) client_->Close();
    BrokerPipeTest::TearDown();
  }
  // The stages and failures reported so far, for a failure's message.
  std::string Reported() {
    std::lock_guard l(mu_);
    std::string out = "stages:";
    for (const std::string& s : stages_) out += " " + s;
    out += "; failures:";
    for (const std::string& f : failures_) out += " " + f;
    return out;
  }
  void HoldAborts(bool hold) {
    std::lock_guard l(mu_);
    hold_abort_ = hold;
    changed_.notify_all();
  }
  // Waits (on the real clock: the worker runs on pipes) until the stage has been reported n times.
  bool AwaitStage(const std::string& stage, size_t n = 1) {
    std::unique_lock l(mu_);
    return changed_.wait_for(l, 10s, [&] {
      return static_cast<size_t>(std::count(stages_.begin(), stages_.end(), stage)) >= n;
    });
  }
  size_t Count(const std::string& stage) {
    std::lock_guard l(mu_);
    return static_cast<size_t>(std::count(stages_.begin(), stages_.end(), stage));
  }
  void AwaitWorker() {
    if (slot_->worker.joinable()) slot_->worker.join();
  }

  HelloServer ruri_, management_;
  std::unique_ptr<hm::Client> client_;
  ImportParts parts_;
  std::unique_ptr<ImportSlot> slot_ = std::make_unique<ImportSlot>();
  std::atomic<bool> pair_busy_{false};
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> published_, stages_, failures_;
  int aborts_ = 0;
  bool hold_abort_ = false;
};

TEST_F(ImportSlotTest, MigrationTicketIsRefusedAndNoPipeMade) {
  Status s = prepareImport(*slot_, *client_, Ticket(0x11, 0), parts_);
  ASSERT_FALSE(s);
  EXPECT_EQ(hm::IPCCheckOf(s.error()), "pair-import-action");
  EXPECT_TRUE(published_.empty());
  EXPECT_FALSE(slot_->managementPipe);
  EXPECT_TRUE(hm::IsZero(slot_->importID));
  EXPECT_EQ(failures_, std::vector<std::string>{"pair-import-action"});
}

TEST_F(ImportSlotTest, NewTicketIsServedOnceThenRetired) {
  management_.Start(1);
  const host::authority::MigrationTicket t = Ticket(0x11);
  Status first = prepareImport(*slot_, *client_, t, parts_);
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_EQ(published_.size(), 1u);
  EXPECT_EQ(published_[0].rfind(std::string(kImportPipePrefix), 0), 0u);
  ASSERT_TRUE(slot_->managementPipe);
  EXPECT_FALSE(slot_->managementPipe->Closed());
  // The same ticket again is the one being served.
  ASSERT_TRUE(prepareImport(*slot_, *client_, t, parts_));
  EXPECT_EQ(published_.size(), 1u);

  // A new ticket while the worker runs closes the old pipe and waits for the worker's end. The
  // worker has passed the tuple check and waits on the pipe; its retirement is held, so that it
  // is still running whenever the new ticket comes.
  ASSERT_TRUE(AwaitStage("accept-begin")) << Reported();
  HoldAborts(true);
  const host::authority::MigrationTicket next = Ticket(0x12);
  ASSERT_TRUE(prepareImport(*slot_, *client_, next, parts_));
  EXPECT_EQ(published_.size(), 1u) << Reported();
  EXPECT_TRUE(slot_->managementPipe->Closed());
  // Polled again while the worker is still ending: nothing new yet.
  ASSERT_TRUE(AwaitStage("accept-closed")) << Reported();
  ASSERT_TRUE(prepareImport(*slot_, *client_, next, parts_));
  EXPECT_EQ(published_.size(), 1u) << Reported();
  HoldAborts(false);
  AwaitWorker();
  EXPECT_TRUE(slot_->managementDone->load());
  EXPECT_EQ(Count("accept-closed"), 1u);
  EXPECT_EQ(aborts_, 1) << "the worker that passed the tuple check retires its ticket";

  // Once the worker has ended the next poll takes the new ticket, with a pipe of another name.
  management_.Start(1);
  ASSERT_TRUE(prepareImport(*slot_, *client_, next, parts_));
  ASSERT_EQ(published_.size(), 2u);
  EXPECT_NE(published_[0], published_[1]);
  retireImport(*slot_, pair_busy_, *client_, next, parts_);
  EXPECT_TRUE(slot_->managementPipe->Closed());
  AwaitWorker();
  EXPECT_EQ(Count("ticket-retired"), 1u);
  // The worker passed the tuple check, so it retires the ticket it served; the retirement call
  // sends one more only when the worker has ended before it looks.
  EXPECT_GE(aborts_, 2) << Reported();
  EXPECT_LE(aborts_, 3) << Reported();
}

TEST_F(ImportSlotTest, WorkerEndsOnAnotherTupleWithoutRetiring) {
  management_.hello.Generation = 4;
  management_.Start(1);
  ASSERT_TRUE(prepareImport(*slot_, *client_, Ticket(0x11), parts_));
  AwaitWorker();
  EXPECT_EQ(Count("management-tuple-refused"), 1u);
  EXPECT_TRUE(slot_->managementPipe->Closed());
  EXPECT_EQ(aborts_, 0);
  // With no worker and no pairing the retirement is sent here; with a pairing busy it is not.
  pair_busy_ = true;
  retireImport(*slot_, pair_busy_, *client_, Ticket(0x11), parts_);
  EXPECT_EQ(aborts_, 0);
  pair_busy_ = false;
  retireImport(*slot_, pair_busy_, *client_, Ticket(0x11), parts_);
  EXPECT_EQ(aborts_, 1);
}

TEST_F(ImportSlotTest, ExpiredSameTicketClosesThePipeWithoutAReport) {
  management_.Start(1);
  host::authority::MigrationTicket t = Ticket(0x11);
  t.Deadline = SystemClock().Now() + 2s;
  ASSERT_TRUE(prepareImport(*slot_, *client_, t, parts_));
  FakeClock later;
  later.SetWallTime(t.Deadline + 1s);
  ImportParts at_expiry = parts_;
  at_expiry.clock = &later;
  ASSERT_TRUE(prepareImport(*slot_, *client_, t, at_expiry));
  EXPECT_EQ(Count("import-expired"), 1u);
  EXPECT_TRUE(slot_->managementPipe->Closed());
  AwaitWorker();
  std::lock_guard l(mu_);
  EXPECT_EQ(std::count(failures_.begin(), failures_.end(), "pair-import-expired"), 0);
}

TEST_F(ImportSlotTest, BrokerLoopHooksDecodeTheTicketAndCloseAMissingOnesPipe) {
  std::shared_ptr<ImportSlot> slot = std::make_shared<ImportSlot>();
  ImportBrokerHooks hooks = ImportSlotHooks(slot, pair_busy_, parts_);
  // A member that is no ticket is refused before anything is made.
  json::Object odd;
  odd.push_back(json::Member{"ID", json::Value(std::string("x"))});
  Status refused = hooks.prepareImport(*client_, json::Value(odd));
  ASSERT_FALSE(refused);
  EXPECT_EQ(hm::IPCCheckOf(refused.error()), "pair-import-ticket");
  EXPECT_TRUE(published_.empty());
  hooks.retireImport(*client_, json::Value(odd));
  hooks.abortManagement(*client_, json::Value(odd));
  EXPECT_EQ(Count("ticket-retired"), 0u);

  management_.Start(1);
  const host::authority::MigrationTicket t = Ticket(0x11);
  const json::Value member = json::Codec<host::authority::MigrationTicket>::Encode(t, json::CodecOptions{});
  ASSERT_TRUE(hooks.prepareImport(*client_, member)) << Reported();
  ASSERT_EQ(published_.size(), 1u);
  EXPECT_EQ(slot->importID, t.ID);
  ASSERT_TRUE(AwaitStage("accept-begin")) << Reported();

  // A poll without a ticket closes the pipe, traced once while it was open.
  hooks.close_missing_import();
  EXPECT_TRUE(slot->managementPipe->Closed());
  hooks.close_missing_import();
  EXPECT_EQ(Count("poll-ticket-missing"), 1u);
  if (slot->worker.joinable()) slot->worker.join();
  // The ticket's own abort reaches the broker through the hook.
  const int before = aborts_;
  hooks.retireImport(*client_, member);
  EXPECT_EQ(Count("ticket-retired"), 1u);
  EXPECT_EQ(aborts_, before + 1);
}

// The thread sanitizer lets no child of a threaded process start threads, and the forked openers
// below do (the pipe client's own): these run in the other builds.
#if !defined(__SANITIZE_THREAD__)
// A forked process that enters a cgroup (none: stays where it is) and becomes a user, says so,
// then opens the pipe whose path it is sent, answers 0 (opened), 5 (access denied) or 1 (another
// failure), and keeps what it opened until the test lets it go.
class PipeOpener {
 public:
  PipeOpener(const std::string& cgroup, uid_t uid) {
    if (::pipe(up_) != 0 || ::pipe(down_) != 0) return;
    pid_ = ::fork();
    if (pid_ != 0) {
      ::close(up_[1]);
      ::close(down_[0]);
      return;
    }
    ::close(up_[0]);
    ::close(down_[1]);
    char c = 0;
    if ((!cgroup.empty() && platform::EnterCgroup(cgroup.c_str()) != 0) || platform::BecomeUser(uid, uid) != 0) _exit(7);
    if (::write(up_[1], &c, 1) != 1) _exit(8);
    char path[512] = {};
    uint8_t n = 0;
    if (::read(down_[0], &n, 1) != 1 || ::read(down_[0], path, n) != n) _exit(8);
    auto opened = platform::ConnectPipe(std::string(path, n), Context::Background());
    c = opened ? 0 : (platform::IsWinError(opened.error(), platform::kErrorAccessDenied) ? 5 : 1);
    if (::write(up_[1], &c, 1) != 1) _exit(8);
    while (::read(down_[0], &c, 1) > 0) {
    }
    _exit(0);
  }
  ~PipeOpener() {
    if (pid_ <= 0) return;
    ::close(down_[1]);
    if (::waitpid(pid_, nullptr, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  bool Ready() {
    char c;
    return pid_ > 0 && ::read(up_[0], &c, 1) == 1;
  }
  int Open(const std::string& path) {
    const uint8_t n = static_cast<uint8_t>(path.size());
    if (path.size() > 255 || ::write(down_[1], &n, 1) != 1 || ::write(down_[1], path.data(), n) != n) return -1;
    char c = 0;
    return ::read(up_[0], &c, 1) == 1 ? c : -1;
  }

 private:
  int up_[2] = {-1, -1}, down_[2] = {-1, -1};
  pid_t pid_ = -1;
};

// The Import pipe as the service makes it for a ticket from the console session: the access list
// names the session's real logon SID "S-1-5-5-X-Y", which the pipe identity resolves through the
// console. The source process opens the pipe and passes the admission; another user in the
// session and the same user outside it are refused at the pipe. Without a console session nothing
// is made.
TEST_F(ImportSlotTest, APipeForARealLogonSIDAdmitsOnlyTheSourcesLogon) {
  ASSERT_EQ(::geteuid(), 0u) << "the test starts processes as other users";
  auto mount = platform::UnifiedCgroupMount();
  ASSERT_TRUE(mount.has_value()) << "the test needs the unified cgroup hierarchy";
  const std::string group = *mount + "/kiv-importlogon-" + std::to_string(::getpid());
  const std::string scope = group + "/session-" + std::to_string(1700 + ::getpid() % 1000) + ".scope";
  ASSERT_TRUE(::mkdir(group.c_str(), 0755) == 0 || errno == EEXIST) << group;
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  platform::IdentityConfig config;
  config.machine = {11, 22, 33};
  const uid_t user = 54321, other = 54322;
  {
    PipeOpener source(scope, user), stranger(scope, other), outside("", user);
    ASSERT_TRUE(source.Ready() && stranger.Ready() && outside.Ready());
    auto process = platform::Process::Open(source.pid());
    ASSERT_TRUE(process.has_value());
    hm::KernelTokenSource tokens(config);
    auto token = tokens.ProcessToken(*process);
    ASSERT_TRUE(token.has_value()) << token.error().Text();
    ASSERT_NE(token->session, 0u);
    auto identity = hm::TokenIdentity(*token);
    ASSERT_TRUE(identity.has_value()) << identity.error().Text();
    ASSERT_EQ(identity->identity.LogonSID, platform::LogonSIDOf(token->logon));
    ASSERT_EQ(identity->identity.LogonSID.rfind("S-1-5-5-", 0), 0u);

    platform::ScriptedConsole console(config);
    hm::TokenPipeIdentity logon_identity(config, &console);
    const hm::PipeEnvironment logon_env{root_, &logon_identity};
    parts_.pipes = &logon_env;
    parts_.tokens = &tokens;
    host::authority::MigrationTicket t = Ticket(0x31);
    t.Source = identity->identity;
    t.SourceProcess = hm::Instance{static_cast<uint32_t>(source.pid()), process->start()};

    // Nobody at the console: the logon SID names no one, and no pipe is made.
    console.SetNoConsole();
    Status refused = prepareImport(*slot_, *client_, t, parts_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(hm::IPCCheckOf(refused.error()), "pipe-create") << refused.error().Text();
    EXPECT_NE(refused.error().Text().find("pair-import-pipe"), std::string::npos) << refused.error().Text();
    EXPECT_TRUE(published_.empty());

    platform::ConsoleSessionInfo info;
    info.user = "kivowner";
    console.SetSession(token->session, info, platform::SessionUser{user, user, {}, scope});
    console.SetToken(*token);
    // The refused ticket stays the current one until the broker retires it; the next is served.
    t.ID.fill(0x32);
    management_.Start(1);
    Status made = prepareImport(*slot_, *client_, t, parts_);
    ASSERT_TRUE(made) << made.error().Text();
    ASSERT_EQ(published_.size(), 1u);
    auto path = platform::PipePath(root_, published_[0]);
    ASSERT_TRUE(path.has_value());
    ASSERT_TRUE(AwaitStage("accept-begin")) << Reported();
    EXPECT_EQ(stranger.Open(*path), 5);
    EXPECT_EQ(outside.Open(*path), 5);
    EXPECT_EQ(source.Open(*path), 0);
    ASSERT_TRUE(AwaitStage("hello-begin")) << Reported();
    EXPECT_EQ(Count("source-refused"), 0u) << Reported();
    retireImport(*slot_, pair_busy_, *client_, t, parts_);
    AwaitWorker();
  }
  ::rmdir(scope.c_str());
  ::rmdir(group.c_str());
}
#endif  // !defined(__SANITIZE_THREAD__)

}  // namespace
}  // namespace kiv::host::linkruntime
