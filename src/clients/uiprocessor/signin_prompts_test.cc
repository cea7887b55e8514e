// The pending prompts of a v3 snapshot, raised by waiters on other threads.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kiv::clients::uiprocessor
