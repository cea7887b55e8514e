// The host manager page's command processor: the strict command check (every refusal text, case
// folding, sizes, trailing data), the dispatch (generations, the reveal, the autostart read, the
// update confirmation, reloads), the reply check before signing (stale and expired codes, routes),
// the native entry points and the enrollment question.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "clients/nativeconnect/origins.h"
#include "cmd/kiv-connect/host_processor.h"
#include "host/hostcontroller/controller_testing.h"
#include "host/machinemanager/broker_testing.h"
#include "host/machinemanager/updates.h"
#include "host/preview/checkerror.h"

namespace kiv::cmd::kivconnect {
namespace {

namespace nc = clients::nativeconnect;
namespace mm = host::machinemanager;
using host::hostcontroller::testing::SteppedRuns;

const std::string kURL = "dravo://localhost/";

std::string Text(const Status& s) { return s ? "ok" : s.error().Text(); }
template <class T>
std::string Text(const Result<T>& r) {
  return r ? "ok" : r.error().Text();
}

class UpdateBackendFake final : public mm::UpdateBackend {
 public:
  kiv::Status Command(const Context&, const mm::UpdateCommand& command) override {
    commands.push_back(command.Action);
    return Ok();
  }
  Result<host::authority::UpdateStatus> Status(const Context&) override { return host::authority::UpdateStatus{}; }
  std::vector<std::string> commands;
};

struct Rig {
  // `updates`: the update backend the processor is given (the fake below when none).
  explicit Rig(bool machine = false, mm::UpdateBackend* updates = nullptr) {
    ProcessorSystem sys;
    sys.controller.clock = &clock;
    sys.controller.locale = [] { return std::string("en"); };
    sys.controller.preference = [] { return std::string("windows-rdp"); };
    sys.controller.initial_pair = [](host::hostpackage::Mode) -> Result<bool> { return true; };
    sys.controller.machine_stop = [this](const Context&) -> Status {
      if (machine_stop_fails) return Fail(Error::New("broker stop refused"));
      return Ok();
    };
    runs.Plug(sys.controller);
    sys.updates = updates != nullptr ? updates : &backend;
    sys.autostart = [this]() -> Result<bool> {
      if (autostart_fails) return Fail(Error::New("run key unreadable"));
      return autostart;
    };
    sys.set_autostart = [this](bool on) {
      writes.push_back(on);
      autostart = on;
      return Ok();
    };
    sys.open_rdp_settings = [this] {
      ++settings_opened;
      return Ok();
    };
    sys.post_ui = [this](std::function<void()> f) {
      std::lock_guard lock(ui_mu);
      ui.push_back(std::move(f));
      ui_cv.notify_all();
    };
    sys.question = [this](const std::string& title, const std::string& text) -> Result<bool> {
      questions.push_back(title + "|" + text);
      if (on_question) on_question();
      return answer;
    };
    sys.notice = [this](const std::string& title, const std::string& text) { notices.push_back(title + "|" + text); };
    sys.local_time = [](std::int64_t) { return std::string("12:00:00 UTC"); };
    auto made = NewHostPreviewProcessor(
        [this](const std::shared_ptr<HostDocument>&) -> Result<std::uint32_t> {
          ++admissions;
          if (refuse) return Fail(Error::New("console-locked"));
          return 1u;
        },
        machine, std::move(sys));
    EXPECT_TRUE(made) << Text(made);
    p = std::move(*made);
    Load();
  }
  ~Rig() {
    (void)p->controller().StopContext(Context::Background(clock));
    p.reset();
  }
  // A page load: a new document of context generation n.
  void Load() {
    ++loads;
    auto source = p->Source(HostWindowRef{5, "kiv-host-preview", 0x77},
                            HostDocumentOptions{"kiv-host-preview", 1, loads, 1, kURL});
    ASSERT_TRUE(source) << Text(source);
    identity = p->Current()->Identity();
  }
  // A command document with `extra` members appended to the request ("" or starting with ',').
  std::string Doc(const std::string& command, const std::string& extra = "", std::uint64_t generation = 0) {
    return R"({"v":2,"messageType":"command","opId":"op-1","command":")" + command +
           R"(","request":{"requestNonce":"n-1","contextId":"kiv-host-preview","contextGeneration":)" +
           std::to_string(identity.ContextGeneration) + R"(,"generation":)" + std::to_string(generation) + extra +
           "}}";
  }
  Status Validate(const std::string& command, const std::string& doc) {
    return p->validate(command, kHostCommandEntry, AsBytes(doc), identity);
  }
  Result<std::string> Answer(const std::string& doc) {
    const nc::NativeDocumentIdentity sent = identity;  // the document the command came from
    return p->Answer(Context::Background(clock), sent, AsBytes(doc));
  }
  Status ValidateReply(const std::string& reply) {
    return p->validateReply("", kHostReplyEntry, AsBytes(reply), identity);
  }
  // A preview attempt pairing with a code that expires in a minute.
  void Pairing() {
    const size_t n = runs.Started() + 1;
    p->controller().StartAccessDevices(Context::Background(clock), "windows-rdp", true, true);
    auto hooks = runs.Hooks(n);
    hooks->Phase("pairing");
    host::preview::PreviewEvent window;
    window.Type = "pair-window";
    window.Code = "135790";
    window.Expiry = clock.Now().UnixSeconds() + 60;
    ASSERT_TRUE(hooks->Event(window));
  }
  // Waits until something was posted to the UI thread, then runs it all here.
  void WaitUI() {
    std::unique_lock lock(ui_mu);
    ui_cv.wait(lock, [&] { return !ui.empty(); });
  }
  void RunUI() {
    std::unique_lock lock(ui_mu);
    while (!ui.empty()) {
      auto f = std::move(ui.front());
      ui.pop_front();
      lock.unlock();
      f();
      lock.lock();
    }
  }

