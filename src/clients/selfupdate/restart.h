// Pieces of the restart through the launcher that stand on their own: the launcher's environment
// and the transaction's copy of the feed read credential.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "clients/vault/dpapiblob/dpapiblob.h"
#include "platform/dataprotection/dataprotection.h"

namespace kiv::clients::selfupdate {

inline constexpr std::string_view kLauncherProgram = "KivConnectLauncher.exe";
inline constexpr std::string_view kCredentialPurposePrefix = "client-update.";

// The launcher's environment: the given entries in order, less KIV_REMOTE_DATA_DIR and every
// KIV_UPDATE_* entry (names compared in upper case), then KIV_REMOTE_DATA_DIR=<data root> last.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& environment, const std::string& data_root);
// The process's own environment through ChildEnvironment.
std::vector<std::string> ChildEnvironment(const std::string& data_root);

// The sealed blob file transactions/<id>/read-credential.dpapi of the purpose "client-update.<id>";
// an id that is not 32 lower-case hexadecimal characters is ErrPackageMismatch.
Result<std::unique_ptr<vault::dpapiblob::DPAPIBlobFile>> TransactionCredential(const std::string& install_root,
                                                                               const std::string& id,
                                                                               platform::DataProtection protection);

}  // namespace kiv::clients::selfupdate
