#include "clients/nativeconnect/bootstrap.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "clients/contract/desktopconnectv2/delivery.h"
#include "clients/nativeconnect/companion.h"

#ifndef KIV_BOOTSTRAP_HARNESS
#error "KIV_BOOTSTRAP_HARNESS must name the Node harness"
#endif

namespace kiv::clients::nativeconnect {
namespace {

using contract::desktopconnectv2::DesktopDeliveryFields;
using crypto::Ed25519Generate;
using crypto::Ed25519KeyPair;
using crypto::Ed25519Sign;
using crypto::Sha256;
using crypto::Sha256Digest;

const std::vector<Method> kRows{{0xC3030002, "Snapshot", "desktop.snapshot", "ipc.desktop-connect-v3.snapshot"},
                                {0xC3030004, "Resync", "desktop.resync", "ipc.desktop-connect-v3.resync"}};
const std::vector<Method> kRowsV2{{0xC3020002, "Snapshot", "desktop.snapshot", "ipc.desktop-connect-v2.snapshot"},
                                  {0xC3020004, "Resync", "desktop.resync", "ipc.desktop-connect-v2.subscription"}};

// A key whose public half begins with a zero byte (page crypto libraries have mishandled those).
Ed25519KeyPair LeadingZeroKey() {
  for (;;) {
    Ed25519KeyPair k = Ed25519Generate();
    if (k.public_key[0] == std::byte{0}) return k;
  }
}

struct Document {
  Ed25519KeyPair key;
  DocumentBootstrap values;
  bool zero_signatures = false;  // replies signed so that the signature begins with a zero byte
  std::uint16_t version = 3;     // of the catalogue, the key check and the signing message
  explicit Document(std::string url = "dravo://localhost/", bool leading_zero_key = false,
                    std::uint16_t catalog_version = 3)
      : key(leading_zero_key ? LeadingZeroKey() : Ed25519Generate()), version(catalog_version) {
    values = {"desktop-0123456789abcdef0123456789abcdef",
              7,
              9,
              1,
              encoding::Base64Encode(ByteView(key.public_key.data(), key.public_key.size())),
              std::move(url),
              KeyCheck(key, version)};
  }
  // The key's signature of the key check the page verifies before it takes the key.
  static std::string KeyCheck(const Ed25519KeyPair& k, std::uint16_t version) {
    auto signature = Ed25519Sign(k.secret_key, KeyCheckMessage(version));
    EXPECT_TRUE(signature);
    return encoding::Base64Encode(ByteView(signature->data(), signature->size()));
  }

