// Document sources: the document a window's page gets, registered with the processor, with the
// bootstrap of the catalog that fits, and a revocation that retires it through the processor.
#include "clients/uiprocessor/sources.h"

#include <gtest/gtest.h>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "clients/contract/clientconnectv3/catalog.h"
#include "clients/contract/clientconnectv3/signing.h"
#include "clients/contract/desktopconnectaiv3/catalog.h"
#include "clients/contract/desktopconnectv3/catalog.h"
#include "clients/nativeconnect/origins.h"
#include "clients/uiprocessor/processor.h"
#include "clients/uiprocessor/processor_testing.h"
#include "contract/contract.h"

namespace kiv::clients::uiprocessor {
namespace {

namespace nc = nativeconnect;
using testing::FakeWindow;

class SourcesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(kiv::contract::InitializeContracts()); }
};

NativeDocumentOptions Options(std::string url = "") {
  NativeDocumentOptions o;
  o.ProcessGeneration = 1;
  o.ContextGeneration = 4;
  o.SubscriptionGeneration = 2;
  o.DocumentURL = std::move(url);
  return o;
}

std::shared_ptr<Processor> V2(bool vnc, bool rdp) {
  return *Processor::NewProcessor(nullptr, vnc, rdp, std::make_shared<testing::FakeHost>(), testing::DesktopAuthority,
                                  nullptr);
}

TEST_F(SourcesTest, TheTransportIsSetOnceBeforeAnyDocument) {
  auto p = V2(false, false);
  EXPECT_EQ(p->SetDocumentTransport(nullptr).error().Text(), "native document transport unavailable");
  auto first = NewProductTransport(testing::DesktopAuthority);
  ASSERT_TRUE(first);
  ASSERT_TRUE(p->SetDocumentTransport(*first));
  EXPECT_EQ(p->SetDocumentTransport(*NewProductTransport(testing::DesktopAuthority)).error().Text(),
            "native document publication already started");
  auto q = V2(false, false);
  ASSERT_TRUE(q->NewRegisteredDocumentSource(std::make_shared<FakeWindow>(7, "main"), Options()));
  EXPECT_EQ(q->SetDocumentTransport(*first).error().Text(), "native document publication already started");
}

TEST_F(SourcesTest, ARegisteredSourceRevokesThroughTheProcessor) {
  auto p = V2(true, true);
  auto window = std::make_shared<FakeWindow>(7, "main");
  auto source = p->NewRegisteredDocumentSource(window, Options());
  ASSERT_TRUE(source) << source.error().Text();
  EXPECT_FALSE(source->Source.empty());
  EXPECT_EQ(source->ContextGeneration, 4u);
  const kiv::Context ctx = WithCallingWindow(kiv::Context::Background(), window);
  auto document = p->documentForContext(ctx);
  ASSERT_TRUE(document);
  EXPECT_EQ((*document)->ContextID, source->ContextID);
  // The RDP and VNC domain catalog: its method names are in the script the page runs.
  EXPECT_NE(source->Source.find("SetCanvasRect"), std::string::npos);
  source->OnRevoke();
  EXPECT_FALSE((*document)->Current());
  EXPECT_FALSE(p->documentForContext(ctx));
}

TEST_F(SourcesTest, ATransportOfAnotherContractRefusesAndLeavesNoDocument) {
  auto broker = std::shared_ptr<prompts::Broker>(prompts::Broker::New([](const prompts::Event&) {}));
  auto p = *Processor::NewProcessorV3(nullptr, false, false, std::make_shared<testing::FakeHost>(),
                                      testing::DesktopAuthority, nullptr, "desktop-ssh-v3", broker);
  ASSERT_TRUE(p->SetDocumentTransport(*NewProductTransport(testing::DesktopAuthority)));
  auto window = std::make_shared<FakeWindow>(7, "main");
  auto source = p->NewRegisteredDocumentSource(window, Options());
  ASSERT_FALSE(source);
  EXPECT_EQ(source.error().Text(), "native document catalog mismatch");
  EXPECT_FALSE(p->documentForContext(WithCallingWindow(kiv::Context::Background(), window)));
  // The matching transport serves it.
  auto q = *Processor::NewProcessorV3(nullptr, false, false, std::make_shared<testing::FakeHost>(),
                                      testing::DesktopAuthority, nullptr, "desktop-ssh-v3", broker);
  ASSERT_TRUE(q->SetDocumentTransport(*NewProductTransportV3(testing::DesktopAuthority, "desktop-ssh-v3")));
  auto served = q->NewRegisteredDocumentSource(window, Options());
  ASSERT_TRUE(served) << served.error().Text();
  EXPECT_FALSE(served->Source.empty());
}

