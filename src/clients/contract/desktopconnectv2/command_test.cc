#include "clients/contract/desktopconnectv2/command.h"

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "clients/contract/desktopconnectv2/command_fixtures_testing.h"
#include "clients/contract/workspacev3/codec.h"
#include "contract/boundary/inbound_error.h"
#include "contract/contract.h"

namespace kiv::clients::contract::desktopconnectv2 {
namespace {

using testing::CommandFixture;
using testing::CommandFixtures;
using testing::Intent;

class DesktopV2CommandTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(kiv::contract::InitializeContracts()); }
};

const kiv::contract::boundary::AuthenticatedInputContext kCtx{"acct", "peer", "sess", "1", "attempt"};

// "ok", or the boundary error as "stage:code[:pointer]".
std::string Outcome(const std::string& document, const std::string& operation, DesktopConnectCommand* out = nullptr) {
  DesktopConnectCommand command;
  Status s = ValidateCommand(AsBytes(document), operation, kCtx, kCtx, command);
  if (out != nullptr) *out = std::move(command);
  if (s) return "ok";
  const auto* inbound = kiv::contract::boundary::AsInbound(s.error());
  return inbound ? inbound->Text() : "not a boundary error: " + s.error().Text();
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST_F(DesktopV2CommandTest, EveryCommandOfTheEntryIsAcceptedDecodedAndReencoded) {
  for (const CommandFixture& f : CommandFixtures()) {
    SCOPED_TRACE(f.command);
    DesktopConnectCommand command;
    ASSERT_EQ(Outcome(f.Document(), f.operation, &command), "ok");
    EXPECT_EQ(command.Command, f.command);
    EXPECT_EQ(command.RequestNonce(), "n-1");
    auto encoded = EncodeDesktopConnectCommand(command);
    ASSERT_TRUE(encoded) << encoded.error().Text();
    EXPECT_EQ(json::Encode(*encoded, {}), f.Document());
  }
  EXPECT_EQ(CommandFixtures().size(), 22u);
}

TEST_F(DesktopV2CommandTest, RefusalsCarryTheirStageCodeAndPointer) {
  std::map<std::string, CommandFixture> by_command;
  for (const CommandFixture& f : CommandFixtures()) by_command[f.command] = f;
  struct Case {
    const char* name;
    std::string command;
    std::string document;  // empty: the fixture's document
    std::string operation;  // empty: the fixture's operation
    std::string want;
  };
  const std::string p = "ipc.desktop-connect-v2.";
  auto doc = [&](const std::string& c) { return by_command[c].Document(); };
  const Case cases[] = {
      {"fixture", "sessions.get", "", "", "ok"},
      {"v3-only command sessions.key", "sessions.connect",
       R"({"v":2,"messageType":"command","opId":"op-1","command":"sessions.key","request":)" +
           Intent(R"({"sessionId":"s","generation":1,"key":"a","modifiers":[]})") + "}",
       p + "session-connect", "pre-parse:NUMERIC_POLICY_VIOLATION"},
      {"save under the read operation", "library.sshProfile.save", "", p + "library-read", "semantic-before-commit:IPC_OPERATION_ARM_MISMATCH"},
      {"delete under the write operation of credentials", "library.profile.delete", "", p + "credential-write", "semantic-before-commit:IPC_OPERATION_ARM_MISMATCH"},
      {"operation of another family", "sessions.get", "", "ipc.desktop-connect-v3.session-read", "semantic-before-commit:BOUNDARY_OPERATION_ENTRY_MISMATCH"},
      {"unknown operation", "sessions.get", "", p + "session-key", "semantic-before-commit:UNKNOWN_BOUNDARY_OPERATION"},
      {"limit 65", "library.snapshot", Replace(doc("library.snapshot"), "\"limit\":64", "\"limit\":65"), "", "pre-parse:NUMERIC_POLICY_VIOLATION"},
      {"limit 0", "credentials.list", Replace(doc("credentials.list"), "\"limit\":1", "\"limit\":0"), "", "pre-parse:NUMERIC_POLICY_VIOLATION"},
      {"limit 1.5", "credentials.list", Replace(doc("credentials.list"), "\"limit\":1", "\"limit\":1.5"), "", "pre-parse:NUMERIC_POLICY_VIOLATION"},
      {"v 3", "sessions.get", Replace(doc("sessions.get"), "\"v\":2", "\"v\":3"), "", "pre-parse:NUMERIC_POLICY_VIOLATION"},
      {"v as text", "sessions.get", Replace(doc("sessions.get"), "\"v\":2", "\"v\":\"2\""), "", "pre-parse:NUMERIC_POLICY_VIOLATION"},
      {"context generation 0", "sessions.list", Replace(doc("sessions.list"), "\"contextGeneration\":4", "\"contextGeneration\":0"), "", "pre-parse:NUMERIC_POLICY_VIOLATION"},
      {"context generation 2^53", "sessions.list", Replace(doc("sessions.list"), "\"contextGeneration\":4", "\"contextGeneration\":9007199254740992"), "", "pre-parse:NUMERIC_POLICY_VIOLATION"},
      {"context generation 2^53-1", "sessions.list", Replace(doc("sessions.list"), "\"contextGeneration\":4", "\"contextGeneration\":9007199254740991"), "", "ok"},
      {"port 65536", "library.sshProfile.save", Replace(doc("library.sshProfile.save"), "\"port\":22", "\"port\":65536"), "", "pre-parse:NUMERIC_POLICY_VIOLATION"},
      {"port 65535", "library.sshProfile.save", Replace(doc("library.sshProfile.save"), "\"port\":22", "\"port\":65535"), "", "ok"},
      {"unknown member", "sessions.get", Replace(doc("sessions.get"), "\"generation\":3", "\"generation\":3,\"extra\":1"), "", "pre-parse:NUMERIC_POLICY_VIOLATION"},
      {"unknown top member", "sessions.get", Replace(doc("sessions.get"), "\"opId\"", "\"zz\":true,\"opId\""), "", "schema:INVALID_SCHEMA"},
      {"missing request nonce", "sessions.list", Replace(doc("sessions.list"), ",\"requestNonce\":\"n-1\"", ""), "", "schema:INVALID_SCHEMA"},
      {"empty request nonce", "sessions.list", Replace(doc("sessions.list"), "\"requestNonce\":\"n-1\"", "\"requestNonce\":\"\""), "", "schema:INVALID_SCHEMA"},
      {"request nonce 256", "sessions.list", Replace(doc("sessions.list"), "\"n-1\"", "\"" + std::string(256, 'n') + "\""), "", "schema:INVALID_SCHEMA"},
      {"request nonce 255", "sessions.list", Replace(doc("sessions.list"), "\"n-1\"", "\"" + std::string(255, 'n') + "\""), "", "ok"},
      {"message type event", "sessions.get", Replace(doc("sessions.get"), "\"command\",\"opId\"", "\"event\",\"opId\""), "", "pre-parse:NUMERIC_POLICY_VIOLATION"},
      {"empty op id", "sessions.get", Replace(doc("sessions.get"), "\"op-1\"", "\"\""), "", "schema:INVALID_SCHEMA"},
      {"repeated topic", "desktop.subscribe", Replace(doc("desktop.subscribe"), "\"desktop.prompts\"", "\"desktop.library\""), "", "schema:INVALID_SCHEMA"},
      {"unknown topic", "desktop.subscribe", Replace(doc("desktop.subscribe"), "\"desktop.prompts\"", "\"desktop.other\""), "", "schema:INVALID_SCHEMA"},
      {"no topics", "desktop.subscribe", Replace(doc("desktop.subscribe"), "[\"desktop.library\",\"desktop.prompts\"]", "[]"), "", "schema:INVALID_SCHEMA"},
      {"digest upper case", "desktop.bootstrap", Replace(doc("desktop.bootstrap"), std::string(64, 'a'), std::string(64, 'A')), "", "schema:INVALID_SCHEMA"},
      {"digest 63", "desktop.bootstrap", Replace(doc("desktop.bootstrap"), std::string(64, 'a'), std::string(63, 'a')), "", "schema:INVALID_SCHEMA"},
      {"visible without ratio", "sessions.canvasRect", Replace(doc("sessions.canvasRect"), ",\"devicePixelRatio\":1.5", ""), "", "schema:INVALID_SCHEMA"},
      {"hidden with rect", "sessions.canvasRect", Replace(doc("sessions.canvasRect"), "\"visible\":true", "\"visible\":false"), "", "pre-parse:NUMERIC_POLICY_VIOLATION"},
      {"ratio 8", "sessions.canvasRect", Replace(doc("sessions.canvasRect"), "\"devicePixelRatio\":1.5", "\"devicePixelRatio\":8"), "", "ok"},
      {"ratio 8.01", "sessions.canvasRect", Replace(doc("sessions.canvasRect"), "\"devicePixelRatio\":1.5", "\"devicePixelRatio\":8.01"), "", "pre-parse:NUMERIC_POLICY_VIOLATION"},
      {"width 0", "sessions.canvasRect", Replace(doc("sessions.canvasRect"), "\"width\":800", "\"width\":0"), "", "pre-parse:NUMERIC_POLICY_VIOLATION"},
      {"left -16385", "sessions.canvasRect", Replace(doc("sessions.canvasRect"), "\"left\":-10.5", "\"left\":-16385"), "", "pre-parse:NUMERIC_POLICY_VIOLATION"},
      {"left -16384", "sessions.canvasRect", Replace(doc("sessions.canvasRect"), "\"left\":-10.5", "\"left\":-16384"), "", "ok"},
      {"host with space", "library.sshProfile.save", Replace(doc("library.sshProfile.save"), "build.example", "build example"), "", "schema:INVALID_SCHEMA"},
      {"host with no-break space", "library.sshProfile.save", Replace(doc("library.sshProfile.save"), "build.example", "build\u00a0example"), "", "schema:INVALID_SCHEMA"},
      {"host with a line break", "library.sshProfile.save", Replace(doc("library.sshProfile.save"), "build.example", "build\\nexample"), "", "schema:INVALID_SCHEMA"},
      {"host of 254", "library.sshProfile.save", Replace(doc("library.sshProfile.save"), "build.example", std::string(254, 'h')), "", "schema:INVALID_SCHEMA"},
      {"host of 253", "library.sshProfile.save", Replace(doc("library.sshProfile.save"), "build.example", std::string(253, 'h')), "", "ok"},
      {"create with profile id", "library.sshProfile.save", Replace(doc("library.sshProfile.save"), "\"mode\":\"create\"", "\"mode\":\"create\",\"profileId\":\"p\""), "", "schema:INVALID_SCHEMA"},
      {"update without profile id", "library.vncProfile.save", Replace(doc("library.vncProfile.save"), "\"profileId\":\"p-2\",", ""), "", "schema:INVALID_SCHEMA"},
      {"credential id leading dash", "credentials.delete", Replace(doc("credentials.delete"), "ssh:key-1", "-key"), "", "schema:INVALID_SCHEMA"},
      {"vault kind with a name", "native.interaction.request",
       Replace(doc("native.interaction.request"), "credential.password.create", "vault.create"), "", "schema:INVALID_SCHEMA"},
      {"vnc password without a username", "native.interaction.request",
       Replace(doc("native.interaction.request"), "credential.password.create\",\"name\":\"Admin\",\"username\":\"root\"",
               "credential.vncPassword.create\",\"name\":\"Admin\""), "", "ok"},
      {"stream draft in create", "library.rdpProfile.save",
       Replace(Replace(doc("library.rdpProfile.save"), "\"mode\":\"update\"", "\"mode\":\"create\""), "\"profileId\":\"p-3\",", ""), "", "schema:INVALID_SCHEMA"},
      {"paired host draft", "library.rdpProfile.save",
       Replace(Replace(doc("library.rdpProfile.save"), "\"mode\":\"update\"", "\"mode\":\"pairedHost\""),
               "{\"provider\":\"stream\",\"name\":\"Stream desk\",\"credential_source\":\"kiv-link-ephemeral-v1\",\"clearCertificatePin\":false}",
               "{\"provider\":\"pairedHostRdp\",\"credentialId\":\"\"}"), "", "ok"},
      {"intent for sessions.key", "desktop.intent.prepare",
       Replace(Replace(doc("desktop.intent.prepare"), "library.profile.delete", "sessions.key"),
               "{\"profileId\":\"p-1\",\"expectedLibraryRevision\":0}",
               "{\"sessionId\":\"s\",\"generation\":1,\"key\":\"a\",\"modifiers\":[]}"), "", "pre-parse:NUMERIC_POLICY_VIOLATION"},
      {"intent action of another command", "desktop.intent.prepare",
       Replace(doc("desktop.intent.prepare"), "library.profile.delete", "sessions.disconnect"), "", "pre-parse:NUMERIC_POLICY_VIOLATION"},
      {"retry without generation", "sessions.connect", Replace(doc("sessions.connect"), ",\"generation\":3", ""), "", "schema:INVALID_SCHEMA"},
      {"decision other", "prompt.hostKey.respond", Replace(doc("prompt.hostKey.respond"), "\"pin\"", "\"trust\""), "", "schema:INVALID_SCHEMA"},
      {"not JSON", "sessions.get", "{\"v\":2,", "", "pre-parse:INVALID_RAW_JSON"},
      {"array document", "sessions.get", "[]", "", "schema:INVALID_SCHEMA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CommandFixture& f = by_command[c.command];
    const std::string document = c.document.empty() ? f.Document() : c.document;
    const std::string operation = c.operation.empty() ? f.operation : c.operation;
    EXPECT_EQ(Outcome(document, operation), c.want) << document;
  }
}

}  // namespace
}  // namespace kiv::clients::contract::desktopconnectv2

