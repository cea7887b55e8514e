#include "clients/selfupdate/restart.h"

#include <cctype>

#include "clients/selfupdate/store.h"
#include "p2p/updatefeed/feed.h"

extern char** environ;

namespace kiv::clients::selfupdate {

namespace uf = p2p::updatefeed;

std::vector<std::string> ChildEnvironment(const std::vector<std::string>& environment, const std::string& data_root) {
  std::vector<std::string> out;
  for (const std::string& entry : environment) {
    std::string name = entry.substr(0, entry.find('='));
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (name == "KIV_REMOTE_DATA_DIR" || name.rfind("KIV_UPDATE_", 0) == 0) continue;
    out.push_back(entry);
  }
  out.push_back("KIV_REMOTE_DATA_DIR=" + data_root);
  return out;
}

std::vector<std::string> ChildEnvironment(const std::string& data_root) {
  std::vector<std::string> current;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) current.emplace_back(*e);
  return ChildEnvironment(current, data_root);
}

Result<std::unique_ptr<vault::dpapiblob::DPAPIBlobFile>> TransactionCredential(const std::string& install_root,
                                                                               const std::string& id,
                                                                               platform::DataProtection protection) {
  if (!HexID(id)) return Fail(uf::ErrPackageMismatch());
  return vault::dpapiblob::DPAPIBlobFile::New(install_root + "/" + std::string(kTransactionsFolder) + "/" + id + "/" +
                                                  std::string(kCredentialFile),
                                              std::string(kCredentialPurposePrefix) + id, protection);
}

}  // namespace kiv::clients::selfupdate
