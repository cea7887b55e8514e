// The publisher pins compiled into a program. This file holds nothing else: a program that
// links its own copy, compiled with another hierarchy's pins, takes that one instead of the
// library's (the library's member is then never pulled into the link).
#include "host/custody/pins.h"

namespace kiv::host::custody {

platform::PublisherProfile BuiltInPublisherPins() {
  return {KIV_PUBLISHER_ID, KIV_PUBLISHER_EKU_OID, KIV_PUBLISHER_ROOT_SHA256, KIV_PUBLISHER_INTERMEDIATE_SHA256,
          KIV_PUBLISHER_ISSUING_SHA256, {}};
}

}  // namespace kiv::host::custody
