// The page side of the signatures, checked once by an independent implementation: Node's own
// Ed25519 verifies a version-2 and a version-3 delivery read through the processor, and refuses
// each once a signed field is changed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "base/json/json.h"
#include "clients/contract/desktopconnectv2/reply.h"
#include "clients/uiprocessor/processor.h"
#include "clients/uiprocessor/processor_testing.h"
#include "contract/contract.h"

namespace kiv::clients::uiprocessor {
namespace {

namespace dc2 = contract::desktopconnectv2;
using testing::Command;
using testing::Rig;

json::Value Parse(const std::string& text) {
  return *json::DecodeStrict(text, json::Limits(1 << 20, 64, {json::DepthRule::Scalars::kDoNotCount,
                                                              json::DepthRule::Root::kLevel1}));
}

// The first delivery of one published event, read through Dispatch, as its JSON carrier.
json::Value ReadOne(Rig& rig, int v) {
  auto id = newNativeID("subscription");
  rig.Subscribe({"desktop.sessions"}, *id);
  const Status published = rig.processor->Publish(
      rig.document, Publication{"desktop.sessions", "sessions.snapshot", Parse(R"({"revision":1,"sessions":[]})"), false});
  EXPECT_TRUE(published) << (published ? "" : published.error().Text());
  auto reply = rig.Dispatch("desktop.delivery.read",
                            Command("desktop.delivery.read", R"({"contextGeneration":4,"subscriptionId":")" + *id +
                                                                 R"(","subscriptionGeneration":2,"requestNonce":"r-1"})",
                                    v));
  EXPECT_TRUE(reply) << (reply ? "" : reply.error().Text());
  if (!reply) return json::Value();
  const json::Value parsed = Parse(*reply);
  const json::Value* deliveries = parsed.Find("result")->Find("deliveries");
  return deliveries->if_array()->at(0);
}

std::string RunNode(const std::string& input) {
  const std::string path = ::testing::TempDir() + "/uiprocessor_deliveries.json";
  std::ofstream(path) << input;
  const std::string command = std::string("node " KIV_VERIFY_DELIVERY " ") + path;
  std::FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return "no node";
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, pipe)) out += buf;
  const int status = pclose(pipe);
  return status == 0 ? out : "node failed: " + out;
}

TEST(NodeVerifyTest, NodeVerifiesV2AndV3Deliveries) {
  ASSERT_TRUE(kiv::contract::InitializeContracts());
  ASSERT_EQ(std::system("node --version >/dev/null 2>&1"), 0) << "nodejs is not installed (scripts/install-deps)";
  Rig v2;
  Rig v3("desktop-ssh-v3");
  json::Array items;
  for (auto [rig, version] : {std::pair<Rig*, int>{&v2, 2}, std::pair<Rig*, int>{&v3, 3}}) {
    json::Value delivery = ReadOne(*rig, version);
    ASSERT_TRUE(delivery.is_object());
    const json::Value item(json::Object{{"version", json::Value(version)},
                                        {"publicKey", json::Value(*rig->document->PublicKeyBase64())},
                                        {"delivery", delivery}});
    items.push_back(item);
    // The same delivery with one signed field changed.
    json::Value tampered = item;
    *tampered.Find("delivery")->Find("topicSequence") = json::Value(static_cast<std::int64_t>(2));
    items.push_back(tampered);
  }
  EXPECT_EQ(RunNode(json::Encode(json::Value(std::move(items)), {})), "ok\nbad\nok\nbad\n");
}

}  // namespace
}  // namespace kiv::clients::uiprocessor
