// The retained TLS server identity of the stream worker: an RSA-3072 self-signed certificate for
// "localhost" and its PKCS #1 key, made once per installation and checked on every use.
#pragma once

#include <string>

#include "base/bytes/bytes.h"
#include "base/clock/clock.h"
#include "base/error/error.h"
#include "base/secret/secret.h"

namespace kiv::p2p::streamhost {

// The certificate's SHA-256 fingerprint (64 lower-case hexadecimal digits) when the pair is a
// sound identity at `now`, else STREAM_CREDENTIAL_CUSTODY.
Result<std::string> retainedIdentity(ByteView certificate_pem, ByteView key_pem, Time now);

struct RetainedTLSIdentity {
  Bytes certificate_pem;
  Secret key_pem;
};
// A new identity valid from now minus 300 s for 10 calendar years, or STREAM_CREDENTIAL_CUSTODY.
Result<RetainedTLSIdentity> newRetainedTLSIdentity(Time now);

}  // namespace kiv::p2p::streamhost
