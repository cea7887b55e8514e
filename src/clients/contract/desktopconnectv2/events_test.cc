// The desktop-connect v2 events and prompt through the process's contract set: each value of the
// boundary's event and prompt arms is admitted, by the authored schema, in a document of its own
// shape, and a value or shape outside them is refused.
#include <gtest/gtest.h>

#include <set>

#include "base/json/json.h"
#include "contract/boundary/inbound.h"
#include "contract/boundary/inbound_error.h"
#include "contract/boundary/rules.h"
#include "contract/contract.h"
#include "contract/contractset/files.h"

namespace kiv::clients::contract::desktopconnectv2 {
namespace {

namespace boundary = kiv::contract::boundary;

const boundary::AuthenticatedInputContext kCtx{"acct", "peer", "sess", "1", "attempt"};

// "ok", or the boundary error as "stage:code[:pointer]".
std::string Inbound(const std::string& document, const std::string& kind) {
  boundary::InboundOptions<bool> options;
  options.Operation = "ipc.desktop-connect-v2." + kind;
  options.Authenticated = kCtx;
  options.ExpectedAuthenticated = kCtx;
  options.SemanticChecks = [](Bytes&) -> kiv::contract::validation::Result { return {true, "", ""}; };
  options.Decode = [](Bytes&) -> Result<bool> { return true; };
  const std::string entry = kiv::contract::contractset::ContractId("/contracts/client/entries/desktop-connect/v2/" + kind);
  auto r = boundary::ValidateInboundBeforeDecode(AsBytes(document), entry, options);
  if (r) return "ok";
  const auto* inbound = boundary::AsInbound(r.error());
  return inbound ? inbound->Text() : "not a boundary error: " + r.error().Text();
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// One document of each event and of the prompt, by its "event".
const std::vector<std::pair<std::string, std::string>>& Documents() {
  static const std::vector<std::pair<std::string, std::string>> docs{
      {"sessions.session.changed",
       R"({"v":2,"messageType":"event","topic":"desktop.sessions","seq":7,"event":"sessions.session.changed",")"
       R"(data":{"revision":5,"session":{"sessionId":"s-1","generation":2,"profileId":"p-1","profileName":"Box)"
       R"(","provider":"ssh","surface":"terminal","status":"awaitingHostKey","supportedActions":["disconnect"])"
       R"(,"promptId":"hk-1"}}})"},
      {"prompt.hostKey",
       R"({"v":2,"messageType":"prompt","topic":"desktop.prompts","seq":9,"event":"prompt.hostKey","data":{"pr)"
       R"(omptId":"hk-1","sessionId":"s-1","generation":2,"host":"box.example","port":22,"algorithm":"ssh-ed25)"
       R"(519","sha256Fingerprint":"SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","previousFingerprint":)"
       R"("SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","change":"changed","createdAt":"2026-01-02T03:0)"
       R"(4:05.678Z","expiresAt":"2026-01-02T03:04:05.678Z"}})"},
      {"vault.status.changed",
       R"({"v":2,"messageType":"event","topic":"desktop.vault","seq":1,"event":"vault.status.changed","data":{)"
       R"("revision":3,"state":"unlocked","interactionInProgress":false}})"},
      {"sessions.snapshot",
       R"({"v":2,"messageType":"event","topic":"desktop.sessions","seq":1,"event":"sessions.snapshot","data":{)"
       R"("revision":1,"sessions":[]}})"},
      {"sessions.session.removed",
       R"({"v":2,"messageType":"event","topic":"desktop.sessions","seq":7,"event":"sessions.session.removed",")"
       R"(data":{"sessionId":"s-1","generation":2,"revision":8}})"},
      {"desktop.capabilities.changed",
       R"({"v":2,"messageType":"event","topic":"desktop.capabilities","seq":2,"event":"desktop.capabilities.ch)"
       R"(anged","data":{"revision":1,"remoteSessionProviders":["ssh","rdp"],"nativeInteractions":["vault.unlo)"
       R"(ck"],"terminalAttach":true,"rdpCanvas":true}})"},
      {"library.snapshot",
       R"({"v":2,"messageType":"event","topic":"desktop.library","seq":5,"event":"library.snapshot","data":{"r)"
       R"(evision":4,"snapshotId":"l-1","profiles":[{"id":"p-1","name":"Box","host":"box.example","port":22,"c)"
       R"(redentialId":"c-1","username":"me","hostKeyPolicy":"prompt","knownHostsScope":"app","available":true)"
       R"(},{"ruriRecovery":{"origin":"explicit","state":"offline","reason":"transportLost"},"credential_sourc)"
       R"(e":"kiv-link-ephemeral-v1","provider":"stream","id":"p-3","name":"Home","hostName":"Home PC","transp)"
       R"(ort":"ruri","available":false,"unavailableCode":"HOST_OFFLINE"}],"nextCursor":null}})"},
      {"credentials.snapshot",
       R"({"v":2,"messageType":"event","topic":"desktop.credentials","seq":3,"event":"credentials.snapshot","d)"
       R"(ata":{"revision":2,"vault":{"revision":3,"state":"unlocked","interactionInProgress":false},"credenti)"
       R"(als":[{"id":"c-1","name":"Key","kind":"ssh-key","username":"","updatedAt":"2026-01-02T03:04:05.678Z")"
       R"(},{"eligibleProviders":["vnc"],"id":"c-2","name":"VNC","kind":"password","usage":"vnc","updatedAt":")"
       R"(2026-01-02T03:04:05.678Z"}],"nextCursor":"c-2"}})"},
      {"prompt.hostKey.closed",
       R"({"v":2,"messageType":"event","topic":"desktop.prompts","seq":9,"event":"prompt.hostKey.closed","data)"
       R"(":{"promptId":"hp-1","sessionId":"s-2","generation":1,"reason":"answered"}})"},
  };
  return docs;
}

