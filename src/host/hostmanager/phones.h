// The phones paired for one preview mode: listed from the paired store "paired.json" of the
// mode's state folder, or one of them removed and the rest listed. The store is read and changed
// only under the package's launcher lock, so never while a preview run, a bootstrap or another
// listing holds the package. The newer paired-access form of the store is refused.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "host/hostpackage/layout.h"

namespace kiv::host::hostmanager {

struct PreviewPhone {
  std::string Principal;    // "principal"
  std::string Fingerprint;  // "fingerprint": the SHA-256 of the device key, 64 lower-case hex digits
  std::string Label;        // "label", possibly empty
};

// With `remove`, first removes the one pairing of `principal` whose fingerprint is `fingerprint`
// ("phone selection invalid" for an empty principal or a fingerprint not 64 characters long).
// A mode whose state folder or store does not exist lists no phones; a removal from one fails
// with the not-found error.
Result<std::vector<PreviewPhone>> PreviewPhones(const hostpackage::Setting& setting, uint8_t mode,
                                                const std::string& principal, const std::string& fingerprint,
                                                bool remove);

}  // namespace kiv::host::hostmanager
