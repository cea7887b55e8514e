// A real RDP server judges what a stream generation gives it: freerdp-shadow-cli on an Xvfb
// display, requiring NLA against the generation's SAM file and serving the generation's
// certificate and key, is asked by xfreerdp to authenticate with the password the generation's
// offer carries.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "p2p/outbound/outbound_testing.h"
#include "p2p/streamhost/custody.h"
#include "p2p/streamhost/identity.h"
#include "p2p/streamhost/provider_testing.h"
#include "p2p/streamhost/shadow_testing.h"

namespace kiv::p2p::streamhost {
namespace {

namespace fs = std::filesystem;
using outbound::testing::Process;
using streamcredentialv1::CredentialLease;
using streamcredentialv1::OfferMetadata;
using streamcredentialv1::OfferSlot;

// The lease a sealed offer returns; nothing here goes further than sealing.
class UnusedLease final : public CredentialLease {
 public:
  Status AuthorizeCertificate(const Context&, const Setup&, ByteView) override { return {}; }
  Status ConfirmReady(const Context&, const Setup&) override { return {}; }
  Status ConsumeNLA(const Context&, const Setup&, const std::function<Status(ByteView, ByteView, ByteView)>&) override {
    return {};
  }
  void Retire() override {}
};

// Keeps the password a sealed offer hands over, as the client's slot would.
class CopyingSlot final : public OfferSlot {
 public:
  Result<std::shared_ptr<CredentialLease>> ReserveSealed(const Setup&, const OfferMetadata& meta,
                                                         ByteView password) override {
    this->meta = meta;
    this->password.assign(reinterpret_cast<const char*>(password.data()), password.size());
    return std::shared_ptr<CredentialLease>(std::make_shared<UnusedLease>());
  }
  OfferMetadata meta;
  std::string password;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteAll(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
}

// "ab:cd:..." as xfreerdp's certificate pin takes a SHA-256 fingerprint.
std::string ColonHex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) out += (i ? ":" : "") + hex.substr(i, 2);
  return out;
}

class RdpLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kivrdp-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // The data root as the broker leaves it: both folders and the retained identity.
    GenerationPrincipals who;
    who.ids = platform::DefaultFileIdentity();
    who.ids.service_accounts[4242] = "KIVHostStreamWorker";
    who.L = platform::UserSID(who.ids, ::geteuid());
    who.W = platform::UserSID(who.ids, 4242);
    auto id = newRetainedTLSIdentity(SystemClock().Now());
    ASSERT_TRUE(id.has_value());
    ASSERT_TRUE(createCustody(who, dir + "/stream-generations", true, false, {}).has_value());
    ASSERT_TRUE(createCustody(who, dir + "/stream-identity", true, false, {}).has_value());
    ASSERT_TRUE(createCustody(who, dir + "/stream-identity/shadow.crt", false, false, id->certificate_pem).has_value());
    ASSERT_TRUE(createCustody(who, dir + "/stream-identity/shadow.key", false, false, id->key_pem.View()).has_value());
    auto fp = retainedIdentity(id->certificate_pem, id->key_pem.View(), SystemClock().Now());
    ASSERT_TRUE(fp.has_value());
    fingerprint = *fp;

    ProviderHost host;
    host.data_root = dir;
    host.principals = who;
    host.clock = &SystemClock();
    generation = testing::TestGeneration();
    generation.CertificateSHA256 = fingerprint;
    auto p = OpenProvider(ctx, host, authority, worker, generation);
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    provider = std::make_unique<Provider>(std::move(*p));
    folder = dir + "/stream-generations/" + GenerationFolderName(generation.WorkerID);

    // The offer a connection gets, opened as the client opens it.
    const streamcredentialv1::Setup setup = testing::SetupFor(generation, SystemClock().Now() + std::chrono::seconds(20));
    auto r = provider->Reserve(ctx, setup);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    auto offer = (*r)->Offer(ctx);
    ASSERT_TRUE(offer.has_value()) << offer.error().Text();
    CopyingSlot slot;
    ASSERT_TRUE(offer->SealOffer(&slot, setup).has_value());
    ASSERT_EQ(slot.meta.CertificateSHA256, fingerprint);
    ASSERT_EQ(slot.password.size(), kPasswordSize);
    password = slot.password;

