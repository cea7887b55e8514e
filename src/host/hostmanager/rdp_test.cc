#include "host/hostmanager/rdp.h"
#include "host/hostmanager/rdp_testing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "base/encoding/encoding.h"
#include "host/hostmanager/checkerror.h"
#include "platform/filesecurity/filesecurity.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::host::hostmanager {
namespace {

using testing::RDPFixture;

namespace fs = std::filesystem;

std::string Outcome(const Status& s) {
  if (s) return "ready";
  std::string code = CheckCode(s.error());
  const CheckError* check = FindCheckError(s.error());
  if (check && check->Cause) code += " / " + check->Cause->Text();
  return code;
}

TEST(NativeRDPReadiness, Probe) {
  using platform::RegistryValue;
  struct Case {
    const char* name;
    std::function<void(RDPFixture&)> arrange;
    std::string want;  // the code, then " / " and the cause where there is one
  };
  const Case cases[] = {
      {"ready", [](RDPFixture&) {}, "ready"},
      {"a Home edition, before the service is looked at",
       [](RDPFixture& f) {
         f.Set("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "EditionID", RegistryValue::String(" Core "));
         f.Running(false);
       },
       "rdp-unsupported-edition"},
      {"TermService stopped", [](RDPFixture& f) { f.Running(false); }, "rdp-service"},
      {"no TermService", [](RDPFixture& f) { EXPECT_TRUE(f.services->Remove("TermService")); },
       "rdp-unknown / service: ERROR_SERVICE_DOES_NOT_EXIST (1060)"},
      {"connections denied", [](RDPFixture& f) { f.Set(kTerminalServerKey, "fDenyTSConnections", RegistryValue::Dword(1)); },
       "rdp-disabled"},
      {"connections denied by policy",
       [](RDPFixture& f) { f.Set(kTerminalServicesPolicyKey, "fDenyTSConnections", RegistryValue::Dword(1)); },
       "rdp-disabled"},
      {"NLA off", [](RDPFixture& f) { f.Set(kRDPTcpKey, "UserAuthentication", RegistryValue::Dword(0)); }, "rdp-nla"},
      {"NLA off by policy",
       [](RDPFixture& f) { f.Set(kTerminalServicesPolicyKey, "UserAuthentication", RegistryValue::Dword(0)); },
       "rdp-nla"},
      {"policy values that agree",
       [](RDPFixture& f) {
         f.Set(kTerminalServicesPolicyKey, "UserAuthentication", RegistryValue::Dword(1));
         f.Set(kTerminalServicesPolicyKey, "fDenyTSConnections", RegistryValue::Dword(0));
       },
       "ready"},
      {"the NLA value missing", [](RDPFixture& f) { f.Delete(kRDPTcpKey, "UserAuthentication"); }, ""},
      {"fDenyTSConnections as a QWORD",
       [](RDPFixture& f) { f.Set(kTerminalServerKey, "fDenyTSConnections", RegistryValue::Qword(0)); },
       "rdp-unknown / fDenyTSConnections must be DWORD"},
      {"UserAuthentication as text",
       [](RDPFixture& f) { f.Set(kRDPTcpKey, "UserAuthentication", RegistryValue::String("1")); }, ""},
      {"nothing listens", [](RDPFixture& f) { f.listener.Close(); }, "rdp-listener / "},
  };
  for (const Case& c : cases) {
    RDPFixture f;
    c.arrange(f);
    const std::string got = Outcome(rdpProbe(Context::Background(), f.host));
    if (c.want.empty()) {
      EXPECT_EQ(got.rfind("rdp-unknown / ", 0), 0u) << c.name << ": " << got;
    } else if (c.want.back() == ' ') {
      EXPECT_EQ(got.rfind(c.want, 0), 0u) << c.name << ": " << got;
      EXPECT_GT(got.size(), c.want.size()) << c.name << ": the dial's failure is the cause";
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
}

TEST(NativeRDPReadiness, CertificateFingerprint) {
  // SHA-256 and SHA-1 of "abc".
  const std::string abc_sha256 =
      "ba:78:16:bf:8f:01:cf:ea:41:41:40:de:5d:ae:22:23:b0:03:61:a3:96:17:7a:9c:b4:10:ff:61:f2:00:15:ad";
  const Bytes abc_sha1 = *encoding::HexDecode("a9993e364706816aba3e25717850c26c9cd0d89d");
  struct Case {
    const char* name;
    std::function<void(RDPFixture&)> arrange;
    std::string want;
  };
  const Case cases[] = {
      {"one certificate, no thumbprint", [](RDPFixture& f) { f.Certificates("rdp.pem", {"abc"}); }, abc_sha256},
      {"two certificates, no thumbprint", [](RDPFixture& f) { f.Certificates("rdp.pem", {"abc", "abd"}); }, ""},
      {"two certificates in two files, the thumbprint of one",
       [&](RDPFixture& f) {
         f.Certificates("a.pem", {"abd"});
         f.Certificates("b.pem", {"abc"});
         f.Set(kRDPTcpKey, "SSLCertificateSHA1Hash", platform::RegistryValue{platform::kRegBinary, abc_sha1});
       },
       abc_sha256},
      {"a thumbprint no certificate has",
       [&](RDPFixture& f) {
         f.Certificates("a.pem", {"abd"});
         f.Set(kRDPTcpKey, "SSLCertificateSHA1Hash", platform::RegistryValue{platform::kRegBinary, abc_sha1});
       },
       ""},
      {"a thumbprint of 19 bytes",
       [&](RDPFixture& f) {
         f.Certificates("a.pem", {"abc"});
         f.Set(kRDPTcpKey, "SSLCertificateSHA1Hash",
               platform::RegistryValue{platform::kRegBinary, Bytes(abc_sha1.begin(), abc_sha1.end() - 1)});
       },
       ""},
      {"no store", [](RDPFixture&) {}, ""},
      {"an empty store", [](RDPFixture& f) { fs::create_directories(f.host.certificate_store); }, ""},
      {"a damaged block",
       [](RDPFixture& f) {
         f.Certificates("a.pem", {"abc"});
         std::ofstream(f.host.certificate_store + "/b.pem") << "-----BEGIN CERTIFICATE-----\n!!\n-----END CERTIFICATE-----\n";
       },
       ""},
      {"a certificate over 1 MiB", [](RDPFixture& f) { f.Certificates("a.pem", {std::string(kCertificateLimit + 1, 'x')}); },
       ""},
  };
  for (const Case& c : cases) {
    RDPFixture f;
    c.arrange(f);
    EXPECT_EQ(rdpCertificateFingerprint(f.host), c.want) << c.name;
  }
}

TEST(NativeRDPReadiness, SettingsPage) {
  RDPFixture f;
  std::string opened;
  f.host.open_page = [&](std::string_view page) -> Status {
    opened = page;
    return Ok();
  };
  EXPECT_TRUE(OpenRDPSettings(f.host));
  EXPECT_EQ(opened, "ms-settings:remotedesktop");
  f.host.open_page = [](std::string_view) -> Status { return Fail(Error::New("no handler for the page")); };
  Status s = OpenRDPSettings(f.host);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "settings-unavailable: no handler for the page");
}

}  // namespace
}  // namespace kiv::host::hostmanager
