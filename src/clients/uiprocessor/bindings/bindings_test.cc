// Method-id registration of the bound methods, and their forwarding to Dispatch.
#include "clients/uiprocessor/bindings/bindings.h"

#include <gtest/gtest.h>

#include "clients/uiprocessor/processor_testing.h"
#include "contract/contract.h"

namespace kiv::clients::uiprocessor {
namespace {

namespace app = shell::application;
using testing::Command;
using testing::Rig;

template <class PM>
std::optional<std::uint32_t> IDOf(PM pm) {
  return app::getRegisteredBindingMethodID(app::MethodIdentity(pm));
}

class BindingsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(kiv::contract::InitializeContracts()); }
};

TEST_F(BindingsTest, VersionTwoRegistersNineteenAndUndoes) {
  Rig rig;
  auto b = Bindings::NewBindings(rig.processor);
  ASSERT_TRUE(b);
  auto undo = RegisterMethodIDs(b->get());
  ASSERT_TRUE(undo);
  EXPECT_EQ(IDOf(&Bindings::DesktopBootstrap), 0xC3020001u);
  EXPECT_EQ(IDOf(&Bindings::ConnectSession), 0xC302000Eu);
  EXPECT_EQ(IDOf(&Bindings::DeleteCredential), 0xC3020016u);
  EXPECT_EQ(IDOf(&Bindings::RequestStreamSAS), 0xC3020017u);
  EXPECT_EQ(IDOf(&Bindings::SendSessionKey), std::nullopt);  // not a version-2 row
  (*undo)();
  EXPECT_EQ(IDOf(&Bindings::DesktopBootstrap), std::nullopt);
  EXPECT_EQ(IDOf(&Bindings::RequestStreamSAS), std::nullopt);
  EXPECT_EQ(RegisterMethodIDs(nullptr).error().Text(), "nil desktop IPC bindings");
  EXPECT_EQ(Bindings::NewBindings(nullptr).error().Text(), "nil desktop IPC dispatcher");
}

// A binding surface that lacks a method, or offers one of another shape under its name.
class NarrowBindings final : public Bindings {
 public:
  using Bindings::Bindings;
  Result<std::string> Other(const Context&, std::int64_t) { return std::string(); }
  std::vector<app::MethodBinding> BindingMethods() override {
    std::vector<app::MethodBinding> all = Bindings::BindingMethods();
    std::erase_if(all, [](const app::MethodBinding& m) { return m.name == "RequestStreamSAS" || m.name == "ListSessions"; });
    if (wrong_shape) all.push_back(app::BindMethod("ListSessions", &NarrowBindings::Other, this));
    if (wrong_shape) all.push_back(app::BindMethod("RequestStreamSAS", &Bindings::RequestStreamSAS, static_cast<Bindings*>(this)));
    return all;
  }
  bool wrong_shape = false;
};

TEST_F(BindingsTest, AnUnfitSurfaceRegistersNothing) {
  Rig rig;
  for (bool wrong_shape : {false, true}) {
    SCOPED_TRACE(wrong_shape ? "a method of another shape" : "a missing method");
    NarrowBindings narrow(rig.processor);
    narrow.wrong_shape = wrong_shape;
    EXPECT_EQ(RegisterMethodIDs(&narrow).error().Text(), "invalid desktop IPC binding surface");
    EXPECT_EQ(IDOf(&Bindings::DesktopBootstrap), std::nullopt);
    EXPECT_EQ(IDOf(&Bindings::GetSession), std::nullopt);
  }
}

TEST_F(BindingsTest, VersionThreeRegistersWhatTheVariantCarries) {
  Rig rig("desktop-ssh-v3");
  auto b = Bindings::NewBindings(rig.processor);
  auto undo = RegisterMethodIDsV3(b->get(), "desktop-ssh-v3");
  ASSERT_TRUE(undo);
  EXPECT_EQ(IDOf(&Bindings::DesktopBootstrap), 0xC3030001u);
  EXPECT_EQ(IDOf(&Bindings::RespondHostKey), 0xC3030010u);
  EXPECT_EQ(IDOf(&Bindings::SetSessionAudio), 0xC3030018u);
  EXPECT_EQ(IDOf(&Bindings::SendSessionKey), 0xC3030019u);
  EXPECT_EQ(IDOf(&Bindings::RequestStreamSAS), std::nullopt);  // an RDP variant's row
  auto certificates = CertificateBindingsV3::NewCertificateBindingsV3(rig.processor);
  EXPECT_EQ(RegisterCertificateMethodIDV3(certificates->get(), "desktop-ssh-v3").error().Text(),
            "certificate response unavailable");
  (*undo)();
  EXPECT_EQ(IDOf(&Bindings::SendSessionKey), std::nullopt);
  EXPECT_EQ(RegisterMethodIDsV3(b->get(), "desktop-nothing-v3").error().Text(), "unknown client-connect v3 variant");
  auto rdp_undo = RegisterCertificateMethodIDV3(certificates->get(), "desktop-rdp-v3");
  ASSERT_TRUE(rdp_undo);
  EXPECT_EQ(IDOf(&CertificateBindingsV3::RespondCertificate), 0xC3030014u);
  (*rdp_undo)();
  EXPECT_EQ(CanvasBindingsV3::NewCanvasBindingsV3(rig.processor).error().Text(), "RDP canvas unavailable");
  Rig v2;
  EXPECT_EQ(CanvasBindingsV3::NewCanvasBindingsV3(v2.processor).error().Text(), "RDP canvas unavailable");
}

TEST_F(BindingsTest, ABoundMethodForwardsItsCommand) {
  Rig rig;
  auto b = Bindings::NewBindings(rig.processor);
  const std::string wire =
      testing::Wire(Command("desktop.bootstrap", R"({"catalogDigest":")" + rig.processor->CatalogDigest() +
                                                     R"(","requestNonce":"n-1"})"));
  auto reply = (*b)->DesktopBootstrap(rig.ctx, wire);
  ASSERT_TRUE(reply) << reply.error().Text();
  // The same wire under another bound method is that method's command, which it does not carry.
  EXPECT_EQ((*b)->DesktopSnapshot(rig.ctx, wire).error().Text(), "desktop command rejected");
}

}  // namespace
}  // namespace kiv::clients::uiprocessor
