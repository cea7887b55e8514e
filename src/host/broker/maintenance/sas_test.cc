#include "host/broker/maintenance/sas.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "host/broker/maintenance/maintenance_testing.h"
#include "host/machineservice/refusal.h"

namespace kiv::host::broker {

using custody::ID16;
using custody::Policy;

namespace {

using machineservice::ErrAuthorityRefused;
using platform::RegistryValue;

sasValue Dword(uint32_t v) {
  RegistryValue r = RegistryValue::Dword(v);
  return {true, r.type, r.data};
}
sasValue Text(std::string_view s) { return {true, platform::kRegSz, ToBytes(s)}; }

class FakeJoin final : public MachineJoin {
 public:
  Result<uint32_t> JoinStatus() const override { return status; }
  Result<bool> AadJoined() const override { return aad; }
  uint32_t status = 2;
  bool aad = false;
};

class FakeAdmission final : public SASAdmission {
 public:
  bool ManagementAllowed() override { return management; }
  bool OwnerConfigurationAllowed(const machineservice::Peer&) override { return owner; }
  bool management = true;
  bool owner = true;
};

class SASPolicyTest : public ::testing::Test {
 public:
  void SetUp() override {
    m_ = testing::ProvisionedMachine::Make();
    ASSERT_TRUE(m_);
    m_->MakePolicyKey();
    store_ = m_->OpenStore(&policy_);
    ASSERT_TRUE(store_);
    deps_.store = store_.get();
    deps_.policy = [this] { return policy_; };
    deps_.registry = m_->registry.get();
    deps_.join = join_;
  }

  platform::RegistryKey Key() { return *m_->registry->Open(platform::Hive::LocalMachine(), kSASPolicyKey); }
  void SetValue(const sasValue& v) {
    if (v.Present) {
      ASSERT_TRUE(Key().Set(kSASValueName, RegistryValue{v.Type, v.Raw}));
    } else {
      (void)Key().DeleteValue(kSASValueName);
    }
  }
  sasValue Value() {
    Result<sasValue> v = readSASValue(Key());
    EXPECT_TRUE(v);
    return v ? *v : sasValue{true, 0xFFFF, {}};
  }
  // The value as stored, whatever its length.
  std::optional<RegistryValue> Stored() {
    Result<RegistryValue> v = Key().Query(kSASValueName);
    return v ? std::optional<RegistryValue>(*v) : std::nullopt;
  }
  std::optional<sasPolicyReceipt> Receipt() {
    Result<std::optional<Bytes>> bytes = store_->ReadSASPolicyReceipt();
    EXPECT_TRUE(bytes);
    if (!bytes || !bytes->has_value()) return std::nullopt;
    Result<sasPolicyReceipt> r = DecodeSASPolicyReceipt(**bytes);
    EXPECT_TRUE(r);
    return r ? std::optional<sasPolicyReceipt>(*r) : std::nullopt;
  }
  sasPolicyReceipt ReceiptOf(const sasValue& previous, std::string phase) {
    return {1, policy_.InstallationID, policy_.OwnerSID, previous, std::move(phase)};
  }
  void Save(const sasPolicyReceipt& r) {
    ASSERT_TRUE(store_->CommitSASPolicyReceipt(AsBytes(EncodeSASPolicyReceipt(r))));
  }

  std::unique_ptr<testing::ProvisionedMachine> m_;
  std::unique_ptr<custody::FilePolicyStore> store_;
  Policy policy_;
  std::shared_ptr<FakeJoin> join_ = std::make_shared<FakeJoin>();
  SASPolicyDeps deps_;
};

TEST(SASPolicyReceipt, EncodesMembersInOrderAndDecodesStrictly) {
  ID16 inst{};
  inst[0] = 9;
  sasPolicyReceipt r{1, inst, "S-1-5-21-1", sasValue{}, "pending"};
  std::string text = EncodeSASPolicyReceipt(r);
  EXPECT_EQ(text,
            "{\"V\":1,\"Installation\":[9,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],\"Owner\":\"S-1-5-21-1\","
            "\"Previous\":{\"Present\":false,\"Type\":0,\"Raw\":null},\"Phase\":\"pending\"}");
  r.Previous = Text("0");
  text = EncodeSASPolicyReceipt(r);
  EXPECT_NE(text.find("\"Raw\":\"MA==\""), std::string::npos) << text;
  Result<sasPolicyReceipt> back = DecodeSASPolicyReceipt(AsBytes(text));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);