  FakeClock clock;
  SteppedRuns runs;
  UpdateBackendFake backend;
  bool autostart = true;
  bool autostart_fails = false;
  std::vector<bool> writes;
  int settings_opened = 0;
  int admissions = 0;
  bool refuse = false;
  std::atomic<bool> machine_stop_fails{false};
  std::mutex ui_mu;
  std::condition_variable ui_cv;
  std::deque<std::function<void()>> ui;  // guarded by ui_mu
  std::vector<std::string> questions, notices;
  Result<bool> answer = true;
  std::function<void()> on_question;
  std::uint64_t loads = 0;
  std::unique_ptr<HostPreviewProcessor> p;
  nc::NativeDocumentIdentity identity;
};

struct Case {
  const char* name;
  std::string command;
  std::string extra;  // request members
  std::string want;   // "ok", a refusal text, or the start of a decoder's error
  std::uint64_t generation = 0;
};

// Every refusal of the command check, first failure first, and what passes.
TEST(HostCommandCheckTest, Table) {
  const std::string fp64(64, 'a');
  const std::string update_check = R"(,"update":{"action":"check"})";
  const std::vector<Case> cases{
      {"snapshot", "host.snapshot", "", "ok"},
      {"the page's defaults", "host.snapshot", R"(,"mode":"","pair":false,"secret":"")", "ok"},
      {"member names in any case", "host.check", R"(,"MODE":"console")", "ok"},
      {"a repeat after case folding", "host.check", R"(,"mode":"console","Mode":"vnc")", "json: duplicate member name"},
      {"an unknown request member", "host.snapshot", R"(,"extra":1)", "json: unknown member"},
      {"an unknown update member", "host.updates-command", R"(,"update":{"action":"check","x":1})",
       "json: unknown member"},
      {"an unknown settings member", "host.updates-command", R"(,"update":{"action":"settings","settings":{"x":true}})",
       "json: unknown member"},
      {"a wrong type", "host.snapshot", R"(,"pair":"yes")", "json: wrong type"},
      {"update on another command", "host.check", update_check, "host update fields"},
      {"mode on an update command", "host.updates-status", R"(,"mode":"console")", "host update request"},
      {"autostart on an update command", "host.updates-command", R"(,"autostart":true)" + update_check,
       "host update request"},
      {"update on the status read", "host.updates-status", update_check, "host update status fields"},
      {"status as an update command", "host.updates-command", R"(,"update":{"action":"status"})", "host update command"},
      {"no update", "host.updates-command", "", "host update command"},
      {"an install without its candidate", "host.updates-command", R"(,"update":{"action":"install"})",
       "host update command"},
      {"a candidate in capitals", "host.updates-command",
       R"(,"update":{"action":"install","candidateId":")" + std::string(64, 'A') + R"("})", "host update command"},
      {"device fields elsewhere", "host.check", R"(,"mode":"console","deviceId":"d")", "host device fields"},
      {"access devices with pair", "host.start", R"(,"mode":"console","pair":true,"accessDevices":true)",
       "host access gate"},
      {"access devices on a check", "host.check", R"(,"mode":"console","accessDevices":true)", "host access gate"},
      {"principal on a start", "host.start", R"(,"mode":"console","principal":"p")", "host principal fields"},
      {"fingerprint on the phone list", "host.phones", R"(,"fingerprint":")" + fp64 + "\"", "host phone fields"},
      {"autostart on a snapshot", "host.snapshot", R"(,"autostart":true)", "host startup fields"},
      {"mode on a snapshot", "host.snapshot", R"(,"mode":"console")", "host request fields"},
      {"pair on a stop", "host.stop", R"(,"pair":true)", "host request fields"},
      {"secret on the autostart", "host.autostart", R"(,"secret":"code")", "host request fields"},
      {"a check with pair", "host.check", R"(,"mode":"console","pair":true)", "host mode rejected"},
      {"a check without mode", "host.check", "", "host mode rejected"},
      {"a start of an unknown mode", "host.start", R"(,"mode":"rdp")", "host mode rejected"},
      {"a start with a secret", "host.start", R"(,"mode":"vnc","secret":"code")", "host mode rejected"},
      {"a start with access devices", "host.start", R"(,"mode":"windows-rdp","accessDevices":true)", "ok"},
      {"a pairing start", "host.start", R"(,"mode":"windows-rdp","pair":true)", "ok"},
      {"a secret other than code", "host.reveal", R"(,"secret":"Code")", "host secret rejected"},
      {"a reveal with mode", "host.reveal", R"(,"secret":"code","mode":"vnc")", "host secret rejected"},
      {"a reveal", "host.reveal", R"(,"secret":"code")", "ok"},
      {"a 63-character fingerprint", "host.remove-phone",
       R"(,"mode":"vnc","principal":"p","fingerprint":")" + std::string(63, 'a') + "\"", "host phone selection"},
      {"no fingerprint", "host.remove-phone", R"(,"mode":"vnc","principal":"p")", "host phone selection"},
      {"no principal", "host.remove-phone", R"(,"mode":"vnc","fingerprint":")" + fp64 + "\"", "host phone selection"},
      {"a principal of 513 bytes", "host.remove-phone",
       R"(,"mode":"vnc","principal":")" + std::string(513, 'p') + R"(","fingerprint":")" + fp64 + "\"",
       "host phone selection"},
      {"a phone removal", "host.remove-phone", R"(,"mode":"vnc","principal":"p","fingerprint":")" + fp64 + "\"", "ok"},
      {"a device list with mode", "host.devices", R"(,"mode":"vnc")", "host device request", 1},
      {"a device list with access devices", "host.devices", R"(,"accessDevices":true)", "host access gate", 1},
      {"a device list at generation 0", "host.devices", "", "device command header"},
      {"a device list with a short cursor", "host.devices", R"(,"cursor":"abc")", "device command fields", 1},
      {"a removal without its device", "host.remove-device", "", "device confirmation", 1},
      {"a device list", "host.devices", "", "ok", 1},
      {"the autostart switch", "host.autostart", R"(,"autostart":true)", "ok"},
      {"an update check", "host.updates-command", update_check, "ok"},
      {"settings", "host.updates-command", R"(,"update":{"action":"settings","settings":{"automaticInstall":true}})",
       "ok"},
      {"an unknown command", "host.unknown", "", "host command rejected"},
  };
  Rig rig;
  for (const Case& c : cases) {
    const std::string got = Text(rig.Validate(c.command, rig.Doc(c.command, c.extra, c.generation)));
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.name << ": " << got;
  }
}