  // A carrier signed with the document's key, as the program settles or delivers it.
  std::string Sign(DesktopDeliveryFields f, const std::string& payload) const {
    f.ContextID = values.ContextID;
    f.ProcessGeneration = values.ProcessGeneration;
    f.ContextGeneration = values.ContextGeneration;
    const ByteView bytes = AsBytes(payload);
    auto message = contract::desktopconnectv2::FrameSigningMessage(bytes, f, version, Error::New("field"));
    EXPECT_TRUE(message);
    auto signature = Ed25519Sign(key.secret_key, *message);
    EXPECT_TRUE(signature);
    const Sha256Digest digest = Sha256(bytes);
    json::Object o{
        {"direction", json::Value(f.Direction)},
        {"contextId", json::Value(f.ContextID)},
        {"processGeneration", json::Value(static_cast<std::int64_t>(f.ProcessGeneration))},
        {"contextGeneration", json::Value(static_cast<std::int64_t>(f.ContextGeneration))},
        {"subscriptionGeneration", json::Value(static_cast<std::int64_t>(f.SubscriptionGeneration))},
        {"endpoint", json::Value(f.Endpoint)},
        {"topic", json::Value(f.Topic)},
        {"topicSequence", json::Value(static_cast<std::int64_t>(f.TopicSequence))},
        {"deliveryId", json::Value(f.DeliveryID)},
        {"command", json::Value(f.Command)},
        {"method", json::Value(f.Method)},
        {"requestNonce", json::Value(f.RequestNonce)},
        {"readNonce", json::Value(f.ReadNonce)},
        {"payloadLength", json::Value(static_cast<std::int64_t>(bytes.size()))},
        {"payloadSha256", json::Value(encoding::HexEncode(ByteView(digest.data(), digest.size())))},
        {"payloadBase64", json::Value(encoding::Base64Encode(bytes))},
        {"signatureBase64", json::Value(encoding::Base64Encode(ByteView(signature->data(), signature->size())))}};
    return json::Encode(json::Value(std::move(o)), {});
  }
  std::string Reply(const std::string& command, const std::string& method, const std::string& nonce,
                    std::uint64_t subscription, const std::string& result) const {
    DesktopDeliveryFields f;
    f.Direction = "host-to-web-reply";
    f.SubscriptionGeneration = subscription;
    f.Endpoint = "reply";
    f.DeliveryID = "d-" + nonce;
    f.Command = command;
    f.Method = method;
    f.RequestNonce = f.ReadNonce = nonce;
    const std::string payload = R"({"v":)" + std::to_string(version) + R"(,"messageType":"reply","reply":")" + command + R"(.reply","command":")" +
                                command + R"(","method":")" + method + R"(","requestNonce":")" + nonce +
                                R"(","ok":true,"result":)" + result + "}";
    for (int k = 0;; ++k) {
      std::string carrier = Sign(f, payload);
      // A first Base64 character "A" and a second of "A" to "P": the first byte is zero.
      const std::size_t at = carrier.find(R"("signatureBase64":")") + 19;
      if (!zero_signatures || (carrier[at] == 'A' && carrier[at + 1] <= 'P')) return carrier;
      f.DeliveryID = "d-" + nonce + "-" + std::to_string(k);
    }
  }
  std::string Event(const std::string& endpoint, const std::string& topic, const std::string& type,
                    const std::string& event, std::uint64_t subscription) const {
    DesktopDeliveryFields f;
    f.Direction = "host-to-web-event";
    f.SubscriptionGeneration = subscription;
    f.Endpoint = endpoint;
    f.Topic = topic;
    f.TopicSequence = 4;
    f.DeliveryID = "e-1";
    f.ReadNonce = "r-1";
    return Sign(f, R"({"v":)" + std::to_string(version) + R"(,"messageType":")" + type + R"(","topic":")" + topic + R"(","seq":4,"event":")" + event +
                       R"(","data":{}})");
  }
};

std::string Outcome(const Result<std::string>& r) { return r ? "ok" : r.error().Text(); }

