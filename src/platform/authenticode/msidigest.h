// The signed content of a Windows Installer package (a compound file): its Authenticode
// signature stream and the digest that signature must name.
#pragma once

#include <cstddef>

#include "base/bytes/bytes.h"
#include "base/error/error.h"

namespace kiv::platform {

// The most directory entries (streams, storages and the root) a package may hold, and the
// deepest nesting of storages, before it is refused unread.
inline constexpr size_t kMaxMSIEntries = 4096;
inline constexpr size_t kMaxMSIDepth = 32;
// The largest signature stream accepted.
inline constexpr size_t kMaxMSISignature = size_t{1} << 20;

struct MSISignedContent {
  // The DER PKCS#7 SignedData of the stream "\x05DigitalSignature".
  Bytes signature;
  // SHA-256 over every stream's content but the signature streams' and each storage's class id
  // after its children, storages entered depth first, and the children of each taken in the
  // order of their UTF-16LE names' bytes (a shorter name first when one begins the other).
  Bytes digest;
};

// Reads the package's signature and computes its content digest. A package that is no compound
// file, has no signature stream, or exceeds the bounds above is an error; so is one carrying
// the metadata pre-hash stream "\x05MsiDigitalSignatureEx", which this check does not compute.
Result<MSISignedContent> ReadMSISignedContent(ByteView package);

}  // namespace kiv::platform