  const std::string good = text;
  for (std::string bad : {good + " x", good.substr(0, good.size() - 1) + ",\"Extra\":1}",
                          good.substr(0, good.size() - 1) + ",\"V\":1}", std::string("{\"V\":1}"),
                          good.substr(0, good.find("MA==")) + "\"}" /* broken */, std::string()}) {
    EXPECT_FALSE(DecodeSASPolicyReceipt(AsBytes(bad))) << bad;
  }
  std::string empty_raw = good;
  empty_raw.replace(empty_raw.find("\"MA==\""), 6, "\"\"");
  EXPECT_FALSE(DecodeSASPolicyReceipt(AsBytes(empty_raw))) << "an empty value is written as null";
}

// Every phase keeps its stored text, and a receipt moves only along the table's rows: a set-up
// begins over any receipt, it is aborted or applied only while pending, undone only once
// applied; any other move leaves the receipt's text as it was, an unknown one included.
TEST(SASPolicyReceipt, PhasesMoveOnlyAlongTheirTable) {
  using P = SASReceiptPhase;
  using M = SASReceiptMove;
  const std::vector<std::pair<P, std::string_view>> texts = {
      {P::kPending, "pending"}, {P::kAborted, "aborted"}, {P::kApplied, "applied"}, {P::kUndone, "undone"}};
  for (const auto& [phase, text] : texts) {
    EXPECT_EQ(SASReceiptPhaseText(phase), text);
    EXPECT_EQ(SASReceiptPhaseOf(text), phase) << text;
  }
  for (std::string_view unknown : {"", "Pending", "done", "pending "}) {
    EXPECT_EQ(SASReceiptPhaseOf(unknown), std::nullopt) << unknown;
  }

  // From each stored text (and an unknown one), each move: the text after it, or none.
  const std::vector<std::string> froms = {"", "bogus", "pending", "aborted", "applied", "undone"};
  const std::map<std::pair<std::string, M>, std::string> rows = {
      {{"", M::kBegin}, "pending"},        {{"bogus", M::kBegin}, "pending"},
      {{"pending", M::kBegin}, "pending"}, {{"aborted", M::kBegin}, "pending"},
      {{"applied", M::kBegin}, "pending"}, {{"undone", M::kBegin}, "pending"},
      {{"pending", M::kAbort}, "aborted"}, {{"pending", M::kApply}, "applied"},
      {{"applied", M::kUndo}, "undone"},
  };
  for (const std::string& from : froms) {
    for (M move : {M::kBegin, M::kAbort, M::kApply, M::kUndo}) {
      SCOPED_TRACE(from + " move " + std::to_string(static_cast<int>(move)));
      sasPolicyReceipt r{1, {}, "o", sasValue{}, from};
      auto row = rows.find({from, move});
      EXPECT_EQ(r.Move(move), row != rows.end());
      EXPECT_EQ(r.Phase, row != rows.end() ? row->second : from);
      EXPECT_EQ(SASReceiptTransition(SASReceiptPhaseOf(from), move).has_value(), row != rows.end());
    }
  }
}

TEST(SASPolicyReceipt, ApplyMovesThroughItsPhases) {
  struct Case {
    const char* name;
    std::optional<sasValue> reread;  // nullopt: the read fails
    bool managed;
    bool write_fails;
    std::optional<sasValue> back;
    std::vector<std::string> saved;
    bool ok;
    size_t errors;  // lines of the joined error
  };
  const sasValue prev = Dword(0);
  const Case cases[] = {
      {"applied", prev, true, false, BrokerSASValue(), {"pending", "applied"}, true, 0},
      {"value changed meanwhile", Dword(5), true, false, {}, {"pending", "aborted"}, false, 1},
      {"read failed", std::nullopt, true, false, {}, {"pending", "aborted"}, false, 2},
      {"no longer managed", prev, false, false, {}, {"pending", "aborted"}, false, 1},
      {"write failed", prev, true, true, {}, {"pending"}, false, 1},
      {"read back differs", prev, true, false, Dword(7), {"pending"}, false, 1},
  };
  for (const Case& c : cases) {
    std::vector<std::string> saved;
    int reads = 0;
    sasReceiptOps ops;
    ops.save = [&](const sasPolicyReceipt& r) {
      saved.push_back(r.Phase);
      return Ok();
    };
    ops.read = [&]() -> Result<sasValue> {
      const std::optional<sasValue>& v = reads++ == 0 ? c.reread : c.back;
      if (!v) return Fail(Error::New("registry read failed"));
      return *v;
    };
    ops.managed = [&] { return c.managed; };
    ops.write = [&](const sasValue& v) -> Status {
      EXPECT_EQ(v, BrokerSASValue());
      if (c.write_fails) return Fail(ErrAuthorityRefused());
      return Ok();
    };
    Status s = applySASPolicyReceipt(ops, {1, {}, "o", prev, ""});
    EXPECT_EQ(bool(s), c.ok) << c.name;
    EXPECT_EQ(saved, c.saved) << c.name;
    if (!s) {
      EXPECT_TRUE(Is(s.error(), ErrAuthorityRefused())) << c.name;
      std::string text = s.error().Text();
      EXPECT_EQ(text.rfind(ErrAuthorityRefused().Text(), 0), 0u) << c.name << ": the refusal first: " << text;
      EXPECT_EQ(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1, c.errors) << c.name << text;
    }
  }
}

TEST(SASPolicyReceipt, RestoreOnlyAnAppliedReceiptOverTheBrokersValue) {
  ID16 inst{};
  inst[3] = 1;
  const sasPolicyReceipt base{1, inst, "S-1", Text("0"), "applied"};
  struct Case {
    const char* name;
    sasPolicyReceipt r;
    sasValue current;
    bool ok, now;
  };
  auto with = [&](auto change) {
    sasPolicyReceipt r = base;
    change(r);
    return r;
  };
  const Case cases[] = {
      {"applied", base, BrokerSASValue(), true, true},
      {"value changed", base, Dword(3), true, false},
      {"pending", with([](auto& r) { r.Phase = "pending"; }), BrokerSASValue(), true, false},
      {"aborted", with([](auto& r) { r.Phase = "aborted"; }), BrokerSASValue(), true, false},
      {"unknown phase", with([](auto& r) { r.Phase = "done"; }), BrokerSASValue(), false, false},
      {"other version", with([](auto& r) { r.V = 2; }), BrokerSASValue(), false, false},
      {"other owner", with([](auto& r) { r.Owner = "S-2"; }), BrokerSASValue(), false, false},
      {"other installation", with([](auto& r) { r.Installation[0] = 1; }), BrokerSASValue(), false, false},
      {"absent with a type", with([](auto& r) { r.Previous = {false, 4, {}}; }), BrokerSASValue(), false, false},
      {"absent with bytes", with([](auto& r) { r.Previous = {false, 0, Bytes{std::byte{1}}}; }), BrokerSASValue(), false, false},
      {"too long", with([](auto& r) { r.Previous.Raw.resize(kSASValueLimit + 1); }), BrokerSASValue(), false, false},
  };
  for (const Case& c : cases) {
    Result<sasRestore> r = sasRestoreValue(c.current, "S-1", inst, c.r);
    ASSERT_EQ(bool(r), c.ok) << c.name;
    if (r) {
      EXPECT_EQ(r->now, c.now) << c.name;
      if (r->now) {
        EXPECT_EQ(r->value, base.Previous) << c.name;
      }
    }
  }
}

TEST_F(SASPolicyTest, SetUpAndUndoRestoreTheExactPreviousValue) {
  struct Case {
    const char* name;
    sasValue before;
  };
  const Case cases[] = {
      {"absent", sasValue{}},
      {"string zero", Text("0")},
      {"dword zero", Dword(0)},
      {"qword one", {true, platform::kRegQword, RegistryValue::Qword(1).data}},
      {"binary", {true, platform::kRegBinary, Bytes{std::byte{1}, std::byte{0}, std::byte{0}, std::byte{0}}}},
  };
  for (const Case& c : cases) {
    SetValue(c.before);
    ASSERT_TRUE(changeSASPolicy(deps_, false)) << c.name;
    EXPECT_EQ(Value(), BrokerSASValue()) << c.name;
    std::optional<sasPolicyReceipt> r = Receipt();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->Phase, "applied") << c.name;
    EXPECT_EQ(r->Previous, c.before) << c.name;
    EXPECT_EQ(r->Installation, policy_.InstallationID);
    EXPECT_EQ(r->Owner, policy_.OwnerSID);
    EXPECT_TRUE(changeSASPolicy(deps_, false)) << c.name << ": the value already allows services";
    EXPECT_EQ(Receipt(), r) << c.name << ": a set-up that writes nothing keeps the receipt";

    ASSERT_TRUE(changeSASPolicy(deps_, true)) << c.name;
    EXPECT_EQ(Value(), c.before) << c.name;
    EXPECT_EQ(Receipt()->Phase, "undone") << c.name;
    EXPECT_TRUE(changeSASPolicy(deps_, true)) << c.name << ": undo of an undone receipt changes nothing";
    EXPECT_EQ(Value(), c.before) << c.name;
  }
}

