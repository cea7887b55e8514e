// The platform share of the self-test a staged client version runs before its update is accepted
// ("--kiv-update-compat"), and the preparation of the client's data folder.
//
// ProbeUpdateCompatibility proves, with public synthetic fixtures and never with user data, that
// this version still reads what the level before it wrote in three stores under the probe folder:
// the sealed token cache ("identity/token-cache.v1", holding the decimal text of a number), a
// data-protection blob bound to the folder's path ("ruzozar/device-wrapping.dpapi", a fixture
// wrapping root) and the wrap of a device seed under that root ("ruzozar/wrapped-seed"). Level 0
// only writes; a higher level checks what level - 1 wrote, then writes for level + 1.
#pragma once

#include <cstdint>
#include <string>

#include "base/error/error.h"
#include "platform/dataprotection/dataprotection.h"
#include "platform/secureinput/secureinput.h"

namespace kiv::clients::signin {

// "NATIVE_SECURE_INPUT_FAILED": the error of the secure input dialogs, which a relative data
// folder is refused with.
using platform::secureinput::ErrNativeSecureInputFailed;

// The first failure: the identity runtime's error, the private-file layer's, or the device key
// protection's ErrUnavailable, unchanged.
Status ProbeUpdateCompatibility(const std::string& folder, uint64_t level, platform::DataProtection protection);

// An absolute path is cleaned and prepared as a private folder; a relative one is refused with
// ErrNativeSecureInputFailed and nothing is touched.
Status PreparePrivateDataDir(const std::string& path);

}  // namespace kiv::clients::signin
