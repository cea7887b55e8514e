#include "p2p/updatefeed/feed_testing.h"

#include <string>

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

}  // namespace kiv::p2p::updatefeed::testing
