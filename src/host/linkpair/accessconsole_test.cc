#include "host/linkpair/accessconsole.h"

#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "host/linkpair/console_testing.h"
#include "base/crypto/crypto.h"
#include "base/durable/test_dir.h"
#include "p2p/clientpairing/ceremony_testing.h"
#include "base/json/record.h"
#include "host/authority/deps.h"
#include "p2p/ruri/accessdevice_testing.h"
#include "p2p/ruri/enabledtargets.h"
#include "p2p/ruri/paired.h"
#include "p2p/ruri/refusal.h"
#include "p2p/signal/fixture_testing.h"

namespace kiv::host::linkpair {
namespace {

using durable::testing::TestDir;
namespace fx = p2p::signal::fixture;
namespace cpt = p2p::clientpairing::testing;

using Pipe = testing::ConsolePipe;
using namespace std::chrono_literals;

p2p::ruri::HostConfig Host(const std::string& paired_path) {
  p2p::ruri::HostConfig c;
  c.ServingBaseline = p2p::ruri::ServingBaseline::kLegacyM1C;
  c.HostPriv = std::make_shared<const Secret>(crypto::Ed25519Generate().secret_key.View());
  c.PairedPath = paired_path;
  return c;
}

// Reads the console's list of its commands off the screen, line by line, and checks it whole.
void ExpectCommandsListed(Pipe& screen) {
  std::string listed;
  while (listed.size() < kConsoleHelp.size()) {
    ASSERT_TRUE(screen.Readable(10s)) << "listed so far: " << listed;
    listed += screen.Line() + "\n";
  }
  EXPECT_EQ(listed, kConsoleHelp);
}

TEST(AccessDeviceConsole, ChoiceTable) {
  TestDir dir;
  struct Case {
    std::string name;
    bool wanted, legacy_dev;
    std::function<void(p2p::ruri::HostConfig&)> change;
    std::string want;  // empty: accepted
    bool disabled;
  };
  const Case cases[] = {
      {"not wanted", false, false, nullptr, "", true},
      {"legacy dev mode", true, true, nullptr, "", true},
      {"host key of 32 bytes", true, false,
       [](p2p::ruri::HostConfig& c) { c.HostPriv = std::make_shared<const Secret>(Bytes(32)); }, "ruri: admission refused",
       false},
      {"no baseline", true, false, [](p2p::ruri::HostConfig& c) { c.ServingBaseline = p2p::ruri::ServingBaseline::kUnspecified; },
       "access-devices requires an authenticated serving baseline", false},
      {"the link's default manager", true, false, nullptr, "", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    p2p::ruri::HostConfig c = Host(dir / (tc.name + ".json"));
    c.LegacyDevMode = tc.legacy_dev;
    if (tc.change) tc.change(c);
    Status s = configureAccessDeviceConsole(Context::Background(), c, tc.wanted, false);
    if (tc.want.empty()) {
      ASSERT_TRUE(s) << s.error().Text();
      EXPECT_EQ(c.DisableAccessDevices, tc.disabled);
      EXPECT_EQ(c.AccessDevices != nullptr, !tc.disabled);
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Text(), tc.want);
      EXPECT_FALSE(c.AccessDevices);
    }
  }
}

// A console-owned run on a host with no device: its set-up shows a code and waits for that
// enrolment, approved at the console; once serving runs, the console's commands are served.
TEST(AccessDeviceConsole, ConsoleOwnedRunEnrolsTheFirstDeviceBeforeServing) {
  fx::Options o;
  o.access_receipts = true;
  o.access_proof_with_lease_key = true;
  fx::Service service(o);
  TestDir dir;
  p2p::ruri::HostConfig c = Host(dir / "paired.json");
  c.SignalURL = service.URL();
  c.Lease.Pub = service.LeasePublicKey();
  c.OutboundPolicy = fx::Trusting(service);
  c.EnabledTargets = p2p::ruri::MutableEnabledTargetProvider::New("1", {"rdp"}, {{"rdp", "127.0.0.1:3389"}}).value();
  Pipe console, screen;
  FILE* out = ::fdopen(::dup(screen.w), "w");
  const Context ctx = Context::Background();
  ASSERT_TRUE(configureAccessDeviceConsoleOwned(ctx, c, console.r, out, out));
  ASSERT_TRUE(c.AccessDevices);
  ASSERT_TRUE(c.AccessDeviceSetup && c.AccessDeviceReady);
  ASSERT_TRUE(c.AccessDevices->AttachFor(c));

  testing::BesideTask<Status> setup(ctx, [&](const Context& run) { return c.AccessDeviceSetup(run, *c.AccessDevices); });
  const std::string shown = screen.Line();
  ASSERT_EQ(shown.rfind("Add access device: ", 0), 0u) << shown;
  EXPECT_NE(shown.find("Z; remote admission paused)"), std::string::npos) << shown;
  cpt::Input input(shown.substr(19, 14));
  p2p::clientpairing::Config dc = cpt::AccessConfig(service, input);
  dc.SignalReceiptPin = service.LeasePublicKey();
  auto device = p2p::clientpairing::Prepare(std::move(dc));
  ASSERT_TRUE(device) << device.error().Text();
  cpt::Running running = cpt::Start(**device, Context::Background());
  const std::string prompt = screen.Line();
  const std::size_t at = prompt.find("Type approve ");
  if (at == std::string::npos) {
    auto r = running.Wait();
    ADD_FAILURE() << (r ? (*r ? "device ok" : r->error().Text()) : "device running");
  }
  ASSERT_NE(at, std::string::npos) << prompt;
  ASSERT_TRUE(testing::AnswerPrompt(console, screen, prompt.substr(at + 5, 40) + "\n", setup));
  Status s = setup.get();
  ASSERT_TRUE(s) << s.error().Text();
  auto enrolled = running.Wait();
  ASSERT_TRUE(enrolled);
  EXPECT_TRUE(*enrolled);

  c.AccessDeviceReady(ctx, *c.AccessDevices);
  EXPECT_EQ(screen.Line(),
            "Host device actions: add-access-device (fresh code; cancels the previous pending code), "
            "reconcile-access-devices");
  console.Type("reconcile-access-devices\n");
  EXPECT_EQ(screen.Line(), "Host device action committed");
  EXPECT_EQ(screen.Line().substr(0, 20), "Host device actions:");
  // An unknown command is named as such, with the list of the commands.
  console.Type("reconcile-everything\n");
  ASSERT_TRUE(screen.Readable(10s));
  EXPECT_EQ(screen.Line(), "Unknown command \"reconcile-everything\".");
  ASSERT_NO_FATAL_FAILURE(ExpectCommandsListed(screen));
  ASSERT_TRUE(screen.Readable(10s));
  EXPECT_EQ(screen.Line().substr(0, 20), "Host device actions:");
  c.AccessDevices->detach();
  c = p2p::ruri::HostConfig{};  // the last hook goes: the loop ends
  std::fclose(out);
}

// The first device's code shown and no device claiming it: "help" lists the console's commands
// meanwhile and an unknown command is named as such (the set-up waits on), and once the code's expiry passes the set-up fails saying the
// code expired unclaimed, not with a bare deadline.
TEST(AccessDeviceConsole, HelpAnswersWhileACodeWaitsAndAnUnclaimedCodeSaysItExpired) {
  fx::Options o;
  o.access_receipts = true;
  o.access_proof_with_lease_key = true;
  fx::Service service(o);
  TestDir dir;
  p2p::ruri::HostConfig c = Host(dir / "paired.json");
  c.SignalURL = service.URL();
  c.Lease.Pub = service.LeasePublicKey();
  c.OutboundPolicy = fx::Trusting(service);
  c.EnabledTargets = p2p::ruri::MutableEnabledTargetProvider::New("1", {"rdp"}, {{"rdp", "127.0.0.1:3389"}}).value();
  Pipe console, screen;
  FILE* out = ::fdopen(::dup(screen.w), "w");
  FakeClock clock(Time::FromUnixSeconds(SystemClock().Now().UnixSeconds()));
  const Context ctx = Context::Background(clock);
  ASSERT_TRUE(configureAccessDeviceConsoleOwned(ctx, c, console.r, out, out));
  ASSERT_TRUE(c.AccessDevices->AttachFor(c));

  testing::BesideTask<Status> setup(ctx, [&](const Context& run) { return c.AccessDeviceSetup(run, *c.AccessDevices); });
  ASSERT_TRUE(screen.Readable(20s));
  const std::string shown = screen.Line();
  ASSERT_EQ(shown.rfind("Add access device: ", 0), 0u) << shown;
  const std::size_t at = shown.find("(expires ") + 9;
  const std::string expiry = shown.substr(at, shown.find(';', at) - at);

  for (const char* typed : {"help\n", "  help \r\n"}) {
    console.Type(typed);
    ASSERT_NO_FATAL_FAILURE(ExpectCommandsListed(screen));
  }
  // An unknown command is answered there too, as the command loop answers it.
  const std::pair<const char*, const char*> unknown[] = {{"bogus\n", "\"bogus\""},
                                                         {" add-access-devices\r\n", "\"add-access-devices\""}};
  for (const auto& [typed, named] : unknown) {
    console.Type(typed);
    ASSERT_TRUE(screen.Readable(5s)) << typed;
    EXPECT_EQ(screen.Line(), std::string("Unknown command ") + named + ".");
    ASSERT_NO_FATAL_FAILURE(ExpectCommandsListed(screen));
  }
  EXPECT_EQ(setup.wait_for(0s), std::future_status::timeout);

  clock.Advance(std::chrono::seconds(301));
  ASSERT_EQ(setup.wait_for(20s), std::future_status::ready);
  Status s = setup.get();
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrAccessCodeExpired()));
  EXPECT_EQ(s.error().Text(),
            "access-device code expired unclaimed (at " + expiry + "); start the run again for a fresh code");
  c.AccessDevices->detach();
  c = p2p::ruri::HostConfig{};
  std::fclose(out);
}

