// The signed package identity inside the client's primary program, KivConnect.exe: the
// resource RCDATA (type 10), id 31337, language 1033 of its one read-only ".rsrc" section, which
// lies wholly before the certificate table so that the Authenticode signature covers it.
//
// The publisher check calls the reader after it has accepted the file's signature; the update
// feed takes the bytes as the package's identity.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/bytes/bytes.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "p2p/updatefeed/verifier.h"

namespace kiv::clients::selfupdate {

inline constexpr uint32_t kIdentityResourceType = 10;  // RCDATA
inline constexpr uint32_t kIdentityResourceID = 31337;
inline constexpr uint32_t kIdentityResourceLanguage = 1033;
inline constexpr uint32_t kMaxResourceDirectoryBytes = 4194304;
inline constexpr uint32_t kMaxResourceEntries = 512;
// The headers are read from this prefix of the file.
inline constexpr int64_t kPEHeaderPrefix = 65536;

// No bytes and no error for any file but "KivConnect.exe"; a cancelled context gives its error.
// Otherwise the identity bytes, which must parse as a signed identity of `publisher_id` whose
// primary is "KivConnect.exe" and whose product is "kiv-connect". Every refusal of the image, its
// resources or the identity is ErrPackageMismatch.
Result<Bytes> ReadPEIdentity(const Context& ctx, const p2p::updatefeed::File& file, std::string_view publisher_id);

// The Linux stand-in of the same record: the running program is an ELF file named as the product
// names it, and carries the identity in its section ".kiv.identity" (the file as a whole is
// signed by a detached signature, as the host's program files are). The same rules as
// ReadPEIdentity: nothing for another name, the context's error once cancelled, and
// ErrPackageMismatch for an image without exactly one such section of 1 to 131,072 bytes or an
// identity that is not the client's.
inline constexpr std::string_view kIdentitySection = ".kiv.identity";
Result<Bytes> ReadELFIdentity(const Context& ctx, std::string_view name, ByteView image, std::string_view publisher_id);

}  // namespace kiv::clients::selfupdate