TEST_F(SourcesTest, AVersionThreeSourceSignsWithTheV3Message) {
  auto broker = std::shared_ptr<prompts::Broker>(prompts::Broker::New([](const prompts::Event&) {}));
  auto p = *Processor::NewProcessorV3(nullptr, false, false, std::make_shared<testing::FakeHost>(),
                                      testing::DesktopAuthority, nullptr, "desktop-ssh-v3", broker);
  auto window = std::make_shared<FakeWindow>(7, "main");
  auto source = p->NewRegisteredDocumentSource(window, Options());
  ASSERT_TRUE(source) << source.error().Text();
  auto document = *p->documentForContext(WithCallingWindow(kiv::Context::Background(), window));
  const NativeReplyFields fields{"host-to-web-reply", source->ContextID, 1, 4, 2, "reply", "", 0, "d-1",
                                 "sessions.list", "ListSessions", "n-1", "n-1"};
  const std::string reply = "{}";
  auto carrier = source->Signer(fields, AsBytes(reply));
  ASSERT_TRUE(carrier) << carrier.error().Text();
  const std::string marker = R"("signatureBase64":")";
  const std::size_t at = carrier->find(marker) + marker.size();
  auto signature = encoding::Base64Decode(carrier->substr(at, carrier->find('"', at) - at));
  auto message = contract::clientconnectv3::EncodeSigningMessage(AsBytes(reply), fields);
  auto key = encoding::Base64Decode(*document->PublicKeyBase64());
  ASSERT_TRUE(signature && message && key);
  EXPECT_TRUE(crypto::Ed25519Verify(*key, *message, *signature));
}

TEST_F(SourcesTest, MobileTargetsAreCheckedBeforeAnyDocument) {
  auto p = V2(false, false);
  const std::string android = nc::ProductOriginForTarget("android")->DocumentURL;
  const std::string ios = nc::ProductOriginForTarget("ios")->DocumentURL;
  auto window = std::make_shared<FakeWindow>(7, "main");
  EXPECT_EQ(p->NewRegisteredMobileDocumentSourceForTarget(window, "android", Options(android)).error().Text(),
            "invalid mobile document target");
  EXPECT_EQ(p->NewRegisteredMobileDocumentSourceForTarget(window, "ios", Options(android)).error().Text(),
            "invalid mobile document target");
  EXPECT_EQ(p->NewRegisteredMobileDocumentSourceForTarget(window, "windows", Options(ios)).error().Text(),
            "invalid mobile document target");
  EXPECT_FALSE(p->documentForContext(WithCallingWindow(kiv::Context::Background(), window)));
  auto mobile = p->NewRegisteredMobileDocumentSource(window, Options(ios));
  ASSERT_TRUE(mobile) << mobile.error().Text();
  EXPECT_EQ(mobile->DocumentURL, ios);
}

