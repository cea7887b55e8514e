// The host id: a stable 32-character name derived from a host's 32-byte connector public key.
// The link wire and the pairing ceremonies both name hosts by it.
#pragma once

#include <string>

#include "base/bytes/bytes.h"

namespace kiv::p2p::hostid {

// SHA-256 of the key; its first 160 bits, most significant first, in 32 groups of five bits,
// each written with the alphabet "0123456789abcdefghjkmnpqrstvwxyz".
std::string deriveHostID(ByteView public_key);

}  // namespace kiv::p2p::hostid
