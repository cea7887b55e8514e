// The wrapping root of this build's device key protection: a random 32-byte root sealed with the
// user-scoped data protection (platform/dataprotection), reported as the "windows-dpapi"
// mechanism, as automatic unlock's protection is. A TPM root is not offered. The link client now
// keeps its root through NewRuzOzarDeviceKeyProtection (platformroot.h), which carries a root file
// of this function over into its root record.
//
// The root lives in one private file, <data root>/ruzozar/device-key-root.v1, in a private
// folder: the data protection's blob of the root, with the device key purpose as its entropy, so
// only this user's protection on this machine opens it. The file is made only when the caller
// asks to create it and it is missing: a temporary file written and synced in the folder, moved
// onto the name without ever replacing one (a racing creator's root wins and is used), then the
// folder synced. An existing file is never replaced. Creators of one process take turns (the data
// protection refuses to seal while another sealing holds its key's lock); a creator in another
// process at that moment gets an error, and its next try finds the root made. A writer ended
// mid-creation leaves no root file or a whole one (and at most its temporary file).
//
// The report: without the file and without create, the properties with an empty root and no
// error (the protection is there; nothing is wrapped with it yet). Any other failure (a file that
// is not private, a folder that is not, a blob that does not open, a root of the wrong size, an
// ended context) is an error beside properties that do not qualify; no other root is ever given.
#pragma once

#include <span>
#include <string>

#include "clients/vault/devicekey/devicekey.h"
#include "platform/dataprotection/dataprotection.h"

namespace kiv::clients::vault::devicekey {

inline constexpr std::string_view kUserRootFolder = "ruzozar";
inline constexpr std::string_view kUserRootFile = "device-key-root.v1";

// <data root>/ruzozar/device-key-root.v1.
std::string UserScopeRootPath(const std::string& data_root);

// The properties of the user-scope root while it is usable.
DeviceKeyProperties UserScopeProperties();

// The root over the user scope of protection, kept under data_root (an absolute path).
DeviceWrappingRoot NewUserScopeWrappingRoot(platform::DataProtection protection, std::string data_root);

namespace detail {
// Test hook: the source of a new root's 32 bytes. Null (the default) is the system's
// cryptographic random source.
using RootRandomSource = void (*)(std::span<std::byte> out);
void SetRootRandomForTest(RootRandomSource source);
// A new root's 32 bytes from that source (every device key root is drawn here).
Secret NewRoot();
}  // namespace detail

}  // namespace kiv::clients::vault::devicekey