// The document's own members: sizes, trailing data, the envelope and the document it names.
TEST(HostCommandCheckTest, DocumentRefusals) {
  Rig rig;
  const std::string ok = rig.Doc("host.snapshot");
  EXPECT_EQ(Text(rig.Validate("host.snapshot", ok)), "ok");
  // 4,096 bytes pass, 4,097 do not.
  auto padded = [&](size_t size) {
    std::string doc = rig.Doc("host.snapshot", R"(,"mode":"")");
    doc.insert(doc.size() - 2, size - doc.size(), ' ');
    return doc;
  };
  EXPECT_EQ(Text(rig.Validate("host.snapshot", padded(4096))), "ok");
  EXPECT_EQ(Text(rig.Validate("host.snapshot", padded(4097))), "host request size");
  EXPECT_EQ(Text(rig.Validate("host.snapshot", ok + " {}")), "host request trailing data");
  EXPECT_EQ(Text(rig.Validate("host.snapshot", ok.substr(0, ok.size() - 1) + R"(,"extra":1})")).substr(0, 20),
            "json: unknown member");
  struct Doc {
    const char* name;
    std::string text;
    std::string operation = "host.snapshot";
  };
  auto with = [&](const std::string& from, const std::string& to) {
    std::string doc = ok;
    doc.replace(doc.find(from), from.size(), to);
    return doc;
  };
  const std::vector<Doc> rejected{
      {"version 3", with(R"("v":2)", R"("v":3)")},
      {"a reply", with(R"("messageType":"command")", R"("messageType":"reply")")},
      {"another command than the method's", ok, "host.stop"},
      {"an empty op id", with(R"("opId":"op-1")", R"("opId":"")")},
      {"an op id of 129 bytes", with(R"("opId":"op-1")", R"("opId":")" + std::string(129, 'o') + "\"")},
      {"an empty nonce", with(R"("requestNonce":"n-1")", R"("requestNonce":"")")},
      {"another context", with(R"("contextId":"kiv-host-preview")", R"("contextId":"other")")},
      {"another context generation", with(R"("contextGeneration":1)", R"("contextGeneration":2)")},
  };
  for (const Doc& d : rejected) {
    EXPECT_EQ(Text(rig.Validate(d.operation, d.text)), "host document rejected") << d.name;
  }
  EXPECT_EQ(Text(rig.p->validate("host.snapshot", "kiv-host-preview-v1/reply", AsBytes(ok), rig.identity)),
            "host document rejected");
  nc::NativeDocumentIdentity other = rig.identity;
  other.WindowID = 6;
  EXPECT_EQ(Text(rig.p->validate("host.snapshot", kHostCommandEntry, AsBytes(ok), other)), "host document rejected");

  // After a reload the previous document's commands are refused.
  const nc::NativeDocumentIdentity before = rig.identity;
  rig.Load();
  EXPECT_EQ(Text(rig.p->validate("host.snapshot", kHostCommandEntry, AsBytes(ok), before)), "host document rejected");
  EXPECT_EQ(Text(rig.Validate("host.snapshot", rig.Doc("host.snapshot"))), "ok");
}