TEST(ProductBootstrap, GenerationRefusals) {
  auto catalog = *NewNativeCatalog(3, "entries/desktop-connect/v3/command", kRows);
  auto v1 = *NewNativeCatalog(1, "entries/x", kRows);
  auto v4 = *NewNativeCatalog(4, "entries/x", kRows);
  Document doc;
  auto with = [&](auto change) {
    DocumentBootstrap b = doc.values;
    change(b);
    return Outcome(ProductBootstrapSource(b, catalog.get()));
  };
  const Bytes short_key(31, std::byte{7});
  EXPECT_EQ(Outcome(ProductBootstrapSource(doc.values, catalog.get())), "ok");
  EXPECT_EQ(with([&](DocumentBootstrap& b) { b.PublicKeyBase64 = encoding::Base64Encode(short_key); }),
            "invalid bootstrap public key");
  EXPECT_EQ(with([](DocumentBootstrap& b) { b.PublicKeyBase64.pop_back(); }),
            "invalid bootstrap public key");  // no padding
  EXPECT_EQ(with([](DocumentBootstrap& b) { b.key_check_signature_base64.clear(); }), "invalid bootstrap public key");
  EXPECT_EQ(with([](DocumentBootstrap& b) { b.key_check_signature_base64 = encoding::Base64Encode(Bytes(63)); }),
            "invalid bootstrap public key");
  // The check must verify under the document's key at the catalogue's version.
  const Ed25519KeyPair other = Ed25519Generate();
  EXPECT_EQ(with([&](DocumentBootstrap& b) { b.key_check_signature_base64 = Document::KeyCheck(doc.key, 2); }),
            "invalid bootstrap public key");
  EXPECT_EQ(with([&](DocumentBootstrap& b) { b.key_check_signature_base64 = Document::KeyCheck(other, 3); }),
            "invalid bootstrap public key");
  EXPECT_EQ(with([&](DocumentBootstrap& b) { b.key_check_signature_base64 = encoding::Base64Encode(Bytes(64)); }),
            "invalid bootstrap public key");
  auto v2 = *NewNativeCatalog(2, "entries/desktop-connect/v2/command", kRows);
  DocumentBootstrap at_v2 = doc.values;
  EXPECT_EQ(Outcome(ProductBootstrapSource(at_v2, v2.get())), "invalid bootstrap public key");
  at_v2.key_check_signature_base64 = Document::KeyCheck(doc.key, 2);
  EXPECT_EQ(Outcome(ProductBootstrapSource(at_v2, v2.get())), "ok");
  EXPECT_EQ(with([](DocumentBootstrap& b) { b.SubscriptionGeneration = 0; }), "invalid product bootstrap identity");
  EXPECT_EQ(with([](DocumentBootstrap& b) { b.ContextID.clear(); }), "invalid product bootstrap identity");
  EXPECT_EQ(with([](DocumentBootstrap& b) { b.DocumentURL = "https://example.invalid/"; }),
            "invalid product bootstrap identity");
  EXPECT_EQ(Outcome(ProductBootstrapSource(doc.values, v1.get())), "invalid product bootstrap identity");
  EXPECT_EQ(Outcome(ProductBootstrapSource(doc.values, v4.get())), "invalid product bootstrap identity");
  EXPECT_EQ(Outcome(ProductBootstrapSource(doc.values, nullptr)), "invalid product bootstrap identity");
  EXPECT_EQ(Outcome(ProductBootstrapSourceForTarget("windows", catalog.get(), doc.values)),
            "invalid product bootstrap identity");
  ProductOrigin odd{"dravo://localhost/", "dravo://localhost", "carrier-pigeon"};
  EXPECT_EQ(Outcome(productBootstrapSourceForOrigin(odd, catalog.get(), doc.values)),
            "unsupported product bootstrap carrier");
}

TEST(ProductBootstrap, TargetsCarriersAndTheBridge) {
  auto catalog = *NewNativeCatalog(3, "entries/desktop-connect/v3/command", kRows);
  Document doc;
  auto ios = ProductBootstrapSourceForTarget("ios", catalog.get(), doc.values);
  auto linux = ProductBootstrapSource(doc.values, catalog.get());
  ASSERT_TRUE(ios && linux);
  EXPECT_NE(ios->find("messageHandlers.kivC3"), std::string::npos);
  EXPECT_EQ(ios->find("__KIV_SESSION_WINDOW_SETTLE__"), std::string::npos);
  EXPECT_NE(linux->find("kivC3NativePost"), std::string::npos);
  EXPECT_NE(linux->find("__KIV_SESSION_WINDOW_SETTLE__"), std::string::npos);
  // The values are embedded as literals; nothing is left of the placeholders.
  EXPECT_NE(linux->find("\"" + doc.values.ContextID + "\""), std::string::npos);
  EXPECT_NE(linux->find("\"" + catalog->Digest() + "\""), std::string::npos);
  EXPECT_EQ(linux->find("/*@"), std::string::npos);
}

