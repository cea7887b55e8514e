// Whether the machine service's state folder may be used for pairing and serving: its host key
// and paired store checked together, and the paired-device count the broker loop waits on.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/error/error.h"
#include "base/secret/secret.h"
#include "p2p/ruri/paired.h"

namespace kiv::host::linkruntime {

using PathVerifier = std::function<Status(const std::string& path)>;

// "machine waiting for pairing": the store holds no device for the host key.
const Error& ErrMachineWaitingForPairing();

// The folder and, when they exist, host.key and paired.json pass the verifiers; a pre-migration
// backup without a store, or a store without a key, is refused; the store must belong to the key.
// Lookup and read errors pass through unchanged.
Status validateMachinePairCustodyWithProtection(const std::string& state_dir, const PathVerifier& dir_ok,
                                                const PathVerifier& file_ok);
// The same with the protected-folder and protected-file checks of the link's key files.
Status validateMachinePairCustody(const std::string& state_dir);
// host.key: exactly 64 bytes, the key its first 32 bytes derive; else refused (and wiped).
Result<Secret> loadMachineHostKeyWithProtection(const std::string& state_dir, const PathVerifier& file_ok);
// The devices the store holds in custody for the key: refused for a key that is not 32 bytes
// ("runtime-start-host-key"), the store's error under "runtime-start-pair-custody", and a count of
// zero is ErrMachineWaitingForPairing().
Result<uint64_t> machinePairState(ByteView pub, const p2p::ruri::PairedStore& store);

}  // namespace kiv::host::linkruntime
