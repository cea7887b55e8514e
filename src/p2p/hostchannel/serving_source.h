// The admission source as the serving loop's session authorization source: it hands the serving
// loop the sessions the host channel admitted and continues their leases on the channel once
// their bridges are activated.
#pragma once

#include <memory>
#include <string_view>

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "p2p/hostchannel/admission_source.h"
#include "p2p/ruri/admission.h"
#include "p2p/ruri/host.h"
#include "p2p/ruri/hsession.h"

namespace kiv::p2p::hostchannel {

class ServingAuthorizationSource final : public ruri::SessionAuthorizationAdmissionSource {
 public:
  explicit ServingAuthorizationSource(std::shared_ptr<AdmissionSourceImpl> source) : source_(std::move(source)) {}

  Result<std::shared_ptr<ruri::PreparedAuthorizedSession>> PrepareAuthorizedSession(std::string_view lease_jws,
                                                                                   Time now) override;
  bool OffersHostContinuations() const override { return source_ != nullptr; }
  // The continuation carries the session's whole verified lease beside the session's record of
  // it, starting from the prepared session's, and its bridge start is guarded by the activation
  // it captured when attached: a check whose current marks differ is refused.
  Result<std::shared_ptr<ruri::HostSessionContinuationV3>> AttachHostContinuationV3(
      const std::shared_ptr<ruri::PreparedAuthorizedSession>& prepared,
      ruri::HostContinuationAttachmentV3 attachment) override;

 private:
  const std::shared_ptr<AdmissionSourceImpl> source_;
};

}  // namespace kiv::p2p::hostchannel