TEST(ProductBootstrap, DocumentBootstrapOfTheTransportsCatalogue) {
  auto catalog = *NewNativeCatalog(3, "entries/desktop-connect/v3/command", kRows);
  Document doc;
  EXPECT_EQ(Outcome(ProductDocumentBootstrap(catalog.get(), "", "", doc.values)), "native document catalog mismatch");
  EXPECT_EQ(Outcome(ProductDocumentBootstrap(catalog.get(), "", std::string(64, '0'), doc.values)),
            "native document catalog mismatch");
  EXPECT_EQ(Outcome(ProductDocumentBootstrap(nullptr, "", catalog->Digest(), doc.values)),
            "native document catalog mismatch");
  auto by_url = ProductDocumentBootstrap(catalog.get(), "", catalog->Digest(), doc.values);
  auto ios = ProductDocumentBootstrap(catalog.get(), "ios", catalog->Digest(), doc.values);
  ASSERT_TRUE(by_url && ios);
  EXPECT_EQ(*by_url, *ProductBootstrapSource(doc.values, catalog.get()));
  EXPECT_EQ(*ios, *ProductBootstrapSourceForTarget("ios", catalog.get(), doc.values));
  EXPECT_EQ(Outcome(ProductDocumentBootstrap(catalog.get(), "windows", catalog->Digest(), doc.values)),
            "invalid product bootstrap identity");
}

TEST(ProductBootstrap, SizeBound) {
  Document doc;
  // One row whose name fills the script to exactly the bound, then one byte more.
  auto script_with = [&](std::size_t name_size) {
    std::vector<Method> rows = kRows;
    rows.push_back({0xC3030009, std::string(name_size, 'n'), "desktop.pad", "ipc.pad"});
    auto catalog = *NewNativeCatalog(3, "entries/x", rows);
    return ProductBootstrapSource(doc.values, catalog.get());
  };
  auto base = script_with(1);
  ASSERT_TRUE(base);
  const std::size_t exact = 1 + (kMaxBootstrapBytes - base->size());
  auto at_bound = script_with(exact);
  ASSERT_TRUE(at_bound) << at_bound.error().Text();
  EXPECT_EQ(at_bound->size(), kMaxBootstrapBytes);
  EXPECT_EQ(Outcome(script_with(exact + 1)), "product bootstrap size");
}

// Runs the script in Node against cases signed here; every check the harness makes must hold.
void RunInNode(const std::string& script, const json::Value& cases, std::size_t min_checks) {
  ASSERT_EQ(std::system("node --version >/dev/null 2>&1"), 0) << "nodejs is not installed (scripts/install-deps)";
  std::string pattern = ::testing::TempDir() + "/kiv-bootstrap-XXXXXX";
  ASSERT_TRUE(mkdtemp(pattern.data()));
  const std::string dir = pattern;
  std::ofstream(dir + "/script.js") << script;
  std::ofstream(dir + "/cases.json") << json::Encode(cases, {});
  const std::string command = "node --no-warnings --experimental-vm-modules " KIV_BOOTSTRAP_HARNESS " " + dir +
                              "/script.js " + dir + "/cases.json " + dir + "/out.json";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(dir + "/out.json");
  std::stringstream s;
  s << in.rdbuf();
  std::error_code ignored;
  if (std::getenv("KIV_BOOTSTRAP_KEEP") == nullptr) std::filesystem::remove_all(dir, ignored);
  auto results = json::DecodeStrict(
      s.str(), json::Limits(1 << 20, 8, {json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel1}));
  ASSERT_TRUE(results && results->if_array()) << s.str();
  for (const json::Value& r : *results->if_array()) {
    EXPECT_TRUE(*r.Find("ok")->if_bool()) << *r.Find("name")->if_string() << ": " << *r.Find("detail")->if_string();
  }
  EXPECT_GE(results->if_array()->size(), min_checks);
}