// What a command does and the reply it gets.
TEST(HostDispatchTest, RepliesGenerationsAndSettings) {
  Rig rig;
  auto reply = rig.Answer(rig.Doc("host.snapshot"));
  ASSERT_TRUE(reply) << Text(reply);
  EXPECT_EQ(reply->rfind(R"({"v":2,"messageType":"reply","command":"host.snapshot","method":"HostSnapshot",)"
                         R"("requestNonce":"n-1","result":{"snapshot":{)",
                         0),
            0u)
      << *reply;
  EXPECT_NE(reply->find(R"(},"autostart":true,"autostartError":false}})"), std::string::npos) << *reply;
  EXPECT_EQ(Text(rig.ValidateReply(*reply)), "ok");

  // A generation the controller has left is refused, except for the snapshot, stop and status.
  EXPECT_EQ(Text(rig.Answer(rig.Doc("host.check", R"(,"mode":"windows-rdp")", 7))), "host generation rejected");
  EXPECT_EQ(Text(rig.Answer(rig.Doc("host.snapshot", "", 7))), "ok");
  EXPECT_EQ(Text(rig.Answer(rig.Doc("host.stop", "", 7))), "ok");
  EXPECT_EQ(Text(rig.Answer(rig.Doc("host.updates-status", "", 7))), "ok");

  // The autostart read alone changes nothing; with the member it writes.
  ASSERT_TRUE(rig.Answer(rig.Doc("host.autostart")));
  EXPECT_TRUE(rig.writes.empty());
  auto set = rig.Answer(rig.Doc("host.autostart", R"(,"autostart":false)"));
  ASSERT_TRUE(set);
  EXPECT_EQ(rig.writes, std::vector<bool>{false});
  EXPECT_NE(set->find(R"("autostart":false,"autostartError":false)"), std::string::npos);
  rig.autostart_fails = true;
  auto unread = rig.Answer(rig.Doc("host.snapshot"));
  ASSERT_TRUE(unread);
  EXPECT_NE(unread->find(R"("autostart":false,"autostartError":true)"), std::string::npos);

  ASSERT_TRUE(rig.Answer(rig.Doc("host.settings")));
  EXPECT_EQ(rig.settings_opened, 1);

  // Updates: "check" runs at once; the three that change the machine need the confirmation.
  auto checked = rig.Answer(rig.Doc("host.updates-command", R"(,"update":{"action":"check"})"));
  ASSERT_TRUE(checked) << Text(checked);
  EXPECT_NE(checked->find(R"("updates":{)"), std::string::npos);
  EXPECT_EQ(Text(rig.ValidateReply(*checked)), "ok");
  const std::string settings = R"(,"update":{"action":"settings","settings":{"automaticInstall":true}})";
  EXPECT_EQ(Text(rig.Answer(rig.Doc("host.updates-command", settings))), "host update authorization unavailable");
  std::vector<std::string> asked;
  bool allow = false;
  rig.p->ConfirmHostUpdate = [&](const Context&, const std::string& action, const std::string&,
                                 const std::optional<mm::UpdateSettingsView>& s) -> Result<bool> {
    asked.push_back(action + (s && s->AutomaticInstall ? " auto" : ""));
    return allow;
  };
  EXPECT_EQ(Text(rig.Answer(rig.Doc("host.updates-command", settings))), "host update cancelled");
  allow = true;
  EXPECT_EQ(Text(rig.Answer(rig.Doc("host.updates-command", settings))), "ok");
  EXPECT_EQ(asked, (std::vector<std::string>{"settings auto", "settings auto"}));
  EXPECT_EQ(rig.backend.commands, (std::vector<std::string>{"check", "settings"}));
  // A page reloaded while the confirmation was open: retired, nothing executed.
  rig.p->ConfirmHostUpdate = [&](const Context&, const std::string&, const std::string&,
                                 const std::optional<mm::UpdateSettingsView>&) -> Result<bool> {
    rig.Load();
    return true;
  };
  const std::string doc = rig.Doc("host.updates-command", settings);
  EXPECT_EQ(Text(rig.Answer(doc)), "host retired");
  EXPECT_EQ(rig.backend.commands.size(), 2u);
}

// A stop that cannot clean up is still answered with the snapshot, which carries the outcome
// (phase "cleanup_failed"): in the preview package a run that ended leaving its connector
// behind, in the machine-service setting a broker that refuses the stop.
TEST(HostDispatchTest, AStopThatFailsToCleanUpAnswersWithTheSnapshot) {
  struct Case {
    const char* name;
    bool machine;
  };
  for (const Case& c : {Case{"preview, connector left behind", false}, Case{"machine service, stop refused", true}}) {
    SCOPED_TRACE(c.name);
    Rig rig(c.machine);
    if (c.machine) {
      rig.machine_stop_fails = true;
    } else {
      rig.p->controller().StartAccessDevices(Context::Background(rig.clock), "windows-rdp", false, true);
      rig.runs.Hooks(1);
      rig.runs.End(Fail(host::preview::NewCheckError("cleanup-failed", Error::New("child left behind"))));
    }
    auto reply = rig.Answer(rig.Doc("host.stop", "", rig.p->controller().Snapshot().Generation));
    ASSERT_TRUE(reply) << Text(reply);
    EXPECT_EQ(reply->rfind(R"({"v":2,"messageType":"reply","command":"host.stop","method":"HostStop",)", 0), 0u)
        << *reply;
    EXPECT_NE(reply->find(R"("phase":"cleanup_failed")"), std::string::npos) << *reply;
    EXPECT_NE(reply->find(R"("errorCode":"cleanup-failed")"), std::string::npos) << *reply;
    EXPECT_EQ(Text(rig.ValidateReply(*reply)), "ok");
    EXPECT_EQ(rig.p->controller().Snapshot().Phase, "cleanup_failed");
    rig.machine_stop_fails = false;
  }
}

