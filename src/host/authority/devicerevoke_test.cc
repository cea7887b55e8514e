// The device revoke ceremony on its own: the lifecycle of a "list" and a "remove", and seeded
// random sequences of steps checked against a reference that keeps the revoke's record as flags
// (prepared, authorized, consumed, completed), the way the ceremony is described.
#include "host/authority/devicerevoke.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace kiv::host::authority {

using machineservice::ConsoleIdentity;
using machineservice::Instance;

namespace {

const Instance kCaller{600, 6000};
const Instance kOtherCaller{601, 6000};
const ConsoleIdentity kOwner{"S-1-5-21-10-20-30-1001", "S-1-5-5-0-77", 1, 77};
const ConsoleIdentity kOther{"S-1-5-21-10-20-30-1002", "S-1-5-5-0-88", 1, 88};

DeviceCommand Command(std::string_view action, char device, char request) {
  DeviceCommand c;
  c.Generation = 1;
  c.RequestId = std::string(32, request);
  c.Action = std::string(action);
  if (action == "remove") {
    c.Principal = "00000000-0000-0000-0000-000000000001:00000000-0000-0000-0000-000000000002";
    c.DeviceId = std::string(64, device);
    c.EnrollmentId = "enrollment_0001-ab";
    c.ConfirmFingerprint = c.DeviceId;
  }
  return c;
}

DeviceRevokeTicket Ticket(const DeviceCommand& command, uint8_t id) {
  DeviceRevokeTicket t;
  t.ID[0] = id;
  t.Epoch[0] = 9;
  t.Caller = kCaller;
  t.Console = kOwner;
  t.Revision = 3;
  t.Generation = 2;
  t.Deadline = Time::FromUnixSeconds(1'800'000'030);
  t.Command = command;
  return t;
}

DeviceResult Result(const DeviceCommand& command, std::string_view error) {
  DeviceResult r;
  r.RequestId = command.RequestId;
  r.Error = std::string(error);
  return r;
}

// Each broken rule of a device command or result is the error's text; a sound one passes.
TEST(DeviceRecordValidationTest, EachBrokenRuleIsTheErrorText) {
  struct CommandCase {
    std::function<void(DeviceCommand&)> change;
    std::string rule;  // empty: valid
  };
  const std::vector<CommandCase> commands = {
      {[](DeviceCommand&) {}, ""},
      {[](DeviceCommand& c) { c.Generation = 0; }, "device command header"},
      {[](DeviceCommand& c) { c.RequestId = std::string(32, 'A'); }, "device command header"},
      {[](DeviceCommand& c) { c.ConfirmFingerprint = std::string(64, 'e'); }, "device confirmation"},
      {[](DeviceCommand& c) { c.Cursor = std::string(64, 'a'); }, "device confirmation"},
      {[](DeviceCommand& c) { c.Action = "wipe"; }, "device command action"},
      {[](DeviceCommand& c) { c = Command("list", 'd', 'f'); }, ""},
      {[](DeviceCommand& c) { c = Command("list", 'd', 'f'), c.DeviceId = "d"; }, "device command fields"},
      {[](DeviceCommand& c) { c = Command("list", 'd', 'f'), c.Cursor = std::string(64, 'a'); }, ""},
      {[](DeviceCommand& c) { c = Command("list", 'd', 'f'), c.Cursor = std::string(64, 'A'); }, "device command fields"},
      {[](DeviceCommand& c) { c = Command("repair", 'd', 'f'); }, ""},
      {[](DeviceCommand& c) { c = Command("repair", 'd', 'f'), c.Cursor = std::string(64, 'a'); },
       "device command fields"},
  };
  for (const CommandCase& k : commands) {
    DeviceCommand c = Command("remove", 'd', 'f');
    k.change(c);
    Status got = ValidateDeviceCommand(c);
    if (k.rule.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().Text();
    } else {
      ASSERT_FALSE(got.has_value()) << k.rule;
      EXPECT_EQ(got.error().Text(), k.rule);
    }
  }
  struct ResultCase {
    std::function<void(DeviceResult&)> change;
    std::string rule;
  };
  const std::vector<ResultCase> results = {
      {[](DeviceResult&) {}, ""},
      {[](DeviceResult& r) { r.PendingFleetSync = true; }, "device completion scope"},
      {[](DeviceResult& r) { r.RequestId.pop_back(); }, "device result bounds"},
      {[](DeviceResult& r) { r.Error = "busy"; }, "device result error"},
      {[](DeviceResult& r) { r.Devices.push_back(AccessDeviceView{}); }, "device result metadata"},
  };
  for (const ResultCase& k : results) {
    DeviceResult r = Result(Command("list", 'd', 'f'), "");
    k.change(r);
    Status got = ValidateDeviceResult(r);
    if (k.rule.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().Text();
    } else {
      ASSERT_FALSE(got.has_value()) << k.rule;
      EXPECT_EQ(got.error().Text(), k.rule);
    }
  }
}

TEST(DeviceRevokeMachineTest, ARemovalWalksItsSteps) {
  DeviceRevokeMachine m;
  DeviceCommand remove = Command("remove", 'd', 'f');
  DeviceRevokeTicket t = Ticket(remove, 1);
  ASSERT_TRUE(m.Begin(t));
  EXPECT_EQ(m.ticket()->Phase, "prepare");
  EXPECT_FALSE(m.HoldsStream()) << "the stream is held only once the agent is";
  EXPECT_FALSE(m.Begin(Ticket(Command("list", 'd', 'e'), 2))) << "one revoke in flight";
  EXPECT_FALSE(m.Prepared()) << "before the agent is held";
  ASSERT_TRUE(m.AgentHeld());
  EXPECT_EQ(m.ticket()->Phase, "drain");
  EXPECT_TRUE(m.HoldsStream());
  EXPECT_FALSE(m.HoldReady());
  EXPECT_FALSE(m.Authorize(kCaller, kOwner, t)) << "not prepared";
  ASSERT_TRUE(m.Prepared());
  EXPECT_EQ(m.ticket()->Phase, "drain");
  EXPECT_TRUE(m.HoldReady());
  EXPECT_FALSE(m.Prepared()) << "prepared once";
  EXPECT_FALSE(m.Authorize(kOtherCaller, kOwner, t));
  EXPECT_FALSE(m.Authorize(kCaller, kOther, t));
  ASSERT_TRUE(m.Authorize(kCaller, kOwner, t));
  EXPECT_EQ(m.ticket()->Phase, "authorized");
  EXPECT_TRUE(m.HoldReady()) << "authorized, not yet committed";
  EXPECT_EQ(m.Complete(Result(remove, "")), DeviceRevokeMachine::Completion::kRefused) << "not committed";
  Digest digest = EnrollmentDigest(remove.DeviceId, remove.EnrollmentId);
  EXPECT_FALSE(m.Barred(digest));
  std::optional<Digest> barred = m.Commit(kCaller, kOwner);
  ASSERT_TRUE(barred);
  EXPECT_EQ(*barred, digest);
  EXPECT_TRUE(m.Barred(digest));
  EXPECT_EQ(m.ticket()->Phase, "commit");
  EXPECT_TRUE(m.Uncertain());
  EXPECT_FALSE(m.Binding(t)) << "committed and not completed";
  EXPECT_FALSE(m.Retire(t));
  EXPECT_EQ(m.Complete(Result(remove, "sync-pending")), DeviceRevokeMachine::Completion::kCompleted);
  EXPECT_EQ(m.ticket()->Phase, "completed");
  ASSERT_NE(m.result(), nullptr);
  EXPECT_EQ(m.result()->Error, "sync-pending");
  std::optional<DeviceRevokeTicket> binding = m.Retire(t);
  ASSERT_TRUE(binding);
  EXPECT_TRUE(SameRevoke(*binding, t));
  EXPECT_FALSE(m.InFlight());
  EXPECT_TRUE(m.Barred(digest)) << "barred after the revoke is gone";
  m.Drop();
  EXPECT_TRUE(m.Barred(digest));
}

TEST(DeviceRevokeMachineTest, AListCompletesWithoutACommit) {
  DeviceRevokeMachine m;
  DeviceCommand list = Command("list", 'd', 'e');
  DeviceRevokeTicket t = Ticket(list, 1);
  ASSERT_TRUE(m.Begin(t));
  EXPECT_EQ(m.ticket()->Phase, "enumerate");
  EXPECT_FALSE(m.AgentHeld());
  EXPECT_FALSE(m.HoldsStream());
  EXPECT_EQ(m.Complete(Result(Command("list", 'd', 'a'), "")), DeviceRevokeMachine::Completion::kRefused)
      << "another command's result";
  EXPECT_EQ(m.Complete(Result(list, "access-store")), DeviceRevokeMachine::Completion::kFailed);
  EXPECT_EQ(m.result(), nullptr);
  EXPECT_EQ(m.Complete(Result(list, "")), DeviceRevokeMachine::Completion::kCompleted);
  EXPECT_EQ(m.ticket()->Phase, "completed");
  EXPECT_EQ(m.Complete(Result(list, "")), DeviceRevokeMachine::Completion::kRefused) << "completed once";
  std::optional<DeviceRevokeTicket> binding = m.Binding(t);
  ASSERT_TRUE(binding) << "a list has no binding but may be retired";
  EXPECT_FALSE(SameRevoke(*binding, t));
  EXPECT_FALSE(m.Retire(Ticket(list, 2))) << "another revoke";
  EXPECT_TRUE(m.Retire(t));
}

// The ceremony as its record of flags describes it.
class Reference {
 public:
  bool Begin(const DeviceRevokeTicket& t) {
    if (in_flight_) return false;
    in_flight_ = true;
    ticket_ = t;
    ticket_.Phase = t.Command.Action == "list" ? "enumerate" : "prepare";
    binding_ = {};
    prepared_ = authorized_ = consumed_ = completed_ = false;
    return true;
  }
  bool AgentHeld() {
    if (!in_flight_ || ticket_.Phase != "prepare") return false;
    ticket_.Phase = "drain";
    return true;
  }
  bool Prepared() {
    if (!in_flight_ || prepared_ || ticket_.Phase != "drain" || !Removal()) return false;
    prepared_ = true;
    return true;
  }
  bool Authorize(const Instance& caller, const ConsoleIdentity& identity, const DeviceRevokeTicket& presented) {
    if (!in_flight_ || !prepared_ || authorized_ || !(caller == ticket_.Caller) || !(identity == ticket_.Console)) {
      return false;
    }
    binding_ = presented;
    authorized_ = true;
    ticket_.Phase = "authorized";
    return true;
  }
  bool Commit(const Instance& caller, const ConsoleIdentity& identity) {
    if (!in_flight_ || !(caller == ticket_.Caller) || !(identity == ticket_.Console) || !authorized_ || consumed_) {
      return false;
    }
    consumed_ = true;
    barred_.insert(EnrollmentDigest(ticket_.Command.DeviceId, ticket_.Command.EnrollmentId));
    ticket_.Phase = "commit";
    return true;
  }
  DeviceRevokeMachine::Completion Complete(const DeviceResult& r) {
    if (!in_flight_ || completed_ || !ValidateDeviceResult(r) || r.RequestId != ticket_.Command.RequestId) {
      return DeviceRevokeMachine::Completion::kRefused;
    }
    if (Removal() && !consumed_) return DeviceRevokeMachine::Completion::kRefused;
    if (!r.Error.empty() && r.Error != "sync-pending") return DeviceRevokeMachine::Completion::kFailed;
    completed_ = true;
    ticket_.Phase = "completed";
    return DeviceRevokeMachine::Completion::kCompleted;
  }
  bool Available(const DeviceRevokeTicket& t) const {
    return in_flight_ && SameRevoke(ticket_, t) && !(consumed_ && !completed_);
  }
  bool Retire(const DeviceRevokeTicket& t) {
    if (!Available(t)) return false;
    in_flight_ = false;
    return true;
  }
  void Drop() { in_flight_ = false; }

  bool in_flight() const { return in_flight_; }
  const DeviceRevokeTicket& ticket() const { return ticket_; }
  const DeviceRevokeTicket& binding() const { return binding_; }
  bool HoldsStream() const { return in_flight_ && Removal() && ticket_.Phase != "prepare"; }
  bool Uncertain() const { return in_flight_ && consumed_ && !completed_; }
  bool HoldReady() const { return in_flight_ && prepared_ && !consumed_; }
  bool Completed() const { return in_flight_ && completed_; }
  bool Barred(const Digest& d) const { return barred_.count(d) != 0; }

 private:
  bool Removal() const { return ticket_.Command.Action == "remove"; }
  bool in_flight_ = false;
  DeviceRevokeTicket ticket_;
  DeviceRevokeTicket binding_;
  bool prepared_ = false;
  bool authorized_ = false;
  bool consumed_ = false;
  bool completed_ = false;
  std::set<Digest> barred_;
};

TEST(DeviceRevokeMachineTest, RandomSequencesAgreeWithTheRecord) {
  const DeviceCommand commands[] = {Command("list", 'a', 'a'), Command("remove", 'b', 'b'),
                                    Command("remove", 'c', 'c')};
  const char* errors[] = {"", "sync-pending", "access-store"};
  const Digest digests[] = {EnrollmentDigest(std::string(64, 'b'), "enrollment_0001-ab"),
                            EnrollmentDigest(std::string(64, 'c'), "enrollment_0001-ab")};
  uint64_t first = 0x5245564f4b45;
  int runs = 3000;
  if (const char* replay = std::getenv("KIV_MODEL_SEED")) {
    first = std::strtoull(replay, nullptr, 0);
    runs = 1;
  }
  int completed_removals = 0;  // the runs must keep reaching the end of a removal
  for (int run = 0; run < runs; ++run) {
    uint64_t seed = first + static_cast<uint64_t>(run);
    std::mt19937_64 rng(seed);
    auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    DeviceRevokeMachine m;
    Reference ref;
    std::ostringstream trace;
    uint8_t next_id = 1;
    for (int step = 0; step < 60; ++step) {
      // The tickets the parties may present: the one in flight, or one of another revoke.
      DeviceRevokeTicket presented = ref.in_flight() && pick(4) != 0 ? ref.ticket() : Ticket(commands[pick(3)], 200);
      const Instance& caller = pick(8) == 0 ? kOtherCaller : kCaller;
      const ConsoleIdentity& identity = pick(8) == 0 ? kOther : kOwner;
      // Mostly the ceremony's own steps, now and then a retire, a drop or a binding read.
      static constexpr int kWeights[] = {2, 3, 3, 3, 3, 3, 1, 1, 1};
      int op = std::discrete_distribution<int>(std::begin(kWeights), std::end(kWeights))(rng);
      bool agree = true;
      switch (op) {
        case 0: {
          DeviceRevokeTicket t = Ticket(commands[pick(3)], next_id++);
          agree = m.Begin(t) == ref.Begin(t);
          break;
        }
        case 1: agree = m.AgentHeld() == ref.AgentHeld(); break;
        case 2: agree = m.Prepared() == ref.Prepared(); break;
        case 3: agree = m.Authorize(caller, identity, presented) == ref.Authorize(caller, identity, presented); break;
        case 4: agree = m.Commit(caller, identity).has_value() == ref.Commit(caller, identity); break;
        case 5: {
          DeviceResult r = Result(ref.in_flight() && pick(4) != 0 ? ref.ticket().Command : commands[pick(3)],
                                  errors[pick(3)]);
          DeviceRevokeMachine::Completion done = m.Complete(r);
          agree = done == ref.Complete(r);
          if (done == DeviceRevokeMachine::Completion::kCompleted && r.RequestId[0] != 'a') completed_removals += 1;
          break;
        }
        case 6: agree = m.Retire(presented).has_value() == ref.Retire(presented); break;
        case 7:
          m.Drop();
          ref.Drop();
          break;
        default: {
          std::optional<DeviceRevokeTicket> binding = m.Binding(presented);
          agree = binding.has_value() == ref.Available(presented) &&
                  (!binding || (SameRevoke(*binding, ref.binding()) && binding->Phase == ref.binding().Phase));
          break;
        }
      }
      trace << " " << op;
      agree = agree && m.InFlight() == ref.in_flight() && m.HoldsStream() == ref.HoldsStream() &&
              m.Uncertain() == ref.Uncertain() && m.HoldReady() == ref.HoldReady() &&
              (m.result() != nullptr) == ref.Completed() && m.Barred(digests[0]) == ref.Barred(digests[0]) &&
              m.Barred(digests[1]) == ref.Barred(digests[1]) &&
              (!ref.in_flight() || (SameRevoke(*m.ticket(), ref.ticket()) && m.ticket()->Phase == ref.ticket().Phase));
      if (!agree) {
        ADD_FAILURE() << "seed " << seed << " (replay: KIV_MODEL_SEED=" << seed << "): the machine and the record "
                      << "disagree after the steps" << trace.str();
        return;
      }
    }
  }
  if (runs > 1) {
    EXPECT_GE(completed_removals, 200) << completed_removals;
  }
}

}  // namespace
}  // namespace kiv::host::authority