json::Value Cases(const Document& doc, bool workspace, bool companions, bool bridge, const std::string& carrier) {
  const std::int64_t family = doc.version == 2 ? 0xC3020000 : 0xC3030000;
  auto sub = [](int g) { return R"({"subscriptionId":"sub-1","subscriptionGeneration":)" + std::to_string(g) + "}"; };
  json::Object o{
      {"scenario", json::Value("runtime")},
      {"url", json::Value(doc.values.DocumentURL)},
      {"carrier", json::Value(carrier)},
      {"version", json::Value(std::int64_t{doc.version})},
      {"subscription", json::Value(std::int64_t{1})},
      {"methods", json::Value(json::Object{{"snapshot", json::Value(std::int64_t{family | 0x0002})},
                                           {"resync", json::Value(std::int64_t{family | 0x0004})}})},
      {"snapshotReply", json::Value(doc.Reply("desktop.snapshot", "Snapshot", "n-1", 1, "{}"))},
      {"resyncJump", json::Value(doc.Reply("desktop.resync", "Resync", "n-2", 3, sub(3)))},
      {"resyncNext", json::Value(doc.Reply("desktop.resync", "Resync", "n-2", 2, sub(2)))},
      {"event", json::Value(doc.Event("desktopSessions", "desktop.sessions", "event", "sessions.snapshot", 2))},
      {"eventWrongRoute", json::Value(doc.Event("desktopSessions", "desktop.library", "event", "library.snapshot", 2))},
      {"eventWrongPrompt",
       json::Value(doc.Event("desktopTrustPrompt", "desktop.prompts", "prompt", "prompt.certificate", 2))},
      {"workspaceEvent", json::Value(doc.Event("desktopWorkspaceAcceptance", "desktop.workspace", "event",
                                               "workspace.acceptance.offer", 2))},
      {"workspace", json::Value(workspace)},
      {"companions", json::Value(companions)},
      {"bridge", json::Value(bridge)},
  };
  return json::Value(std::move(o));
}

TEST(ProductBootstrap, LinuxRowInNode) {
  auto catalog = *NewNativeCatalog(3, "entries/desktop-connect/v3/command", kRows);
  // A public key and reply signatures whose first byte is zero.
  Document doc("dravo://localhost/", true);
  doc.zero_signatures = true;
  ASSERT_EQ(encoding::Base64Decode(doc.values.PublicKeyBase64)->at(0), std::byte{0});
  auto script = ProductBootstrapSource(doc.values, catalog.get());
  ASSERT_TRUE(script) << script.error().Text();
  RunInNode(*script, Cases(doc, false, false, true, "native"), 50);
}

// The desktop-connect v2 page: the key check, the signing messages and the commands at version 2.
TEST(ProductBootstrap, LinuxRowOfTheV2PageInNode) {
  auto catalog = *NewNativeCatalog(2, "entries/desktop-connect/v2/command", kRowsV2);
  Document doc("dravo://localhost/", false, 2);
  auto script = ProductBootstrapSource(doc.values, catalog.get());
  ASSERT_TRUE(script) << script.error().Text();
  RunInNode(*script, Cases(doc, false, false, true, "native"), 50);
  // The same page given a version-3 key check takes no key (the generator refuses it first).
  DocumentBootstrap at_v3 = doc.values;
  at_v3.key_check_signature_base64 = Document::KeyCheck(doc.key, 3);
  EXPECT_EQ(Outcome(ProductBootstrapSource(at_v3, catalog.get())), "invalid bootstrap public key");
}

