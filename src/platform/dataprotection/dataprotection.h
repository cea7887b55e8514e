// The data protection stand-in (CryptProtectData / CryptUnprotectData): bytes sealed so that only
// this user (user scope) or this machine's system account (machine scope,
// CRYPTPROTECT_LOCAL_MACHINE) can open them again, with the caller's optional entropy
// (pOptionalEntropy) bound in as associated data.
//
// Each scope has one 32-byte master key in a file that only its owner can read: the user's under
// its local application data ("<LocalAppData>/KIV/DataProtection/user.key", owned by the
// effective user), the machine's under program data ("<ProgramData>/KIV/DataProtection/
// machine.key", owned by the system account, uid 0). The key is made on the first Protect of its
// scope, under the lock file beside it ("user.key.lock", "machine.key.lock"); Unprotect never
// makes one. The lock guards only that making: a key that exists is read without it (it is written
// whole by an atomic rename, so a reader sees all of it or none), and a Protect that finds no key
// waits for the lock while another process makes one, then uses the key that process made. Key
// files, their folders and the lock file must pass the private storage checks
// (platform/privatestorage) on every use; nothing is cached.
//
// A protected blob is "KIVDPAPI", the version byte 1, the scope byte (1 user, 2 machine), a
// 12-byte random nonce and the AES-256-GCM sealing of the data (ciphertext, then the 16-byte tag).
// The associated data is the blob's first 10 bytes followed by the entropy's length (32-bit big
// endian) and the entropy, so a blob opens only in its scope and with the same entropy.
#pragma once

#include <string>

#include "base/bytes/bytes.h"
#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/secret/secret.h"
#include "platform/roots/roots.h"

namespace kiv::platform {

enum class DataProtectionScope { kUser = 1, kMachine = 2 };

// How long a Protect without a context of its own waits for another process making the key.
inline constexpr Duration kKeyLockWait = std::chrono::seconds(10);

// "data protection failed": a blob that does not open (other scope, other entropy, another
// user's or machine's key, changed bytes), a key that is missing or not private, or any failure
// of the key store, a wait for the key's lock that ended with its context. The cause, where there
// is one, stays in the chain.
const Error& ErrDataProtection();

class DataProtection {
 public:
  explicit DataProtection(const Roots& roots) : roots_(roots) {}

  // The wait for another process making the key ends with ctx (on the system clock, after
  // kKeyLockWait, for the form without a context).
  Result<Bytes> Protect(const Context& ctx, ByteView data, ByteView entropy, DataProtectionScope scope) const;
  Result<Bytes> Protect(ByteView data, ByteView entropy, DataProtectionScope scope) const;
  Result<Secret> Unprotect(ByteView blob, ByteView entropy, DataProtectionScope scope) const;

  // Where the scope's master key lives; the user profile's lookup error (platform::ErrUserProfile)
  // when the user's folder cannot be found, so no key is ever made or looked for elsewhere.
  Result<std::string> KeyPath(DataProtectionScope scope) const;

 private:
  // With ctx, makes the key when there is none (under its lock, waiting while ctx runs).
  Result<Secret> LoadKey(DataProtectionScope scope, const Context* create) const;
  Roots roots_;
};

}  // namespace kiv::platform
