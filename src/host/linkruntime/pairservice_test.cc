#include "host/linkruntime/management_broker_testing.h"
#include "host/linkruntime/pairservice.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <fcntl.h>
#include <thread>

#include "base/crypto/crypto.h"
#include "base/json/record.h"
#include "host/linkruntime/self_child_testing.h"
#include "host/linkruntime/ticket_testing.h"
#include "host/machineservice/admission.h"
#include "host/machineservice/operations.h"
#include "host/machineservice/pipe_testing.h"
#include "host/machineservice/refusal.h"
#include "host/machineservice/strictjson.h"
#include "host/linkruntime/importslot.h"
#include "host/linkruntime/machinepair.h"
#include "host/linkruntime/pairsource.h"
#include "host/linkpreview/preview.h"
#include "p2p/hostid/hostid.h"
#include "p2p/pairing/authorization.h"
#include "p2p/pairing/authorization_testing.h"
#include "platform/process/process.h"

namespace kiv::host::linkruntime {
namespace {

namespace fs = std::filesystem;
namespace hm = host::machineservice;
namespace ms = linkpipes;
using namespace std::chrono_literals;

const std::string kPrincipal = "01234567-89ab-cdef-0123-456789abcdef:fedcba98-7654-3210-fedc-ba9876543210";
constexpr std::string_view kPipe = "\\\\.\\pipe\\KIVHost.Service.Import.p1.q2.v1";

p2p::pairing::AccessDeviceRequest DeviceRequest(Time expires) {
  static const crypto::Ed25519KeyPair device = crypto::Ed25519Generate();
  static const crypto::Ed25519KeyPair host = crypto::Ed25519Generate();
  return p2p::pairing::testing::RequestFor("abcd", expires, kPrincipal, host.public_key, device.public_key);
}

host::preview::Record Preview(std::string type) {
  host::preview::Record r;
  r.Type = std::move(type);
  return r;
}

// The ceremony as the console pairing runs it with machine options: a window, the owner's
// approval through the fence, the commit, then "pair-saved". Knobs pick the failures.
struct Ceremony {
  bool error_after_durable = false;
  bool run_out_of_time = false;
  // As the console pairing runs it for a ticket: the window and the request end with the ticket,
  // and the window names the request's host.
  std::optional<Time> ticket_deadline;
  Status operator()(const Context& ctx, const std::vector<std::string>& args, MachineEnrollment& e) const {
    EXPECT_EQ(args.size(), 6u);
    p2p::pairing::AccessDeviceRequest req = DeviceRequest(ticket_deadline ? *ticket_deadline : SystemClock().Now() + 25s);
    host::preview::Record w = Preview("pair-window");
    w.Code = "ABCD-EFGH";
    w.Expiry = ticket_deadline ? ticket_deadline->UnixSeconds() : SystemClock().Now().UnixSeconds() + 300;
    w.HostId = ticket_deadline ? req.HostID : "host-1";
    if (Status s = e.publish(w); !s) return s;
    if (run_out_of_time) return Fail(DeadlineExceeded());
    Result<PairRequest> shown = e.fence->Begin(ctx, req);
    if (!shown) return Fail(shown.error());
    if (Status s = e.transport.Request(*shown); !s) return s;
    if (Status s = e.fence->Wait(ctx); !s) return s;
    Status committed = e.fence->Commit(ctx, e.transport.Authorize, [&]() -> Status {
      e.transport.DurableAttempt();
      return Ok();
    }, req);
    if (!committed) return committed;
    if (error_after_durable) {
      host::preview::Record err = Preview("error");
      err.Error = "pair-save-failed";
      (void)e.publish(err);
    }
    return e.publish(Preview("pair-saved"));
  }
};

struct Broker {
  std::mutex mu;
  int checks = 0, consumed = 0, aborted = 0, authorized = 0;
  bool refuse_consume = false;
  std::vector<std::string> stages;
};

host::authority::MigrationTicket TicketFor(uint32_t pid, Time deadline) {
  return testing::MigrationTicketFor(pid, deadline, "S-1-5-5-0-77");
}

// Tokens as the test states them, for every process.
class StatedTokens final : public hm::TokenSource {
 public:
  explicit StatedTokens(platform::TokenFacts token) : token_(std::move(token)) {}
  Result<platform::TokenFacts> ProcessToken(const platform::Process&) const override { return token_; }
  std::string UserSIDOf(uid_t) const override { return token_.user_sid; }

 private:
  platform::TokenFacts token_;
};

platform::TokenFacts UserToken(const std::string& sid, const std::string& logon_sid, uint64_t logon) {
  platform::TokenFacts t;
  t.user_sid = sid;
  t.owner_sid = sid;
  t.session = 2;
  t.logon = logon;
  t.groups.push_back({logon_sid, platform::kGroupLogonId | platform::kGroupEnabled});
  return t;
}

class PairServiceTest : public hm::pipetest::BrokerPipeTest {
 protected:
  host::authority::MigrationTicket Ticket(uint32_t pid) { return TicketFor(pid, SystemClock().Now() + 30s); }