// A pairing code leaves only with the reveal, while its generation and phase hold and before it
// expires; the reply check refuses it otherwise, before anything is signed.
TEST(HostReplyCheckTest, RevealsAndRoutes) {
  Rig rig;
  rig.Pairing();
  const std::uint64_t generation = rig.p->Snapshot().Generation;
  auto revealed = rig.Answer(rig.Doc("host.reveal", R"(,"secret":"code")", generation));
  ASSERT_TRUE(revealed) << Text(revealed);
  EXPECT_NE(revealed->find(R"("value":"135790")"), std::string::npos) << *revealed;
  EXPECT_EQ(Text(rig.ValidateReply(*revealed)), "ok");

  auto with = [](std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  // The code on another command, or on a snapshot of another generation.
  EXPECT_EQ(Text(rig.ValidateReply(with(*revealed, R"("command":"host.reveal")", R"("command":"host.snapshot")"))),
            "host stale secret");
  EXPECT_EQ(Text(rig.ValidateReply(with(*revealed, R"("generation":)" + std::to_string(generation),
                                        R"("generation":)" + std::to_string(generation + 1)))),
            "host stale secret");
  EXPECT_EQ(Text(rig.ValidateReply(with(*revealed, R"("phase":"pairing")", R"("phase":"stopped")"))),
            "host stopped secret");
  EXPECT_EQ(Text(rig.ValidateReply(with(*revealed, R"("codeAvailable":true)", R"("codeAvailable":false)"))),
            "host expired secret");
  // Routes and envelope.
  EXPECT_EQ(Text(rig.ValidateReply(with(*revealed, R"("v":2)", R"("v":3)"))), "host reply invalid");
  EXPECT_EQ(Text(rig.ValidateReply(with(*revealed, R"("requestNonce":"n-1")", R"("requestNonce":"")"))),
            "host reply invalid");
  EXPECT_EQ(Text(rig.ValidateReply(with(*revealed, R"("result":{)", R"("extra":1,"result":{)"))).substr(0, 20),
            "json: unknown member");
  EXPECT_EQ(Text(rig.ValidateReply(with(*revealed, R"("autostart":)",
                                        R"("updates":{},"autostart":)"))).substr(0, 18),
            "json: missing memb");
  EXPECT_EQ(Text(rig.p->validateReply("", "kiv-host-preview-v1/command", AsBytes(*revealed), rig.identity)),
            "host reply rejected");
  const std::string long_value = R"("value":")" + std::string(16400, '1') + "\"";
  EXPECT_EQ(Text(rig.ValidateReply(with(*revealed, R"("value":"135790")", long_value))), "host reply rejected");
  const std::string devices =
      R"(,"devices":{"requestId":")" + std::string(32, '0') + R"(","devices":[],"cursor":"","more":false,"error":""})";
  EXPECT_EQ(Text(rig.ValidateReply(with(*revealed, R"(,"value":"135790")", devices))), "host device result");
  EXPECT_EQ(Text(rig.ValidateReply(with(with(*revealed, R"(,"value":"135790")", devices), R"("command":"host.reveal")",
                                        R"("command":"host.devices")"))),
            "ok");

  // The code expires: a reveal reply made before is refused when it would be signed.
  rig.clock.Advance(std::chrono::seconds(61));
  EXPECT_EQ(Text(rig.ValidateReply(*revealed)), "host expired secret");
  // The generation moves on: stale.
  ASSERT_TRUE(rig.p->controller().StopContext(Context::Background(rig.clock)));
  rig.Pairing();
  EXPECT_EQ(Text(rig.ValidateReply(*revealed)), "host stale secret");
  // A reveal whose generation lags is refused before the controller is asked.
  EXPECT_EQ(Text(rig.Answer(rig.Doc("host.reveal", R"(,"secret":"code")", generation))), "host generation rejected");
}

