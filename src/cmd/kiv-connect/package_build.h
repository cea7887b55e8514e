// The package build settings compiled into the program: its package token ("unpackaged" for a
// build without a package) and its payload manifest (a JSON object mapping each payload path to
// its lower-case SHA-256). Each program links one definition: the build's own settings
// (KIV_CONNECT_PACKAGE_TOKEN and KIV_CONNECT_PAYLOAD_MANIFEST), or a test program's.
#pragma once

namespace kiv::cmd::kivconnect {

const char* BuildPackageToken();
const char* BuildPayloadManifest();

}  // namespace kiv::cmd::kivconnect
