// Valid command documents of the v3 families, one per command, with the operation each is
// validated under: the 34 desktop-connect v3 commands, the AI form's six task commands, and the
// 23 client-connect v3 commands.
#pragma once

#include <string>
#include <vector>

#include "clients/contract/desktopconnectv2/command_fixtures_testing.h"

namespace kiv::clients::contract::desktopconnectv3::testing {

using desktopconnectv2::testing::CommandFixture;
using desktopconnectv2::testing::Intent;

inline std::string V3Document(const CommandFixture& f) {
  std::string doc = f.Document();
  return doc.replace(doc.find(R"("v":2)"), 5, R"("v":3)");
}

// The v2 fixtures in the v3 form: "v" 3, a required credential id in every draft, and the
// operations of `prefix`.
inline std::vector<CommandFixture> SharedFixtures(const std::string& prefix) {
  std::vector<CommandFixture> out;
  for (CommandFixture f : desktopconnectv2::testing::CommandFixtures()) {
    f.operation = prefix + f.operation.substr(f.operation.rfind('.') + 1);
    for (std::size_t at; (at = f.request.find(R"("credentialId":"")")) != std::string::npos;) {
      f.request.replace(at, 17, R"("credentialId":"cred-9")");
    }
    out.push_back(f);
  }
  return out;
}

inline const std::string kCertificateAction =
    R"({"promptId":"pr-2","sessionId":"sess-1","generation":3,"attemptId":"att-1","protocol":"rdp","decision":"acceptOnce"})";

inline std::vector<CommandFixture> V3Fixtures() {
  const std::string p = "ipc.desktop-connect-v3.";
  const std::string ctx = R"({"contextGeneration":4,"requestNonce":"n-1"})";
  const std::string intent = R"({"contextGeneration":4,"requestNonce":"n-1","intentId":"i-1"})";
  const std::string service = "AbCdEfGhIjKlMnOpQrS_-w";
  std::vector<CommandFixture> out = SharedFixtures(p);
  for (CommandFixture& f : out) {
    if (f.command == "desktop.subscribe") {
      f.request = R"({"contextGeneration":4,"topics":["desktop.library","account","sync"],"requestNonce":"n-1"})";
    }
  }
  const std::vector<CommandFixture> more = {
      {"sessions.key", p + "session-key",
       Intent(R"({"sessionId":"sess-1","generation":3,"key":"f12","modifiers":["ctrl","alt"]})")},
      {"sessions.audio", p + "session-audio", Intent(R"({"sessionId":"sess-1","generation":3,"enabled":true})")},
      {"prompt.certificate.respond", p + "certificate-response", Intent(kCertificateAction)},
      {"account.status", p + "account-status", ctx},
      {"account.signIn", p + "account-signIn", intent},
      {"account.signOut", p + "account-signOut", intent},
      {"account.deleteStatus", p + "account-deleteStatus", ctx},
      {"sync.status", p + "sync-status", ctx},
      {"sync.now", p + "sync-now", ctx},
      {"sync.page", p + "sync-page",
       R"({"contextGeneration":4,"requestNonce":"n-1","kind":"cloneSelection","intentId":")" + service +
           R"(","cursor":")" + service + R"("})"},
      {"sync.page", p + "sync-page", R"({"contextGeneration":4,"requestNonce":"n-1","kind":"pending","cursor":"c-1"})"},
      {"sync.prepare", p + "sync-prepare",
       R"({"contextGeneration":4,"requestNonce":"n-1","action":"cloneLocal","selection":{"mode":"roots","roots":[{"kind":"profile","id":"p-1"}]}})"},
      {"sync.prepare", p + "sync-prepare",
       R"({"contextGeneration":4,"requestNonce":"n-1","action":"repairConflict","selectionIds":["c-1","c-2"]})"},
      {"sync.prepare", p + "sync-prepare", R"({"contextGeneration":4,"requestNonce":"n-1","action":"enable"})"},
      {"sync.settle", p + "sync-settle",
       R"({"contextGeneration":4,"requestNonce":"n-1","intentId":")" + service + R"(","decision":"confirm"})"},
      {"desktop.intent.prepare", p + "intent-prepare",
       R"({"contextGeneration":4,"requestedCommand":"sessions.key","action":{"sessionId":"sess-1","generation":3,"key":"a","modifiers":[]},"requestNonce":"n-1"})"},
  };
  out.insert(out.end(), more.begin(), more.end());
  return out;
}

inline const std::string kTaskID = "0b6f5c1e-8d2a-4c3b-9e4f-1a2b3c4d5e6f";
inline const std::string kRunID = "7c1d2e3f-4a5b-4c6d-8e7f-9a0b1c2d3e4f";

inline std::vector<CommandFixture> TaskFixtures() {
  const std::string p = "ipc.desktop-connect-ai-v3.";
  const std::string head = R"("contextGeneration":4,"requestNonce":"n-1","intentId":"i-1",)";
  return {
      {"tasks.list", p + "tasks-read", R"({"contextGeneration":4,"requestNonce":"n-1","startRef":"s-1"})"},
      {"tasks.save", p + "tasks-write",
       "{" + head + R"("expectedRevision":0,"name":"Tidy desktop","instruction":"Close every window.","targetOS":"linux"})"},
      {"tasks.delete", p + "tasks-write", "{" + head + R"("taskId":")" + kTaskID + R"(","expectedRevision":3})"},
      {"tasks.execute", p + "tasks-execute",
       "{" + head + R"("taskId":")" + kTaskID + R"(","taskRevision":3,"sessionId":")" + kRunID +
           R"(","connectionGeneration":2})"},
      {"tasks.cancel", p + "tasks-cancel", "{" + head + R"("runId":")" + kRunID + R"("})"},
      {"tasks.respond", p + "tasks-respond",
       "{" + head + R"("runId":")" + kRunID + R"(","promptId":")" + kTaskID +
           R"(","ackToken":"ack","decision":"answer","text":"yes"})"},
      {"desktop.intent.prepare", "ipc.desktop-connect-v3.intent-prepare",
       R"({"contextGeneration":4,"requestedCommand":"tasks.save","action":{"expectedRevision":1,"taskId":")" + kTaskID +
           R"(","name":"n","instruction":"i","targetOS":"mac"},"requestNonce":"n-1"})"},
  };
}

inline std::vector<CommandFixture> ClientConnectFixtures() {
  std::vector<CommandFixture> out = SharedFixtures("ipc.client-connect-v3.");
  out.push_back({"prompt.certificate.respond", "ipc.client-connect-v3.certificate-response", Intent(kCertificateAction)});
  out.push_back({"desktop.intent.prepare", "ipc.client-connect-v3.intent-prepare",
                 R"({"contextGeneration":4,"requestedCommand":"prompt.certificate.respond","action":)" + kCertificateAction +
                     R"(,"requestNonce":"n-1"})"});
  return out;
}

}  // namespace kiv::clients::contract::desktopconnectv3::testing
