// The pending prompts of a v3 snapshot, raised by waiters on other threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json.h"
#include "base/sync/signal.h"
#include "clients/uiprocessor/processor.h"
#include "clients/uiprocessor/processor_testing.h"
#include "contract/contract.h"

namespace kiv::clients::uiprocessor {
namespace {

json::Value Parse(const std::string& text) {
  return *json::DecodeStrict(text, json::Limits(1 << 20, 64, {json::DepthRule::Scalars::kDoNotCount,
                                                              json::DepthRule::Root::kLevel1}));
}

// CONCURRENCY: two host-key waiters block in the broker while the snapshot is enriched.
TEST(SnapshotPromptsTest, PendingPromptsInPromptIdOrder) {
  sync::Signal raised;
  std::atomic<int> raises{0};
  std::atomic<int> next{0};
  // The broker hands out "p-b" before "p-a": the list must still come out by prompt id.
  auto broker = std::shared_ptr<prompts::Broker>(prompts::Broker::New(
      [&](const prompts::Event& e) {
        if (!e.Closed && ++raises == 2) raised.Fire();
      },
      nullptr, SystemClock(), [&]() -> Result<std::string> { return std::string(next++ == 0 ? "p-b" : "p-a"); }));
  auto host = std::make_shared<testing::FakeHost>();
  auto p = *Processor::NewProcessorV3(nullptr, false, false, host, testing::DesktopAuthority, nullptr,
                                      "desktop-ssh-v3", broker);
  auto window = std::make_shared<testing::FakeWindow>(7, "main");
  auto document = testing::Rig::NewDocument(window);
  ASSERT_TRUE(p->RegisterDocument(document));

  const std::string fingerprint = "SHA256:" + std::string(43, 'A');
  const std::string previous = "SHA256:" + std::string(43, 'B');
  auto wait = [&](std::string session, std::string previous_fingerprint) {
    prompts::Owner owner{document->ContextID, std::move(session), document->ContextGeneration, 1, [] { return true; }, {}};
    sshtrust::Request request{"host.example", 22, "ssh-ed25519", fingerprint, std::move(previous_fingerprint)};
    const kiv::Context ctx = kiv::Context::Background();
    (void)broker->Wait(&ctx, owner, request);
  };
  std::thread first(wait, "s-1", "");
  std::thread second(wait, "s-2", previous);
  ASSERT_TRUE(raised.Wait(kiv::Context::Background()));
  ASSERT_EQ(broker->Snapshot(document->ContextID, document->ContextGeneration).size(), 2u);

  const std::string reply =
      json::Encode(json::Value(json::Object{{"result", Parse(testing::kSnapshot)}}), {});
  auto out = p->enrichV3Snapshot(reply, *document, "desktop.snapshot");
  broker->Close();
  first.join();
  second.join();
  ASSERT_TRUE(out) << out.error().Text();
  const json::Value v = Parse(*out);
  const json::Array& list = *v.Find("result")->Find("prompts")->if_array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(*list[0].Find("promptId"), json::Value("p-a"));
  EXPECT_EQ(*list[1].Find("promptId"), json::Value("p-b"));
  for (const auto& prompt : list) {
    EXPECT_EQ(*prompt.Find("kind"), json::Value("sshHostKey"));
    const bool changed = *prompt.Find("sessionId") == json::Value("s-2");
    EXPECT_EQ(*prompt.Find("change"), json::Value(changed ? "changed" : "unknown"));
    if (changed) {
      ASSERT_NE(prompt.Find("previousFingerprint"), nullptr);
      EXPECT_EQ(*prompt.Find("previousFingerprint"), json::Value(previous));
    } else {
      EXPECT_EQ(prompt.Find("previousFingerprint"), nullptr);
    }
  }
}

// CONCURRENCY: a host-key and a certificate waiter block in the broker while a snapshot goes
// through the dispatch and its reply check, with the sign-in union and on the plain
// client-connect path.
TEST(SnapshotPromptsTest, SnapshotWithBothPromptKindsPassesTheReplyCheck) {
  ASSERT_TRUE(kiv::contract::InitializeContracts());
  for (const bool signin : {true, false}) {
    SCOPED_TRACE(signin ? "sign-in union" : "client-connect");
    sync::Signal raised;
    std::atomic<bool> refused{false};
    std::atomic<bool> closing{false};
    std::atomic<int> raises{0};
    std::atomic<int> next{0};
    auto broker = std::shared_ptr<prompts::Broker>(prompts::Broker::New(
        [&](const prompts::Event& e) {
          if (!e.Closed && ++raises == 2) raised.Fire();
        },
        nullptr, SystemClock(), [&]() -> Result<std::string> { return std::string(next++ == 0 ? "p-b" : "p-a"); }));
    auto host = std::make_shared<testing::FakeHost>();
    DesktopReplyResult snapshot;
    snapshot.Snapshot = Parse(testing::kSnapshot);
    host->Script("desktop.snapshot", snapshot);
    auto p = *Processor::NewProcessorV3(nullptr, false, false, host, testing::DesktopAuthority, nullptr,
                                        "desktop-rdp-v3", broker);
    if (signin) {
      ASSERT_TRUE(p->EnableLoginUnion([]() -> Result<LoginProjection> { return LoginProjection{"signedOut", 0, ""}; }));
      ASSERT_TRUE(p->EnableSyncUnion([]() -> Result<SyncV3Status> { return Fail(Error::New("sync down")); }));
    }
    auto window = std::make_shared<testing::FakeWindow>(7, "main");
    auto document = testing::Rig::NewDocument(window);
    ASSERT_TRUE(p->RegisterDocument(document));

    auto owner = [&](std::string session) {
      return prompts::Owner{document->ContextID, std::move(session), document->ContextGeneration, 1, [] { return true; }, {}};
    };
    std::thread ssh([&] {
      sshtrust::Request request{"host.example", 22, "ssh-ed25519", "SHA256:" + std::string(43, 'A'), ""};
      const kiv::Context ctx = kiv::Context::Background();
      (void)broker->Wait(&ctx, owner("s-1"), request);
    });
    std::thread certificate([&] {
      vault::certtrust::PromptRequest request;
      request.AttemptID = "att-1";
      request.Generation = 1;
      request.Protocol = "rdp";
      request.Host = "desk.example";
      request.Port = 3389;
      request.LogicalProfileID = "p-1";
      request.LeafSHA256 = std::string(64, 'a');
      request.Change = "untrusted";
      request.ValidationReasons = {"untrustedRoot"};
      request.Subject = "CN=desk";
      request.Issuer = "CN=ca";
      request.AllowedDecisions = {"reject", "acceptOnce", "pin"};
      const kiv::Context ctx = kiv::Context::Background();
      // A request the broker refuses returns at once: wake the test rather than leave it waiting.
      if (!broker->WaitCertificate(&ctx, owner("s-2"), request).second && !closing) {
        refused = true;
        raised.Fire();
      }
    });
    ASSERT_TRUE(raised.Wait(kiv::Context::Background()));
    closing = true;
    if (refused) {
      broker->Close();
      ssh.join();
      certificate.join();
      FAIL() << "the broker refused the certificate request";
    }

    auto reply = p->Dispatch(WithCallingWindow(kiv::Context::Background(), window), "desktop.snapshot",
                             testing::Wire(testing::Command("desktop.snapshot",
                                                            R"({"contextGeneration":4,"requestNonce":"n-1"})", 3)));
    broker->Close();
    ssh.join();
    certificate.join();
    ASSERT_TRUE(reply) << reply.error().Text();
    const json::Value v = Parse(*reply);
    const json::Array& list = *v.Find("result")->Find("prompts")->if_array();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(*list[0].Find("promptId"), json::Value("p-a"));
    EXPECT_EQ(*list[1].Find("promptId"), json::Value("p-b"));
    std::vector<std::string> kinds;
    for (const auto& prompt : list) kinds.push_back(*prompt.Find("kind")->if_string());
    std::sort(kinds.begin(), kinds.end());
    EXPECT_EQ(kinds, (std::vector<std::string>{"certificate", "sshHostKey"}));
    // The sign-in union adds the sync status, the disabled one while its provider fails; the
    // plain client-connect path adds only the prompts.
    const json::Value* sync_status = v.Find("result")->Find("sync");
    if (signin) {
      ASSERT_NE(sync_status, nullptr);
      EXPECT_EQ(*sync_status->Find("state"), json::Value("disabled"));
    } else {
      EXPECT_EQ(sync_status, nullptr);
    }
  }
}

}  // namespace
}  // namespace kiv::clients::uiprocessor