// The tray's and the menus' entry points act only through the current document and on the state
// they were shown.
TEST(HostNativeTest, EntryPoints) {
  Rig rig;
  const hc::Snapshot seen = rig.p->Snapshot();
  hc::Snapshot older = seen;
  older.Generation = seen.Generation + 1;
  EXPECT_EQ(Text(rig.p->StartFromTray(older)), "stale tray action");
  EXPECT_EQ(rig.runs.Started(), 0u);
  hc::Snapshot other_mode = seen;
  other_mode.Mode = "vnc";
  EXPECT_EQ(Text(rig.p->StartFromTray(other_mode)), "stale tray action");
  EXPECT_EQ(Text(rig.p->AllowUnattendedStreamFromNative(older)), "machine sharing authority refused");
  rig.refuse = true;
  EXPECT_EQ(Text(rig.p->StartFromTray(seen)), "console-locked");
  EXPECT_EQ(Text(rig.p->PairFromTray(seen)), "console-locked");
  EXPECT_EQ(rig.runs.Started(), 0u);
  rig.refuse = false;

  // Updates from the prompt: a capital candidate is no command; every action needs the
  // confirmation, and a reload during it retires the request.
  EXPECT_EQ(Text(rig.p->UpdateFromNative(Context::Background(rig.clock), "install-now", std::string(64, 'A'), {})),
            "update unavailable");
  EXPECT_EQ(Text(rig.p->UpdateFromNative(Context::Background(rig.clock), "check", "", {})), "update unavailable");
  rig.p->ConfirmHostUpdate = [&](const Context&, const std::string&, const std::string&,
                                 const std::optional<mm::UpdateSettingsView>&) -> Result<bool> { return false; };
  EXPECT_EQ(Text(rig.p->UpdateFromNative(Context::Background(rig.clock), "check", "", {})), "update cancelled");
  rig.p->ConfirmHostUpdate = [&](const Context&, const std::string&, const std::string&,
                                 const std::optional<mm::UpdateSettingsView>&) -> Result<bool> {
    rig.Load();
    return true;
  };
  EXPECT_EQ(Text(rig.p->UpdateFromNative(Context::Background(rig.clock), "install-now", std::string(64, 'a'), {})),
            "host retired");
  EXPECT_TRUE(rig.backend.commands.empty());

  // A revoked document: every entry point is refused.
  rig.p->Current()->Revoke();
  EXPECT_EQ(Text(rig.p->StartFromTray(rig.p->Snapshot())), "console-window");
  EXPECT_EQ(Text(rig.p->PairFromTray(rig.p->Snapshot())), "console-window");
  EXPECT_EQ(Text(rig.p->DisableUnattendedStreamFromNative(rig.p->Snapshot())), "machine sharing authority refused");
  EXPECT_EQ(Text(rig.Answer(rig.Doc("host.snapshot"))), "host retired");
}

// The enrollment question: its text, the answer within the expiry, the expired notice, and a
// caller that stops waiting.
TEST(HostEnrollmentTest, QuestionAndDecision) {
  Rig rig;
  hc::EnrollmentApproval a;
  a.Principal = "alice@kiv";
  a.Label = "Pixel";
  a.Fingerprint = std::string(64, 'f');
  a.HostId = "host-1";
  a.ExpiresAt = rig.clock.Now().UnixSeconds() + 30;
  auto ask = [&](const Context& ctx) {
    Status result;
    std::thread waiter([&] { result = rig.p->approveHostEnrollment(ctx, a); });
    rig.WaitUI();
    rig.RunUI();
    waiter.join();
    return result;
  };
  EXPECT_EQ(Text(ask(Context::Background(rig.clock))), "ok");
  ASSERT_EQ(rig.questions.size(), 1u);
  EXPECT_EQ(rig.questions[0], "Approve access device on this Host|"
                              "\"Pixel\" asks to access this Host. Answer Yes only if you are pairing that device now.\n\n"
                              "Account: alice@kiv\nDevice: Pixel\nFingerprint: " +
                                  std::string(64, 'f') +
                                  "\nHost: host-1\nExpires at: 12:00:00 UTC\n\nAllow this device to access this Host?");
  rig.answer = false;
  EXPECT_EQ(Text(ask(Context::Background(rig.clock))), "Host enrollment cancelled");
  // Yes after the expiry passed while the question was open.
  rig.answer = true;
  rig.on_question = [&] { rig.clock.Advance(std::chrono::seconds(31)); };
  EXPECT_EQ(Text(ask(Context::Background(rig.clock))), "Pairing code expired. Get a new code and try again.");
  rig.on_question = nullptr;
  // Already expired: no question, the notice.
  const size_t asked = rig.questions.size();
  EXPECT_EQ(Text(ask(Context::Background(rig.clock))), "Pairing code expired. Get a new code and try again.");
  EXPECT_EQ(rig.questions.size(), asked);
  EXPECT_EQ(rig.notices, std::vector<std::string>{"Pairing code expired|Pairing code expired. Get a new code and try again."});

  // The caller gives up before the answer: its context's error; the later answer is dropped.
  a.ExpiresAt = rig.clock.Now().UnixSeconds() + 30;
  auto [ctx, cancel] = WithCancel(Context::Background(rig.clock));
  Status result;
  std::thread waiter([&] { result = rig.p->approveHostEnrollment(ctx, a); });
  rig.WaitUI();
  cancel();
  waiter.join();
  EXPECT_EQ(Text(result), Text(Status(Fail(*ctx.Err()))));
  rig.RunUI();  // the question is never asked for an ended context
  EXPECT_EQ(rig.questions.size(), asked);
}

TEST(HostEnrollmentTest, Decision) {
  FakeClock clock;
  const Time now = clock.Now();
  EXPECT_EQ(Text(hostEnrollmentDecision(Context::Background(clock), now.UnixSeconds() + 1, true, now)), "ok");
  EXPECT_EQ(Text(hostEnrollmentDecision(Context::Background(clock), now.UnixSeconds() + 1, false, now)),
            "Host enrollment cancelled");
  EXPECT_EQ(Text(hostEnrollmentDecision(Context::Background(clock), now.UnixSeconds(), true, now)),
            "Pairing code expired. Get a new code and try again.");
  auto [ctx, cancel] = WithCancel(Context::Background(clock));
  cancel();
  EXPECT_FALSE(hostEnrollmentDecision(ctx, now.UnixSeconds() + 1, true, now));
}

