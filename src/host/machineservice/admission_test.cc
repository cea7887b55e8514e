#include "host/machineservice/admission.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"

namespace kiv::host::machineservice {
namespace {

const ConsoleIdentity kConsole{"S-1-5-21-1-2-3-1000", "S-1-5-5-0-77", 1, 77};
const ConsoleIdentity kOther{"S-1-5-21-1-2-3-1001", "S-1-5-5-0-78", 2, 78};
const ConsoleIdentity kAdminFull{"S-1-5-21-1-2-3-1000", "S-1-5-5-0-79", 1, 79};
const ConsoleIdentity kService{"S-1-5-80-1-2-3-4-5", "S-1-5-5-0-90", 0, 90};
const ConsoleIdentity kSystem0{"S-1-5-18", "S-1-5-5-0-999", 0, 0x3e7};
const ConsoleIdentity kSystem1{"S-1-5-18", "S-1-5-5-0-999", 1, 0x3e7};

const AdmissionConsole kUsableConsole{kConsole, true, true};

AdmissionPeer P(ConsoleIdentity id, RoleFlags roles, ConsoleIdentity linked = {}) { return {id, linked, roles}; }

const AdmissionPeer kOperatorUser = P(kConsole, {Role::Operator});
const AdmissionPeer kPlainUser = P(kConsole, {});
const AdmissionPeer kOtherOperator = P(kOther, {Role::Operator});
const AdmissionPeer kElevatedAdmin = P(kAdminFull, {Role::Admin, Role::Elevated}, kConsole);
const AdmissionPeer kElevatedOperatorAdmin = P(kAdminFull, {Role::Admin, Role::Elevated, Role::Operator}, kConsole);
const AdmissionPeer kElevatedOperatorUser = P(kConsole, {Role::Operator, Role::Elevated});
const AdmissionPeer kHelper = P(kConsole, {Role::Helper});
const AdmissionPeer kOtherHelper = P(kOther, {Role::Helper});
const AdmissionPeer kRuntime = P(kService, {Role::Runtime});
const AdmissionPeer kSystemSession0 = P(kSystem0, {Role::System, Role::Elevated});
const AdmissionPeer kSystemSession1 = P(kSystem1, {Role::System, Role::Elevated});
const AdmissionPeer kAgent = P(kSystem1, {Role::System, Role::Agent, Role::Elevated});
const AdmissionPeer kWorker = P(kService, {Role::Worker});
const AdmissionPeer kWorkerBySID = P(ConsoleIdentity{std::string(kStreamWorkerServiceSID), "S-1-5-5-0-91", 0, 91}, {Role::Runtime});
const AdmissionPeer kSystemOperator = P(kSystem0, {Role::System, Role::Operator, Role::Admin, Role::Elevated});
const AdmissionPeer kOperatorWorker = P(kConsole, {Role::Operator, Role::Worker});

Frame Hello() {
  Frame h;
  h.Operation = 1;
  h.Epoch.fill(0xE1);
  h.Challenge.fill(0xC1);
  h.Revision = 7;
  h.Generation = 3;
  h.Flags = kFlagStatusFrame;
  return h;
}

// A request answering Hello() with the given operation and arguments.
Frame Req(Operation op, uint32_t mode = 0, uint64_t seq = 0, uint64_t value = 0, uint64_t window = 0,
          uint32_t flags = 0) {
  Frame h = Hello();
  Frame r;
  r.Operation = op;
  r.Mode = mode;
  r.Epoch = h.Epoch;
  r.Challenge = h.Challenge;
  r.Revision = h.Revision;
  r.Generation = h.Generation;
  r.RequestID.fill(0x42);
  r.Sequence = seq;
  r.Value = value;
  r.Window = window;
  r.Flags = flags;
  return r;
}

struct Row {
  const char* name;
  int endpoint;
  Frame request;
  AdmissionPeer peer;
  bool admitted;
  AdmissionConsole console = kUsableConsole;
};

TEST(AuthorizeTest, RuleBoundaries) {
  const AdmissionConsole not_certain{kConsole, true, false};
  const AdmissionConsole not_usable{kConsole, false, true};
  const AdmissionConsole session0{ConsoleIdentity{kConsole.SID, kConsole.LogonSID, 0, 77}, true, true};
  const AdmissionConsole no_logon_sid{ConsoleIdentity{kConsole.SID, "", 1, 77}, true, true};
  const AdmissionConsole session_max{ConsoleIdentity{kConsole.SID, kConsole.LogonSID, 0xFFFFFFFF, 77}, true, true};
  const AdmissionConsole logon0{ConsoleIdentity{kConsole.SID, kConsole.LogonSID, 1, 0}, true, true};
  const AdmissionPeer same_sid_other_logon = P(ConsoleIdentity{kConsole.SID, kConsole.LogonSID, 1, 78}, {Role::Operator});
  const AdmissionPeer admin_not_elevated = P(kAdminFull, {Role::Admin}, kConsole);
  const AdmissionPeer admin_linked_elsewhere = P(kAdminFull, {Role::Admin, Role::Elevated}, kOther);

  const std::vector<Row> rows = {
      // Status
      {"status 2 anyone", 1, Req(2), kPlainUser, true},
      {"status 2 agent", 1, Req(2), kAgent, true},
      {"status 2 worker", 1, Req(2), kWorker, true},
      {"status 2 nonzero value", 1, Req(2, 0, 0, 1), kPlainUser, false},
      {"status 2 mode passes filter, fails zero", 1, Req(2, 1), kPlainUser, false},
      {"status 46 zero", 1, Req(46), kRuntime, true},
      {"status 46 flags", 1, Req(46, 0, 0, 0, 0, 1), kRuntime, false},
      {"status 36 helper console", 1, Req(36), kHelper, true},
      {"status 36 helper other session", 1, Req(36), kOtherHelper, false},
      {"status 36 not helper", 1, Req(36), kOperatorUser, false},
      {"status 36 window", 1, Req(36, 0, 0, 0, 1), kHelper, false},
      {"status 3 not carried", 1, Req(3, 1), kOperatorUser, false},
      // Control, start native RDP and VNC
      {"control 3 rdp", 2, Req(3, 1), kOperatorUser, true},
      {"control 3 rdp resume", 2, Req(3, 1, 0, 0, 0, 1), kOperatorUser, true},
      {"control 3 rdp flags 2", 2, Req(3, 1, 0, 0, 0, 2), kOperatorUser, false},
      {"control 3 rdp value", 2, Req(3, 1, 0, 1), kOperatorUser, false},
      {"control 3 rdp sequence", 2, Req(3, 1, 1), kOperatorUser, false},
      {"control 3 rdp window", 2, Req(3, 1, 0, 0, 1), kOperatorUser, false},
      {"control 3 rdp not operator", 2, Req(3, 1), kPlainUser, false},
      {"control 3 rdp operator not console", 2, Req(3, 1), kOtherOperator, false},
      {"control 3 rdp console not certain", 2, Req(3, 1), kOperatorUser, false, not_certain},
      {"control 3 rdp console not usable", 2, Req(3, 1), kOperatorUser, false, not_usable},
      {"control 3 rdp console session 0", 2, Req(3, 1), kOperatorUser, false, session0},
      {"control 3 rdp console session max", 2, Req(3, 1), kOperatorUser, false, session_max},
      {"control 3 rdp console no logon sid", 2, Req(3, 1), kOperatorUser, false, no_logon_sid},
      {"control 3 rdp console logon 0", 2, Req(3, 1), kOperatorUser, false, logon0},
      {"control 3 rdp other logon id", 2, Req(3, 1), same_sid_other_logon, false},
      {"control 3 rdp elevated admin linked to console", 2, Req(3, 1), kElevatedOperatorAdmin, true},
      {"control 3 rdp admin not elevated", 2, Req(3, 1), P(kAdminFull, {Role::Admin, Role::Operator}, kConsole), false},
      {"control 3 rdp admin linked elsewhere", 2, Req(3, 1), P(kAdminFull, {Role::Admin, Role::Elevated, Role::Operator}, kOther), false},
      {"control 3 vnc", 2, Req(3, 3), kOperatorUser, true},
      {"control 3 vnc flags 1", 2, Req(3, 3, 0, 0, 0, 1), kOperatorUser, false},
      {"control 3 mode 0", 2, Req(3, 0), kOperatorUser, false},
      {"control 3 mode 4", 2, Req(3, 4), kOperatorUser, false},
      // Control, Stream starts
      {"control 3 stream 2", 2, Req(3, 2, 0, 1, 0, 2), kOperatorUser, true},
      {"control 3 stream value 0", 2, Req(3, 2, 0, 0, 0, 2), kOperatorUser, false},
      {"control 3 stream value 2", 2, Req(3, 2, 0, 2, 0, 2), kOperatorUser, false},
      {"control 3 stream flags 1", 2, Req(3, 2, 0, 1, 0, 1), kOperatorUser, false},
      {"control 3 stream flags 6", 2, Req(3, 2, 0, 1, 0, 6), kOperatorUser, false},
      {"control 3 stream sequence", 2, Req(3, 2, 1, 1, 0, 2), kOperatorUser, false},
      {"control 3 stream window", 2, Req(3, 2, 0, 1, 1, 3), kOperatorUser, false},
      {"control 3 stream 2 not console", 2, Req(3, 2, 0, 1, 0, 2), kOtherOperator, false},
      {"control 3 stream 2 elevated admin, no operator", 2, Req(3, 2, 0, 1, 0, 2), kElevatedAdmin, false},
      {"control 3 stream 2 system operator", 2, Req(3, 2, 0, 1, 0, 2), kSystemOperator, false},
      {"control 3 stream 3 console operator", 2, Req(3, 2, 0, 1, 0, 3), kOperatorUser, true},
      {"control 3 stream 3 remote operator", 2, Req(3, 2, 0, 1, 0, 3), kOtherOperator, true},
      {"control 3 stream 3 elevated admin", 2, Req(3, 2, 0, 1, 0, 3), P(kOther, {Role::Admin, Role::Elevated}), true},
      {"control 3 stream 3 admin not elevated", 2, Req(3, 2, 0, 1, 0, 3), P(kOther, {Role::Admin}), false},
      {"control 3 stream 3 plain user", 2, Req(3, 2, 0, 1, 0, 3), kPlainUser, false},
      {"control 3 stream 3 operator worker flag", 2, Req(3, 2, 0, 1, 0, 3), kOperatorWorker, false},
      {"control 3 stream 4 remote operator", 2, Req(3, 2, 0, 1, 0, 4), kOtherOperator, true},
      {"control 3 stream 5 elevated admin", 2, Req(3, 2, 0, 1, 0, 5), kElevatedAdmin, true},
      {"control 3 stream 4 system", 2, Req(3, 2, 0, 1, 0, 4), kSystemOperator, false},
      {"control 3 stream 5 plain user", 2, Req(3, 2, 0, 1, 0, 5), kPlainUser, false},
      // Control, other operations
      {"control 4 operator", 2, Req(4), kOtherOperator, true},
      {"control 4 not operator", 2, Req(4), kElevatedAdmin, false},
      {"control 4 flags", 2, Req(4, 0, 0, 0, 0, 1), kOtherOperator, false},
      {"control 4 mode", 2, Req(4, 1), kOtherOperator, false},
      {"control 18 mode 1", 2, Req(18, 1), kOtherOperator, true},
      {"control 18 mode 3 elevated admin", 2, Req(18, 3), kElevatedAdmin, true},
      {"control 18 mode 0", 2, Req(18, 0), kOtherOperator, false},
      {"control 18 flags", 2, Req(18, 2, 0, 0, 0, 1), kOtherOperator, false},
      {"control 18 system", 2, Req(18, 2), kSystemOperator, false},
      {"control 18 plain", 2, Req(18, 2), kPlainUser, false},
      {"control 22 operator", 2, Req(22), kOtherOperator, true},
      {"control 22 mode", 2, Req(22, 1), kOtherOperator, false},
      {"control 22 worker flag", 2, Req(22), kOperatorWorker, false},
      {"control 24 admin", 2, Req(24), kElevatedAdmin, true},
      {"control 24 system", 2, Req(24), kSystemOperator, false},
      {"control 24 window", 2, Req(24, 0, 0, 0, 1), kElevatedAdmin, false},
      {"control 38 console operator", 2, Req(38), kOperatorUser, true},
      {"control 38 elevated operator", 2, Req(38), kElevatedOperatorUser, false},
      {"control 39 elevated operator", 2, Req(39), kElevatedOperatorUser, false},
      {"control 40 elevated operator", 2, Req(40), kElevatedOperatorUser, false},
      {"control 44 elevated operator", 2, Req(44), kElevatedOperatorUser, false},
      {"control 45 elevated operator", 2, Req(45), kElevatedOperatorUser, false},
      {"control 40 elevated admin operator", 2, Req(40), kElevatedOperatorAdmin, false},
      {"control 44 not console", 2, Req(44), kOtherOperator, false},
      {"control 45 console operator", 2, Req(45), kOperatorUser, true},
      {"control 45 sequence", 2, Req(45, 0, 1), kOperatorUser, false},
      {"control 47 remote operator", 2, Req(47), kOtherOperator, true},
      {"control 48 admin only", 2, Req(48), kElevatedAdmin, false},
      {"control 48 system operator", 2, Req(48), kSystemOperator, false},
      {"control 55 flags 1", 2, Req(55, 0, 0, 0, 0, 1), kElevatedAdmin, true},
      {"control 55 flags 2", 2, Req(55, 0, 0, 0, 0, 2), kElevatedAdmin, false},
      {"control 55 value", 2, Req(55, 0, 0, 1), kElevatedAdmin, false},
      {"control 55 worker flag", 2, Req(55), kOperatorWorker, false},
      {"control 2 not carried", 2, Req(2), kOperatorUser, false},
      // Stop
      {"stop 4 console user", 3, Req(4), kPlainUser, true},
      {"stop 4 any mode passes filter, fails zero", 3, Req(4, 1), kPlainUser, false},
      {"stop 4 other user", 3, Req(4), kOtherOperator, false},
      {"stop 3 not carried", 3, Req(3, 1), kOperatorUser, false},
      // Admin
      {"admin 49 elevated admin", 4, Req(49), kElevatedAdmin, true},
      {"admin 50 admin not elevated", 4, Req(50), admin_not_elevated, false},
      {"admin 49 flags", 4, Req(49, 0, 0, 0, 0, 1), kElevatedAdmin, false},
      {"admin 51 system session 0", 4, Req(51), kSystemSession0, true},
      {"admin 54 system session 0", 4, Req(54), kSystemSession0, true},
      {"admin 52 system session 1", 4, Req(52), kSystemSession1, false},
      {"admin 53 elevated admin", 4, Req(53), kElevatedAdmin, false},
      {"admin 53 value", 4, Req(53, 0, 0, 1), kSystemSession0, false},
      {"admin 48 not carried", 4, Req(48), kElevatedAdmin, false},
      {"admin 55 not carried", 4, Req(55), kSystemSession0, false},
      // Ruri
      {"ruri 5 window 1024", 5, Req(5, 0, 3, 9, 1024, 7), kRuntime, true},
      {"ruri 5 window 1025", 5, Req(5, 0, 0, 0, 1025), kRuntime, false},
      {"ruri 5 flags 8", 5, Req(5, 0, 0, 0, 0, 8), kRuntime, false},
      {"ruri 5 flags 9 window 0", 5, Req(5, 0, 0, 0, 0, 9), kRuntime, true},
      {"ruri 5 flags 9 window 1", 5, Req(5, 0, 0, 0, 1, 9), kRuntime, false},
      {"ruri 5 flags 10", 5, Req(5, 0, 0, 0, 0, 10), kRuntime, false},
      {"ruri 5 mode", 5, Req(5, 1), kRuntime, false},
      {"ruri 5 not runtime", 5, Req(5), kOperatorUser, false},
      {"ruri 6 window 1", 5, Req(6, 0, 1, 0, 1), kRuntime, false},
      {"ruri 6 sequence", 5, Req(6, 0, 12), kRuntime, true},
      {"ruri 6 flags 9", 5, Req(6, 0, 0, 0, 0, 9), kRuntime, false},
      {"ruri 7 value free here", 5, Req(7, 0, 0, 5), kRuntime, true},
      {"ruri 25 flags 7", 5, Req(25, 0, 0, 0, 0, 7), kRuntime, true},
      {"ruri 26 zero", 5, Req(26), kRuntime, true},
      {"ruri 26 sequence", 5, Req(26, 0, 1), kRuntime, false},
      {"ruri 43 flags", 5, Req(43, 0, 0, 0, 0, 1), kRuntime, false},
      {"ruri 27 never", 5, Req(27), kRuntime, false},
      {"ruri 23 never", 5, Req(23), kRuntime, false},
      {"ruri 5 worker by sid", 5, Req(5), kWorkerBySID, false},
      // Session
      {"session 2 helper", 6, Req(2), kHelper, true},
      {"session 32 helper other session", 6, Req(32), kOtherHelper, false},
      {"session 35 not helper", 6, Req(35), kOperatorUser, false},
      {"session 8 visible", 6, Req(8, 0, 4, 11, 0x1234, 1), kHelper, true},
      {"session 8 hidden", 6, Req(8, 0, 4, 0, 0x1234, 0), kHelper, true},
      {"session 8 flags 2", 6, Req(8, 0, 4, 0, 0x1234, 2), kHelper, false},
      {"session 8 sequence 0", 6, Req(8, 0, 0, 0, 0x1234, 1), kHelper, false},
      {"session 8 window 0", 6, Req(8, 0, 4, 0, 0, 1), kHelper, false},
      {"session 8 mode", 6, Req(8, 2, 4, 0, 0x1234, 1), kHelper, false},
      // Admission
      {"admission 15 sequence", 7, Req(15, 2, 1), kRuntime, true},
      {"admission 15 value", 7, Req(15, 1, 0, 1), kRuntime, true},
      {"admission 15 both zero", 7, Req(15, 3), kRuntime, false},
      {"admission 15 mode 0", 7, Req(15, 0, 1), kRuntime, false},
      {"admission 15 mode 4", 7, Req(15, 4, 1), kRuntime, false},
      {"admission 33 flags", 7, Req(33, 1, 1, 0, 0, 1), kRuntime, false},
      {"admission 33 window", 7, Req(33, 1, 1, 0, 1), kRuntime, false},
      {"admission 30 value and window", 7, Req(30, 0, 0, 100, 5), kRuntime, true},
      {"admission 30 window 0", 7, Req(30, 0, 0, 100, 0), kRuntime, false},
      {"admission 30 sequence", 7, Req(30, 0, 1, 100, 5), kRuntime, false},
      {"admission 31 sequence", 7, Req(31, 0, 1), kRuntime, true},
      {"admission 31 window", 7, Req(31, 0, 1, 0, 1), kRuntime, false},
      {"admission 34 flags 1", 7, Req(34, 2, 0, 0, 0, 1), kRuntime, true},
      {"admission 34 mode 1", 7, Req(34, 1), kRuntime, false},
      {"admission 34 flags 2", 7, Req(34, 2, 0, 0, 0, 2), kRuntime, false},
      {"admission 34 value", 7, Req(34, 2, 0, 1), kRuntime, false},
      {"admission 37 sas", 7, Req(37, 2, 1, 0, 0, 1), kRuntime, true},
      {"admission 37 no connection", 7, Req(37, 2), kRuntime, false},
      {"admission 37 window", 7, Req(37, 2, 1, 0, 1), kRuntime, false},
      {"admission 15 not runtime", 7, Req(15, 2, 1), kElevatedAdmin, false},
      // Peer class and never-admitted operations
      {"agent on control", 2, Req(4), P(kSystem1, {Role::Agent, Role::System, Role::Operator}), false},
      {"worker on admission", 7, Req(15, 2, 1), P(kService, {Role::Worker, Role::Runtime}), false},
      {"worker sid on ruri", 5, Req(26), kWorkerBySID, false},
      {"worker sid on status", 1, Req(2), kWorkerBySID, true},
      {"system in session 1 on stop", 3, Req(4), P(kSystem1, {Role::System}), false},
      {"system in session 1 on status", 1, Req(46), P(kSystem1, {Role::System}), true},
      // The LocalSystem rule is read from the token's SID and session, not from role flags.
      {"system sid in session 1 as runtime on ruri", 5, Req(26), P(kSystem1, {Role::Runtime}), false},
      {"system sid in session 0 as runtime on ruri", 5, Req(26), P(kSystem0, {Role::Runtime}), true},
      {"system sid in session 1 as runtime on admission", 7, Req(31, 0, 1), P(kSystem1, {Role::Runtime}), false},
      {"system sid in session 1 as operator on control", 2, Req(47), P(kSystem1, {Role::Operator}), false},
      {"system sid in session 0 as operator on control", 2, Req(47), P(kSystem0, {Role::Operator}), true},
      {"operation 10 on control", 2, Req(10), kOperatorUser, false},
      {"endpoint 0", 0, Req(2), kPlainUser, false},
      {"endpoint 8", 8, Req(2), kPlainUser, false},
      {"linked admin as console user for stop", 3, Req(4), kElevatedAdmin, true},
      {"linked admin not elevated for stop", 3, Req(4), admin_not_elevated, false},
      {"linked admin linked elsewhere for stop", 3, Req(4), admin_linked_elsewhere, false},
  };
  for (const Row& row : rows) {
    Status s = Authorize(row.endpoint, row.request, Hello(), row.peer, row.console);
    EXPECT_EQ(s.has_value(), row.admitted) << row.name;
    if (!s) {
      EXPECT_TRUE(s.error().SameAs(ErrAuthorityRefused())) << row.name;
    }
  }
}

TEST(AuthorizeTest, EchoIsPartOfAuthorize) {
  struct Case {
    const char* name;
    std::function<void(Frame&)> mutate;
  };
  const Case cases[] = {
      {"request id zero", [](Frame& f) { f.RequestID.fill(0); }},
      {"epoch", [](Frame& f) { f.Epoch[15] ^= 1; }},
      {"challenge", [](Frame& f) { f.Challenge[0] ^= 1; }},
      {"revision", [](Frame& f) { f.Revision++; }},
      {"generation", [](Frame& f) { f.Generation--; }},
  };
  ASSERT_TRUE(Authorize(1, Req(2), Hello(), kPlainUser, kUsableConsole).has_value());
  for (const Case& c : cases) {
    Frame r = Req(2);
    c.mutate(r);
    EXPECT_FALSE(Authorize(1, r, Hello(), kPlainUser, kUsableConsole).has_value()) << c.name;
  }
}

TEST(AuthorizeTest, FilterTableWithRoleRulesRelaxed) {
  // The filter alone: which (endpoint, operation) pairs pass with Mode 0, against the table.
  const std::vector<std::vector<Operation>> mode0 = {
      {},
      {2, 36, 46},
      {4, 22, 24, 38, 39, 40, 44, 45, 47, 48, 55},
      {4},
      {49, 50, 51, 52, 53, 54},
      {5, 6, 7, 13, 14, 25, 26, 28, 29, 41, 42, 43},
      {2, 8, 32, 35},
      {15, 30, 31, 33, 34, 37},
  };
  for (int ep = 0; ep <= 9; ++ep) {
    for (Operation op = 0; op <= 56; ++op) {
      bool want = false;
      if (ep < static_cast<int>(mode0.size())) {
        for (Operation o : mode0[ep]) want = want || o == op;
      }
      EXPECT_EQ(InFreshScope(ep, Req(op)), want) << "endpoint " << ep << " op " << op;
    }
  }
  EXPECT_FALSE(InFreshScope(5, Req(5, 2)));
  EXPECT_FALSE(InFreshScope(4, Req(49, 1)));
  EXPECT_TRUE(InFreshScope(6, Req(8, 7)));
  EXPECT_TRUE(InFreshScope(7, Req(15, 9)));
  EXPECT_TRUE(InFreshScope(1, Req(36, 5)));
  EXPECT_FALSE(InFreshScope(2, Req(18, 0)));
  EXPECT_FALSE(InFreshScope(2, Req(18, 4)));
}

TEST(AuthorizeRequestTest, CheckNames) {
  const Nonce epoch = Hello().Epoch;
  struct Case {
    const char* name;
    int endpoint;
    Frame request;
    Frame hello;
    Nonce epoch;
    uint64_t revision, generation;
    AdmissionPeer peer;
    const char* check;  // nullptr: admitted
  };
  Frame moved_hello = Hello();
  moved_hello.Epoch.fill(0xE2);
  Frame reused = Req(5);
  Frame after_reply = Hello();
  after_reply.Challenge.fill(0xC2);  // the reply brought a new challenge; reused echoes the old
  Frame zero_id = Req(5);
  zero_id.RequestID.fill(0);
  const Case cases[] = {
      {"admitted", 5, Req(5), Hello(), epoch, 7, 3, kRuntime, nullptr},
      {"request id zero", 5, zero_id, Hello(), epoch, 7, 3, kRuntime, "request-nonce"},
      {"old challenge after a reply", 5, reused, after_reply, epoch, 7, 3, kRuntime, "request-nonce"},
      {"nonce before authorize", 5, zero_id, Hello(), epoch, 7, 3, kPlainUser, "request-nonce"},
      {"stale epoch", 5, Req(5), Hello(), moved_hello.Epoch, 7, 3, kRuntime, "request-stale-epoch"},
      {"stale epoch before authorize", 5, Req(5), Hello(), moved_hello.Epoch, 7, 3, kPlainUser,
       "request-stale-epoch"},
      {"denied", 5, Req(5), Hello(), epoch, 7, 3, kPlainUser, "request-authorize-denied"},
      {"denied before staleness", 5, Req(5), Hello(), epoch, 8, 4, kPlainUser, "request-authorize-denied"},
      {"stale generation", 5, Req(5), Hello(), epoch, 7, 4, kRuntime, "request-stale-generation"},
      {"generation before revision", 5, Req(5), Hello(), epoch, 8, 4, kRuntime, "request-stale-generation"},
      {"stale revision", 5, Req(5), Hello(), epoch, 8, 3, kRuntime, "request-stale-revision"},
      {"sync crosses generation", 5, Req(26), Hello(), epoch, 8, 4, kRuntime, nullptr},
      {"drain acknowledgement across a revision", 5, Req(7), Hello(), epoch, 8, 3, kRuntime, nullptr},
      {"drain acknowledgement of another generation", 5, Req(7), Hello(), epoch, 8, 4, kRuntime,
       "request-stale-generation"},
      {"lease acknowledgement across a revision", 5, Req(6), Hello(), epoch, 8, 3, kRuntime, "request-stale-revision"},
      {"sync still checks epoch", 5, Req(26), Hello(), moved_hello.Epoch, 7, 3, kRuntime, "request-stale-epoch"},
      {"26 elsewhere is not sync", 7, Req(26), Hello(), epoch, 7, 4, kRuntime, "request-authorize-denied"},
  };
  for (const Case& c : cases) {
    Status s = AuthorizeRequest(c.endpoint, c.request, c.hello, c.epoch, c.revision, c.generation, c.peer,
                                kUsableConsole);
    if (c.check == nullptr) {
      EXPECT_TRUE(s.has_value()) << c.name << ": " << IPCCheckOf(s.error());
      continue;
    }
    ASSERT_FALSE(s.has_value()) << c.name;
    EXPECT_EQ(IPCCheckOf(s.error()), c.check) << c.name;
    EXPECT_TRUE(Is(s.error(), ErrAuthorityRefused())) << c.name;
  }
}

// The service SID rule: SHA-1 of the upper-cased name in UTF-16LE, five little-endian u32 values.
std::string ServiceSIDOf(const std::string& name) {
  std::string utf16;
  for (char c : name) {
    utf16.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    utf16.push_back('\0');
  }
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(utf16.data()), utf16.size(), d);
  std::string sid = "S-1-5-80";
  for (int i = 0; i < 5; ++i) {
    uint32_t v = d[4 * i] | (d[4 * i + 1] << 8) | (d[4 * i + 2] << 16) | (static_cast<uint32_t>(d[4 * i + 3]) << 24);
    sid += "-" + std::to_string(v);
  }
  return sid;
}

TEST(AuthorizeTest, StreamWorkerSIDFollowsTheServiceRule) {
  ASSERT_EQ(ServiceSIDOf("TrustedInstaller"), "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464");
  EXPECT_EQ(ServiceSIDOf("KIVHostStreamWorker"), kStreamWorkerServiceSID);
}

}  // namespace
}  // namespace kiv::host::machineservice