TEST_F(SourcesTest, LayoutCheckpointsFollowTheDocument) {
  hostlayout::Owner owner;
  auto p = V2(false, false);
  auto options = Options();
  options.LayoutOwner = &owner;
  options.SessionLineage = 5;
  auto source = p->NewRegisteredDocumentSource(std::make_shared<FakeWindow>(7, "main"), options);
  ASSERT_TRUE(source) << source.error().Text();
  ASSERT_NE(source->LayoutCheckpoint, nullptr);
  EXPECT_TRUE(owner.Current(hostlayout::Document{5, 4}));
  // A document of the same line and generation is refused, and leaves nothing registered.
  auto window = std::make_shared<FakeWindow>(8, "second");
  auto again = p->NewRegisteredDocumentSource(window, options);
  ASSERT_FALSE(again);
  EXPECT_FALSE(p->documentForContext(WithCallingWindow(kiv::Context::Background(), window)));
  // A retirement leaves the line to the binding, which refuses once the document is not current;
  // a revocation of the document itself retires the line.
  source->OnRevoke();
  EXPECT_TRUE(owner.Current(hostlayout::Document{5, 4}));
  options.ContextGeneration = 5;
  auto bare = newNativeDocumentForTarget(std::make_shared<FakeWindow>(9, "bare"), "", options);
  ASSERT_TRUE(bare) << bare.error().Text();
  EXPECT_TRUE(owner.Current(hostlayout::Document{5, 5}));
  (*bare)->Revoke();
  EXPECT_FALSE(owner.Current(hostlayout::Document{5, 5}));
}

TEST_F(SourcesTest, SignInSources) {
  auto broker = std::shared_ptr<prompts::Broker>(prompts::Broker::New([](const prompts::Event&) {}));
  auto p = *Processor::NewProcessorV3(nullptr, false, false, std::make_shared<testing::FakeHost>(),
                                      testing::DesktopAuthority, nullptr, "desktop-ssh-v3", broker);
  // An empty target is no row of the product origin table: refused, and nothing stays registered.
  auto window = std::make_shared<FakeWindow>(7, "main");
  auto empty = p->NewRegisteredLoginDocumentSource(window, "", Options());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "invalid product bootstrap identity");
  EXPECT_FALSE(p->documentForContext(WithCallingWindow(kiv::Context::Background(), window)));
  const std::string windows_url = nc::ProductOriginForTarget("windows")->DocumentURL;
  auto signin = p->NewWindowsLoginDocumentSource(window, Options(windows_url));
  ASSERT_TRUE(signin) << signin.error().Text();
  auto document = p->documentForContext(WithCallingWindow(kiv::Context::Background(), window));
  ASSERT_TRUE(document);
  // The sign-in catalog is the desktop-connect v3 one, the digest of a processor with the sign-in union.
  auto catalog = LoginProductCatalog("desktop-ssh-v3");
  ASSERT_TRUE(catalog) << catalog.error().Text();
  EXPECT_EQ((*catalog)->Digest(), contract::desktopconnectv3::CatalogDigestForQualification(false));
  EXPECT_NE(signin->Source.find((*catalog)->Digest()), std::string::npos);
  signin->OnRevoke();
  EXPECT_FALSE((*document)->Current());
}

TEST_F(SourcesTest, MobileV3SourcesByVariant) {
  const std::string ios = nc::ProductOriginForTarget("ios")->DocumentURL;
  struct Case {
    const char* variant;
    std::string error;
    std::string digest;  // of the catalog in the script
  };
  const std::vector<Case> cases = {
      {"desktop-ssh-v3", "non-mobile client-connect variant", ""},
      {"desktop-rdp-ai-v3", "non-mobile client-connect variant", ""},
      {"mobile-rdp-v3", "", contract::clientconnectv3::Digest("mobile-rdp-v3")},
      {"mobile-rdp-ai-v3", "", contract::desktopconnectaiv3::CatalogDigest()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variant);
    auto window = std::make_shared<FakeWindow>(7, "main");
    auto document = newNativeDocumentForTarget(window, "ios", Options(ios));
    ASSERT_TRUE(document) << document.error().Text();
    auto source = NewMobileV3DocumentSource(*document, c.variant);
    if (!c.error.empty()) {
      ASSERT_FALSE(source);
      EXPECT_EQ(source.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(source) << source.error().Text();
    EXPECT_NE(source->Source.find(c.digest), std::string::npos);
    // The document's own builders give its bare revocation.
    source->OnRevoke();
    EXPECT_FALSE((*document)->Current());
  }
}

}  // namespace
}  // namespace kiv::clients::uiprocessor