// The whole road through the transport: the page load's hook registers the processor's document,
// a call of the page is validated, dispatched and signed with the document's key, a refused
// command settles as the transport's rejection, and a reload retires the first document.
class RoadWindow final : public nc::NativeWindow {
 public:
  std::uint64_t ID() const override { return 5; }
  std::string Name() const override { return "kiv-host-preview"; }
  void ExecJS(const std::string& script) override {
    std::lock_guard lock(mu);
    scripts.push_back(script);
  }
  void HandleMessage(const std::string&) override {}
  void Fullscreen() override {}
  void UnFullscreen() override {}
  bool IsFullscreen() override { return false; }
  bool IsWebviewWindow() const override { return true; }
  std::function<void()> OnWindowClosing(std::function<void()> handler) override {
    closing = std::move(handler);
    return [] {};
  }
  std::mutex mu;
  std::vector<std::string> scripts;
  std::function<void()> closing;
};
class NoRuntimeCalls final : public nc::RuntimeCallProcessor {
 public:
  std::pair<std::optional<json::Value>, Status> HandleRuntimeCallWithIDs(const Context&,
                                                                          const nc::RuntimeRequest&) override {
    return {std::nullopt, Fail(Error::New("not a product call"))};
  }
};

TEST(HostRoadTest, ACallThroughTheTransportIsAnsweredSigned) {
  Rig rig;
  auto transport = rig.p->transport();
  transport->SetTaskRunner([](std::function<void()> task) { task(); });
  ASSERT_TRUE(transport->Start(Context::Background(rig.clock), std::make_shared<NoRuntimeCalls>()));
  std::uint64_t loads = 10;
  auto hook = nc::PreNavigationSourceHookForOrigin(
      *nc::ProductOriginForTarget("linux"), transport,
      [&](const std::shared_ptr<nc::NativeWindow>& w) -> Result<nc::DocumentSource> {
        ++loads;
        return rig.p->Source(HostWindowRef{w->ID(), w->Name(), 0x77},
                             HostDocumentOptions{"kiv-host-preview", 1, loads, 1, kURL});
      });
  auto window = std::make_shared<RoadWindow>();
  auto installed = hook(window);
  ASSERT_TRUE(installed) << Text(installed);
  EXPECT_NE(installed->Source.find("kiv-host-preview"), std::string::npos);
  rig.identity = rig.p->Current()->Identity();
  auto call = [&](std::uint32_t method, const std::string& doc, const std::string& id) {
    const std::string wire = encoding::Base64Encode(AsBytes(doc));
    transport->HandleNativeMessage(window, {kURL, true, false},
                                   R"({"object":0,"method":0,"args":{"call-id":")" + id + R"(","methodID":)" +
                                       std::to_string(method) + R"(,"args":[")" + wire + R"("]}})");
    std::lock_guard lock(window->mu);
    return window->scripts.empty() ? std::string() : window->scripts.back();
  };
  const std::string answered = call(0xC3080001, rig.Doc("host.snapshot"), "c-1");
  EXPECT_NE(answered.find("c-1"), std::string::npos) << answered;
  EXPECT_NE(answered.find("payloadBase64"), std::string::npos) << answered;
  EXPECT_NE(answered.find("signatureBase64"), std::string::npos) << answered;
  const std::string refused = call(0xC3080002, rig.Doc("host.check", R"(,"mode":"console","pair":true)"), "c-2");
  EXPECT_NE(refused.find("c-2"), std::string::npos) << refused;
  EXPECT_NE(refused.find("runtime call rejected"), std::string::npos) << refused;
  EXPECT_EQ(refused.find("payloadBase64"), std::string::npos) << refused;

  // A reload: the first document is revoked, its commands are refused, the new one's pass.
  const std::shared_ptr<HostDocument> first = rig.p->Current();
  installed->Invalidate();  // the web view leaves the first document
  auto reloaded = hook(window);
  ASSERT_TRUE(reloaded) << Text(reloaded);
  EXPECT_FALSE(first->Current());
  EXPECT_NE(rig.p->Current(), first);
  EXPECT_EQ(Text(rig.Validate("host.snapshot", rig.Doc("host.snapshot"))), "host document rejected");
  rig.identity = rig.p->Current()->Identity();
  EXPECT_EQ(Text(rig.Validate("host.snapshot", rig.Doc("host.snapshot"))), "ok");
  EXPECT_TRUE(transport->Stop());
}

