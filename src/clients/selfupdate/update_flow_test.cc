// One client update through the real pieces: the feed verifier over the installation store, the
// bundle reader on the install root, the client's publisher check (Authenticode and the resource
// identity of signed mingw-w64 programs), the transaction from Prepare to Activate, and the new
// version authenticated as the health check. The launcher and the self-test programs stand
// outside: the test plays their calls on the store.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/json/record.h"
#include "clients/selfupdate/authenticate.h"
#include "clients/selfupdate/bundle.h"
#include "clients/selfupdate/capabilities.h"
#include "clients/selfupdate/store.h"
#include "clients/selfupdate/version_testing.h"
#include "p2p/updatefeed/feed.h"
#include "p2p/updatefeed/feed_testing.h"
#include "platform/authenticode/signing_testing.h"
#include "platform/pe/pe.h"

namespace kiv::clients::selfupdate {
namespace {

namespace uf = p2p::updatefeed;
using platform::testing::ReadFile;
using platform::testing::Sh;

struct Built {
  uf::Release release;
  std::string exe;
  std::string zip;
  std::vector<uf::InventoryEntry> inventory;  // KivConnect.exe first
  uf::Artifact Art() const {
    const std::string sha = uf::Sha256Text(AsBytes(zip));
    return {uf::testing::ArtifactPath(sha, "kiv-connect-" + std::to_string(release.release_sequence) + ".zip"),
            static_cast<int64_t>(zip.size()), sha};
  }
  std::string Inventory() const { return uf::InventoryDigest(inventory).value(); }
  Selection Sel() const { return Selection{release, Art(), Inventory()}; }
};

void ReadOnlyResources(std::string& image) {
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

// A client version as the release pipeline makes it, in dir/<tag>.
Built Build(platform::testing::SigningPKI& pki, const std::string& root, const std::string& tag, uf::Release release,
            const std::string& pak) {
  Built b;
  b.release = release;
  const std::string dir = root + "/" + tag;
  EXPECT_EQ(Sh("mkdir -p " + dir + "/bundle"), 0);
  const std::string caps = R"({"probe_abi":1,"codecs_sha256":")" + ProbeContractDigest() + R"(","toolchain":")" +
                           std::string(BuildToolchain()) + "\"}";
  std::vector<uf::InventoryEntry> others = {
      {"app.pak", static_cast<int64_t>(pak.size()), uf::Sha256Text(AsBytes(pak))},
      {std::string(kCapabilitiesFile), static_cast<int64_t>(caps.size()), uf::Sha256Text(AsBytes(caps))}};
  uf::SignedIdentity id{1, release, std::string(kPrimaryProgram), others};
  std::ofstream(dir + "/identity.json", std::ios::binary) << json::EncodeRecord(id, json::WriteOptions{});
  std::ofstream(dir + "/identity.rc") << "LANGUAGE 0x09, 0x01\n31337 RCDATA \"identity.json\"\n";
  std::ofstream(dir + "/main.c") << "__attribute__((used)) static const char build_record[] = \"KIV-BUILD-TOOLCHAIN="
                                 << BuildToolchain() << "\";\nint main(void) { return 0; }\n";
  EXPECT_EQ(Sh("cd " + dir +
               " && x86_64-w64-mingw32-windres identity.rc -O coff -o identity.o"
               " && x86_64-w64-mingw32-gcc -O1 main.c identity.o -o built.exe"),
            0)
      << "the mingw-w64 cross compiler and windres must be installed (scripts/install-deps)";
  std::string image = ReadFile(dir + "/built.exe");
  ReadOnlyResources(image);
  std::ofstream(dir + "/ro.exe", std::ios::binary) << image;
  EXPECT_TRUE(pki.SignPE(tag + "/ro.exe", tag + "/bundle/KivConnect.exe", "leaf", "sha256", false));
  std::ofstream(dir + "/bundle/app.pak", std::ios::binary) << pak;
  std::ofstream(dir + "/bundle/" + std::string(kCapabilitiesFile), std::ios::binary) << caps;
  EXPECT_EQ(Sh("cd " + dir + "/bundle && zip -q -X ../bundle.zip KivConnect.exe app.pak " + std::string(kCapabilitiesFile)),
            0);
  b.exe = ReadFile(dir + "/bundle/KivConnect.exe");
  b.zip = ReadFile(dir + "/bundle.zip");
  b.inventory = {{std::string(kPrimaryProgram), static_cast<int64_t>(b.exe.size()), uf::Sha256Text(AsBytes(b.exe))}};
  b.inventory.insert(b.inventory.end(), others.begin(), others.end());
  return b;
}

// The update API's artifacts by digest.
class Artifacts : public Downloader {
 public:
  Status DownloadArtifact(const Context&, const uf::Artifact& artifact, int64_t, const uf::ArtifactWriter& writer) override {
    ++downloads;
    for (const Built* b : served) {
      if (b->Art().sha256 == artifact.sha256) return writer(AsBytes(b->zip));
    }
    return Fail(Error::New("404"));
  }
  std::vector<const Built*> served;
  int downloads = 0;
};

class Feed : public uf::MetadataAuth {
 public:
  Result<Bytes> Open(const Context&, const uf::Target&, size_t) override { return ToBytes(body); }
  std::string body;
};

TEST(ClientUpdate, CheckDownloadStageActivateAndCommit) {
  std::unique_ptr<platform::testing::SigningFolder> folder = platform::testing::MakeSigningFolder();
  ASSERT_NE(folder, nullptr);
  uf::Release r1 = uf::testing::HostRelease(1);
  r1.product = "kiv-connect";
  r1.apply_kind = "client-zip";
  r1.package_id = "kiv-connect-1";
  const Built v1 = Build(*folder->pki, folder->dir(), "v1", r1, "resources of 1");
  uf::Release r2 = r1;
  r2.version = "1.2.0";
  r2.release_sequence = 2;
  r2.package_id = "kiv-connect-2";
  r2.data_compatibility = json::Field<uf::DataCompatibility>(uf::DataCompatibility{1, v1.Inventory(), {"library"}});
  const Built v2 = Build(*folder->pki, folder->dir(), "v2", r2, "resources of 2");
  ASSERT_FALSE(HasFailure());

  const std::string install = folder->dir() + "/Programs/KivConnect";
  const std::string data = folder->dir() + "/KivConnect";
  const Context ctx = Context::Background();
  FakeClock clock;
  VaultDisk disk;
  Artifacts api;
  api.served = {&v1, &v2};
  ProgramPublisher publisher(folder->pki->Profile());
  Store store(install, std::string(uf::testing::kTestPublisher), &clock);

  // The installed version: staged from its bundle, authenticated, the store's first record.
  Reader offline;
  offline.Root = install;
  offline.disk = &disk;
  Reader online = offline;
  online.Transport = &api;
  {
    Result<std::unique_ptr<uf::Package>> staged = online.Open(ctx, v1.Art());
    ASSERT_TRUE(staged) << staged.error().Text();
    ASSERT_TRUE((*staged)->Close());
    Result<std::unique_ptr<uf::Package>> selected =
        AuthenticateSelected(ctx, offline, v1.Sel(), publisher, uf::testing::TestProfile(), ProbeContractDigest());
    ASSERT_TRUE(selected) << selected.error().Text();
    Result<uf::AuthenticatedInstallation> installed = uf::AuthenticateInstallation(
        ctx, selected->get(), &publisher, kAuthenticateArtifactLimit, kAuthenticateExpandedLimit,
        uf::testing::TestProfile());
    ASSERT_TRUE(installed) << installed.error().Text();
    ASSERT_TRUE(store.Bootstrap(ctx, data, &*installed, v1.Art().path, v1.Art().size, v1.Art().sha256));
    ASSERT_TRUE((*selected)->Close());
  }

  // The update check: the feed offers version 2; the verifier downloads it through the bundle
  // reader and authenticates it.
  Feed feed;
  feed.body = uf::testing::EnvelopeJSON(uf::testing::ReleaseDocumentJSON(
      r2, 1, clock.Now() - std::chrono::minutes(5), clock.Now() + std::chrono::hours(24), v2.Art(), v2.Inventory()));
  uf::Runtime rt =
      testing::InstalledRuntime(v1.Inventory(), kAuthenticateArtifactLimit, kAuthenticateExpandedLimit);
  Result<std::unique_ptr<uf::Verifier>> made =
      uf::Verifier::New(uf::Config{&clock, &store, &feed, &online, &publisher, uf::testing::TestProfile(), rt});
  ASSERT_TRUE(made) << made.error().Text();
  uf::Verifier& verifier = **made;
  Result<uf::MetadataResult> offered = verifier.CheckMetadata(ctx);
  ASSERT_TRUE(offered) << offered.error().Text();
  ASSERT_TRUE(offered->Offer);
  Result<std::unique_ptr<uf::Candidate>> candidate = verifier.Download(ctx, &*offered->Offer);
  ASSERT_TRUE(candidate) << candidate.error().Text();
  EXPECT_EQ((*candidate)->Release(), r2);

  // The restart: the transaction prepared, consented, the launcher bound, the client shut down.
  Result<std::string> id = store.Prepare(ctx, candidate->get(), clock.Now());
  ASSERT_TRUE(id) << id.error().Text();
  ASSERT_TRUE((*candidate)->Close());
  RestartConsent consent;
  consent.Parent = {100, 1};
  consent.SID = "S-1-5-21-1-2-3-1001";
  consent.LogonSID = "S-1-5-5-0-77";
  consent.Session = 1;
  consent.Logon = 77;
  consent.Tick = 1;
  ASSERT_TRUE(store.BindRestart(ctx, *id, consent));
  ASSERT_TRUE(store.BindHelper(ctx, *id, 200, 2));
  ASSERT_TRUE(store.ShutdownComplete(ctx, *id, 100, 1));
  clock.Advance(std::chrono::seconds(30));

  // The launcher's Activate: the new version's package again (from the disk now), the switch, the
  // health check (the new version authenticates as the running one), the floors raised.
  const int downloads = api.downloads;
  int switched = 0;
  Status activated = store.Activate(
      ctx, *id, &verifier, &*offered->Offer,
      [&](const Context& c, const std::string& got, const Selection& selection) -> Status {
        EXPECT_EQ(got, *id);
        Result<std::unique_ptr<uf::Package>> running =
            AuthenticateSelected(c, offline, selection, publisher, uf::testing::TestProfile(), ProbeContractDigest());
        if (!running) return Fail(running.error());
        return (*running)->Close();
      },
      {[&]() -> Status {
        ++switched;
        return Ok();
      }});
  ASSERT_TRUE(activated) << activated.error().Text();
  EXPECT_EQ(switched, 1);
  EXPECT_EQ(api.downloads, downloads) << "the staged bundle is reused, not downloaded again";
  Result<Installation> record = store.ReadValid();
  ASSERT_TRUE(record) << record.error().Text();
  EXPECT_FALSE(record->Pending);
  EXPECT_EQ(record->Active, v2.Sel());
  ASSERT_TRUE(record->Previous);
  EXPECT_EQ(*record->Previous, v1.Sel());
  EXPECT_EQ(record->Notice, kNoticeUpdated);
  EXPECT_EQ(record->State.floors, v2.Sel().Floors());
  EXPECT_EQ(record->State.stable.sequence, 1u);
  // The commit is final: the same verifier, which still stands for version 1, can change nothing.
  EXPECT_TRUE(Is(verifier.CheckMetadata(ctx).error(), uf::ErrStateCorrupt()));
}

}  // namespace
}  // namespace kiv::clients::selfupdate
