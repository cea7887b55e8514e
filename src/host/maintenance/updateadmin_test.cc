#include "host/maintenance/updateadmin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/json/record.h"
#include "host/machineservice/pipe_testing.h"
#include "host/machineservice/publicdetail.h"
#include "host/machineservice/refusal.h"

namespace kiv::host::maintenance {
namespace {

using machineservice::ErrAuthorityRefused;

const std::string kDir = "/var/tmp/kiv-updateadmin-test/Host/bin/host-1";
const std::string kCandidate(64, 'c');

custody::ID16 Installation() {
  custody::ID16 id{};
  id[0] = 3;
  id[15] = 4;
  return id;
}

struct Journal {
  std::vector<std::string> calls;
  bool Called(std::string_view c) const { return std::find(calls.begin(), calls.end(), c) != calls.end(); }
};

class FakePackage final : public OpenedPackage {
 public:
  explicit FakePackage(Journal& journal) : journal_(journal) { installed_.InstallationID = Installation(); }
  const custody::Installed& installed() const override { return installed_; }
  const std::string& InstallRoot() const override { return root_; }
  const std::string& Directory() const override { return dir_; }
  Status TakeLifetime(bool) override { return Ok(); }
  void Close() override { journal_.calls.push_back("close-package"); }

 private:
  Journal& journal_;
  custody::Installed installed_;
  std::string root_ = "/var/tmp/kiv-updateadmin-test/Host";
  std::string dir_ = kDir;
};

struct Sent {
  machineservice::Operation op = 0;
  authority::UpdateRequest request;
};

class FakePipe final : public UpdateAdminPipe {
 public:
  FakePipe(Journal& journal, std::optional<Sent>& sent, bool refuse) : journal_(journal), sent_(sent), refuse_(refuse) {}
  Status Send(machineservice::Operation op, const authority::UpdateRequest& request) override {
    journal_.calls.push_back("send");
    sent_ = Sent{op, request};
    if (refuse_) return Fail(ErrAuthorityRefused());
    return Ok();
  }
  void Close() override { journal_.calls.push_back("close-pipe"); }

 private:
  Journal& journal_;
  std::optional<Sent>& sent_;
  bool refuse_;
};

struct FakeHost final : UpdateAdminHost {
  Journal journal;
  std::map<std::string, bool> fail;
  std::string self = kDir + "/KIVHostMaintenance.exe";
  std::optional<authority::UpdateSettings> stored;
  std::optional<Sent> sent;
  bool broker_refuses = false;
  std::optional<bool> connect_ctx_has_deadline;

