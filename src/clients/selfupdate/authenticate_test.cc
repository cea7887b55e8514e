#include "clients/selfupdate/authenticate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/context/context.h"
#include "base/json/record.h"
#include "clients/selfupdate/capabilities.h"
#include "clients/selfupdate/peidentity.h"
#include "p2p/updatefeed/feed.h"
#include "p2p/updatefeed/feed_testing.h"
#include "platform/authenticode/signing_testing.h"
#include "platform/pe/pe.h"

namespace kiv::clients::selfupdate {
namespace {

namespace uf = p2p::updatefeed;
using platform::testing::ReadFile;
using platform::testing::Sh;

class ServeOnce : public Downloader {
 public:
  Status DownloadArtifact(const Context&, const uf::Artifact&, int64_t, const uf::ArtifactWriter& writer) override {
    return writer(AsBytes(bytes));
  }
  std::string bytes;
};

std::string Capabilities(const std::string& codecs) {
  return R"({"probe_abi":1,"codecs_sha256":")" + codecs + R"(","toolchain":")" + std::string(BuildToolchain()) + "\"}";
}

// One client version as the release pipeline makes it: KivConnect.exe built with the cross
// compiler, carrying the build record and its signed identity over the other files, its resource
// section read-only, signed by the pinned publisher; then the flat bundle of the three files.
class InstalledVersion : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = platform::testing::MakeSigningFolder().release();
    ASSERT_NE(folder_, nullptr);
    const std::string dir = folder_->dir();
    release_ = uf::testing::HostRelease(1);
    release_.product = "kiv-connect";
    release_.apply_kind = "client-zip";
    release_.package_id = "kiv-connect-1";
    caps_ = Capabilities(ProbeContractDigest());
    std::vector<uf::InventoryEntry> others = {
        {"app.pak", 9, uf::Sha256Text(AsBytes(std::string("resources")))},
        {std::string(kCapabilitiesFile), static_cast<int64_t>(caps_.size()), uf::Sha256Text(AsBytes(caps_))}};
    uf::SignedIdentity id{1, release_, std::string(kPrimaryProgram), others};
    std::ofstream(dir + "/identity.json", std::ios::binary) << json::EncodeRecord(id, json::WriteOptions{});
    std::ofstream(dir + "/identity.rc") << "LANGUAGE 0x09, 0x01\n31337 RCDATA \"identity.json\"\n";
    std::ofstream(dir + "/main.c") << "__attribute__((used)) static const char build_record[] = \"KIV-BUILD-TOOLCHAIN="
                                   << BuildToolchain() << "\";\nint main(void) { return 0; }\n";
    ASSERT_EQ(Sh("cd " + dir +
                 " && x86_64-w64-mingw32-windres identity.rc -O coff -o identity.o"
                 " && x86_64-w64-mingw32-gcc -O1 main.c identity.o -o built.exe"),
              0)
        << "the mingw-w64 cross compiler and windres must be installed (scripts/install-deps)";
    std::string image = ReadFile(dir + "/built.exe");
    MakeResourcesReadOnly(image);
    std::ofstream(dir + "/ro.exe", std::ios::binary) << image;
    ASSERT_TRUE(folder_->pki->SignPE("ro.exe", "KivConnect.exe", "leaf", "sha256", false));
    ASSERT_EQ(Sh("mkdir -p " + dir + "/bundle && cp " + dir + "/KivConnect.exe " + dir + "/bundle/"), 0);
    std::ofstream(dir + "/bundle/app.pak") << "resources";
    std::ofstream(dir + "/bundle/" + std::string(kCapabilitiesFile), std::ios::binary) << caps_;
    ASSERT_EQ(Sh("cd " + dir + "/bundle && zip -q -X ../bundle.zip KivConnect.exe app.pak " + std::string(kCapabilitiesFile)),
              0);
    zip_ = ReadFile(dir + "/bundle.zip");
    // The Linux build of the same program: an ELF file carrying the same identity in its section.
    ASSERT_EQ(Sh("cd " + dir + " && gcc -O1 main.c -o built.elf && objcopy --add-section " + std::string(kIdentitySection) +
                 "=identity.json --set-section-flags " + std::string(kIdentitySection) +
                 "=noload,readonly built.elf KivConnect.elf"),
              0);
    elf_ = ReadFile(dir + "/KivConnect.elf");
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }
  static void MakeResourcesReadOnly(std::string& image) {
    Result<platform::PEImage> pe = platform::ParsePE(AsBytes(image));
    ASSERT_TRUE(pe);
    uint32_t lfanew = 0;
    std::memcpy(&lfanew, image.data() + 0x3C, 4);
    uint16_t opt_size = 0;
    std::memcpy(&opt_size, image.data() + lfanew + 4 + 16, 2);
    for (size_t i = 0; i < pe->sections.size(); ++i) {
      if (pe->sections[i].name != ".rsrc") continue;
      const size_t at = lfanew + 4 + 20 + opt_size + i * 40 + 36 + 3;
      image[at] = static_cast<char>(static_cast<unsigned char>(image[at]) & 0x7f);
    }
  }

  void SetUp() override {
    ASSERT_NE(folder_, nullptr);
    install_ = folder_->dir() + "/inst" + std::to_string(++round_);
    reader_.Root = install_;
    reader_.disk = &disk_;
  }
  uf::Artifact Art() const {
    const std::string sha = uf::Sha256Text(AsBytes(zip_));
    return {"/updates/artifacts/" + sha + "/kiv-connect.zip", static_cast<int64_t>(zip_.size()), sha};
  }
  Selection Sel() const { return Sel(ReadFile(folder_->dir() + "/KivConnect.exe"), zip_); }
  // The selection of the bundle `zip` whose primary program is `exe`.
  Selection Sel(const std::string& exe, const std::string& zip) const {
    std::vector<uf::InventoryEntry> all = {
        {std::string(kPrimaryProgram), static_cast<int64_t>(exe.size()), uf::Sha256Text(AsBytes(exe))},
        {"app.pak", 9, uf::Sha256Text(AsBytes(std::string("resources")))},
        {std::string(kCapabilitiesFile), static_cast<int64_t>(caps_.size()), uf::Sha256Text(AsBytes(caps_))}};
    const std::string sha = uf::Sha256Text(AsBytes(zip));
    const uf::Artifact art{"/updates/artifacts/" + sha + "/kiv-connect.zip", static_cast<int64_t>(zip.size()), sha};
    return Selection{release_, art, uf::InventoryDigest(all).value()};
  }
  // The version downloaded once into the install root, as the update check leaves it.
  void Stage(const std::string& bytes) {
    ServeOnce net;
    net.bytes = bytes;
    Reader staging = reader_;
    staging.Transport = &net;
    const std::string sha = uf::Sha256Text(AsBytes(bytes));
    Result<std::unique_ptr<uf::Package>> p =
        staging.Open(Context::Background(), {"/x", static_cast<int64_t>(bytes.size()), sha});
    ASSERT_TRUE(p) << p.error().Text();
    ASSERT_TRUE((*p)->Close());
  }
  Result<std::unique_ptr<uf::Package>> Authenticate(const Selection& sel, const std::string& codecs = ProbeContractDigest()) {
    ProgramPublisher publisher(folder_->pki->Profile());
    return AuthenticateSelected(Context::Background(), reader_, sel, publisher, uf::testing::TestProfile(), codecs);
  }

  static platform::testing::SigningFolder* folder_;
  static uf::Release release_;
  static std::string caps_;
  static std::string zip_;
  static std::string elf_;
  static int round_;
  std::string install_;
  VaultDisk disk_;
  Reader reader_;
};
platform::testing::SigningFolder* InstalledVersion::folder_ = nullptr;
uf::Release InstalledVersion::release_;
std::string InstalledVersion::caps_;
std::string InstalledVersion::zip_;
std::string InstalledVersion::elf_;
int InstalledVersion::round_ = 0;

