#include "clients/selfupdate/credential.h"

#include <optional>
#include <string>

#include "base/json/lenient.h"
#include "base/secret/secret.h"
#include "base/secret/secret_text.h"
#include "base/timefmt/timefmt.h"
#include "p2p/updatefeed/feed.h"

namespace kiv::clients::selfupdate {

namespace uf = p2p::updatefeed;

namespace {

struct ReadCredential {
  SecretText Key;
  std::string ExpiresAt;
  static const json::LenientMembers<ReadCredential>& Members() {
    static const json::LenientMembers<ReadCredential> table{json::Plain<&ReadCredential::Key>("key"),
                                                            json::Plain<&ReadCredential::ExpiresAt>("expiresAt")};
    return table;
  }
};

}  // namespace

uf::TokenFunc Credential(vault::Service* vault, const Clock* clock) {
  return [vault, clock](const Context& ctx) -> Result<Secret> {
    if (vault == nullptr || ctx.Done()) return Fail(uf::ErrMetadataAuthentication());
    const vault::ServiceState state = vault->State();
    std::optional<Secret> record;
    Status read = vault->Read(state.Epoch, [&](vault::Store& store) -> Status {
      return store.View(kReadCredentialRecord, [&](ByteView bytes) -> Status {
        if (bytes.size() > kMaxReadCredentialRecord) return Fail(uf::ErrMetadataAuthentication());
        record.emplace(bytes);
        return Ok();
      });
    });
    if (!read || !record) return Fail(uf::ErrMetadataAuthentication());
    ReadCredential parsed;
    const ByteView view = record->View();
    if (!json::DecodeLenient(std::string_view(reinterpret_cast<const char*>(view.data()), view.size()), parsed)) {
      return Fail(uf::ErrMetadataAuthentication());
    }
    Result<Time> expires = timefmt::Parse(parsed.ExpiresAt);
    const std::string_view key = parsed.Key.view();
    if (!expires || key.empty() || key.size() > kMaxReadCredentialKey ||
        key.find_first_of("\r\n") != std::string_view::npos || !(clock->Now() < *expires)) {
      return Fail(uf::ErrMetadataAuthentication());
    }
    return Secret(AsBytes(key));
  };
}

}  // namespace kiv::clients::selfupdate
