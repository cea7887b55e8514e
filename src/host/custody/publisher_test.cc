// Package custody with the real publisher check: members signed with detached CMS signatures by
// a certificate chain the test makes with the openssl command line.
#include <openssl/sha.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "host/custody/custody.h"
#include "host/custody/fixture_test_util.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"

namespace kiv::host::custody {
namespace {

constexpr const char* kEKU = "1.3.6.1.4.1.55555.1.7";
constexpr const char* kPublisher = "KIVPUBLISHER0001";

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int Sh(const std::string& cmd) { return system((cmd + " >/dev/null 2>&1").c_str()); }

std::string DerSHA256(const std::string& dir, const std::string& pem) {
  EXPECT_EQ(Sh("cd " + dir + " && openssl x509 -in " + pem + " -outform DER -out d.der"), 0);
  std::string der = Read(dir + "/d.der");
  unsigned char md[32];
  SHA256(reinterpret_cast<const unsigned char*>(der.data()), der.size(), md);
  std::string out;
  static const char* kHex = "0123456789abcdef";
  for (unsigned char b : md) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

TEST(PinnedPublisherPackage, SignedMembersOpenAndAnUnsignedChangeIsRefused) {
  auto f = testing::PackageFixture::Make();
  ASSERT_TRUE(f);
  std::string d = f->root().path() + "/pki";
  ASSERT_EQ(Sh("mkdir -p " + d), 0);
  std::ofstream(d + "/ca.ext") << "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n";
  std::ofstream(d + "/leaf.ext") << "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                                 << "extendedKeyUsage=" << kEKU << "\n";
  ASSERT_EQ(Sh("cd " + d + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout root.key "
               "-out root.pem -days 30 -subj /CN=Root -addext basicConstraints=critical,CA:TRUE "
               "-addext keyUsage=critical,keyCertSign,cRLSign"),
            0);
  ASSERT_EQ(Sh("cd " + d + " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout int.key -out int.csr "
               "-subj /CN=Intermediate && openssl x509 -req -in int.csr -CA root.pem -CAkey root.key -CAcreateserial "
               "-out int.pem -days 30 -extfile ca.ext"),
            0);
  ASSERT_EQ(Sh("cd " + d + " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout leaf.key -out leaf.csr "
               "-subj /CN=KIV/OU=" + kPublisher + " && openssl x509 -req -in leaf.csr -CA int.pem -CAkey int.key "
               "-CAcreateserial -out leaf.pem -days 30 -extfile leaf.ext"),
            0);
  std::ofstream(d + "/chain.pem") << Read(d + "/int.pem") << Read(d + "/root.pem");
  auto sign = [&](const std::string& content) {
    std::ofstream(d + "/in.bin", std::ios::binary | std::ios::trunc) << content;
    EXPECT_EQ(Sh("cd " + d + " && openssl cms -sign -binary -in in.bin -signer leaf.pem -inkey leaf.key "
                 "-certfile chain.pem -outform DER -out sig.der"),
              0);
    return Read(d + "/sig.der");
  };
  auto sign_all = [&] {
    for (const char* m : {"KIVHostBroker.exe", "KIVHostSession.exe", "kiv-ruri.exe", "KIVHostPreview.exe",
                          "KIVHostServiceSetup.exe"}) {
      f->AddMember(std::string(m) + ".p7s", sign(Read(f->dir + "/" + m)));
    }
    f->Publish();
  };
  sign_all();
  f->env.publisher = PinnedPublisher({kPublisher, kEKU, DerSHA256(d, "root.pem"), DerSHA256(d, "int.pem")});

  Result<Package> p = OpenPackage(f->env, "installed.json", false);
  ASSERT_TRUE(p) << p.error().Text() << " " << machineservice::IPCCheckOf(p.error());
  p->Close();

  // A program changed (and listed with its new digest) but not signed again.
  std::string changed = std::string("\x7f" "ELF changed broker");
  f->WriteFile(f->dir + "/KIVHostBroker.exe", changed);
  f->manifest.Files["KIVHostBroker.exe"] = testing::Sha256Hex(changed);
  f->Publish();
  Result<Package> q = OpenPackage(f->env, "installed.json", false);
  ASSERT_FALSE(q);
  EXPECT_EQ(machineservice::IPCCheckOf(q.error()), "package-publisher");
  EXPECT_TRUE(Is(q.error(), machineservice::ErrStreamSecurityBoundary()));

  // The build's own profile is empty here: with it, every program is refused.
  sign_all();
  f->env.publisher = PinnedPublisher(BuildPublisherProfile());
  EXPECT_FALSE(OpenPackage(f->env, "installed.json", false));
}

}  // namespace
}  // namespace kiv::host::custody