// The page's update commands through the programs' machine updater over a scripted broker:
// "download" goes to the broker, which then reports the verified candidate; "install-now" of that
// candidate, once confirmed, starts the maintenance program through the platform's shell execute
// under the named elevation program (a script standing in for the elevated install: it records
// its arguments and marks the candidate installed); the status that the reply carries shows the
// candidate's version installed.
TEST(HostUpdatesTest, DownloadThenInstallNowFromThePageInstallsTheCandidate) {
  const std::string candidate(64, 'c');
  char dir_template[] = "/tmp/kiv-page-update-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string installed = dir + "/installed";
  const std::string elevator = dir + "/elevator";
  {
    std::ofstream script(elevator);
    script << "#!/bin/sh\nprintf '%s ' \"$@\" > " << installed << "\n";
  }
  ASSERT_EQ(::chmod(elevator.c_str(), 0755), 0);

  mm::testing::ScriptedBroker broker;
  broker.Serve(mm::kStatusPipe);
  broker.Serve(mm::kControlPipe);
  std::atomic<bool> downloaded{false};
  broker.SetScript([&](const std::string&, const host::machineservice::Frame& req) {
    mm::testing::Answer a;
    if (req.Operation == host::machineservice::kOpUpdateDownload) downloaded = true;
    if (req.Operation != host::machineservice::kOpUpdateStatus) return a;
    host::authority::UpdateStatus status;
    status.Version = 1;
    status.Phase = "idle";
    status.InstalledVersion = "1.4.0";
    if (std::filesystem::exists(installed)) {
      status.InstalledVersion = "1.5.0";
    } else if (downloaded) {
      status.Phase = "staged";
      status.Verified = true;
      status.CandidateID = candidate;
      status.CandidateVersion = "1.5.0";
      status.DownloadedBytes = status.TotalBytes = 4096;
    }
    a.body.UpdateStatus = json::EncodeWithTable(host::authority::UpdateStatus::JsonTable(), status);
    return a;
  });
  mm::testing::TestMachine machine(broker);
  platform::ShellSettings shell;
  shell.elevator = elevator;
  mm::MachineUpdater updater(machine.sys, mm::ProgramUpdaterSystem(shell));
  Rig rig(true, &updater);
  rig.p->ConfirmHostUpdate = [](const Context&, const std::string&, const std::string&,
                                const std::optional<mm::UpdateSettingsView>&) -> Result<bool> { return true; };

  // The page sends its commands at the controller's current generation.
  const std::uint64_t generation = rig.p->controller().Snapshot().Generation;
  auto offered = rig.Answer(rig.Doc("host.updates-command", R"(,"update":{"action":"download"})", generation));
  ASSERT_TRUE(offered) << Text(offered);
  EXPECT_EQ(broker.Requests(host::machineservice::kOpUpdateDownload).size(), 1u);
  EXPECT_NE(offered->find(R"("candidateId":")" + candidate + "\""), std::string::npos) << *offered;
  EXPECT_NE(offered->find(R"("verified":true)"), std::string::npos) << *offered;

  auto done = rig.Answer(
      rig.Doc("host.updates-command", R"(,"update":{"action":"install-now","candidateId":")" + candidate + R"("})",
              generation));
  ASSERT_TRUE(done) << Text(done);
  std::ifstream in(installed);
  const std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(args, "/opt/kiv/package/KIVHostMaintenance.exe update-install " + candidate + " interrupt ");
  EXPECT_NE(done->find(R"("installedVersion":"1.5.0")"), std::string::npos) << *done;
  std::filesystem::remove_all(dir);
}

// The machine-service setting as the program and its driver bind it: the page's update status
// is the machine updater's, read from the broker; a processor without it answers
// "updates unavailable".
TEST(HostUpdatesTest, TheMachineSettingGivesThePageTheMachineUpdater) {
  mm::testing::ScriptedBroker broker;
  broker.Serve(mm::kStatusPipe);
  broker.Serve(mm::kControlPipe);
  broker.SetScript([&](const std::string&, const host::machineservice::Frame& req) {
    mm::testing::Answer a;
    if (req.Operation != host::machineservice::kOpUpdateStatus) return a;
    host::authority::UpdateStatus status;
    status.Version = 1;
    status.Phase = "idle";
    status.InstalledVersion = "1.4.0";
    a.body.UpdateStatus = json::EncodeWithTable(host::authority::UpdateStatus::JsonTable(), status);
    return a;
  });
  mm::testing::TestMachine machine(broker);
  MachineUpdates updates(machine.sys, mm::ProgramUpdaterSystem());
  FakeClock clock;
  auto admit = [](const std::shared_ptr<HostDocument>&) -> Result<std::uint32_t> { return 1u; };
  for (const bool bound : {true, false}) {
    SCOPED_TRACE(bound ? "bound" : "not bound");
    ProcessorSystem sys;
    sys.controller.clock = &clock;
    if (bound) BindMachineSetting(sys, machine.sys, mm::MachinePairing{}, updates);
    EXPECT_EQ(sys.updates != nullptr, bound);
    auto made = NewHostPreviewProcessor(admit, true, std::move(sys));
    ASSERT_TRUE(made) << Text(made);
    Result<mm::UpdateSnapshot> snap = (*made)->UpdateSnapshot(Context::Background(clock));
    if (bound) {
      ASSERT_TRUE(snap) << Text(snap);
      EXPECT_EQ(snap->InstalledVersion, "1.4.0");
    } else {
      ASSERT_FALSE(snap);
      EXPECT_TRUE(Is(snap.error(), mm::ErrUpdatesUnavailable())) << snap.error().Text();
    }
  }
}

}  // namespace
}  // namespace kiv::cmd::kivconnect
