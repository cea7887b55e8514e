// Shared by the badge tests: the console user's token and identity, and Session details as the
// broker writes them.
#pragma once

#include "base/json/value.h"
#include "host/machineservice/publicdetail.h"
#include "host/machineservice/roles.h"
#include "platform/identity/identity.h"

namespace kiv::host::badge::testing {

inline const machineservice::ConsoleIdentity kOwn{"S-1-5-21-1-2-3-1000", "S-1-5-5-0-77", 2, 77};

// A non-elevated console user's token of kOwn, in the Users group.
inline platform::TokenFacts UserToken() {
  platform::TokenFacts t;
  t.user_sid = kOwn.SID;
  t.owner_sid = kOwn.SID;
  t.session = kOwn.Session;
  t.logon = kOwn.Logon;
  t.groups = {{kOwn.LogonSID, platform::kGroupLogonId | platform::kGroupEnabled},
              {"S-1-5-32-545", platform::kGroupEnabled}};
  return t;
}

// The Console member as the broker writes it.
inline json::Value ConsoleValue(const machineservice::ConsoleIdentity& id, bool usable, bool certain) {
  json::Object identity{{"SID", json::Value(id.SID)},
                        {"LogonSID", json::Value(id.LogonSID)},
                        {"Session", json::Value(id.Session)},
                        {"Logon", json::Value(id.Logon)}};
  return json::Value(json::Object{{"Identity", json::Value(std::move(identity))},
                                  {"Usable", json::Value(usable)},
                                  {"Certain", json::Value(certain)},
                                  {"Desktop", json::Value(uint32_t{1})}});
}

inline machineservice::PublicDetail SessionDetail(uint64_t readiness_deadline,
                                                  const machineservice::ConsoleIdentity& id = kOwn,
                                                  bool usable = true, bool certain = true) {
  machineservice::PublicDetail d;
  d.Console = ConsoleValue(id, usable, certain);
  d.ReadinessDeadline = readiness_deadline;
  return d;
}

}  // namespace kiv::host::badge::testing
