#include "clients/desktop/execute.h"

#include <future>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock/clock.h"
#include "base/json/json.h"
#include "base/json/lenient.h"
#include "clients/currentstate/frontier.h"
#include "clients/desktopstate/document.h"
#include "clients/localattach/terminal/server.h"
#include "clients/prompts/prompts.h"
#include "clients/providers/providers.h"
#include "clients/uiprocessor/journal.h"
#include "clients/uiprocessor/processor_testing.h"

namespace kiv::clients::desktop {
namespace {

namespace v2 = contract::desktopconnectv2;

v2::DesktopConnectCommand Command(std::string name) {
  v2::DesktopConnectCommand c;
  c.V = 2;
  c.MessageType = "command";
  c.OpID = "op-1";
  c.Command = std::move(name);
  return c;
}

v2::DesktopConnectCommand PageCommand(std::string name, std::int64_t limit, std::optional<std::string> cursor = {}) {
  v2::DesktopConnectCommand c = Command(std::move(name));
  c.Request.Page = v2::DesktopPageRequest{1, std::move(cursor), limit, "n-1"};
  return c;
}

v2::DesktopConnectCommand HostKeyCommand(const std::string& prompt, const std::string& session,
                                         const std::string& decision) {
  v2::DesktopConnectCommand c = Command("prompt.hostKey.respond");
  v2::DesktopHostKeyResponseRequest r;
  r.Action = v2::DesktopHostKeyResponseAction{prompt, session, 1, decision};
  c.Request.HostKeyResponse = r;
  return c;
}

class ExecuteTest : public ::testing::Test {
 protected:
  ExecuteTest() {
    runtime = std::make_unique<Runtime>(currentstate::NewFrontier(), currentstate::NewFrontier());
    runtime->Prompts = prompts::Broker::New(nullptr, nullptr, clock);
    runtime->providers = *providers::NewProviderSet("windows", false, false, true);
    runtime->vaultPath = "/nonexistent/vault";
    host = std::make_unique<DomainHost>(
        *runtime, [this](const std::shared_ptr<Document>& d) { return projection->Parts(d); }, clock);
    projection = std::make_unique<Projection>(
        *host, [this](const std::shared_ptr<Document>&) { return library; }, clock);
    executor = std::make_unique<CommandExecutor>(*host, *projection, operations);
  }
  ~ExecuteTest() override { host.reset(); }

  void Rebuild() { executor = std::make_unique<CommandExecutor>(*host, *projection, operations); }
  std::shared_ptr<uiprocessor::NativeDocument> NewNative(std::uint64_t window) {
    return uiprocessor::testing::Rig::NewDocument(std::make_shared<uiprocessor::testing::FakeWindow>(window, "main"));
  }
  Result<v2::DesktopReplyResult> Run(const v2::DesktopConnectCommand& c) {
    return executor->Execute(Context::Background(), native, c);
  }
  // The failure code of a reply that must be a failure, or the error text.
  std::string Code(const Result<v2::DesktopReplyResult>& r) {
    if (!r) return "error: " + r.error().Text();
    if (!r->Failure) return "no failure";
    return r->Failure->Class + "/" + r->Failure->Code + (r->Failure->Retryable ? "/retry" : "");
  }

  FakeClock clock;
  std::unique_ptr<Runtime> runtime;
  std::unique_ptr<DomainHost> host;
  std::unique_ptr<Projection> projection;
  CommandOperations operations;
  std::unique_ptr<CommandExecutor> executor;
  LibraryRead library{{}, 0, Error::New("library unavailable")};
  std::shared_ptr<uiprocessor::NativeDocument> native = NewNative(1);
};

TEST_F(ExecuteTest, WorkspaceCommandsAreRefusedWithoutADocument) {
  v2::DesktopConnectCommand intent = Command("intent.prepare");
  intent.Request.PrepareIntent = v2::DesktopPrepareIntentRequest{1, "sessions.focus", {}, "n-1"};
  for (const v2::DesktopConnectCommand& c : {Command("workspace.ack"), intent}) {
    Result<v2::DesktopReplyResult> r = Run(c);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), uiprocessor::ErrWorkspaceDisabled())) << r.error().Text();
  }
  EXPECT_TRUE(runtime->documents.empty()) << "no Document was admitted";
}

