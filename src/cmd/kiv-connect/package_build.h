// The package build settings compiled into the program: its package token ("unpackaged" for a
// build without a package), its payload manifest (a JSON object mapping each payload path to
// its lower-case SHA-256) and the signalling service its preview runs name. Each program links
// one definition: the build's own settings (KIV_CONNECT_PACKAGE_TOKEN, KIV_CONNECT_PAYLOAD_MANIFEST
// and the KIV_CONNECT_SIGNAL_HOST group), or a test program's.
#pragma once

#include "host/hostpackage/modes.h"

namespace kiv::cmd::kivconnect {

const char* BuildPackageToken();
const char* BuildPayloadManifest();
// The signalling host, STUN host, lease issuer and lease key (all empty: none).
host::hostpackage::SignalDeployment BuildSignalDeployment();

}  // namespace kiv::cmd::kivconnect