  FakeHost() {
    authority::UpdateSettings s = authority::DefaultUpdateSettings(Installation());
    s.Revision = 41;
    stored = s;
  }
  Status Step(const std::string& name) {
    journal.calls.push_back(name);
    if (fail.count(name)) return Fail(Error::New(name + " failed"));
    return Ok();
  }
  Status SafeDLLSearch() override { return Step("safe-dll-search"); }
  Status RequireMaintenanceToken() override { return Step("maintenance-token"); }
  Result<PackageRef> OpenMaintenancePackage() override {
    if (Status s = Step("open-package"); !s) return Fail(s.error());
    return PackageRef(std::make_unique<FakePackage>(journal));
  }
  Result<std::string> SelfImage() override {
    if (Status s = Step("self-image"); !s) return Fail(s.error());
    return self;
  }
  Result<authority::UpdateSettings> StoredSettings(const OpenedPackage&) override {
    if (Status s = Step("stored-settings"); !s) return Fail(s.error());
    if (!stored) return Fail(Error::New("no settings file"));
    return *stored;
  }
  Result<std::unique_ptr<UpdateAdminPipe>> ConnectAdmin(const Context& ctx, const OpenedPackage&) override {
    connect_ctx_has_deadline = ctx.Deadline().has_value();
    if (Status s = Step("connect"); !s) return Fail(s.error());
    return std::unique_ptr<UpdateAdminPipe>(std::make_unique<FakePipe>(journal, sent, broker_refuses));
  }
};

TEST(UpdateAdministrator, SettingsFlagsMakeTheRequestFromTheStoredSettings) {
  struct Row {
    int flags;
    std::string stored_channel;
    std::string channel, install, principal;
    uint32_t consent;
    bool check, download;
  };
  const std::vector<Row> rows = {
      {0, "beta", "beta", "ask", "", 0, false, false},
      {0, "stable", "stable", "ask", "", 0, false, false},
      {1, "stable", "stable", "ask", "", 0, true, false},
      {2, "beta", "beta", "ask", "", 0, false, true},
      {3, "stable", "stable", "ask", "", 0, true, true},
      {4, "stable", "beta", "automatic-beta", "admin", 1, false, false},
      {7, "beta", "beta", "automatic-beta", "admin", 1, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.flags);
    FakeHost host;
    host.stored->Channel = row.stored_channel;
    // A stored automatic installation whose bits are cleared must come back to asking.
    if (row.stored_channel == "beta") {
      host.stored->Install = "automatic-beta";
      host.stored->BetaConsentVersion = 1;
      host.stored->Principal = "S-1-5-21-9-9-9-500";
    }
    FakeClock clock;
    ASSERT_TRUE(RunUpdateAdministrator(host, clock, "update-settings", std::to_string(row.flags), ""));
    ASSERT_TRUE(host.sent.has_value());
    EXPECT_EQ(host.sent->op, machineservice::kOpUpdateSettings);
    const authority::UpdateRequest& r = host.sent->request;
    EXPECT_EQ(r.Action, "settings");
    EXPECT_EQ(r.CandidateID, "");
    ASSERT_TRUE(r.Settings.has_value());
    EXPECT_EQ(r.Settings->Version, 1u);
    EXPECT_EQ(r.Settings->InstallationID, Installation());
    EXPECT_EQ(r.Settings->Revision, 42u);
    EXPECT_EQ(r.Settings->Channel, row.channel);
    EXPECT_EQ(r.Settings->Install, row.install);
    EXPECT_EQ(r.Settings->Principal, row.principal);
    EXPECT_EQ(r.Settings->BetaConsentVersion, row.consent);
    EXPECT_EQ(r.Settings->AutoCheck, row.check);
    EXPECT_EQ(r.Settings->AutoDownload, row.download);
    EXPECT_EQ(host.connect_ctx_has_deadline, std::optional<bool>(true));
    EXPECT_TRUE(host.journal.Called("close-pipe"));
    EXPECT_TRUE(host.journal.Called("close-package"));
  }
}

TEST(UpdateAdministrator, InstallWordsPickTheAction) {
  for (auto [word, action] : std::vector<std::pair<std::string, std::string>>{{"idle", "install"},
                                                                               {"interrupt", "install-now"}}) {
    FakeHost host;
    FakeClock clock;
    ASSERT_TRUE(RunUpdateAdministrator(host, clock, "update-install", kCandidate, word));
    ASSERT_TRUE(host.sent.has_value());
    EXPECT_EQ(host.sent->op, machineservice::kOpUpdateInstall);
    EXPECT_EQ(host.sent->request.Action, action);
    EXPECT_EQ(host.sent->request.CandidateID, kCandidate);
    EXPECT_FALSE(host.sent->request.Settings.has_value());
    EXPECT_FALSE(host.journal.Called("stored-settings"));
  }
}

TEST(UpdateAdministrator, LocalRefusalsOpenNoPipe) {
  struct Row {
    std::string name;
    std::string verb, first, second;
    std::function<void(FakeHost&)> setup;
    bool refusal;  // the fixed refusal, else the host's own error
  };
  std::string upper = kCandidate;
  upper[5] = 'C';
  const std::vector<Row> rows = {
      {"flags 8", "update-settings", "8", "", nullptr, true},
      {"flags -1", "update-settings", "-1", "", nullptr, true},
      {"flags not a number", "update-settings", "three", "", nullptr, true},
      {"flags with a tail", "update-settings", "3x", "", nullptr, true},
      {"empty flags", "update-settings", "", "", nullptr, true},
      {"sign alone", "update-settings", "+", "", nullptr, true},
      {"second word for settings", "update-settings", "3", "x", nullptr, true},
      {"upper-case candidate", "update-install", upper, "idle", nullptr, true},
      {"short candidate", "update-install", kCandidate.substr(1), "interrupt", nullptr, true},
      {"other install word", "update-install", kCandidate, "later", nullptr, true},
      {"install word case", "update-install", kCandidate, "Idle", nullptr, true},
      {"copy elsewhere", "update-install", kCandidate, "idle",
       [](FakeHost& h) { h.self = "/var/tmp/elsewhere/KIVHostMaintenance.exe"; }, true},
      {"own path unknown", "update-install", kCandidate, "idle", [](FakeHost& h) { h.fail["self-image"] = true; },
       true},
      {"no maintenance token", "update-install", kCandidate, "idle",
       [](FakeHost& h) { h.fail["maintenance-token"] = true; }, true},
      {"library search", "update-settings", "1", "", [](FakeHost& h) { h.fail["safe-dll-search"] = true; }, true},
      {"package does not open", "update-settings", "1", "", [](FakeHost& h) { h.fail["open-package"] = true; },
       false},
      {"no settings file", "update-settings", "1", "", [](FakeHost& h) { h.stored.reset(); }, false},
      {"invalid stored settings", "update-settings", "1", "", [](FakeHost& h) { h.stored->Version = 2; }, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeHost host;
    if (row.setup) row.setup(host);
    FakeClock clock;
    Status s = RunUpdateAdministrator(host, clock, row.verb, row.first, row.second);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(Is(s.error(), ErrAuthorityRefused()), row.refusal) << s.error().Text();
    EXPECT_FALSE(host.journal.Called("connect"));
    EXPECT_FALSE(host.sent.has_value());
    if (host.journal.Called("open-package") && !host.fail.count("open-package")) {
      EXPECT_TRUE(host.journal.Called("close-package"));
    }
  }
}

TEST(UpdateAdministrator, TheBrokersVerdictIsTheResult) {
  FakeHost refused;
  refused.broker_refuses = true;
  FakeClock clock;
  Status s = RunUpdateAdministrator(refused, clock, "update-install", kCandidate, "interrupt");
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(Is(s.error(), ErrAuthorityRefused()));
  EXPECT_TRUE(refused.journal.Called("close-pipe"));

  FakeHost unreachable;
  unreachable.fail["connect"] = true;
  Status c = RunUpdateAdministrator(unreachable, clock, "update-settings", "5", "");
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Text(), "connect failed");

  // The entry turns either into exit code 2, and an accepted request into 0.
  Verbs verbs;
  FakeHost ok;
  BindUpdateAdministrator(verbs, ok, clock);
  EXPECT_EQ(RunEntry(std::vector<std::string>{"KIVHostMaintenance.exe", "update-settings", "5"}, verbs), kExitSuccess);
  ASSERT_TRUE(ok.sent.has_value());
  EXPECT_TRUE(ok.sent->request.Settings->AutoCheck);
  EXPECT_FALSE(ok.sent->request.Settings->AutoDownload);
  BindUpdateAdministrator(verbs, refused, clock);
  EXPECT_EQ(RunEntry(std::vector<std::string>{"KIVHostMaintenance.exe", "update-install", kCandidate, "idle"}, verbs),
            kExitFailure);
}

// The request on the wire: operation 50, mode 0, a body holding only the update request.
class ClientUpdatePipeTest : public machineservice::pipetest::BrokerPipeTest {};

TEST_F(ClientUpdatePipeTest, SendsOnlyTheUpdateRequestAndTakesTheRefusedFlag) {
  using namespace machineservice;           // NOLINT
  using namespace machineservice::pipetest;  // NOLINT
  for (bool refuse : {false, true}) {
    SCOPED_TRACE(refuse);
    auto server = Server(kAdminPipeName);
    ASSERT_NE(server, nullptr);
    OneCallServer call{server.get(), refuse};
    call.Start();
    auto ctx = WithTimeout(Context::Background(), std::chrono::seconds(30));
    auto client = Client::NewClientContext(ctx.first, env_, kAdminPipeName, SelfAuth());
    ASSERT_TRUE(client.has_value()) << client.error().Text();
    ClientUpdatePipe pipe(std::move(*client));
    authority::UpdateRequest request{"install-now", kCandidate, std::nullopt};
    Status s = pipe.Send(kOpUpdateInstall, request);
    pipe.Close();
    call.Join();
    EXPECT_EQ(s.has_value(), !refuse);
    if (refuse) {
      EXPECT_TRUE(Is(s.error(), ErrAuthorityRefused()));
    }
    ASSERT_TRUE(call.seen_frame.has_value());
    EXPECT_EQ(call.seen_frame->Operation, kOpUpdateInstall);
    EXPECT_EQ(call.seen_frame->Mode, kModeNone);
    ASSERT_TRUE(call.seen_body.has_value());
    Result<PublicDetail> body = DecodePublicDetail(*call.seen_body);
    ASSERT_TRUE(body.has_value());
    PublicDetail only;
    only.Updates = json::ToValue(request);
    EXPECT_TRUE(*body == only);
    Result<authority::UpdateRequest> decoded = json::FromValue<authority::UpdateRequest>(body->Updates);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->Action, "install-now");
    EXPECT_EQ(decoded->CandidateID, kCandidate);
  }
}

}  // namespace
}  // namespace kiv::host::maintenance
