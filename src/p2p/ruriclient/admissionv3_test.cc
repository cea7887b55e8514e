#include "p2p/ruriclient/admissionv3.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "p2p/hostid/hostid.h"
#include "p2p/ruri/streamcontrol.h"

namespace kiv::p2p::ruriclient {
namespace {

const Bytes kKey(32, std::byte{7});

session::AuthorizationExpectation HostCode() {
  session::AuthorizationExpectation e;
  e.Principal = "alice";
  e.HostID = hostid::deriveHostID(kKey);
  e.Target = "rdp";
  e.SecondFactor = "host-code";
  e.AssociationGeneration = 3;
  e.PolicyRevision = 9;
  e.TwoFactorRequired = true;
  return e;
}

session::AuthorizationExpectation Unattended() {
  session::AuthorizationExpectation e = HostCode();
  e.TwoFactorRequired = false;
  e.SecondFactor = "unattended-password";
  e.PasswordGeneration = 4;
  e.KDFSaltBase64 = "c2FsdHNhbHRzYWx0c2FsdA";
  return e;
}

TEST(AdmissionExpectationTest, SecondFactorRowsAndRequiredMembers) {
  using Edit = std::function<void(session::AuthorizationExpectation&, Bytes&)>;
  struct Case {
    const char* name;
    std::function<session::AuthorizationExpectation()> base;
    Edit edit;
    bool ok;
  };
  const Edit none = [](session::AuthorizationExpectation&, Bytes&) {};
  const std::vector<Case> cases = {
      {"host code per session", HostCode, none, true},
      {"unattended password", Unattended, none, true},
      {"stream", HostCode, [](auto& e, Bytes&) { e.Target = "stream"; }, true},
      {"vnc", HostCode, [](auto& e, Bytes&) { e.Target = "vnc"; }, true},
      // The second factor's rows, each member off by one.
      {"host code with a password generation", HostCode, [](auto& e, Bytes&) { e.PasswordGeneration = 1; }, false},
      {"host code with a salt", HostCode, [](auto& e, Bytes&) { e.KDFSaltBase64 = "c2FsdA"; }, false},
      {"two factors named unattended", HostCode, [](auto& e, Bytes&) { e.SecondFactor = "unattended-password"; }, false},
      {"two factors, no factor named", HostCode, [](auto& e, Bytes&) { e.SecondFactor.clear(); }, false},
      {"unattended without a password generation", Unattended, [](auto& e, Bytes&) { e.PasswordGeneration = 0; }, false},
      {"unattended without a salt", Unattended, [](auto& e, Bytes&) { e.KDFSaltBase64.clear(); }, false},
      {"unattended named host code", Unattended, [](auto& e, Bytes&) { e.SecondFactor = "host-code"; }, false},
      // The members the admission fills in or needs.
      {"a session id given", HostCode, [](auto& e, Bytes&) { e.SID = "s"; }, false},
      {"an attempt id given", HostCode, [](auto& e, Bytes&) { e.AttemptIDBase64 = "a"; }, false},
      {"no principal", HostCode, [](auto& e, Bytes&) { e.Principal.clear(); }, false},
      {"no host id", HostCode, [](auto& e, Bytes&) { e.HostID.clear(); }, false},
      {"another target", HostCode, [](auto& e, Bytes&) { e.Target = "ssh"; }, false},
      {"a target in capitals", HostCode, [](auto& e, Bytes&) { e.Target = "RDP"; }, false},
      {"generation 0", HostCode, [](auto& e, Bytes&) { e.AssociationGeneration = 0; }, false},
      {"revision 0", HostCode, [](auto& e, Bytes&) { e.PolicyRevision = 0; }, false},
      {"a zero connector key", HostCode,
       [](auto& e, Bytes& k) {
         k = Bytes(32, std::byte{0});
         e.HostID = hostid::deriveHostID(k);
       },
       false},
      {"a 31-byte connector key", HostCode, [](auto&, Bytes& k) { k.resize(31); }, false},
      {"another host's key", HostCode, [](auto&, Bytes& k) { k[0] = std::byte{8}; }, false},
  };
  for (const Case& tc : cases) {
    auto e = tc.base();
    Bytes key = kKey;
    tc.edit(e, key);
    const Status got = CheckAdmissionExpectationV3(e, key);
    EXPECT_EQ(static_cast<bool>(got), tc.ok) << tc.name;
    if (!got) {
      EXPECT_TRUE(got.error().SameAs(ruri::ErrAdmissionRefused())) << tc.name;
    }
  }
}

TEST(ResumeBackoffTest, WaitsBeforeEachAttempt) {
  // Attempts since the last success, and the wait before the next: the first goes at once.
  const std::vector<std::pair<int, Duration>> rows = {
      {0, Duration::zero()},          {1, std::chrono::seconds(1)}, {2, std::chrono::seconds(2)},
      {3, std::chrono::seconds(4)},   {4, std::chrono::seconds(4)}, {kMaxResumeRecoveries, std::chrono::seconds(4)},
  };
  for (const auto& [attempts, wait] : rows) EXPECT_EQ(ResumeBackoffV3(attempts), wait) << attempts;
}

}  // namespace
}  // namespace kiv::p2p::ruriclient