TEST_F(InstalledVersion, TheStagedVersionAuthenticatesAndBootstrapsTheStore) {
  Stage(zip_);
  Result<std::unique_ptr<uf::Package>> p = Authenticate(Sel());
  ASSERT_TRUE(p) << p.error().Text();
  ProgramPublisher publisher(folder_->pki->Profile());
  Result<uf::AuthenticatedInstallation> installed = uf::AuthenticateInstallation(
      Context::Background(), p->get(), &publisher, kAuthenticateArtifactLimit, kAuthenticateExpandedLimit,
      uf::testing::TestProfile());
  ASSERT_TRUE(installed) << installed.error().Text();
  ASSERT_TRUE((*p)->Close());
  Store store(install_, std::string(uf::testing::kTestPublisher));
  const uf::Artifact art = Art();
  Status booted = store.Bootstrap(Context::Background(), folder_->dir() + "/data", &*installed, art.path, art.size, art.sha256);
  ASSERT_TRUE(booted) << booted.error().Text();
  Result<Installation> record = store.ReadValid();
  ASSERT_TRUE(record) << record.error().Text();
  EXPECT_EQ(record->Active, Sel());
}

TEST_F(InstalledVersion, AnotherSelectionOrCodecsAreRefused) {
  Stage(zip_);
  Selection other = Sel();
  other.Inventory = std::string(64, 'e');
  Result<std::unique_ptr<uf::Package>> p = Authenticate(other);
  ASSERT_FALSE(p);
  EXPECT_TRUE(Is(p.error(), uf::ErrPackageMismatch())) << p.error().Text();
  p = Authenticate(Sel(), std::string(64, 'd'));
  ASSERT_FALSE(p);
  EXPECT_TRUE(Is(p.error(), uf::ErrIncompatibleRelease())) << p.error().Text();
}