  PairConnectionParts Parts(hm::Pipe& pipe, const host::authority::MigrationTicket& t, Ceremony ceremony) {
    PairConnectionParts p;
    // The kernel-checked writer of the last message must be the ticket's source process.
    p.inspect = [&pipe, t]() -> Result<hm::Peer> {
      std::optional<platform::PeerCredentials> sender = pipe.LastSender();
      if (!sender) sender = pipe.PeerCredentials();
      if (!sender || static_cast<uint32_t>(sender->pid) != t.SourceProcess.PID) return Fail(hm::ErrAuthorityRefused());
      hm::Peer peer;
      peer.Instance = t.SourceProcess;
      peer.Identity = t.Source;
      return peer;
    };
    p.check_ticket = [this](const host::authority::MigrationTicket&) {
      std::lock_guard l(broker_.mu);
      ++broker_.checks;
      return Ok();
    };
    p.consume_ticket = [this](const host::authority::MigrationTicket&) -> Status {
      std::lock_guard l(broker_.mu);
      if (broker_.refuse_consume) return Fail(hm::ErrAuthorityRefused());
      ++broker_.consumed;
      return Ok();
    };
    p.abort_ticket = [this](const host::authority::MigrationTicket&) {
      std::lock_guard l(broker_.mu);
      ++broker_.aborted;
    };
    p.authorize = [this](const host::authority::MigrationTicket&, const host::authority::PairAuthorization& a)
        -> Result<host::authority::PairAuthorization> {
      std::lock_guard l(broker_.mu);
      ++broker_.authorized;
      return a;
    };
    p.retired = [] { return false; };
    p.modeConfig = [](hm::Mode) -> Result<std::string> { return std::string("/ruzozar-service.json"); };
    p.validateCustody = [](const std::string&) { return Ok(); };
    p.cmdPairWithOptions = ceremony;
    p.stage = [this](std::string_view s, const std::optional<Error>&) {
      std::lock_guard l(broker_.mu);
      broker_.stages.emplace_back(s);
    };
    p.failure = [](const Error&) {};
    p.stream_report = [](const host::authority::OFFCause&) {};
    return p;
  }

  // The service side on its own thread.
  std::thread Serve(hm::ServerPipe& server, const host::authority::MigrationTicket& t, Ceremony ceremony,
                    std::function<void(hm::Pipe&, const hm::Frame&)> before = nullptr) {
    return std::thread([this, &server, t, ceremony, before] {
      if (!server.Accept()) return;
      hm::Frame hello = hm::pipetest::HelloFrame();
      if (!server.WriteFrame(hello, 2s)) return;
      PairHandover h{t, {}, hello};
      h.source.Instance = t.SourceProcess;
      h.source.Identity = t.Source;
      pairConnection(rt_, server, h, Parts(server, t, ceremony));
      server.Close();  // the Import pipe's own clean-up
    });
  }

