// Certificate prompt answers of a version-3 page: the page first prepares an intent carrying the
// exact answer, which the authority grants for 30 seconds; the answer that names the intent then
// consumes the grant once and hands the decision to the prompt broker.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/clock/clock.h"
#include "base/error/error.h"
#include "base/json/value.h"
#include "clients/contract/clientconnectv3/validate.h"
#include "clients/prompts/prompts.h"
#include "contract/boundary/security.h"

namespace kiv::clients::uiprocessor {

const Error& ErrCertificateResponseAuthorizationRejected();  // "certificate response authorization rejected"
const Error& ErrCertificateResponseRejected();               // "certificate response rejected"
const Error& ErrCertificateResponseIntentRejected();         // "certificate response intent rejected"

const Error& ErrCertificatePromptUnavailable();       // "certificate prompt unavailable"
const Error& ErrCertificatePublicationUnavailable();  // "certificate publication unavailable"

inline constexpr std::size_t kMaxCertificateGrants = 8;

// The reasons a page shows for a certificate question.
std::vector<std::string> certificatePromptReasons(const vault::certtrust::PromptRequest& request);
// UTC with exactly three digits of milliseconds and "Z".
std::string certificateTimestamp(Time t);
// The certificate prompt record of an open prompt event.
Result<json::Value> certificatePromptDataV3(const prompts::Event& event);

using prompts::OwnerCurrency;
using prompts::OwnerProbe;

struct certificateResponseGrant {
  std::uint64_t presentationGeneration = 0;
  prompts::Owner owner;
  contract::clientconnectv3::CertificateResponseAction action;
  Time expires;
  // Tells a busy owner from a stale one; without it the owner's currentness function decides and
  // "not current" counts as stale. The owner handed to the broker carries it too.
  OwnerProbe probe;
  // Set while the broker is being answered with this grant: no second answer may use it then.
  bool answering = false;
};

class CertificateResponseAuthority {
 public:
  explicit CertificateResponseAuthority(Clock* clock) : now(clock ? clock : &SystemClock()) {}

  Status GrantPresentation(std::string_view intent_ref, std::uint64_t presentation_generation,
                           std::optional<Time> expires, const prompts::Owner& owner,
                           const contract::clientconnectv3::CertificateResponseAction& action,
                           OwnerProbe probe = {});
  Status Grant(std::string_view intent_ref, std::optional<Time> expires, const prompts::Owner& owner,
               const contract::clientconnectv3::CertificateResponseAction& action);
  Status Consume(ByteView command, prompts::Broker* broker,
                 const std::optional<kiv::contract::boundary::AuthenticatedInputContext>& primary,
                 const std::optional<kiv::contract::boundary::AuthenticatedInputContext>& secondary);

  std::size_t GrantCount() const {
    std::lock_guard lock(mu);
    return grants.size();
  }

 private:
  // Drops every grant that can never be consumed: expired, or whose owner is stale. A grant whose
  // owner is only busy stays. The caller holds mu.
  void DropStaleLocked(Time at);

  mutable std::mutex mu;
  std::map<std::string, certificateResponseGrant, std::less<>> grants;
  Clock* now;
};

}  // namespace kiv::clients::uiprocessor