TEST_F(ExecuteTest, WorkspaceCommandsReachTheWorkspaceOnlyWhileANativeEngineIsEligible) {
  int calls = 0;
  std::shared_ptr<Document> seen;
  operations.Workspace = [&](const Context&, const std::shared_ptr<Document>& d,
                             const v2::DesktopConnectCommand& c) -> Result<v2::DesktopReplyResult> {
    ++calls;
    seen = d;
    if (c.Command == "sessions.arrange") return Fail(Error::New("WORKSPACE_MUTATION_NOT_ADMITTED"));
    v2::DesktopReplyResult reply;
    reply.WorkspaceControl = json::Value(json::Object{});
    return reply;
  };
  Rebuild();
  // Installed but not eligible: refused before any Document, as in the product.
  Result<v2::DesktopReplyResult> off = Run(Command("workspace.ack"));
  ASSERT_FALSE(off);
  EXPECT_TRUE(Is(off.error(), uiprocessor::ErrWorkspaceDisabled()));
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(runtime->documents.empty());

  runtime->SetNativeEngineEligibleForTesting(true);
  Result<v2::DesktopReplyResult> acked = Run(Command("workspace.ack"));
  ASSERT_TRUE(acked) << acked.error().Text();
  EXPECT_TRUE(acked->WorkspaceControl);
  EXPECT_FALSE(acked->Failure);
  EXPECT_EQ(calls, 1);
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen->native, native);
  // The workspace's error fails the command as that error, not as a reply failure record.
  Result<v2::DesktopReplyResult> refused = Run(Command("sessions.arrange"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "WORKSPACE_MUTATION_NOT_ADMITTED");
  EXPECT_EQ(calls, 2);

  // A Document the Runtime no longer admits never reaches the workspace.
  std::shared_ptr<Document> document = seen;
  document->Revoke();
  Result<v2::DesktopReplyResult> revoked =
      executor->ExecuteNative(Context::Background(), document, Command("workspace.ack"));
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().Text(), "DOCUMENT_AUTHORITY_REVOKED");
  EXPECT_EQ(calls, 2);
}

