// The feed read credential leaves no copy in freed memory: neither the request's own header list
// nor the transport's written request keeps it once a feed document or an artifact was fetched.
// This binary runs on the scanning allocator of freed_scan_testing, which searches each freed
// block for the credential; the update service runs in a child process, so only this process's
// copies count.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "base/bytes/bytes.h"
#include "base/context/context.h"
#include "base/secret/freed_scan_testing.h"
#include "base/secret/secret.h"
#include "p2p/outbound/outbound_testing.h"
#include "p2p/outbound/policy.h"
#include "p2p/updatefeed/https.h"
#include "p2p/updatefeed/fixture_testing.h"

namespace kiv::p2p::updatefeed {
namespace {

using ::kiv::testing::ForkedPeer;
using ::kiv::testing::FreedMemoryScan;

const std::string kKey = "feed-read-key-5Jq8Wz2Lm";
const Target kStable{"kiv-host", "stable", "windows", "amd64"};
const std::string kFeedPath = "/updates/v1/stable/kiv-host/windows/amd64/feed.json";

ForkedPeer* g_service = nullptr;
std::string g_base, g_ca_path, g_artifact_path, g_artifact_sha;
int64_t g_artifact_size = 0;

// The update service with a feed body and one artifact: its base, the CA file and the artifact.
void Serve(int out) {
  outbound::testing::TestPKI pki;
  auto leaf = pki.Issue({"updates.test"}, {"127.0.0.1"});
  testing::UpdateService service(leaf, kKey);
  service.Publish(kFeedPath, "the feed body");
  Artifact a = service.PublishArtifact("kiv-host.msi", std::string(100000, 'a'));
  const std::string ca = pki.dir() + "/served-ca.pem";
  std::ofstream(ca) << pki.ca_pem();
  ForkedPeer::WriteLine(out, service.Base());
  ForkedPeer::WriteLine(out, ca);
  ForkedPeer::WriteLine(out, a.path);
  ForkedPeer::WriteLine(out, a.sha256);
  ForkedPeer::WriteLine(out, std::to_string(a.size));
  for (;;) ::pause();
}

class ServiceEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    g_service = new ForkedPeer(Serve);
    g_base = g_service->ReadLine();
    g_ca_path = g_service->ReadLine();
    g_artifact_path = g_service->ReadLine();
    g_artifact_sha = g_service->ReadLine();
    const std::string size = g_service->ReadLine();
    ASSERT_FALSE(size.empty());
    g_artifact_size = std::stoll(size);
  }
  void TearDown() override {
    delete g_service;
    g_service = nullptr;
  }
};
const auto* const kService = ::testing::AddGlobalTestEnvironment(new ServiceEnvironment);

TEST(HTTPSMetadataFreedMemory, NoFreedBlockHoldsTheFeedReadCredential) {
  ASSERT_FALSE(g_base.empty());
  std::stringstream ca;
  ca << std::ifstream(g_ca_path).rdbuf();
  HTTPSSettings settings;
  settings.base = g_base;
  settings.roots = outbound::RootSet{ca.str()};
  settings.proxy = outbound::Policy();
  auto made = HTTPSMetadata::New([](const Context&) -> Result<Secret> { return Secret(AsBytes(kKey)); },
                                 std::move(settings));
  ASSERT_TRUE(made) << made.error().Text();
  const Artifact artifact{g_artifact_path, g_artifact_size, g_artifact_sha};
  FreedMemoryScan scan(AsBytes(kKey));
  {
    // The service answers 401 to a wrong credential: both replies show that it went out whole.
    Result<Bytes> body = (*made)->Open(Context::Background(), kStable, 262145);
    ASSERT_TRUE(body) << body.error().Text();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(body->data()), body->size()), "the feed body");
    size_t got = 0;
    Status downloaded = (*made)->DownloadArtifact(Context::Background(), artifact, 1 << 20, [&got](ByteView b) {
      got += b.size();
      return Ok();
    });
    ASSERT_TRUE(downloaded) << downloaded.error().Text();
    EXPECT_EQ(got, 100000u);
  }
  EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
}

}  // namespace
}  // namespace kiv::p2p::updatefeed