namespace kiv::clients::contract::desktopconnectv2 {
namespace {

TEST(DesktopV2CommandSemanticsTest, CatalogueOperationAndNonce) {
  const std::string p = "ipc.desktop-connect-v2.";
  std::map<std::string, std::string> docs;
  for (const auto& f : testing::CommandFixtures()) docs[f.command] = f.Document();
  struct Case {
    const char* name;
    std::string raw;
    std::string operation;
    std::string want;  // empty: accepted
  };
  const std::string key_command =
      R"({"v":2,"messageType":"command","opId":"o","command":"sessions.key","request":)" +
      testing::Intent(R"({"sessionId":"s","generation":1,"key":"a","modifiers":[]})") + "}";
  std::string no_nonce = docs["sessions.list"];
  no_nonce.replace(no_nonce.find("\"n-1\""), 5, "\"\"");
  const Case cases[] = {
      {"fixture", docs["library.sshProfile.save"], p + "library-write", ""},
      {"secure attention", docs["sessions.secureAttention"], p + "secure-attention", ""},
      {"save under the read operation", docs["library.sshProfile.save"], p + "library-read",
       "DESKTOP_COMMAND_OPERATION_MISMATCH"},
      {"v3 operation", docs["sessions.get"], "ipc.desktop-connect-v3.session-read", "DESKTOP_COMMAND_OPERATION_MISMATCH"},
      {"sessions.key is not in the v2 catalogue", key_command, p + "session-key", "DESKTOP_COMMAND_OPERATION_MISMATCH"},
      {"empty request nonce", no_nonce, p + "session-read", "DESKTOP_COMMAND_OPERATION_MISMATCH"},
      {"unknown command", R"({"v":2,"messageType":"command","opId":"o","command":"x.y","request":{}})", p + "session-read",
       "DESKTOP_COMMAND_DECODE"},
      {"request of another record", R"({"v":2,"messageType":"command","opId":"o","command":"sessions.list","request":{"limit":1}})",
       p + "session-read", "DESKTOP_COMMAND_DECODE"},
      {"not JSON", "{", p + "session-read", "DESKTOP_COMMAND_DECODE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = CheckCommandSemantics(c.raw, c.operation);
    EXPECT_EQ(r.OK, c.want.empty());
    EXPECT_EQ(r.Code, c.want);
  }
}

TEST(DesktopV2CommandRecordsTest, UnionsDecodeByTheirSelectingMember) {
  // The shared record decodes commands the v2 entry does not offer.
  auto key = DecodeDesktopConnectCommand(
      R"({"v":2,"messageType":"command","opId":"o","command":"sessions.key","request":)" +
      testing::Intent(R"({"sessionId":"s","generation":1,"key":"F5","modifiers":["ctrl"]})") + "}");
  ASSERT_TRUE(key) << key.error().Text();
  ASSERT_TRUE(key->Request.SessionKey);
  EXPECT_EQ(key->Request.SessionKey->Action.Modifiers, std::vector<std::string>{"ctrl"});
  EXPECT_FALSE(key->Request.SessionConnect);

  auto unknown = DecodeDesktopConnectCommand(R"({"v":2,"messageType":"command","opId":"o","command":"x","request":{}})");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(Is(unknown.error(), ErrUnknownDesktopConnectCommand()));

  auto intent = DecodeDesktopPrepareIntentRequest(
      json::DecodeStrict(R"({"contextGeneration":1,"requestedCommand":"sessions.secureAttention","action":{"sessionId":"s","generation":2},"requestNonce":"n"})",
                         json::Limits(4096, 8, {json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel1}))
          .value());
  ASSERT_TRUE(intent) << intent.error().Text();
  ASSERT_TRUE(intent->Action.SecureAttention);
  EXPECT_FALSE(intent->Action.SessionDisconnect);
  EXPECT_EQ(intent->Action.SecureAttention->Generation, 2);

  auto bad_intent = DecodeDesktopConnectCommand(
      R"({"v":2,"messageType":"command","opId":"o","command":"desktop.intent.prepare","request":{"contextGeneration":1,"requestedCommand":"tasks.list","action":{},"requestNonce":"n"}})");
  ASSERT_FALSE(bad_intent);
  EXPECT_TRUE(Is(bad_intent.error(), ErrUnknownIntentCommand()));

  struct DraftCase {
    const char* draft;
    bool plain, stream, paired;
  };
  const DraftCase drafts[] = {
      {R"({"name":"a","host":"h","port":1,"credentialId":""})", true, false, false},
      {R"({"provider":"rdp","clearCertificatePin":true,"name":"a","credentialId":"c"})", true, false, false},
      {R"({"provider":"stream","name":"a","credential_source":"kiv-link-ephemeral-v1","clearCertificatePin":false})", false, true, false},
      {R"({"provider":"pairedHostRdp","credentialId":""})", false, false, true},
  };
  for (const DraftCase& d : drafts) {
    SCOPED_TRACE(d.draft);
    const std::string text = std::string(R"({"mode":"update","profileId":"p","expectedLibraryRevision":1,"draft":)") + d.draft + "}";
    auto value = json::DecodeStrict(text, json::Limits(4096, 8, {json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel1}));
    ASSERT_TRUE(value);
    auto action = DecodeDesktopSaveRdpProfileAction(*value);
    ASSERT_TRUE(action) << action.error().Text();
    EXPECT_EQ(!action->Draft.IsEmpty(), d.plain);
    EXPECT_EQ(action->StreamDraft.has_value(), d.stream);
    EXPECT_EQ(action->PairedHostDraft.has_value(), d.paired);
    // Each form re-encodes to the same draft.
    auto encoded = EncodeDesktopSaveRdpProfileAction(*action);
    ASSERT_TRUE(encoded) << encoded.error().Text();
    EXPECT_EQ(json::Encode(*encoded, {}), text);
  }
}

TEST(DesktopV2CommandRecordsTest, EncodingRefusesAmbiguousUnionsAndDrafts) {
  DesktopCommandRequest none;
  EXPECT_TRUE(Is(EncodeDesktopCommandRequest(none).error(), ErrMissingUnionBranch()));
  DesktopCommandRequest two;
  two.Bootstrap = DesktopBootstrapRequest{"d", "n"};
  two.Context = DesktopContextRequest{1, "n"};
  EXPECT_TRUE(Is(EncodeDesktopCommandRequest(two).error(), ErrMultipleUnionBranches()));
  DesktopConnectAction no_action;
  EXPECT_TRUE(Is(EncodeDesktopConnectAction(no_action).error(), ErrMissingUnionBranch()));
  DesktopConnectAction two_actions;
  two_actions.SessionDisconnect = DesktopSessionDisconnectAction{"s", 1};
  two_actions.SecureAttention = DesktopSessionDisconnectAction{"s", 1};
  EXPECT_TRUE(Is(EncodeDesktopConnectAction(two_actions).error(), ErrMultipleUnionBranches()));

  DesktopSaveRdpProfileAction paired;
  paired.Mode = "pairedHost";
  paired.PairedHostDraft = DesktopPairedHostRdpDraft{"pairedHostRdp", ""};
  DesktopSaveRdpProfileAction stream;
  stream.Mode = "update";
  stream.StreamDraft = DesktopStreamProfileDraft{"stream", "s", "kiv-link-ephemeral-v1", false};
  struct Case {
    const char* name;
    DesktopSaveRdpProfileAction action;
    const Error* want;
  };
  DesktopSaveRdpProfileAction paired_with_plain = paired;
  paired_with_plain.Draft.Name = "left over";
  DesktopSaveRdpProfileAction paired_with_stream = paired;
  paired_with_stream.StreamDraft = stream.StreamDraft;
  DesktopSaveRdpProfileAction stream_with_plain = stream;
  stream_with_plain.Draft.CredentialID = "c";
  DesktopSaveRdpProfileAction plain_stream;
  plain_stream.Draft.Provider = "stream";
  plain_stream.Draft.Name = "x";
  const Case cases[] = {
      {"paired", paired, nullptr},
      {"stream", stream, nullptr},
      {"paired with a plain draft", paired_with_plain, &ErrInvalidPairedHostDraftBranch()},
      {"paired with a stream draft", paired_with_stream, &ErrInvalidPairedHostDraftBranch()},
      {"stream with a plain draft", stream_with_plain, &ErrInvalidProfileDraftBranch()},
      {"plain draft naming stream", plain_stream, &ErrInvalidProfileDraftBranch()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto encoded = EncodeDesktopSaveRdpProfileAction(c.action);
    if (c.want == nullptr) {
      EXPECT_TRUE(encoded) << encoded.error().Text();
    } else {
      ASSERT_FALSE(encoded);
      EXPECT_TRUE(Is(encoded.error(), *c.want)) << encoded.error().Text();
    }
    // The same rule holds where the action sits inside a command's request.
    DesktopCommandRequest request;
    request.SaveRdpProfile.emplace();
    request.SaveRdpProfile->Action = c.action;
    EXPECT_EQ(EncodeDesktopCommandRequest(request).has_value(), c.want == nullptr);
  }
}

// The workspace commands' requests decode into the request member their command names, through
// the workspace decoders, and encode back to the same document; a layout command refuses a
// protected-chrome action, which only "chrome.regions" carries.
TEST(DesktopV2CommandRecordsTest, WorkspaceCommandsDecodeIntoTheirRequestMembers) {
  const std::string rect = R"({"left":0,"top":0,"width":640,"height":480})";
  const std::string head = R"({"admittedGeneration":0,"committedGeneration":0,"authorityRevision":0})";
  const std::string intent =
      R"({"workspaceIntent":{"rendererIntent":1,"protectionCycle":0,"route":"session","foreground":true,)"
      R"("protected":false,"layoutGeneration":1,"expected":)" +
      head +
      R"(,"nativeGeometryRevision":1,)"
      R"("backingScale":1,"cssToPointRatio":1,"layout":{"arrangement":"tabs","devicePixelRatio":1,)"
      R"("modal":false,"canvases":[{"sessionId":"s1","generation":1,"kind":"native","rect":)" +
      rect + R"(}],"regions":[]}}})";
  const std::string chrome =
      R"({"protectedChrome":{"kind":"protected-chrome","protectionCycle":1,"expected":)" + head +
      R"(,"geometryEpoch":1,"chromeRevision":1,"boundary":{"id":"b","protectionCycle":1,"visualRect":)" + rect +
      R"(,"inputRect":)" + rect + "}}}";
  auto mutation = [](const std::string& action) {
    return R"({"contextGeneration":3,"intentRef":"i-1","action":)" + action + R"(,"requestNonce":"n-m"})";
  };
  auto command = [](const std::string& name, const std::string& request) {
    return R"({"v":3,"messageType":"command","opId":"op-1","command":")" + name + R"(","request":)" + request + "}";
  };
  const std::string ack =
      R"({"contextGeneration":3,"requestNonce":"n-a","ack":{"kind":"withdrawal","withdrawalId":"w-1","appliedSequence":2}})";
  const std::string withdraw =
      R"({"contextGeneration":3,"requestNonce":"n-w","retireThroughIntent":1,"appliedSequence":2,"controlGeneration":5})";
  const std::string accept =
      R"({"contextGeneration":3,"intentRef":"i-2","action":{"workspaceAcceptance":{"rendererIntent":1,)"
      R"("protectionCycle":0,"expected":)" +
      head +
      R"(,"fingerprint":{"documentId":"d","processGeneration":1,)"
      R"("contextGeneration":3,"rendererIntent":1,"protectionCycle":0,"route":"session","foreground":true,)"
      R"("protected":false,"nativePresentation":{"revision":1,"route":"session","foreground":true,"protected":false,)"
      R"("protectionCycle":0},"head":)" +
      head +
      R"(,"sessionRevision":1,"sessions":[],"geometryEpoch":1,)"
      R"("backingScale":1,"cssToPointRatio":1,"layout":{"arrangement":"tabs","devicePixelRatio":1,"modal":false,)"
      R"("canvases":[],"regions":[]},"owned":[]}}},"requestNonce":"n-c"})";
  struct Case {
    std::string name;
    std::string request;
    std::string nonce;  // empty: refused
  };
  const Case cases[] = {
      {"sessions.arrange", mutation(intent), "n-m"},
      {"sessions.dock", mutation(intent), "n-m"},
      {"sessions.focus", mutation(intent), "n-m"},
      {"chrome.regions", mutation(intent), "n-m"},
      {"chrome.regions", mutation(chrome), "n-m"},
      {"sessions.arrange", mutation(chrome), ""},
      {"sessions.focus", mutation(chrome), ""},
      {"workspace.accept", accept, "n-c"},
      {"workspace.ack", ack, "n-a"},
      {"workspace.withdraw", withdraw, "n-w"},
      {"workspace.ack", withdraw, ""},
      {"workspace.withdraw", ack, ""},
      {"workspace.accept", mutation(intent), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.request.substr(0, 80));
    const std::string text = command(c.name, c.request);
    Result<DesktopConnectCommand> got = DecodeDesktopConnectCommand(text);
    ASSERT_EQ(static_cast<bool>(got), !c.nonce.empty()) << (got ? "decoded" : got.error().Text());
    if (!got) {
      EXPECT_TRUE(Is(got.error(), workspacev3::ErrInvalidWorkspaceRequest())) << got.error().Text();
      continue;
    }
    const DesktopCommandRequest& r = got->Request;
    const bool mutating = c.name != "workspace.accept" && c.name != "workspace.ack" && c.name != "workspace.withdraw";
    EXPECT_EQ(r.WorkspaceMutation.has_value(), mutating);
    EXPECT_EQ(r.WorkspaceAccept.has_value(), c.name == "workspace.accept");
    EXPECT_EQ(r.WorkspaceAck.has_value(), c.name == "workspace.ack");
    EXPECT_EQ(r.WorkspaceWithdrawal.has_value(), c.name == "workspace.withdraw");
    EXPECT_EQ(got->RequestNonce(), c.nonce);
    Result<json::Value> encoded = EncodeDesktopConnectCommand(*got);
    ASSERT_TRUE(encoded) << encoded.error().Text();
    EXPECT_EQ(json::Encode(*encoded, {}), text);
  }
  Result<DesktopConnectCommand> ack_command = DecodeDesktopConnectCommand(command("workspace.ack", ack));
  ASSERT_TRUE(ack_command);
  EXPECT_EQ(ack_command->Request.WorkspaceAck->Ack.WithdrawalID, "w-1");
  EXPECT_EQ(ack_command->Request.WorkspaceAck->Ack.AppliedSequence, 2u);
  // Two set branches are one too many to encode.
  DesktopConnectCommand two = *ack_command;
  two.Request.WorkspaceWithdrawal = workspacev3::LocalWithdrawalRequest{};
  Result<json::Value> ambiguous = EncodeDesktopConnectCommand(two);
  ASSERT_FALSE(ambiguous);
  EXPECT_TRUE(Is(ambiguous.error(), ErrMultipleUnionBranches()));
}

TEST(DesktopV2CommandRecordsTest, RequestNonceIsTheFirstNonEmptyInBranchOrder) {
  DesktopConnectCommand c;
  EXPECT_EQ(c.RequestNonce(), "");
  c.Request.HostKeyResponse.emplace();
  c.Request.HostKeyResponse->RequestNonce = "last";
  EXPECT_EQ(c.RequestNonce(), "last");
  c.Request.Bootstrap = DesktopBootstrapRequest{"d", ""};
  EXPECT_EQ(c.RequestNonce(), "last");  // an empty nonce is passed over
  c.Request.NativeInteraction.emplace();
  c.Request.NativeInteraction->RequestNonce = "native";
  c.Request.SaveVncProfile.emplace();
  c.Request.SaveVncProfile->RequestNonce = "vnc";
  EXPECT_EQ(c.RequestNonce(), "native");  // the native interaction comes before the VNC save
  c.Request.Context = DesktopContextRequest{1, "context"};
  EXPECT_EQ(c.RequestNonce(), "context");
}

}  // namespace
}  // namespace kiv::clients::contract::desktopconnectv2

#include "contract/contractset/files.h"
#include "contract/validation/registry.h"

namespace kiv::clients::contract::desktopconnectv2 {
namespace {

TEST(DesktopV2DeliveryFrameSchemaTest, BoundsOfTheCarrier) {
  auto reg = kiv::contract::validation::DefaultRegistry();
  ASSERT_TRUE(reg) << reg.error().Text();
  const std::string entry = kiv::contract::contractset::ContractId("/contracts/client/entries/desktop-connect/v2/delivery-frame");
  using testing::DeliveryFrame;
  using testing::SignedEvent;
  using testing::SignedReply;
  auto replace = [](std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  const std::string reply = SignedReply();
  const std::string signature = "\"signatureBase64\":\"" + std::string(86, 'A') + "==\"";
  struct Case {
    const char* name;
    std::string frame;
    bool valid;
  };
  const Case cases[] = {
      {"reply and event", DeliveryFrame({reply, SignedEvent()}), true},
      {"empty", "[]", true},
      {"eight", DeliveryFrame(std::vector<std::string>(8, reply)), true},
      {"nine", DeliveryFrame(std::vector<std::string>(9, reply)), false},
      {"not a list", reply, false},
      {"reply of 262,144 bytes", DeliveryFrame({SignedReply(std::string(262144, 'a'))}), true},
      {"reply of 262,145 bytes", DeliveryFrame({SignedReply(std::string(262145, 'a'))}), false},
      {"event of 65,536 bytes", DeliveryFrame({SignedEvent(std::string(65536, 'a'))}), true},
      {"event of 65,537 bytes", DeliveryFrame({SignedEvent(std::string(65537, 'a'))}), false},
      {"signature of 87 characters", DeliveryFrame({replace(reply, signature, "\"signatureBase64\":\"" + std::string(85, 'A') + "==\"")}), false},
      {"signature with spare bits", DeliveryFrame({replace(reply, signature, "\"signatureBase64\":\"" + std::string(85, 'A') + "B==\"")}), false},
      {"payload without padding", DeliveryFrame({replace(reply, "eyJvayI6dHJ1ZX0=", "eyJvayI6dHJ1ZX0")}), false},
      {"payload with spare bits", DeliveryFrame({replace(reply, "eyJvayI6dHJ1ZX0=", "eyJvayI6dHJ1ZX1=")}), false},
      {"topic sequence 2^53", DeliveryFrame({replace(reply, "\"topicSequence\":0", "\"topicSequence\":9007199254740992")}), false},
      {"topic sequence 2^53-1", DeliveryFrame({replace(reply, "\"topicSequence\":0", "\"topicSequence\":9007199254740991")}), true},
      {"process generation 0", DeliveryFrame({replace(reply, "\"processGeneration\":7", "\"processGeneration\":0")}), false},
      {"endpoint outside the table", DeliveryFrame({replace(reply, "\"endpoint\":\"reply\"", "\"endpoint\":\"desktopOther\"")}), false},
      {"other direction", DeliveryFrame({replace(reply, "host-to-web-reply", "web-to-host")}), false},
      {"method of 129 characters", DeliveryFrame({replace(reply, "GetSession", std::string(129, 'm'))}), false},
      {"method of 128 characters", DeliveryFrame({replace(reply, "GetSession", std::string(128, 'm'))}), true},
      {"digest upper case", DeliveryFrame({replace(reply, "\"payloadSha256\":\"", "\"payloadSha256\":\"A")}), false},
      {"an unknown member", DeliveryFrame({replace(reply, "{\"direction\"", "{\"extra\":\"x\",\"direction\"")}), false},
      {"no read nonce", DeliveryFrame({replace(reply, ",\"readNonce\":\"r-1\"", "")}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = kiv::contract::validation::DecodeJSONValue(c.frame);
    ASSERT_TRUE(doc);
    auto r = (*reg)->Validate(entry, *doc);
    EXPECT_EQ(r.OK, c.valid) << r.Code << " " << r.Pointer;
  }
}

}  // namespace
}  // namespace kiv::clients::contract::desktopconnectv2