TEST_F(InstalledVersion, AnUnsignedProgramIsRefused) {
  const std::string dir = folder_->dir();
  ASSERT_EQ(Sh("mkdir -p " + dir + "/unsigned && cp " + dir + "/ro.exe " + dir + "/unsigned/KivConnect.exe && cp " + dir +
               "/bundle/app.pak " + dir + "/bundle/" + std::string(kCapabilitiesFile) + " " + dir + "/unsigned/"),
            0);
  ASSERT_EQ(Sh("cd " + dir + "/unsigned && zip -q -X ../unsigned.zip KivConnect.exe app.pak " +
               std::string(kCapabilitiesFile)),
            0);
  const std::string zip = ReadFile(dir + "/unsigned.zip");
  Stage(zip);
  Selection sel = Sel();
  const std::string sha = uf::Sha256Text(AsBytes(zip));
  sel.Artifact = {"/updates/artifacts/" + sha + "/kiv-connect.zip", static_cast<int64_t>(zip.size()), sha};
  Result<std::unique_ptr<uf::Package>> p = Authenticate(sel);
  ASSERT_FALSE(p);
  EXPECT_TRUE(Is(p.error(), uf::ErrMetadataAuthentication())) << p.error().Text();
}

// The Linux build's program is checked by its detached signature "KivConnect.exe.p7s" beside it
// in the bundle (which the identity does not list: it is made over the program carrying the
// identity), under the same pinned publisher; the PE build as before.
TEST_F(InstalledVersion, AnELFProgramIsCheckedByItsDetachedSignature) {
  const std::string dir = folder_->dir();
  std::string changed = elf_;
  changed[changed.size() / 2] = static_cast<char>(changed[changed.size() / 2] ^ 0x01);
  struct Case {
    const char* what;
    std::string program;    // the bundle's KivConnect.exe
    std::string signature;  // its KivConnect.exe.p7s; none when empty
    bool passes;
  };
  const Case cases[] = {
      {"the ELF build with its signature", elf_, folder_->pki->SignDetached(elf_), true},
      {"no signature beside it", elf_, "", false},
      {"a signature by another signer", elf_, folder_->pki->SignDetached(elf_, {.signer = "wrongou"}), false},
      {"a byte of the program changed after signing", changed, folder_->pki->SignDetached(elf_), false},
      {"the PE build, signed inside", ReadFile(dir + "/KivConnect.exe"), "", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string at = dir + "/elfcase" + std::to_string(++n);
    ASSERT_EQ(Sh("mkdir -p " + at + " && cp " + dir + "/bundle/app.pak " + dir + "/bundle/" +
                 std::string(kCapabilitiesFile) + " " + at + "/"),
              0);
    std::ofstream(at + "/KivConnect.exe", std::ios::binary) << c.program;
    std::string members = "KivConnect.exe app.pak " + std::string(kCapabilitiesFile);
    if (!c.signature.empty()) {
      std::ofstream(at + "/KivConnect.exe.p7s", std::ios::binary) << c.signature;
      members += " KivConnect.exe.p7s";
    }
    ASSERT_EQ(Sh("cd " + at + " && zip -q -X ../elfcase" + std::to_string(n) + ".zip " + members), 0);
    const std::string zip = ReadFile(dir + "/elfcase" + std::to_string(n) + ".zip");
    Stage(zip);
    const Selection sel = Sel(c.program, zip);
    Result<std::unique_ptr<uf::Package>> p = Authenticate(sel);
    if (c.passes) {
      ASSERT_TRUE(p) << p.error().Text();
      std::vector<std::string> names;
      for (const uf::File& f : (*p)->Files()) names.push_back(f.Name);
      EXPECT_EQ(std::count(names.begin(), names.end(), "KivConnect.exe.p7s"), 0) << "the signature is no package file";
      ProgramPublisher publisher(folder_->pki->Profile());
      Result<uf::AuthenticatedInstallation> installed = uf::AuthenticateInstallation(
          Context::Background(), p->get(), &publisher, kAuthenticateArtifactLimit, kAuthenticateExpandedLimit,
          uf::testing::TestProfile());
      ASSERT_TRUE(installed) << installed.error().Text();
      EXPECT_EQ(installed->floors, sel.Floors());
      EXPECT_TRUE((*p)->Close());
    } else {
      ASSERT_FALSE(p);
      EXPECT_TRUE(Is(p.error(), uf::ErrMetadataAuthentication())) << p.error().Text();
    }
  }
}

}  // namespace
}  // namespace kiv::clients::selfupdate