TEST_F(ExecuteTest, NinthLiveDocumentIsAnError) {
  std::vector<std::shared_ptr<uiprocessor::NativeDocument>> live;
  for (std::uint64_t w = 1; w <= 8; ++w) {
    live.push_back(NewNative(10 + w));
    ASSERT_TRUE(executor->Execute(Context::Background(), live.back(), Command("desktop.snapshot")));
  }
  Result<v2::DesktopReplyResult> r = executor->Execute(Context::Background(), NewNative(99), Command("desktop.snapshot"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "DOCUMENT_AUTHORITY_REVOKED");
}

TEST_F(ExecuteTest, RefusalsBecomeFixedFailureRecords) {
  v2::DesktopConnectCommand retry = Command("sessions.connect");
  retry.Request.SessionConnect = v2::DesktopSessionConnectRequest{};
  retry.Request.SessionConnect->Action.Kind = "retry";
  retry.Request.SessionConnect->Action.SessionID = "s-1";
  v2::DesktopConnectCommand get = Command("sessions.get");
  get.Request.SessionGet = v2::DesktopSessionGetRequest{1, "s-404", 1, "n-1"};
  struct Row {
    v2::DesktopConnectCommand command;
    std::string code;
  } rows[] = {
      {Command("no.such.command"), "unavailable/TARGET_UNAVAILABLE"},
      {Command("sessions.get"), "validation/INVALID_SSH_PROFILE"},
      {Command("credentials.delete"), "unavailable/CREDENTIAL_UNAVAILABLE"},
      {Command("library.profile.delete"), "validation/INVALID_PROFILE_DELETE"},
      {Command("library.rdpProfile.save"), "validation/INVALID_RDP_PROFILE"},
      {Command("library.vncProfile.save"), "validation/INVALID_VNC_PROFILE"},
      {Command("sessions.canvasRect"), "unavailable/TARGET_UNAVAILABLE"},
      {Command("prompt.hostKey.respond"), "unavailable/PROVIDER_UNAVAILABLE"},
      {PageCommand("library.snapshot", 0), "validation/INVALID_SSH_PROFILE"},
      {PageCommand("credentials.list", 65), "validation/INVALID_SSH_PROFILE"},
      {retry, "validation/INVALID_SSH_PROFILE"},
      {get, "unavailable/SESSION_NOT_FOUND"},
      {PageCommand("library.snapshot", 10, "c-unknown"), "conflict/SNAPSHOT_CURSOR_EXPIRED/retry"},
  };
  for (const Row& row : rows) EXPECT_EQ(Code(Run(row.command)), row.code) << row.command.Command;
}

TEST_F(ExecuteTest, AnOwnersErrorTextNeverReachesThePage) {
  const std::string secret = "disk write failed at /home/alice/.kiv/library.db";
  operations.other["library.sshProfile.save"] = [&](const Context&, const std::shared_ptr<Document>&,
                                                    const v2::DesktopConnectCommand&) -> Result<v2::DesktopReplyResult> {
    return Fail(Error::New(secret));
  };
  operations.other["library.profile.delete"] = [](const Context&, const std::shared_ptr<Document>&,
                                                   const v2::DesktopConnectCommand&) -> Result<v2::DesktopReplyResult> {
    return Fail(Error::Wrap("delete: ", desktopstate::ErrDocumentAuthorityRevoked()));
  };
  operations.other["credentials.delete"] = [](const Context&, const std::shared_ptr<Document>&,
                                               const v2::DesktopConnectCommand&) -> Result<v2::DesktopReplyResult> {
    return Fail(desktopstate::ErrDocumentAuthorityRevoked());
  };
  Rebuild();
  v2::DesktopConnectCommand save = Command("library.sshProfile.save");
  save.Request.SaveSshProfile = v2::DesktopSaveSshProfileRequest{};
  Result<v2::DesktopReplyResult> saved = Run(save);
  EXPECT_EQ(Code(saved), "internal/CLIENT_OPERATION_FAILED");
  ASSERT_TRUE(saved);
  EXPECT_EQ(json::Encode(json::ToValue(*saved->Failure), {}).find("alice"), std::string::npos);

  v2::DesktopConnectCommand del = Command("library.profile.delete");
  del.Request.DeleteProfile = v2::DesktopDeleteProfileRequest{};
  EXPECT_EQ(Code(Run(del)), "authorization/PROFILE_DELETE_AUTHORITY_RETIRED/retry");

  v2::DesktopConnectCommand cred = Command("credentials.delete");
  cred.Request.DeleteCredential = v2::DesktopDeleteCredentialRequest{};
  EXPECT_EQ(Code(Run(cred)), "error: DOCUMENT_AUTHORITY_REVOKED") << "stays an error outside a profile delete";
}

TEST_F(ExecuteTest, ConnectAnswersTheSessionDetailOrItsFailure) {
  std::string asked;
  operations.ConnectManaged = [&](const Context&, const std::shared_ptr<Document>&, const std::string& op,
                                  const std::string& profile, std::int64_t) -> Result<CommandOperations::SessionRef> {
    asked = op + " " + profile;
    return CommandOperations::SessionRef{"s-1", 1};
  };
  Rebuild();
  v2::DesktopConnectCommand c = Command("sessions.connect");
  c.Request.SessionConnect = v2::DesktopSessionConnectRequest{};
  c.Request.SessionConnect->Action.Kind = "initial";
  c.Request.SessionConnect->Action.ProfileID = "p-1";
  // The session list is not projected by this build, so the started session is not found.
  EXPECT_EQ(Code(Run(c)), "unavailable/SESSION_NOT_FOUND");
  EXPECT_EQ(asked, "op-1 p-1");
  c.Request.SessionConnect->Action.Kind = "resume";
  EXPECT_EQ(Code(Run(c)), "validation/INVALID_SSH_PROFILE");
}

TEST_F(ExecuteTest, HostKeyPromptIsProjectedAndItsPinAnswerRecordsTheClosing) {
  auto server = localattach::terminal::Listen("https://app.kiv.test", [](const localattach::Owner&)
                                                  -> Result<std::shared_ptr<engine::Streamable>> {
    return Fail(Error::New("no sessions"));
  });
  ASSERT_TRUE(server) << server.error().Text();
  runtime->Terminal = std::move(*server);
  std::promise<void> opened;
  std::once_flag once;
  runtime->Prompts = prompts::Broker::New(
      [&](const prompts::Event& e) {
        if (!e.Closed) std::call_once(once, [&] { opened.set_value(); });
      },
      nullptr, clock);
  std::vector<uiprocessor::Publication> published;
  std::mutex publishedMu;
  host->SetPublisher([&](const std::shared_ptr<uiprocessor::NativeDocument>&, const uiprocessor::Publication& p) {
    std::lock_guard lock(publishedMu);
    published.push_back(p);
    return Ok();
  });
  Result<std::shared_ptr<Document>> doc = host->document(native);
  ASSERT_TRUE(doc);
  prompts::Owner owner;
  owner.Document = (*doc)->ID;
  owner.Session = "s-1";
  owner.Epoch = (*doc)->Epoch;
  owner.Generation = 1;
  owner.Current = [] { return true; };
  sshtrust::Request request{"example.org", 22, "ssh-ed25519", "SHA256:new", "SHA256:old"};
  auto waiting = std::async(std::launch::async, [&] {
    Context ctx = Context::Background();
    return runtime->Prompts->Wait(&ctx, owner, request).first;
  });
  ASSERT_EQ(opened.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  Result<v2::DesktopSnapshot> s = projection->Snapshot(*doc);
  ASSERT_TRUE(s);
  std::vector<v2::DesktopHostKeyPrompt> prompts = s->Prompts;
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0].Change, "changed");
  EXPECT_EQ(prompts[0].PreviousFingerprint, "SHA256:old");
  EXPECT_EQ(prompts[0].Host, "example.org");
  EXPECT_EQ(prompts[0].SessionId, "s-1");

  EXPECT_EQ(Code(Run(HostKeyCommand(prompts[0].PromptId, "s-1", "accept"))), "conflict/HOST_KEY_PROMPT_EXPIRED");
  EXPECT_EQ(host->RecordedClosedReasonForTesting(prompts[0].PromptId), "") << "a refused answer records nothing";
  // The projection task publishes the open prompt, then its closing.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(kProjectionTick);
  ASSERT_TRUE(clock.WaitForTimers(1));
  Result<v2::DesktopReplyResult> pinned = Run(HostKeyCommand(prompts[0].PromptId, "s-1", "pin"));
  ASSERT_TRUE(pinned && !pinned->Failure) << Code(pinned);
  ASSERT_TRUE(pinned->HostKeyResponse);
  EXPECT_EQ(json::Encode(*pinned->HostKeyResponse, {}), R"({"consumed":true,"decision":"pin"})");
  EXPECT_EQ(waiting.get(), "pin");
  EXPECT_EQ(host->RecordedClosedReasonForTesting(prompts[0].PromptId), "answered");
  clock.Advance(kProjectionTick);
  ASSERT_TRUE(clock.WaitForTimers(1));
  std::lock_guard lock(publishedMu);
  std::string reason;
  for (const auto& p : published) {
    if (p.Event == "prompt.hostKey.closed") reason = json::Encode(p.Data, {});
  }
  EXPECT_NE(reason.find("\"answered\""), std::string::npos) << reason;
}

}  // namespace
}  // namespace kiv::clients::desktop
