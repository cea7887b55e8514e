// The VNC Authentication response: the 16-byte challenge encrypted as two DES-ECB blocks under
// a key made of the password's first 8 bytes (zero-padded), each byte's bit order reversed.
// Weak DES keys are accepted, as servers accept them.
#pragma once

#include <array>
#include <cstddef>

#include "base/bytes/bytes.h"
#include "base/error/error.h"
#include "base/secret/secret.h"

namespace kiv::clients::rfbproxy {

// The DES key of a password (in secret memory).
Secret VNCAuthKey(ByteView password);
// The response to challenge (16 bytes), in secret memory; the key and the cipher state are
// wiped before it returns. "vnc authentication failed" when the cipher cannot be made.
Result<Secret> VNCAuthResponse(ByteView password, ByteView challenge);

}  // namespace kiv::clients::rfbproxy
