// The files a pairing shows its code in: the QR image of the pairing payload and the typed
// code. Both carry the pairing secret, so both are owner-only (0600, also when the file already
// existed) and neither is written through a symbolic link at its final name.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes/bytes.h"
#include "base/error/error.h"

namespace kiv::host::linkpair {

inline constexpr int kQRImageSize = 320;

// A 320 x 320 greyscale PNG of `payload` as a QR code with medium error correction and a
// four-module quiet zone.
Result<Bytes> EncodeQRPNG(std::string_view payload);

// Writes `bytes` to `path` as an owner-only file, truncating one that exists; a symbolic link
// at the name is refused.
Status WritePrivateFile(const std::string& path, ByteView bytes);

// EncodeQRPNG into WritePrivateFile.
Status WriteQRPNG(const std::string& path, std::string_view payload);

}  // namespace kiv::host::linkpair
