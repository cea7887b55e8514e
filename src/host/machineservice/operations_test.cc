#include "host/machineservice/operations.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "host/machineservice/admission.h"

namespace kiv::host::machineservice {
namespace {

const ConsoleIdentity kConsole{"S-1-5-21-1-2-3-1001", "S-1-5-5-0-77", 1, 77};
const ConsoleIdentity kConsoleElevated{"S-1-5-21-1-2-3-1001", "S-1-5-5-0-78", 1, 78};
const ConsoleIdentity kOther{"S-1-5-21-1-2-3-1002", "S-1-5-5-0-88", 2, 88};
const ConsoleIdentity kOtherAdmin{"S-1-5-21-1-2-3-1003", "S-1-5-5-0-99", 3, 99};
const ConsoleIdentity kSystem{"S-1-5-18", "S-1-5-5-0-999", 0, 0x3e7};
const ConsoleIdentity kSystemInSession{"S-1-5-18", "S-1-5-5-0-999", 1, 0x3e7};
const ConsoleIdentity kRuntimeIdentity{"S-1-5-80-1-2-3-4-5", "S-1-5-5-0-90", 0, 90};
const ConsoleIdentity kWorkerIdentity{std::string(kStreamWorkerServiceSID), "S-1-5-5-0-91", 0, 91};

// One caller of each kind, as admission sees it.
const std::map<Caller, AdmissionPeer>& Callers() {
  static const std::map<Caller, AdmissionPeer> callers = {
      {Caller::Runtime, {kRuntimeIdentity, {}, {Role::Runtime}}},
      {Caller::Badge, {kConsole, {}, {Role::Helper}}},
      {Caller::BadgeAway, {kOther, {}, {Role::Helper}}},
      {Caller::Owner, {kConsole, {}, {Role::Operator}}},
      {Caller::OperatorAway, {kOther, {}, {Role::Operator}}},
      {Caller::ElevatedOperator, {kConsoleElevated, kConsole, {Role::Operator, Role::Admin, Role::Elevated}}},
      {Caller::ElevatedAdmin, {kConsoleElevated, kConsole, {Role::Admin, Role::Elevated}}},
      {Caller::ElevatedAdminAway, {kOtherAdmin, {}, {Role::Admin, Role::Elevated}}},
      {Caller::ConsoleUser, {kConsole, {}, {}}},
      {Caller::Stranger, {kOther, {}, {}}},
      {Caller::SystemService, {kSystem, {}, {Role::System, Role::Admin, Role::Elevated}}},
      {Caller::SystemOperator, {kSystem, {}, {Role::System, Role::Admin, Role::Elevated, Role::Operator}}},
      {Caller::Agent, {kSystemInSession, {}, {Role::System, Role::Agent, Role::Admin, Role::Elevated}}},
      {Caller::Worker, {kWorkerIdentity, {}, {Role::Worker}}},
  };
  return callers;
}

Frame Hello() {
  Frame h;
  h.Operation = kOpHello;
  h.Epoch.fill(0xE1);
  h.Challenge.fill(0xC1);
  h.Revision = 7;
  h.Generation = 3;
  h.Flags = kFlagStatusFrame;
  return h;
}

Frame RequestOf(const OperationRow& row, const Frame& hello) {
  Frame r;
  r.Operation = row.op;
  r.Mode = row.mode;
  r.Sequence = row.sequence;
  r.Value = row.value;
  r.Window = row.window;
  r.Flags = row.flags;
  r.Epoch = hello.Epoch;
  r.Challenge = hello.Challenge;
  r.Revision = hello.Revision;
  r.Generation = hello.Generation;
  r.RequestID.fill(0x5A);
  return r;
}

const AdmissionConsole kConsoleFacts{kConsole, true, true};

// Every row is admitted for exactly the callers it names, and every caller it does not name is
// refused; a row that no endpoint carries is refused everywhere for everyone.
TEST(OperationTableTest, EveryRowAdmitsItsCallersAndRefusesTheOthers) {
  const Frame hello = Hello();
  size_t checked = 0;
  for (const OperationRow& row : OperationTable()) {
    const Frame request = RequestOf(row, hello);
    for (const auto& [caller, peer] : Callers()) {
      if (row.endpoint == Endpoint::None) {
        for (int ep = 0; ep <= 8; ++ep) {
          EXPECT_FALSE(Authorize(ep, request, hello, peer, kConsoleFacts).has_value())
              << "op " << row.op << " on endpoint " << ep << " caller " << static_cast<uint32_t>(caller);
        }
        continue;
      }
      const bool want = Admits(row.admitted, caller);
      const bool got = Authorize(static_cast<int>(row.endpoint), request, hello, peer, kConsoleFacts)
                           .has_value();
      EXPECT_EQ(got, want) << "op " << row.op << " (" << row.handling << ") on endpoint "
                           << static_cast<int>(row.endpoint) << " caller " << static_cast<uint32_t>(caller);
      ++checked;
    }
  }
  EXPECT_GT(checked, 0u);
}

// Each row's form is a real form: it is admitted for someone (the never rows aside), and a
// change of the form's Mode past its range is refused for every caller.
TEST(OperationTableTest, RowsAreAdmittedFormsAndTheirShapeMatters) {
  const Frame hello = Hello();
  for (const OperationRow& row : OperationTable()) {
    if (row.endpoint == Endpoint::None) {
      EXPECT_EQ(row.admitted, kNobody) << row.op;
      continue;
    }
    EXPECT_NE(row.admitted, kNobody) << row.op;
    Frame wrong = RequestOf(row, hello);
    wrong.Mode = 4;
    for (const auto& [caller, peer] : Callers()) {
      EXPECT_FALSE(Authorize(static_cast<int>(row.endpoint), wrong, hello, peer, kConsoleFacts)
                       .has_value())
          << "op " << row.op << " with Mode 4, caller " << static_cast<uint32_t>(caller);
    }
  }
}

// Without a usable console observation nobody is the console user: the rows that need one are
// refused for the callers that were admitted only as the console user.
TEST(OperationTableTest, ConsoleUserRowsNeedTheObservation) {
  const Frame hello = Hello();
  const AdmissionConsole locked{kConsole, false, true};
  for (Caller caller : {Caller::Owner, Caller::Badge, Caller::ElevatedOperator}) {
    const AdmissionPeer& peer = Callers().at(caller);
    for (const OperationRow& row : OperationTable()) {
      if (row.endpoint == Endpoint::None || !Admits(row.admitted, caller)) continue;
      const bool console_only = !Admits(row.admitted, Caller::OperatorAway) &&
                                !Admits(row.admitted, Caller::ElevatedAdminAway) &&
                                !Admits(row.admitted, Caller::Stranger) && caller != Caller::ElevatedOperator;
      if (!console_only) continue;
      EXPECT_FALSE(
          Authorize(static_cast<int>(row.endpoint), RequestOf(row, hello), hello, peer, locked)
              .has_value())
          << "op " << row.op << " (" << row.handling << ") caller " << static_cast<uint32_t>(caller);
    }
  }
}

TEST(OperationTableTest, BodiesFollowTheTable) {
  std::set<Operation> with_body;
  for (const OperationRow& row : OperationTable()) {
    const bool public_body = row.request == RequestBody::Public || row.request == RequestBody::PublicEmpty;
    EXPECT_EQ(public_body, HasPublicBody(row.op)) << row.op;
  }
  EXPECT_EQ(ReplyBodyOf(Endpoint::Session, 2), ReplyBody::Session);
  EXPECT_EQ(ReplyBodyOf(Endpoint::Status, 2), ReplyBody::None);
  EXPECT_EQ(ReplyBodyOf(Endpoint::Admin, 20), ReplyBody::Empty);
  EXPECT_EQ(ReplyBodyOf(Endpoint::Status, 46), ReplyBody::UpdateStatusOnly);
  for (Operation op = 1; op <= 55; ++op) {
    EXPECT_EQ(ServedOnManagementPipe(op), op == 13 || op == 14 || op == 25 || op == 26 || op == 28 || op == 29 ||
                                              op == 41 || op == 42 || op == 43)
        << op;
  }
}

// The operations followed by one PublicDetail, as the pipe client and the broker read them from
// the rows: 5, 10, 11, 12, 13, 14, 18, 20, 21, 22, 24, 25, 28, 29 and 38 to 54.
TEST(OperationTableTest, PublicBodiesAreTheRowsWithOne) {
  const std::set<Operation> with_body = {5, 10, 11, 12, 13, 14, 18, 20, 21, 22, 24, 25, 28, 29};
  for (Operation op = 0; op <= 56; ++op) {
    const bool want = with_body.count(op) != 0 || (op >= 38 && op <= 54);
    EXPECT_EQ(HasPublicBody(op), want) << op;
  }
}

// Admission takes the first row of an operation on an endpoint: every further form of it there
// names the same filter, role rule, bodies and management pipe, and only rows no endpoint
// carries are left without them.
TEST(OperationTableTest, FormsOfOneOperationShareItsAdmission) {
  for (const OperationRow& row : OperationTable()) {
    if (row.endpoint == Endpoint::None) {
      EXPECT_EQ(row.scope, Scope::Never) << row.op;
      EXPECT_EQ(row.rule, RoleRule::Never) << row.op;
      EXPECT_FALSE(row.management_pipe) << row.op;
      continue;
    }
    EXPECT_NE(row.scope, Scope::Never) << row.op;
    EXPECT_NE(row.rule, RoleRule::Never) << row.op;
    if (row.management_pipe) {
      EXPECT_EQ(row.endpoint, Endpoint::Ruri) << row.op;
    }
    const OperationRow* first = FindOperation(row.endpoint, row.op);
    ASSERT_NE(first, nullptr) << row.op;
    EXPECT_EQ(first->scope, row.scope) << row.op << " (" << row.handling << ")";
    EXPECT_EQ(first->rule, row.rule) << row.op << " (" << row.handling << ")";
    EXPECT_EQ(first->request, row.request) << row.op << " (" << row.handling << ")";
    EXPECT_EQ(first->reply, row.reply) << row.op << " (" << row.handling << ")";
    EXPECT_EQ(first->management_pipe, row.management_pipe) << row.op << " (" << row.handling << ")";
    EXPECT_EQ(first->gate, row.gate) << row.op << " (" << row.handling << ")";
  }
}

// An operation that bypasses the gate on any endpoint does so on each of its rows, so the
// answer never depends on which row a lookup finds first.
TEST(OperationTableTest, AnOperationThatAlwaysBypassesTheGateDoesSoOnEveryRow) {
  for (const OperationRow& row : OperationTable()) {
    if (row.gate != ManagementGate::kBypassAlways) continue;
    for (const OperationRow& other : OperationTable()) {
      if (other.op != row.op) continue;
      EXPECT_EQ(other.gate, ManagementGate::kBypassAlways) << other.op << " (" << other.handling << ")";
    }
  }
}

}  // namespace
}  // namespace kiv::host::machineservice