  machineRuntime rt_;
  Broker broker_;
};

// The command's side: approves the request it is shown; gives the kinds it saw and the stream's
// result.
struct Command {
  std::vector<std::string> kinds;
  std::vector<std::string> previews;
  std::string terminal;
  Status result;
  std::string decision = "approve";
  void Run(hm::PipeEnvironment& env, const host::authority::MigrationTicket& t) {
    Context bg = Context::Background();
    auto client = hm::Client::NewClientContext(bg, env, kPipe, hm::pipetest::SelfAuth());
    ASSERT_TRUE(client.has_value()) << client.error().Text();
    auto [ctx, cancel] = WithDeadline(bg, SystemClock().Monotonic() + (t.Deadline - SystemClock().Now()));
    result = ms::PairStreamV2(
        **client, ctx,
        [&](const ms::PairSend& send, const ms::PairEnvelope& e) -> Status {
          kinds.push_back(e.Kind);
          if (e.Kind == "request") {
            ms::PairRequest r;
            EXPECT_TRUE(ms::StrictPairValue(e.Body, r));
            if (decision == "cancel") return send("cancel", ms::PairBodyOf(ms::PairCancel{"owner-cancel"}));
            return send("answer", ms::PairBodyOf(ms::PairAnswer{r.Approval_id, r.Request_digest, r.Transaction_id,
                                                                r.Fingerprint, decision}));
          }
          if (e.Kind == "preview") {
            host::preview::Record p;
            EXPECT_TRUE(ms::StrictPairValue(e.Body, p));
            previews.push_back(p.Type + ":" + p.Error);
          }
          if (e.Kind == "terminal") {
            ms::PairTerminal term;
            EXPECT_TRUE(ms::StrictPairValue(e.Body, term));
            terminal = term.Status + ":" + term.Code;
            return Fail(ms::ErrEndOfStream());
          }
          return Ok();
        },
        t);
  }
};

// The command as a process of its own: this test program started again with the pipe folder and
// the ticket's deadline in its environment runs the command before any test and exits 0 when
// it saw what the scenario expects (a saved pairing, or no envelope at all).
struct CommandProcess {
  CommandProcess() {
    const char* root = std::getenv("KIV_PAIR_COMMAND_ROOT");
    if (root == nullptr) return;
    const std::string expect = std::getenv("KIV_PAIR_COMMAND_EXPECT");
    hm::pipetest::TableIdentity identity;
    hm::PipeEnvironment env;
    env.root = root;
    env.identity = &identity;
    host::authority::MigrationTicket t = TicketFor(0, Time::FromUnixNanos(std::stoll(std::getenv("KIV_PAIR_COMMAND_DEADLINE"))));
    Command c;
    c.Run(env, t);
    bool ok = expect == "saved" ? c.result.has_value() && c.terminal == "done:" &&
                                      c.kinds == std::vector<std::string>{"window", "request", "preview", "terminal"}
                                : c.kinds.empty() && !c.result.has_value();
    std::_Exit(ok ? 0 : 1);
  }
};
const CommandProcess command_process;

pid_t SpawnCommand(const std::string& root, Time deadline, const std::string& expect) {
  std::vector<std::string> env_text = {"KIV_PAIR_COMMAND_ROOT=" + root,
                                       "KIV_PAIR_COMMAND_DEADLINE=" + std::to_string(deadline.UnixNanos()),
                                       "KIV_PAIR_COMMAND_EXPECT=" + expect};
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe");
  char* argv[] = {self.data(), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  return pid;
}

// Two processes on a real Import pipe: the command in a child process, the service here.
TEST_F(PairServiceTest, CommandInAnotherProcessPairsAndTheTicketIsConsumed) {
  auto server = Server(kPipe);
  ASSERT_TRUE(server);
  host::authority::MigrationTicket probe = Ticket(0);
  pid_t child = SpawnCommand(root_, probe.Deadline, "saved");
  ASSERT_GT(child, 0);
  host::authority::MigrationTicket t = probe;
  t.SourceProcess.PID = static_cast<uint32_t>(child);
  rt_.count_paired = [](const std::string&) -> Result<uint64_t> { return 1; };
  std::thread service = Serve(*server, t, Ceremony{});
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  service.join();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the command's view of the pairing was wrong";
  EXPECT_EQ(broker_.consumed, 1);
  EXPECT_EQ(broker_.aborted, 0);
  EXPECT_EQ(broker_.authorized, 1);
  EXPECT_EQ(rt_.pairCount.load(), 1u);
  EXPECT_FALSE(rt_.pairCommitRefused.load());
  EXPECT_FALSE(rt_.pairBusy.load());
}

// A command whose process is not the ticket's source gets no byte of the stream.
TEST_F(PairServiceTest, AnotherProcessIsRefusedBeforeAnyByte) {
  auto server = Server(kPipe);
  ASSERT_TRUE(server);
  host::authority::MigrationTicket probe = Ticket(0);
  pid_t child = SpawnCommand(root_, probe.Deadline, "refused");
  ASSERT_GT(child, 0);
  host::authority::MigrationTicket t = probe;
  t.SourceProcess.PID = static_cast<uint32_t>(child) + 1;  // another process instance
  std::thread service = Serve(*server, t, Ceremony{});
  service.join();
  server->Close();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the command was sent an envelope";
  EXPECT_EQ(std::count(broker_.stages.begin(), broker_.stages.end(), "stream-ticket-refused"), 1);
  EXPECT_EQ(broker_.checks, 0);
}

using testing::ManagementBroker;

struct HookCase {
  const char* name;
  ManagementBroker::Echo echo;
  std::string expect;  // what the command process sees: "saved" or "refused"
  std::vector<std::string> requests;
};

// The Import slot's pairing exchange against the broker's management pipe, the command a
// process of its own: the ticket is checked (25) on the handed-over client, the approved request
// authorized (28) on a fresh one, and the ticket consumed (13) or, when the broker does not echo
// the authorization, aborted (29), every request in the operations' mode 0.
TEST_F(PairServiceTest, SlotPairHookSpeaksToTheManagementBroker) {
  const std::vector<HookCase> cases = {
      {"echoed", ManagementBroker::Echo::Same, "saved", {}},
      {"no echo", ManagementBroker::Echo::None, "refused", {}},
      {"another echo", ManagementBroker::Echo::Other, "refused", {}},
  };
  for (const HookCase& c : cases) {
    SCOPED_TRACE(c.name);
    broker_.checks = broker_.consumed = broker_.aborted = broker_.authorized = 0;
    ManagementBroker management(env_, c.echo);
    auto server = Server(kPipe);
    ASSERT_TRUE(server);
    host::authority::MigrationTicket probe = Ticket(0);
    // The command sees the window and request before the authorization; a refused one ends the
    // stream without a terminal it would take for a saved pairing.
    pid_t child = SpawnCommand(root_, probe.Deadline, "saved");
    ASSERT_GT(child, 0);
    host::authority::MigrationTicket t = probe;
    t.SourceProcess.PID = static_cast<uint32_t>(child);
    rt_.count_paired = [](const std::string&) -> Result<uint64_t> { return 1; };
    auto fresh = [this](const Context& ctx) {
      return hm::Client::NewClientContext(ctx, env_, kManagementPipeName, hm::pipetest::SelfAuth());
    };
    // The base keeps the test's writer check, profile and custody; the broker operations are the hook's.
    PairConnectionParts base = Parts(*server, t, Ceremony{});
    base.check_ticket = nullptr;
    base.consume_ticket = nullptr;
    base.abort_ticket = nullptr;
    base.authorize = nullptr;
    base.retired = nullptr;
    ImportExchange hook = PairConnectionHook(rt_, fresh, Ceremony{}, base);
    std::thread service([&] {
      auto handed = fresh(Context::Background());
      ASSERT_TRUE(handed) << handed.error().Text();
      if (!server->Accept()) return;
      hm::Frame hello = hm::pipetest::HelloFrame();
      if (!server->WriteFrame(hello, 2s)) return;
      hm::Peer source;
      source.Instance = t.SourceProcess;
      source.Identity = t.Source;
      hook(*server, **handed, t, source, hello);
      server->Close();
      (*handed)->Close();
    });
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    service.join();
    const bool saved = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    EXPECT_EQ(saved, c.expect == "saved");
    const std::vector<std::string> requests = management.Requests();
    auto count = [&](const std::string& r) { return std::count(requests.begin(), requests.end(), r); };
    // Ticket checks and the receipt or abort on the handed-over connection (1), the
    // authorization alone on a fresh one (2); all admitted in mode 0.
    EXPECT_GE(count("25/0/1"), 2) << ::testing::PrintToString(requests);
    EXPECT_EQ(count("28/0/2"), 1) << ::testing::PrintToString(requests);
    EXPECT_EQ(count("13/0/1"), c.expect == "saved" ? 1 : 0) << ::testing::PrintToString(requests);
    EXPECT_EQ(count("29/0/1"), c.expect == "saved" ? 0 : 1) << ::testing::PrintToString(requests);
    for (const std::string& r : requests) EXPECT_TRUE(r.ends_with("/0/1") || r.ends_with("/0/2")) << r;
    EXPECT_FALSE(rt_.pairCommitRefused.load());
    EXPECT_FALSE(rt_.pairBusy.load());
  }
}

TEST_F(PairServiceTest, RequestFrameWithAValueIsRefusedAndNothingWritten) {
  auto server = Server(kPipe);
  ASSERT_TRUE(server);
  host::authority::MigrationTicket t = Ticket(static_cast<uint32_t>(::getpid()));
  std::thread service = Serve(*server, t, Ceremony{});
  Context bg = Context::Background();
  auto client = hm::Client::NewClientContext(bg, env_, kPipe, hm::pipetest::SelfAuth());
  ASSERT_TRUE(client.has_value());
  bool got = true;
  (void)(*client)->PairStream([&](hm::Pipe& pipe, const hm::Frame& hello) {
    hm::Frame f = hello;
    f.Operation = ms::kPairStreamOperation;
    f.RequestID.fill(7);
    f.Flags = 0;
    f.Value = 1;
    EXPECT_TRUE(pipe.WriteFrame(f, 2s));
    got = pipe.ReadMessage(16384, 2s).has_value();
    return Ok();
  });
  service.join();
  EXPECT_FALSE(got);
  EXPECT_EQ(std::count(broker_.stages.begin(), broker_.stages.end(), "stream-request-refused"), 1);
}

struct Outcome {
  const char* name;
  std::string decision;
  Ceremony ceremony;
  bool refuse_consume;
  std::string terminal;  // empty: the pipe closed without one
  std::vector<std::string> previews;
  int consumed, aborted;
  bool commit_refused;
};

TEST_F(PairServiceTest, Outcomes) {
  std::vector<Outcome> cases = {
      {"saved", "approve", Ceremony{}, false, "done:", {"pair-saved:"}, 1, 0, false},
      {"owner denies", "deny", Ceremony{}, false, "", {}, 0, 1, false},
      {"command cancels", "cancel", Ceremony{}, false, "", {}, 0, 1, false},
      {"out of time before the durable step", "approve", Ceremony{false, true}, false,
       "failed:pair-invitation-expired", {}, 0, 1, false},
      {"error after the durable step is held as recovery", "approve", Ceremony{true, false}, false, "done:",
       {"pair-saved:", "error:pair-recovery-required"}, 1, 0, false},
      {"ticket not consumed after saving", "approve", Ceremony{}, true, "", {}, 0, 1, true},
  };
  for (const Outcome& c : cases) {
    {
      std::lock_guard l(broker_.mu);
      broker_.checks = broker_.consumed = broker_.aborted = broker_.authorized = 0;
      broker_.stages.clear();
      broker_.refuse_consume = c.refuse_consume;
    }
    rt_.pairCommitRefused = false;
    rt_.count_paired = [](const std::string&) -> Result<uint64_t> { return 0; };
    auto server = Server(kPipe);
    ASSERT_TRUE(server);
    host::authority::MigrationTicket t = Ticket(static_cast<uint32_t>(::getpid()));
    std::thread service = Serve(*server, t, c.ceremony);
    Command cmd;
    cmd.decision = c.decision;
    cmd.Run(env_, t);
    service.join();
    server.reset();
    EXPECT_EQ(cmd.terminal, c.terminal) << c.name;
    EXPECT_EQ(cmd.previews, c.previews) << c.name;
    EXPECT_EQ(broker_.consumed, c.consumed) << c.name;
    EXPECT_EQ(broker_.aborted, c.aborted) << c.name;
    EXPECT_EQ(rt_.pairCommitRefused.load(), c.commit_refused) << c.name;
    EXPECT_EQ(c.terminal.empty(), !cmd.result.has_value()) << c.name << ": the stream ends with its terminal";
  }
}

TEST_F(PairServiceTest, SecondPairingWaitsForTheFirst) {
  std::unique_lock held(rt_.pairMu);
  auto server = Server(kPipe);
  ASSERT_TRUE(server);
  host::authority::MigrationTicket t = Ticket(static_cast<uint32_t>(::getpid()));
  rt_.count_paired = [](const std::string&) -> Result<uint64_t> { return 0; };
  std::thread service = Serve(*server, t, Ceremony{});
  Command cmd;
  std::thread command([&] { cmd.Run(env_, t); });
  // The stream request is read, and the pairing then waits for the lock another one holds.
  for (;;) {
    {
      std::lock_guard l(broker_.mu);
      if (std::count(broker_.stages.begin(), broker_.stages.end(), "stream-request-read") == 1) break;
    }
    std::this_thread::yield();
  }
  EXPECT_FALSE(rt_.pairBusy.load());
  {
    std::lock_guard l(broker_.mu);
    EXPECT_EQ(broker_.checks, 0) << "the pairing went on without the lock";
  }
  held.unlock();
  command.join();
  service.join();
  EXPECT_EQ(cmd.terminal, "done:");
}


// The machine-pair command as a process of its own: this test program started again runs
// cmdMachinePair against the service of the test, with a broker that hands out the test's ticket
// and Import pipe at once. Its records go out on a real event pipe through the preview writer,
// and the owner's answer comes in on a real command pipe, as the host manager's pipes do. It
// exits with the command's exit code.
struct MachinePairProcess {
  MachinePairProcess() {
    const char* root = std::getenv("KIV_MACHINE_PAIR_ROOT");
    if (root == nullptr) return;
    hm::pipetest::TableIdentity identity;
    hm::PipeEnvironment pipes;
    pipes.root = root;
    pipes.identity = &identity;
    host::authority::MigrationTicket t =
        TicketFor(static_cast<uint32_t>(::getpid()),
                  Time::FromUnixNanos(std::stoll(std::getenv("KIV_MACHINE_PAIR_DEADLINE"))));
    std::shared_ptr<linkpreview::previewPublisher> publisher = linkpreview::previewPublisher::NewPipe(
        durable::UniqueFd(std::stoi(std::getenv("KIV_MACHINE_PAIR_EVENT_FD"))), 1, SystemClock());
    CommandLines lines(std::stoi(std::getenv("KIV_MACHINE_PAIR_COMMAND_FD")), kAnswerLineLimit);

    MachinePairEnv env;
    env.package_scope = [] { return Result<std::string>(std::string("fresh-dev-native-rdp")); };
    env.allow_source_queries = [] { return Ok(); };
    // With a pipe file, the Import pipe is the one the service published, named there once it
    // is open (the ticket's status, operation 24, is asked again until then).
    const char* pipe_file = std::getenv("KIV_MACHINE_PAIR_PIPE_FILE");
    env.control = [&](const Context&, hm::Operation op, hm::Mode) -> Result<ControlReply> {
      if (op != 18 && (op != 24 || pipe_file == nullptr)) return Fail(hm::ErrAuthorityRefused());
      ControlReply r;
      r.frame = hm::pipetest::HelloFrame();
      r.detail.Ticket = json::Codec<host::authority::MigrationTicket>::Encode(t, json::CodecOptions{});
      if (pipe_file == nullptr) {
        r.detail.ImportPipe = std::string(kPipe);
      } else {
        std::ifstream in(pipe_file);
        std::string name;
        if (in && std::getline(in, name) && !name.empty()) r.detail.ImportPipe = name;
      }
      return r;
    };
    env.connect_import = [&](const Context& ctx, const std::string& name) {
      return hm::Client::NewClientContext(ctx, pipes, name, hm::pipetest::SelfAuth());
    };
    env.publish = [&](host::preview::Record r) { return publisher->Publish(r); };
    env.read_line = [&] { return lines.Next(); };
    env.close_command_pipe = [&] { lines.Close(); };
    env.stage = [](std::string_view, const std::optional<Error>&) {};
    env.failure = [](const Error&) {};
    MachinePairOutcome out = cmdMachinePair(Context::Background(), {"windows-rdp"}, env);
    // The writer thread may still hold queued records (a "pair-window" is not waited for): the
    // publisher's end lets it write them before the process ends.
    const int code = MachinePairExitCode(out.result);
    publisher.reset();
    std::_Exit(code);
  }
};
const MachinePairProcess machine_pair_process;

class MachinePairCommandTest : public PairServiceTest {
 protected:
  struct Run {
    int exit_code = -1;
    std::vector<std::string> records;  // "type:error" of each record on the event pipe
    std::vector<std::string> problems;
  };
  // The command in a child process against the service side here; this process is the host
  // manager, answering the approval it is shown with `answer` ("approve", "deny", "none" for
  // never) or with a line that does not match it ("mismatch").
  // The host manager's side of a run: one JSON line per record from the event pipe; an approval
  // is answered on the command pipe.
  void Relay(int event, int command, const std::string& answer, Run& out) {
    CommandLines records(event, linkpreview::kMaxRecordText + 1);
    uint64_t sequence = 0;
    for (Result<std::string> line = records.Next(); line; line = records.Next()) {
      std::optional<host::preview::Record> r{host::preview::Record{}};
      if (!hm::StrictJSON(AsBytes(*line), *r, linkpreview::kMaxRecordText)) {
        out.problems.push_back("unreadable record: " + *line);
        continue;
      }
      if (r->Sequence != ++sequence || r->Generation != 1) out.problems.push_back("out of order: " + *line);
      out.records.push_back(r->Type + ":" + r->Error);
      if (r->Type != "pair-approval" || !r->Approval.has_value() || answer == "none") continue;
      const host::preview::EnrollmentApproval& shown = r->Approval.value();
      host::preview::EnrollmentAnswer a{shown.ApprovalId,    shown.RequestDigest, shown.HostId,
                                        shown.TransactionId, shown.Fingerprint,   answer == "approve"};
      const std::string text = json::EncodeRecord(a, json::WriteOptions{}) + "\n";
      if (::write(command, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        out.problems.push_back("answer not written");
      }
    }
  }

  // The command in a child process against the broker loop's Import slot here: the poll's
  // ticket taken in (prepareImport), its pipe named to the command once published, the source
  // admitted on it by its token and process, and the pairing run by the slot's pair exchange
  // against a management broker on the real pipe. `token` is the child's token as the service
  // reads it; `adjust` changes the service's ticket.
  struct SlotRun {
    Run run;
    std::vector<std::string> stages;
    std::vector<std::string> requests;
  };
  SlotRun PairThroughSlot(const std::string& answer, Ceremony ceremony, const platform::TokenFacts& token,
                          const std::function<void(host::authority::MigrationTicket&)>& adjust) {
    SlotRun out;
    const Time deadline = Time::FromUnixNanos((SystemClock().Now() + 30s).UnixSeconds() * 1'000'000'000);
    const std::string pipe_file = root_ + "/import-pipe";
    std::filesystem::remove(pipe_file);
    std::vector<std::string> env_text = {"KIV_MACHINE_PAIR_ROOT=" + root_,
                                         "KIV_MACHINE_PAIR_DEADLINE=" + std::to_string(deadline.UnixNanos()),
                                         "KIV_MACHINE_PAIR_EVENT_FD=3", "KIV_MACHINE_PAIR_COMMAND_FD=4",
                                         "KIV_MACHINE_PAIR_PIPE_FILE=" + pipe_file};
    const testing::PipedChild started = testing::StartSelfWithPipes(std::move(env_text));
    if (started.pid <= 0) return out;
    const pid_t child = started.pid;
    Result<platform::Process> proc = platform::Process::Open(child);
    EXPECT_TRUE(proc);
    host::authority::MigrationTicket t = TicketFor(static_cast<uint32_t>(child), deadline);
    t.SourceProcess.Start = proc ? proc->start() : 0;
    // The logon session's SID as the pipe's access list resolves it: a group of the table.
    t.Source.LogonSID = "S-1-5-21-1-2-3-2147483725";
    adjust(t);
    rt_.count_paired = [](const std::string&) -> Result<uint64_t> { return 1; };
    ceremony.ticket_deadline = deadline;

    ManagementBroker management(env_, ManagementBroker::Echo::Same);
    auto ruri_server = Server(hm::pipetest::kRuriName);
    hm::pipetest::RuriServer ruri{ruri_server.get()};
    ruri.Start();
    auto ruri_client = hm::Client::NewClientContext(Context::Background(), env_, hm::pipetest::kRuriName,
                                                    hm::pipetest::SelfAuth());
    EXPECT_TRUE(ruri_client);
    StatedTokens tokens(token);
    rt_.tokens = &tokens;
    std::mutex mu;
    auto fresh = [this](const Context& ctx) {
      return hm::Client::NewClientContext(ctx, env_, kManagementPipeName, hm::pipetest::SelfAuth());
    };
    ImportParts parts;
    parts.pipes = &env_;
    parts.tokens = &tokens;
    parts.service_sid = [] { return Result<std::string>(std::string("S-1-5-18")); };
    parts.newManagementClient = fresh;
    parts.publish_pipe = [&](hm::Client&, const host::authority::MigrationTicket&, const std::string& name) {
      std::ofstream(pipe_file + ".tmp") << name << "\n";
      std::filesystem::rename(pipe_file + ".tmp", pipe_file);
      return Ok();
    };
    PairConnectionParts base;
    base.modeConfig = [](hm::Mode) -> Result<std::string> { return std::string("/ruzozar-service.json"); };
    base.validateCustody = [](const std::string&) { return Ok(); };
    base.failure = [](const Error&) {};
    base.stream_report = [](const host::authority::OFFCause&) {};
    base.stage = [&](std::string_view s, const std::optional<Error>&) {
      std::lock_guard l(mu);
      out.stages.emplace_back(s);
    };
    parts.pair = PairConnectionHook(rt_, fresh, ceremony, base);
    parts.data_root = root_;
    parts.stage = [&](std::string_view s, const std::optional<Error>&, const host::authority::MigrationTicket&) {
      std::lock_guard l(mu);
      out.stages.emplace_back(s);
    };
    parts.failure = [](const Error&) {};
    auto slot = std::make_shared<ImportSlot>();
    ImportBrokerHooks hooks = ImportSlotHooks(slot, rt_.pairBusy, parts);
    if (ruri_client) {
      EXPECT_TRUE(hooks.prepareImport(**ruri_client, json::Codec<host::authority::MigrationTicket>::Encode(
                                                          t, json::CodecOptions{})));
    }
    Relay(started.event, started.command, answer, out.run);
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    ::close(started.event);
    ::close(started.command);
    // The worker serves one connection and then ends.
    if (slot->worker.joinable()) slot->worker.join();
    slot.reset();
    rt_.tokens = nullptr;
    EXPECT_TRUE(WIFEXITED(status)) << status;
    out.run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    out.requests = management.Requests();
    if (ruri_client) (*ruri_client)->Close();
    ruri_server->Close();
    ruri.Join();
    return out;
  }

  Run Pair(const std::string& answer, Ceremony ceremony) {
    Run out;
    auto server = Server(kPipe);
    EXPECT_TRUE(server);
    if (!server) return out;
    // Whole seconds: the window and the request carry the deadline's Unix second.
    const Time deadline = Time::FromUnixNanos((SystemClock().Now() + 30s).UnixSeconds() * 1'000'000'000);
    std::vector<std::string> env_text = {"KIV_MACHINE_PAIR_ROOT=" + root_,
                                         "KIV_MACHINE_PAIR_DEADLINE=" + std::to_string(deadline.UnixNanos()),
                                         "KIV_MACHINE_PAIR_EVENT_FD=3", "KIV_MACHINE_PAIR_COMMAND_FD=4"};
    // The child's ends as descriptors 3 and 4, as the host manager hands them over.
    const testing::PipedChild started = testing::StartSelfWithPipes(std::move(env_text));
    if (started.pid <= 0) return out;
    const pid_t child = started.pid;
    host::authority::MigrationTicket t = TicketFor(static_cast<uint32_t>(child), deadline);
    rt_.count_paired = [](const std::string&) -> Result<uint64_t> { return 1; };
    ceremony.ticket_deadline = deadline;
    std::thread service = Serve(*server, t, ceremony);
    // The host manager: one JSON line per record; an approval is answered on the command pipe.
    CommandLines records(started.event, linkpreview::kMaxRecordText + 1);
    uint64_t sequence = 0;
    for (Result<std::string> line = records.Next(); line; line = records.Next()) {
      std::optional<host::preview::Record> r{host::preview::Record{}};
      if (!hm::StrictJSON(AsBytes(*line), *r, linkpreview::kMaxRecordText)) {
        out.problems.push_back("unreadable record: " + *line);
        continue;
      }
      if (r->Sequence != ++sequence || r->Generation != 1) out.problems.push_back("out of order: " + *line);
      out.records.push_back(r->Type + ":" + r->Error);
      if (r->Type != "pair-approval" || !r->Approval.has_value() || answer == "none") continue;
      const host::preview::EnrollmentApproval& shown = r->Approval.value();
      host::preview::EnrollmentAnswer a{shown.ApprovalId,    shown.RequestDigest, shown.HostId,
                                        shown.TransactionId, shown.Fingerprint,   answer == "approve"};
      if (answer == "mismatch") a.Fingerprint += "0";
      const std::string text = json::EncodeRecord(a, json::WriteOptions{}) + "\n";
      if (::write(started.command, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        out.problems.push_back("answer not written");
      }
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    service.join();
    ::close(started.event);
    ::close(started.command);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    out.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
  }
};

TEST_F(MachinePairCommandTest, ApprovedPairingExitsZero) {
  Run r = Pair("approve", Ceremony{});
  EXPECT_EQ(r.exit_code, kMachinePairPaired);
  EXPECT_EQ(r.records, (std::vector<std::string>{"pair-window:", "pair-approval:", "pair-saved:"}));
  EXPECT_EQ(r.problems, std::vector<std::string>{});
  EXPECT_EQ(broker_.consumed, 1);
}

// An answer that does not match the request shown ends the relay and so the stream: nothing is
// answered, nothing saved, and the owner never approved, so no recovery is asked for.
TEST_F(MachinePairCommandTest, MismatchedAnswerEndsThePairingWithoutAnAnswer) {
  Run r = Pair("mismatch", Ceremony{});
  EXPECT_EQ(r.exit_code, kMachinePairFailed);
  ASSERT_EQ(r.records.size(), 3u);
  EXPECT_EQ(r.records[0], "pair-window:");
  EXPECT_EQ(r.records[1], "pair-approval:");
  EXPECT_EQ(r.records[2].rfind("error:", 0), 0u);
  EXPECT_NE(r.records[2], "error:pair-recovery-required");
  EXPECT_EQ(r.problems, std::vector<std::string>{});
  EXPECT_EQ(broker_.consumed, 0);
}

TEST_F(MachinePairCommandTest, DeniedPairingExitsTwoWithoutRecovery) {
  Run r = Pair("deny", Ceremony{});
  EXPECT_EQ(r.exit_code, kMachinePairFailed);
  ASSERT_FALSE(r.records.empty());
  EXPECT_EQ(r.records[0], "pair-window:");
  EXPECT_EQ(std::count(r.records.begin(), r.records.end(), "error:pair-recovery-required"), 0);
  EXPECT_EQ(std::count_if(r.records.begin(), r.records.end(), [](const std::string& s) { return s.rfind("error:", 0) == 0; }),
            1)
      << "one error record";
  EXPECT_EQ(broker_.consumed, 0);
}

TEST_F(MachinePairCommandTest, InvitationExpiredExitsSeventyFive) {
  Ceremony c;
  c.run_out_of_time = true;
  Run r = Pair("none", c);
  EXPECT_EQ(r.exit_code, kMachinePairExpired);
  EXPECT_EQ(r.records, std::vector<std::string>{"pair-window:"}) << "no error record";
  EXPECT_EQ(r.problems, std::vector<std::string>{});
  EXPECT_EQ(broker_.consumed, 0);
}

const platform::TokenFacts kSlotSourceToken = UserToken("S-1-5-21-1-2-3-1000", "S-1-5-21-1-2-3-2147483725", 77);

// machine-pair in its own process against the slot the broker loop's hooks serve: the exit
// codes 0, 2 and 75 and what the broker's management pipe saw.
TEST_F(MachinePairCommandTest, ThroughTheImportSlotExitsZeroTwoAndSeventyFive) {
  struct Case {
    const char* name;
    std::string answer;
    bool out_of_time;
    int exit_code;
    std::vector<std::string> records;
    int consumed;  // operation 13 requests
  };
  const std::vector<Case> cases = {
      {"approved", "approve", false, kMachinePairPaired, {"pair-window:", "pair-approval:", "pair-saved:"}, 1},
      {"denied", "deny", false, kMachinePairFailed, {}, 0},
      {"expired", "none", true, kMachinePairExpired, {"pair-window:"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ceremony ceremony;
    ceremony.run_out_of_time = c.out_of_time;
    SlotRun r = PairThroughSlot(c.answer, ceremony, kSlotSourceToken, [](auto&) {});
    // What the service's side went through, for a run that ended elsewhere than expected.
    const std::string seen = "exit " + std::to_string(r.run.exit_code) + ", stages " +
                             ::testing::PrintToString(r.stages) + ", requests " + ::testing::PrintToString(r.requests);
    EXPECT_EQ(r.run.exit_code, c.exit_code) << seen;
    if (!c.records.empty()) {
      EXPECT_EQ(r.run.records, c.records) << seen;
    }
    if (c.answer == "deny") {
      ASSERT_FALSE(r.run.records.empty()) << seen;
      EXPECT_EQ(r.run.records[0], "pair-window:");
    }
    EXPECT_EQ(r.run.problems, std::vector<std::string>{});
    EXPECT_EQ(std::count(r.requests.begin(), r.requests.end(), "13/0/1"), c.consumed)
        << ::testing::PrintToString(r.requests);
    // An unsaved pairing is aborted at the broker (29).
    if (c.consumed == 0) {
      EXPECT_GE(std::count(r.requests.begin(), r.requests.end(), "29/0/1"), 1) << ::testing::PrintToString(r.requests);
    }
    EXPECT_EQ(std::count(r.stages.begin(), r.stages.end(), "hello-result"), 1);
    EXPECT_FALSE(rt_.pairBusy.load());
  }
}

// A source of another logon session, a process whose start time is not the ticket's, or SYSTEM:
// the slot writes it nothing (not even the hello), no pairing runs, and the command fails.
TEST_F(MachinePairCommandTest, ThroughTheImportSlotOtherSourcesAreRefusedBeforeAnyByte) {
  struct Case {
    const char* name;
    platform::TokenFacts token;
    std::function<void(host::authority::MigrationTicket&)> adjust;
  };
  const std::vector<Case> cases = {
      {"another logon session", UserToken("S-1-5-21-1-2-3-1000", "S-1-5-21-1-2-3-2147483726", 78), [](auto&) {}},
      {"another start time", kSlotSourceToken, [](auto& t) { t.SourceProcess.Start += 1; }},
      {"SYSTEM", UserToken("S-1-5-18", "S-1-5-21-1-2-3-2147483725", 77), [](auto& t) { t.Source.SID = "S-1-5-18"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SlotRun r = PairThroughSlot("approve", Ceremony{}, c.token, c.adjust);
    EXPECT_EQ(r.run.exit_code, kMachinePairFailed);
    // Its own failure to read the hello is the only record: no window reached it.
    EXPECT_EQ(r.run.records, std::vector<std::string>{"error:pair:pair-cli-client:os"});
    EXPECT_EQ(std::count(r.stages.begin(), r.stages.end(), "source-refused"), 1) << ::testing::PrintToString(r.stages);
    EXPECT_EQ(std::count(r.stages.begin(), r.stages.end(), "hello-begin"), 0);
    EXPECT_EQ(std::count(r.stages.begin(), r.stages.end(), "stream-request-read"), 0);
    for (const std::string& req : r.requests) EXPECT_FALSE(req.starts_with("25/") || req.starts_with("28/")) << req;
  }
}

}  // namespace
}  // namespace kiv::host::linkruntime