TEST_F(SASPolicyTest, AValueThatAlreadyAllowsServicesIsLeftWithoutAReceipt) {
  SetValue(Dword(3));
  ASSERT_TRUE(changeSASPolicy(deps_, false));
  EXPECT_EQ(Value(), Dword(3));
  EXPECT_FALSE(Receipt());
  EXPECT_TRUE(changeSASPolicy(deps_, true)) << "undo with no receipt";
  EXPECT_EQ(Value(), Dword(3));
}

TEST_F(SASPolicyTest, RefusedWithoutTouchingTheValue) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool undo;
  };
  const std::string long_text(kSASValueLimit + 1, 'x');
  const Case cases[] = {
      {"a value over 4096 bytes, set-up", [&] { SetValue(Text(long_text)); }, false},
      {"a value over 4096 bytes, undo",
       [&] {
         SetValue(Text(long_text));
         Save(ReceiptOf(Dword(0), "applied"));
       },
       true},
      {"undo of an aborted receipt",
       [&] {
         SetValue(Dword(0));
         Save(ReceiptOf(Text("0"), "aborted"));
       },
       true},
      {"undo after the value changed",
       [&] {
         SetValue(Dword(3));
         Save(ReceiptOf(Dword(0), "applied"));
       },
       true},
      {"a receipt of another owner",
       [&] {
         SetValue(Dword(0));
         sasPolicyReceipt r = ReceiptOf(Dword(0), "undone");
         r.Owner = "S-1-5-21-1-1-1-1";
         Save(r);
       },
       false},
      {"a receipt with an unknown member",
       [&] {
         SetValue(Dword(0));
         std::string text = EncodeSASPolicyReceipt(ReceiptOf(Dword(0), "undone"));
         text.insert(text.size() - 1, ",\"X\":1");
         ASSERT_TRUE(store_->CommitSASPolicyReceipt(AsBytes(text)));
       },
       false},
      {"a receipt file of 8193 bytes",
       [&] {
         SetValue(Dword(0));
         std::ofstream(m_->broker + "/sas-policy-receipt.json", std::ios::binary | std::ios::app)
             << std::string(custody::kSASReceiptLimit + 1, ' ');
       },
       true},
      {"Group Policy present",
       [&] {
         SetValue(Dword(0));
         Result<platform::SecurityDescriptor> sd = platform::ParseSDDL("O:SYG:SYD:P(A;;KA;;;SY)");
         ASSERT_TRUE(m_->registry->Create(platform::Hive::LocalMachine(), kGroupPolicyHistoryKey, *sd));
       },
       false},
      {"domain joined", [&] {
         SetValue(Dword(0));
         join_->status = kNetSetupDomainName;
       },
       false},
      {"Entra joined", [&] {
         SetValue(Dword(0));
         join_->aad = true;
       },
       false},
  };
  for (const Case& c : cases) {
    SetUp();
    c.arrange();
    const std::optional<RegistryValue> before = Stored();
    Result<std::optional<Bytes>> receipt_before = store_->ReadSASPolicyReceipt();
    Status s = changeSASPolicy(deps_, c.undo);
    ASSERT_FALSE(s) << c.name;
    EXPECT_TRUE(Is(s.error(), ErrAuthorityRefused())) << c.name << ": " << s.error().Text();
    EXPECT_EQ(Stored(), before) << c.name;
    Result<std::optional<Bytes>> receipt_after = store_->ReadSASPolicyReceipt();
    EXPECT_EQ(bool(receipt_before), bool(receipt_after)) << c.name;
    if (receipt_before && receipt_after) {
      EXPECT_EQ(*receipt_before, *receipt_after) << c.name;
    }
  }
}