    // The server's configuration folder holds the generation's certificate and key.
    const std::string shadow = dir + "/xdg/freerdp/shadow";
    fs::create_directories(shadow);
    for (const char* name : {"shadow.crt", "shadow.key"}) WriteAll(shadow + "/" + name, ReadAll(folder + "/" + name));
    ASSERT_EQ(ReadAll(shadow + "/shadow.crt"), ReadAll(dir + "/stream-identity/shadow.crt"));

    xvfb = testing::StartXvfb(&display);
    ASSERT_FALSE(display.empty()) << (xvfb ? xvfb->Output() : "");
    port = outbound::testing::FreePort("127.0.0.1");
    std::string failures;
    server = testing::StartShadowServer(display, port, {"/sec:nla", "/sam-file:" + folder + "/shadow-auth.sam"},
                                        {"XDG_CONFIG_HOME=" + dir + "/xdg", "HOME=" + dir}, &failures);
    ASSERT_TRUE(server) << "the shadow server did not listen on display :" << display << "\n" << failures;
  }

  void TearDown() override {
    server.reset();
    xvfb.reset();
    if (provider) {
      EXPECT_TRUE(provider->Retire(ctx).has_value());
    }
    fs::remove_all(dir);
  }

  // xfreerdp's verdict on authenticating only, as user with password, pinning the server's
  // certificate to the SHA-256 fingerprint: "0" on success; its whole output otherwise.
  std::string AuthOnly(const std::string& user, const std::string& pass, const std::string& pin) {
    Process client({"stdbuf", "-oL", "-eL", "env", "DISPLAY=:" + display, "HOME=" + dir,
                    "XDG_CONFIG_HOME=" + dir + "/client", "xfreerdp", "+auth-only",
                    "/v:127.0.0.1:" + std::to_string(port), "/sec:nla", "/u:" + user, "/p:" + pass,
                    "/cert:fingerprint:sha256:" + ColonHex(pin)});
    const std::string marker = "Authentication only, exit status ";
    if (!client.started() || !client.WaitForOutput(marker, 20'000)) return "no verdict:\n" + client.Output();
    const std::string out = client.Output();
    const std::size_t at = out.find(marker);
    const std::string status = out.substr(at + marker.size(), out.find('\n', at) - at - marker.size());
    return status == "0" ? status : status + "\n" + out;
  }

  Context ctx = Context::Background();
  std::string dir, folder, fingerprint, password, display;
  Generation generation;
  std::shared_ptr<testing::FakeAuthority> authority = std::make_shared<testing::FakeAuthority>();
  std::shared_ptr<testing::FakeWorker> worker = std::make_shared<testing::FakeWorker>();
  std::unique_ptr<Provider> provider;
  std::unique_ptr<Process> xvfb, server;
  std::uint16_t port = 0;
};

TEST_F(RdpLogin, TheOffersPasswordAuthenticatesAndNothingElseDoes) {
  EXPECT_EQ(AuthOnly("kivshadow", password, fingerprint), "0") << server->Output();

  // One character changed at either end, another user, or the certificate pinned to another
  // fingerprint: each is refused.
  std::string first = password, last = password, pin = fingerprint;
  first[0] = first[0] == 'A' ? 'B' : 'A';
  last.back() = last.back() == 'A' ? 'B' : 'A';
  pin.back() = pin.back() == '0' ? '1' : '0';
  struct Case {
    const char* name;
    std::string user, pass, pin;
  };
  for (const Case& c : {Case{"first character", "kivshadow", first, fingerprint},
                        Case{"last character", "kivshadow", last, fingerprint},
                        Case{"another user", "kivshadow2", password, fingerprint},
                        Case{"another certificate", "kivshadow", password, pin}}) {
    const std::string verdict = AuthOnly(c.user, c.pass, c.pin);
    EXPECT_NE(verdict, "0") << c.name;
    EXPECT_EQ(verdict.find("no verdict"), std::string::npos) << c.name << ": " << verdict;
  }
  // The server still takes the right password after the refusals.
  EXPECT_EQ(AuthOnly("kivshadow", password, fingerprint), "0") << server->Output();
}

}  // namespace
}  // namespace kiv::p2p::streamhost
