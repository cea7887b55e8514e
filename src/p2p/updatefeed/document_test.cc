#include "p2p/updatefeed/document.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/encoding/encoding.h"
#include "p2p/updatefeed/feed_testing.h"

namespace kiv::p2p::updatefeed {
namespace {

using testing::ArtifactPath;
using testing::EnvelopeJSON;
using testing::HostRelease;
using testing::kTestPublisher;
using testing::NoUpdateJSON;
using testing::ReleaseDocumentJSON;

const Time kIssued = Time::FromUnixSeconds(1'800'000'000);
const std::string kSha(64, 'c');
const std::string kInventory(64, 'd');

std::string Body(const std::string& payload_b64) {
  return R"({"format_version":1,"payload":")" + payload_b64 + R"(","signatures":[]})";
}

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

std::string HostDocument(Time expires = kIssued + std::chrono::hours(24), const Release& release = HostRelease(5),
                         const std::string& path = ArtifactPath(kSha, "kiv-host.msi")) {
  return ReleaseDocumentJSON(release, 3, kIssued, expires, {path, 1234, kSha}, kInventory);
}

TEST(ParseEnvelope, GivesThePayloadOfAWellFormedBody) {
  const std::string payload = NoUpdateJSON({"kiv-host", "stable", "windows", "amd64"}, 1, kIssued,
                                           kIssued + std::chrono::hours(1));
  Result<Bytes> got = ParseEnvelope(AsBytes(EnvelopeJSON(payload)));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(got->data()), got->size()), payload);
}

TEST(ParseEnvelope, Refusals) {
  const std::string good = encoding::Base64Encode(AsBytes(std::string("{\"a\":1}")));  // "eyJhIjoxfQ=="
  const std::string big(131073, 'x');
  const std::string max_payload = encoding::Base64Encode(AsBytes(std::string(131072, 'x')));
  struct Case {
    const char* name;
    std::string body;
    const Error& want;
  } cases[] = {
      {"a signature", R"({"format_version":1,"payload":")" + good + R"(","signatures":[{}]})",
       ErrMetadataAuthentication()},
      {"format version 2", R"({"format_version":2,"payload":")" + good + R"(","signatures":[]})",
       ErrMetadataAuthentication()},
      {"no signatures member", R"({"format_version":1,"payload":")" + good + R"("})", ErrMalformedMetadata()},
      {"null signatures", R"({"format_version":1,"payload":")" + good + R"(","signatures":null})",
       ErrMalformedMetadata()},
      {"unknown member", R"({"format_version":1,"payload":")" + good + R"(","signatures":[],"x":1})",
       ErrMalformedMetadata()},
      {"two payloads", R"({"format_version":1,"payload":")" + good + R"(","payload":")" + good +
                           R"(","signatures":[]})",
       ErrMalformedMetadata()},
      {"trailing data", Body(good) + "{}", ErrMalformedMetadata()},
      {"padding missing", Body("eyJhIjoxfQ"), ErrMalformedMetadata()},
      {"line break", Body("eyJhIjox\\nfQ=="), ErrMalformedMetadata()},
      {"unused bits set", Body("eyJhIjoxfR=="), ErrMalformedMetadata()},
      {"decodes to 131,073 bytes", Body(encoding::Base64Encode(AsBytes(big))), ErrMalformedMetadata()},
      {"not UTF-8", Body(encoding::Base64Encode(AsBytes(std::string("{\"a\":\"\xff\"}")))), ErrMalformedMetadata()},
      {"over 256 KiB", Body(max_payload) + std::string(262144, ' '), ErrMalformedMetadata()},
      {"lone high surrogate", R"({"format_version":1,"payload":")" + good + R"(\ud800","signatures":[]})",
       ErrMalformedMetadata()},
  };
  for (const Case& c : cases) {
    Result<Bytes> got = ParseEnvelope(AsBytes(c.body));
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(Is(got.error(), c.want)) << c.name << ": " << got.error().Text();
  }
  // The largest payload passes.
  EXPECT_TRUE(ParseEnvelope(AsBytes(Body(max_payload))));
}

TEST(ParsePayload, AReleaseDocument) {
  Result<Payload> got = ParsePayload(AsBytes(HostDocument()), kTestPublisher);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_TRUE(got->Release);
  EXPECT_FALSE(got->NoUpdate);
  const FeedRelease& r = *got->Release;
  EXPECT_EQ(r.Release, HostRelease(5));
  EXPECT_EQ(r.Header.Product, "kiv-host");
  EXPECT_EQ(r.Header.Channel, "stable");
  EXPECT_EQ(r.Header.MetadataSequence, 3u);
  EXPECT_EQ(r.Header.IssuedAt, kIssued);
  EXPECT_EQ(r.Header.ExpiresAt, kIssued + std::chrono::hours(24));
  EXPECT_EQ(r.Artifact, (Artifact{ArtifactPath(kSha, "kiv-host.msi"), 1234, kSha}));
  EXPECT_EQ(r.InventorySHA256, kInventory);
}