TEST_F(SASPolicyTest, AdmissionOfOperations44And45) {
  machineservice::Peer owner;
  owner.roles = {machineservice::Role::Operator};
  struct Case {
    const char* name;
    std::function<void(machineservice::Peer&, machineservice::PublicDetail&, FakeAdmission&)> change;
    bool ok;
  };
  const Case cases[] = {
      {"the owner", [](auto&, auto&, auto&) {}, true},
      {"a body member", [](auto&, auto& d, auto&) { d.Connections = 1; }, false},
      {"another body member", [](auto&, auto& d, auto&) { d.ImportPipe = "x"; }, false},
      {"a SYSTEM caller", [](auto& p, auto&, auto&) { p.roles = {machineservice::Role::System}; }, false},
      {"management in progress", [](auto&, auto&, auto& a) { a.management = false; }, false},
      {"not the owner", [](auto&, auto&, auto& a) { a.owner = false; }, false},
  };
  for (const Case& c : cases) {
    SetValue(Dword(0));
    (void)std::filesystem::remove(m_->broker + "/sas-policy-receipt.json");
    machineservice::Peer peer = owner;
    machineservice::PublicDetail detail;
    FakeAdmission admission;
    c.change(peer, detail, admission);
    Status s = configureSASPolicy(deps_, admission, false, peer, detail);
    EXPECT_EQ(bool(s), c.ok) << c.name;
    EXPECT_EQ(Value(), c.ok ? BrokerSASValue() : Dword(0)) << c.name;
  }
  SetValue(BrokerSASValue());
  Save(ReceiptOf(Dword(0), "applied"));
  join_->status = kNetSetupDomainName;
  FakeAdmission admission;
  EXPECT_FALSE(configureSASPolicy(deps_, admission, true, owner, {})) << "a domain-joined machine refuses undo";
  EXPECT_EQ(Value(), BrokerSASValue());
}

