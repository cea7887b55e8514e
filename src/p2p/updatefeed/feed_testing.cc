#include "p2p/updatefeed/feed_testing.h"

#include <string>

#include "base/bytes/bytes.h"
#include "base/encoding/encoding.h"
#include "base/json/record.h"
#include "base/timefmt/timefmt.h"

namespace kiv::p2p::updatefeed::testing {

ATSProfile TestProfile() {
  return {std::string(kTestPublisher), "1.3.6.1.4.1.311.97.4.1", std::string(64, '1'), std::string(64, '2')};
}

Release HostRelease(uint64_t sequence) {
  Release r;
  r.product = "kiv-host";
  r.channel = "stable";
  r.os = "windows";
  r.arch = "amd64";
  r.version = "1." + std::to_string(sequence) + ".0";
  r.release_sequence = sequence;
  r.security_epoch = 1;
  r.state_schema = 1;
  r.min_updater = 1;
  r.package_id = "kiv-host-" + std::to_string(sequence);
  r.apply_kind = "host-stage-msi";
  r.publisher_id = std::string(kTestPublisher);
  r.compatibility = {1, 1};
  return r;
}

std::string ReleaseDocumentJSON(const Release& release, uint64_t metadata_sequence, Time issued, Time expires,
                                const Artifact& artifact, const std::string& inventory_sha256) {
  std::string record = json::EncodeRecord(release, json::WriteOptions{});
  return R"({"schema":1,"metadata_sequence":)" + std::to_string(metadata_sequence) + R"(,"issued_at":")" +
         timefmt::Format(issued) + R"(","expires_at":")" + timefmt::Format(expires) + "\"," +
         record.substr(1, record.size() - 2) + R"(,"artifact":{"path":")" + artifact.path + R"(","size":)" +
         std::to_string(artifact.size) + R"(,"sha256":")" + artifact.sha256 + R"("},"inventory_sha256":")" +
         inventory_sha256 + "\"}";
}

std::string NoUpdateJSON(const Target& t, uint64_t metadata_sequence, Time issued, Time expires) {
  return R"({"schema":1,"product":")" + t.Product + R"(","channel":")" + t.Channel + R"(","os":")" + t.OS +
         R"(","arch":")" + t.Arch + R"(","metadata_sequence":)" + std::to_string(metadata_sequence) +
         R"(,"issued_at":")" + timefmt::Format(issued) + R"(","expires_at":")" + timefmt::Format(expires) +
         R"(","no_update":true})";
}

std::string EnvelopeJSON(std::string_view payload) {
  return R"({"format_version":1,"payload":")" + encoding::Base64Encode(AsBytes(payload)) + R"(","signatures":[]})";
}

std::string ArtifactPath(const std::string& sha256, const std::string& file) {
  return "/updates/artifacts/" + sha256 + "/" + file;
}

}  // namespace kiv::p2p::updatefeed::testing