TEST(ProductBootstrap, WindowsRowWithWorkspaceAndACompanionInNode) {
  auto catalog = *NewWorkspaceNativeCatalog(3, "entries/desktop-connect/v3/command", WorkspaceFamily::kDesktopConnectV3,
                                            false, "", kRows);
  auto pairing = *NewNativeCatalog(3, "entries/ruzozar-pairing/v1/command",
                                   {{0xC3070001, "BeginRuzOzarPairing", "ruzozar.pairing.begin", "ipc.pairing.begin"}});
  auto hidden = *NewNativeCatalog(3, "entries/hidden/command", {{0xC3070090, "Hidden", "hidden.call", "ipc.hidden"}});
  NativeCommandValidator command = [](std::string_view, std::string_view, ByteView, const NativeDocumentIdentity&) {
    return Ok();
  };
  NativeReplyValidator reply = command;
  ProductDispatcher dispatcher;
  CompanionHost host{catalog.get(), &command, &reply, &dispatcher, false};
  auto dispatch = [](const Context&, const ProductDispatchRoute&, const std::shared_ptr<ValidatedProductCall>&) -> Result<ProductDispatchOutcome> {
    return ProductDispatchOutcome{};
  };
  ASSERT_TRUE(
      InstallCompanion(host, {"pairing", pairing.get(), "entries/ruzozar-pairing/v1/reply", command, reply, dispatch}));
  const std::function<bool()> never[] = {[] { return false; }};
  ASSERT_TRUE(
      InstallCompanion(host, {"hidden", hidden.get(), "entries/hidden/reply", command, reply, dispatch}, never));
  Document doc("http://" + std::string(kVirtualOriginHost) + "/");
  auto script = ProductBootstrapSource(doc.values, catalog.get());
  ASSERT_TRUE(script) << script.error().Text();
  // The companion that is not ready gives neither its rows nor its digest.
  EXPECT_NE(script->find(std::to_string(0xC3070001u)), std::string::npos);
  EXPECT_EQ(script->find(std::to_string(0xC3070090u)), std::string::npos);
  EXPECT_EQ(script->find(hidden->Digest()), std::string::npos);
  json::Value cases = Cases(doc, true, true, true, "webview2");
  cases.if_object()->push_back({"companionDigest", json::Value(pairing->Digest())});
  RunInNode(*script, cases, 50);
}

TEST(ProductBootstrap, AndroidRowInNode) {
  auto catalog = *NewNativeCatalog(3, "entries/desktop-connect/v3/command", kRows);
  // The Android document shares the Windows document's host under another scheme.
  Document doc("https://" + std::string(kVirtualOriginHost) + "/");
  auto script = ProductBootstrapSource(doc.values, catalog.get());
  ASSERT_TRUE(script) << script.error().Text();
  EXPECT_EQ(*script, *ProductBootstrapSourceForTarget("android", catalog.get(), doc.values));
  // The native post function carries it; there is no session-window bridge.
  EXPECT_NE(script->find("kivC3NativePost"), std::string::npos);
  EXPECT_EQ(script->find("__KIV_SESSION_WINDOW_SETTLE__"), std::string::npos);
  RunInNode(*script, Cases(doc, false, false, false, "native"), 50);
  // The WebView2 channel does not carry it, and the Windows address does not run it.
  json::Object webview2{{"scenario", json::Value("inert")},
                        {"url", json::Value(doc.values.DocumentURL)},
                        {"carrier", json::Value("webview2")}};
  RunInNode(*script, json::Value(std::move(webview2)), 1);
  json::Object windows_url{{"scenario", json::Value("inert")},
                           {"url", json::Value("http://" + std::string(kVirtualOriginHost) + "/")},
                           {"carrier", json::Value("native")}};
  RunInNode(*script, json::Value(std::move(windows_url)), 1);
}

TEST(ProductBootstrap, DoesNothingWithoutItsChannelOrAtAnotherAddress) {
  auto catalog = *NewNativeCatalog(3, "entries/desktop-connect/v3/command", kRows);
  Document windows("http://" + std::string(kVirtualOriginHost) + "/");
  auto script = ProductBootstrapSource(windows.values, catalog.get());
  ASSERT_TRUE(script);
  json::Object no_channel{{"scenario", json::Value("inert")},
                          {"url", json::Value(windows.values.DocumentURL)},
                          {"carrier", json::Value("native")}};
  RunInNode(*script, json::Value(std::move(no_channel)), 1);
  json::Object elsewhere{{"scenario", json::Value("inert")},
                         {"url", json::Value("https://example.invalid/")},
                         {"carrier", json::Value("webview2")}};
  RunInNode(*script, json::Value(std::move(elsewhere)), 1);
}

}  // namespace
}  // namespace kiv::clients::nativeconnect