TEST(ParsePayload, ANoUpdateDocument) {
  Result<Payload> got = ParsePayload(
      AsBytes(NoUpdateJSON({"kiv-host", "beta", "windows", "amd64"}, 9, kIssued, kIssued + std::chrono::hours(72))),
      kTestPublisher);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_TRUE(got->NoUpdate);
  EXPECT_FALSE(got->Release);
  EXPECT_EQ(got->header().Channel, "beta");
  EXPECT_EQ(got->header().MetadataSequence, 9u);
}

TEST(ParsePayload, Refusals) {
  const std::string no_update =
      NoUpdateJSON({"kiv-host", "stable", "windows", "amd64"}, 1, kIssued, kIssued + std::chrono::hours(1));
  Release client = HostRelease(5);
  client.product = "kiv-connect";
  client.apply_kind = "client-zip";
  Release other_publisher = HostRelease(5);
  other_publisher.publisher_id = "KIVPUBLISHER0002";
  const std::string data_compat =
      R"(,"data_compatibility":{"previous_release_sequence":1,"previous_inventory_sha256":")" + kInventory +
      R"(","formats":["db1"]})";
  const std::string doc = HostDocument();
  struct Case {
    const char* name;
    std::string payload;
  } cases[] = {
      {"not an object", "[1]"},
      {"no_update false", Replace(no_update, "\"no_update\":true", "\"no_update\":false")},
      {"no_update with a release member", Replace(no_update, "\"no_update\":true", "\"no_update\":true,\"version\":\"1.0.0\"")},
      {"no_update without a header member", Replace(no_update, "\"os\":\"windows\",", "")},
      {"no_update sequence 0", Replace(no_update, "\"metadata_sequence\":1", "\"metadata_sequence\":0")},
      {"data_compatibility null", Replace(doc, ",\"artifact\"", ",\"data_compatibility\":null,\"artifact\"")},
      {"data_compatibility on a host release", Replace(doc, ",\"artifact\"", data_compat + ",\"artifact\"")},
      {"issued equals expires", HostDocument(kIssued)},
      {"validity over 72 hours", HostDocument(kIssued + std::chrono::hours(72) + std::chrono::nanoseconds(1))},
      {"upper-case extension", HostDocument(kIssued + std::chrono::hours(1), HostRelease(5),
                                            ArtifactPath(kSha, "kiv-host.MSI"))},
      {"another product's extension", HostDocument(kIssued + std::chrono::hours(1), HostRelease(5),
                                                   ArtifactPath(kSha, "kiv-host.zip"))},
      {"digest segment differs", HostDocument(kIssued + std::chrono::hours(1), HostRelease(5),
                                              ArtifactPath(std::string(64, 'e'), "kiv-host.msi"))},
      {"artifact in a subfolder", HostDocument(kIssued + std::chrono::hours(1), HostRelease(5),
                                               ArtifactPath(kSha, "sub/kiv-host.msi"))},
      {"file name of 3 bytes", HostDocument(kIssued + std::chrono::hours(1), HostRelease(5),
                                            ArtifactPath(kSha, ".msi"))},
      {"another publisher", HostDocument(kIssued + std::chrono::hours(1), other_publisher)},
      {"client release with host artifact", HostDocument(kIssued + std::chrono::hours(1), client)},
      {"artifact size 0", Replace(doc, "\"size\":1234", "\"size\":0")},
      {"upper-case inventory digest", Replace(doc, kInventory, std::string(64, 'D'))},
      {"missing inventory digest", Replace(doc, ",\"inventory_sha256\":\"" + kInventory + "\"", "")},
      {"unknown member", Replace(doc, ",\"artifact\"", ",\"extra\":1,\"artifact\"")},
      {"schema twice", Replace(doc, "\"schema\":1,", "\"schema\":1,\"schema\":1,")},
      {"sequence as a fraction", Replace(doc, "\"metadata_sequence\":3", "\"metadata_sequence\":3.0")},
      {"time not RFC 3339", Replace(doc, "\"issued_at\":\"", "\"issued_at\":\"x")},
  };
  for (const Case& c : cases) {
    Result<Payload> got = ParsePayload(AsBytes(c.payload), kTestPublisher);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(Is(got.error(), ErrMalformedMetadata())) << c.name << ": " << got.error().Text();
  }
}

TEST(ParsePayload, ValidityOfExactly72HoursAndAClientArtifact) {
  EXPECT_TRUE(ParsePayload(AsBytes(HostDocument(kIssued + std::chrono::hours(72))), kTestPublisher));
  Release client = HostRelease(5);
  client.product = "kiv-connect";
  client.apply_kind = "client-zip";
  Result<Payload> got = ParsePayload(
      AsBytes(HostDocument(kIssued + std::chrono::hours(1), client, ArtifactPath(kSha, "kiv-connect.zip"))),
      kTestPublisher);
  EXPECT_TRUE(got) << got.error().Text();
}

}  // namespace
}  // namespace kiv::p2p::updatefeed