// The host manager's device commands on a real command pipe: lists in pages, then a command of
// an earlier generation ends the reader, and later commands get no answer.
TEST(AccessDevicePreview, CommandsArePagedAndAStaleGenerationEndsTheReader) {
  p2p::ruri::testing::ManagerFixture f;
  ASSERT_TRUE(f.Init());
  const std::string principal = p2p::registry::testing::Principal(1);
  for (unsigned i = 1; i <= 17; ++i) f.Active(principal, i);
  p2p::ruri::HostConfig c;
  c.ServingBaseline = p2p::ruri::ServingBaseline::kLegacyM1C;
  c.HostPriv = std::make_shared<const Secret>(f.h.key.priv.View());
  c.PairedPath = f.path;
  c.Lease.Pub = f.signal.pub;
  Pipe commands;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<host::authority::DeviceResult> answers;
  std::vector<std::string> problems;
  PreviewDeviceCommands pc;
  pc.command_pipe = commands.r;
  pc.generation = 4;
  pc.publish = [&](host::preview::Record& r) -> Status {
    std::lock_guard l(mu);
    if (r.Type != "access-devices" || !r.Devices.has_value()) {
      problems.push_back(r.Type);
    } else {
      answers.push_back(r.Devices.value());
    }
    cv.notify_all();
    return Ok();
  };
  ASSERT_TRUE(ConfigureAccessDevicePreviewOn(c, f.clock, pc));
  ASSERT_TRUE(c.AccessDevices);
  EXPECT_FALSE(c.AccessDeviceSetup) << "the host manager's manager has no set-up step";
  EXPECT_EQ(c.Paired.entries.size(), 0u);
  ASSERT_TRUE(c.Paired.access);
  ASSERT_TRUE(c.AccessDeviceReady);
  ASSERT_TRUE(c.AccessDevices->AttachFor(c));
  const Context ctx = Context::Background(f.clock);
  c.AccessDeviceReady(ctx, *c.AccessDevices);

  auto send = [&](uint64_t generation, const std::string& id, const std::string& cursor) {
    host::authority::DeviceCommand cmd;
    cmd.Generation = generation;
    cmd.RequestId = id;
    cmd.Action = "list";
    cmd.Cursor = cursor;
    commands.Type(json::EncodeRecord(cmd, json::WriteOptions{}) + "\n");
  };
  auto answer = [&](size_t n) -> std::optional<host::authority::DeviceResult> {
    std::unique_lock l(mu);
    if (!cv.wait_for(l, 10s, [&] { return answers.size() >= n; })) return std::nullopt;
    return answers[n - 1];
  };
  std::string cursor;
  const size_t pages[] = {8, 8, 1};
  std::vector<std::string> seen;
  for (size_t i = 0; i < 3; ++i) {
    const std::string id = std::string(31, '0') + static_cast<char>('1' + i);
    send(4, id, cursor);
    std::optional<host::authority::DeviceResult> r = answer(i + 1);
    ASSERT_TRUE(r) << "page " << i;
    EXPECT_EQ(r->RequestId, id);
    EXPECT_EQ(r->Error, "");
    ASSERT_EQ(r->Devices.size(), pages[i]) << "page " << i;
    EXPECT_EQ(r->More, i < 2) << "page " << i;
    EXPECT_EQ(r->Cursor, r->Devices.back().device_id);
    for (const auto& d : r->Devices) seen.push_back(d.device_id);
    EXPECT_FALSE(r->LocalCompleted || r->PendingFleetSync);
    cursor = r->Cursor;
  }
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 17u);

  // A command of an earlier start, then a good one: neither is answered.
  send(3, std::string(31, '0') + "a", "");
  send(4, std::string(31, '0') + "b", "");
  {
    // Nothing to wait for but the absence of an answer: a generous bound.
    std::unique_lock l(mu);
    EXPECT_FALSE(cv.wait_for(l, 500ms, [&] { return answers.size() > 3; }));
  }
  EXPECT_EQ(problems, std::vector<std::string>{});
  c.AccessDevices->detach();
  c = p2p::ruri::HostConfig{};  // the last hook goes: the reader is joined
}

