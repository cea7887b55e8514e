// The client update service as the self-test entry reaches it: the admission, the self-tests'
// files, the fixture's probes, the live data seal, the installation store and the updates' texts
// of the client self-update, with the store's records narrowed to what the entry reads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "clients/selfupdate/admission.h"
#include "clients/selfupdate/selftest.h"
#include "cmd/common/update_entry.h"

namespace kiv::cmd::kivconnect {

class ClientUpdateFeed final : public UpdateFeed {
 public:
  // `system` is what the admission reads (its publisher identifier also the store's); `later`
  // the probes that run after the vault's on the compatibility fixture, in order.
  ClientUpdateFeed(clients::selfupdate::AdmissionSystem system, std::vector<clients::selfupdate::CompatibilityProbe> later)
      : system_(std::move(system)), later_(std::move(later)) {}

  Result<ProbeAdmitted> ProbeAdmission(std::string_view transaction) override;
  Result<CompatibilityControl> ReadCompatibilityControl(std::string_view root, std::string_view transaction) override;
  std::string CompatibilityFixture(std::string_view root, std::string_view transaction) override;
  Status RunCompatibilityFixture(std::string_view folder, uint64_t step) override;
  Result<std::string> LiveDataSeal(std::string_view data_root) override;
  Result<Installation> Read(std::string_view root) override;
  Status WriteProbeAcknowledgement(std::string_view root, std::string_view transaction,
                                   const ProbeAcknowledgement& ack) override;
  std::string Text(std::string_view key) override;

 private:
  clients::selfupdate::AdmissionSystem system_;
  std::vector<clients::selfupdate::CompatibilityProbe> later_;
};

// The probes this build runs after the vault's on the compatibility fixture, in order: the
// device library's, then the link custody's.
std::vector<clients::selfupdate::CompatibilityProbe> ClientCompatibilityProbes();

// The store's record as the entry reads it: the data root and the pending transaction's id,
// phase and the two versions' artifact digests.
Installation EntryInstallation(const clients::selfupdate::Installation& record);

}  // namespace kiv::cmd::kivconnect