// A set-up or undo cut off between the registry and the receipt: the next operation reads the
// value back and moves the receipt on.
TEST_F(SASPolicyTest, AReceiptBehindTheValueIsSettledFromIt) {
  struct Case {
    const char* name;
    sasValue value;
    const char* phase;
    bool undo;
    bool ok;
    sasValue value_after;
    const char* phase_after;
  };
  const sasValue prev = Dword(0);
  const Case cases[] = {
      {"pending, written: undo restores", BrokerSASValue(), "pending", true, true, prev, "undone"},
      {"pending, written: set-up stands", BrokerSASValue(), "pending", false, true, BrokerSASValue(), "applied"},
      {"pending, not written: set-up runs", prev, "pending", false, true, BrokerSASValue(), "applied"},
      {"pending, not written: undo refused", prev, "pending", true, false, prev, "aborted"},
      {"pending, changed by another: undo refused", Dword(9), "pending", true, false, Dword(9), "pending"},
      {"applied, restored: undo done", prev, "applied", true, true, prev, "undone"},
      {"applied, restored: set-up runs", prev, "applied", false, true, BrokerSASValue(), "applied"},
  };
  for (const Case& c : cases) {
    SetValue(c.value);
    Save(ReceiptOf(prev, c.phase));
    Status s = changeSASPolicy(deps_, c.undo);
    EXPECT_EQ(bool(s), c.ok) << c.name << (s ? "" : ": " + s.error().Text());
    EXPECT_EQ(Value(), c.value_after) << c.name;
    EXPECT_EQ(Receipt()->Phase, c.phase_after) << c.name;
  }
}