// Lines the reader refuses end it: nothing is answered after them.
TEST(AccessDevicePreview, UnreadableLinesEndTheReader) {
  const std::string good = R"({"generation":4,"requestId":"00000000000000000000000000000001","action":"list"})";
  struct Case {
    std::string name;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"white space", R"({"generation":4, "requestId":"00000000000000000000000000000001","action":"list"})"},
      {"members out of order", R"({"requestId":"00000000000000000000000000000001","generation":4,"action":"list"})"},
      {"an unknown action", R"({"generation":4,"requestId":"00000000000000000000000000000001","action":"wipe"})"},
      {"a request id in upper case", R"({"generation":4,"requestId":"0000000000000000000000000000000A","action":"list"})"},
      {"over 4,096 bytes", R"({"generation":4,"requestId":"00000000000000000000000000000001","action":"list","cursor":")" +
                               std::string(4100, 'a') + "\"}"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    p2p::ruri::testing::ManagerFixture f;
    ASSERT_TRUE(f.Init());
    p2p::ruri::HostConfig c;
    c.ServingBaseline = p2p::ruri::ServingBaseline::kLegacyM1C;
    c.HostPriv = std::make_shared<const Secret>(f.h.key.priv.View());
    c.PairedPath = f.path;
    c.Lease.Pub = f.signal.pub;
    Pipe commands;
    std::mutex mu;
    std::condition_variable cv;
    int answered = 0;
    PreviewDeviceCommands pc{commands.r, 4, [&](host::preview::Record&) -> Status {
                               std::lock_guard l(mu);
                               ++answered;
                               cv.notify_all();
                               return Ok();
                             }};
    ASSERT_TRUE(ConfigureAccessDevicePreviewOn(c, f.clock, pc));
    ASSERT_TRUE(c.AccessDevices->AttachFor(c));
    c.AccessDeviceReady(Context::Background(f.clock), *c.AccessDevices);
    // The good line is answered: the reader runs.
    commands.Type(good + "\n");
    {
      std::unique_lock l(mu);
      ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return answered == 1; }));
    }
    commands.Type(tc.line + "\n" + good + "\n");
    {
      std::unique_lock l(mu);
      EXPECT_FALSE(cv.wait_for(l, 300ms, [&] { return answered > 1; }));
    }
    c.AccessDevices->detach();
    c = p2p::ruri::HostConfig{};
  }
}

// Without a command pipe the host manager gets the link's default manager.
TEST(AccessDevicePreview, NoCommandPipeIsTheDefaultManager) {
  TestDir dir;
  p2p::ruri::HostConfig c = Host(dir / "paired.json");
  ASSERT_TRUE(ConfigureAccessDevicePreviewOn(c, SystemClock(), PreviewDeviceCommands{}));
  EXPECT_TRUE(c.AccessDevices);
  EXPECT_TRUE(c.AccessDeviceSetup) << "the default manager reconciles at set-up";
  EXPECT_FALSE(c.AccessDeviceReady);
}

}  // namespace
}  // namespace kiv::host::linkpair