TEST(DesktopV2EventTest, EveryArmValueIsAdmittedInItsOwnShape) {
  ASSERT_TRUE(kiv::contract::InitializeContracts());
  std::map<std::string, std::set<std::string>> admitted;  // by kind, the events admitted
  for (const auto& [event, document] : Documents()) {
    SCOPED_TRACE(event);
    const std::string kind = event == "prompt.hostKey" ? "prompt" : "event";
    ASSERT_EQ(Inbound(document, kind), "ok");
    admitted[kind].insert(event);
  }
  for (const char* kind : {"event", "prompt"}) {
    const boundary::IpcArm* arm = boundary::rules::OperationArm(std::string("ipc.desktop-connect-v2.") + kind);
    ASSERT_NE(arm, nullptr) << kind;
    EXPECT_EQ(admitted[kind], std::set<std::string>(arm->values.begin(), arm->values.end())) << kind;
  }
  EXPECT_EQ(admitted["event"].size(), 8u);
}

TEST(DesktopV2EventTest, ValuesAndShapesOutsideTheArmsAreRefused) {
  ASSERT_TRUE(kiv::contract::InitializeContracts());
  std::map<std::string, std::string> doc(Documents().begin(), Documents().end());
  const std::string& closed = doc["prompt.hostKey.closed"];
  const std::string& removed = doc["sessions.session.removed"];
  struct Case {
    const char* name;
    std::string document, kind, want;
  };
  // The boundary routes a document's numbers by its message type, topic and event before the
  // schema is read, so a document outside the arms stops there; the schema refuses what is wrong
  // within a routed shape.
  const std::string numbers = "pre-parse:NUMERIC_POLICY_VIOLATION";
  const Case cases[] = {
      // An event only desktop-connect v3 has, in the closed-prompt event's shape.
      {"an event of v3 only", Replace(closed, "prompt.hostKey.closed", "prompt.closed"), "event", numbers},
      {"a prompt at the event entry", doc["prompt.hostKey"], "event", numbers},
      {"an event at the prompt entry", closed, "prompt", numbers},
      {"a certificate prompt", Replace(doc["prompt.hostKey"], "\"prompt.hostKey\"", "\"prompt.certificate\""),
       "prompt", numbers},
      {"an event under another topic", Replace(removed, "desktop.sessions", "desktop.library"), "event", numbers},
      {"an event with another event's data", Replace(removed, "sessions.session.removed", "sessions.session.changed"),
       "event", numbers},
      {"a closing reason outside the list", Replace(closed, "\"answered\"", "\"forgotten\""), "event",
       "schema:INVALID_SCHEMA"},
      {"an algorithm with a space", Replace(doc["prompt.hostKey"], "\"ssh-ed25519\"", "\"ssh ed25519\""), "prompt",
       "schema:INVALID_SCHEMA"},
      {"an unknown member in an event's data", Replace(removed, "\"sessionId\"", "\"x\":\"y\",\"sessionId\""), "event",
       "schema:INVALID_SCHEMA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Inbound(c.document, c.kind), c.want);
  }
}

}  // namespace
}  // namespace kiv::clients::contract::desktopconnectv2