TEST_F(SASPolicyTest, RemovalRestoresWhatTheReceiptAllows) {
  const sasValue prev = Text("0");
  struct Case {
    const char* name;
    sasValue value;
    std::optional<const char*> phase;  // no receipt when empty
    bool managed;
    bool ok;
    sasValue value_after;
  };
  const Case cases[] = {
      {"no receipt", BrokerSASValue(), std::nullopt, true, true, BrokerSASValue()},
      {"applied", BrokerSASValue(), "applied", true, true, prev},
      {"pending and written", BrokerSASValue(), "pending", true, true, prev},
      {"pending and not written", prev, "pending", true, true, prev},
      {"undone", Dword(5), "undone", true, true, Dword(5)},
      {"aborted", BrokerSASValue(), "aborted", true, true, BrokerSASValue()},
      {"value changed since", Dword(3), "applied", true, true, Dword(3)},
      {"machine now managed", BrokerSASValue(), "applied", false, true, BrokerSASValue()},
  };
  for (const Case& c : cases) {
    SetValue(c.value);
    (void)std::filesystem::remove(m_->broker + "/sas-policy-receipt.json");
    if (c.phase) Save(ReceiptOf(prev, *c.phase));
    join_->status = c.managed ? 2 : kNetSetupDomainName;
    Status s = restoreSASPolicyForRemoval(deps_, policy_);
    EXPECT_EQ(bool(s), c.ok) << c.name << (s ? "" : ": " + s.error().Text());
    EXPECT_EQ(Value(), c.value_after) << c.name;
  }
  join_->status = 2;
  SetValue(BrokerSASValue());
  sasPolicyReceipt other = ReceiptOf(prev, "applied");
  other.Installation[0] ^= 1;
  Save(other);
  Status s = restoreSASPolicyForRemoval(deps_, policy_);
  ASSERT_FALSE(s) << "a receipt of another installation fails removal";
  EXPECT_TRUE(Is(s.error(), ErrAuthorityRefused()));
  EXPECT_EQ(Value(), BrokerSASValue());
}

// Each write of a set-up and an undo, cut off by SIGKILL in a child process: the receipt and the
// value read as the old or the new content, never torn, and the next run completes the request.
TEST_F(SASPolicyTest, KilledAtEachWriteTheNextRunMovesOn) {
  const sasValue prev = Text("0");
  for (bool undo : {false, true}) {
    int completed_at = 0;
    for (int kill_at = 1; kill_at < 64 && completed_at == 0; ++kill_at) {
      // The state before the request.
      SetValue(undo ? BrokerSASValue() : prev);
      (void)std::filesystem::remove(m_->broker + "/sas-policy-receipt.json");
      if (undo) Save(ReceiptOf(prev, "applied"));

      std::optional<testing::KilledRun> run = testing::RunInChildKilledAt(kill_at, [&](const auto& hook) {
        custody::StoreDeps sd = m_->deps.store;
        sd.step_hook = hook;
        auto opened = custody::FilePolicyStore::Open(sd, m_->data);
        if (!opened) return 3;
        SASPolicyDeps d = deps_;
        d.store = opened->store.get();
        d.hook = hook;
        return changeSASPolicy(d, undo) ? 0 : 4;
      });
      ASSERT_TRUE(run) << "kill_at " << kill_at;
      if (*run == testing::KilledRun::kCompleted) completed_at = kill_at;

      // Old or new, never torn.
      const sasValue now = Value();
      EXPECT_TRUE(now == prev || now == BrokerSASValue()) << "kill_at " << kill_at;
      std::optional<sasPolicyReceipt> r = Receipt();
      if (!undo && !r) {
        EXPECT_EQ(now, prev) << "kill_at " << kill_at << ": no receipt, no write";
      }
      ASSERT_TRUE(!r || r->Previous == prev) << "kill_at " << kill_at;

      // The next run completes the request, and its reverse then works too.
      auto store = m_->OpenStore();
      ASSERT_TRUE(store);
      SASPolicyDeps d = deps_;
      d.store = store.get();
      Status again = changeSASPolicy(d, undo);
      ASSERT_TRUE(again) << (undo ? "undo" : "set-up") << " after kill_at " << kill_at << ": " << again.error().Text();
      EXPECT_EQ(Value(), undo ? prev : BrokerSASValue()) << "kill_at " << kill_at;
      ASSERT_TRUE(changeSASPolicy(d, !undo)) << "kill_at " << kill_at;
      EXPECT_EQ(Value(), undo ? BrokerSASValue() : prev) << "kill_at " << kill_at;
    }
    // Set-up: two publications of four steps and the value's two; undo: the value's two and one
    // publication.
    EXPECT_EQ(completed_at, undo ? 7 : 11) << (undo ? "undo" : "set-up");
  }
}

}  // namespace
}  // namespace kiv::host::broker
