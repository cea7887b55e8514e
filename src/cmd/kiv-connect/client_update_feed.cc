#include "cmd/kiv-connect/client_update_feed.h"

#include <memory>

#include "clients/library/probe.h"
#include "clients/ruri/probe.h"
#include "clients/selfupdate/store.h"
#include "clients/selfupdate/texts.h"

namespace kiv::cmd::kivconnect {

namespace su = clients::selfupdate;

std::vector<su::CompatibilityProbe> ClientCompatibilityProbes() {
  return {[](std::string_view folder, uint64_t level) {
            return clients::library::ProbeUpdateCompatibility(std::string(folder), level);
          },
          [](std::string_view folder, uint64_t level) { return clients::ruri::ProbeUpdateCompatibility(folder, level); }};
}

Installation EntryInstallation(const su::Installation& record) {
  Installation out;
  out.DataRoot = record.DataRoot;
  if (const su::Pending* pending = record.Pending.get(); pending != nullptr) {
    out.Pending = PendingTransaction{pending->ID, UpdateSelection{pending->Old.Artifact.sha256},
                                     UpdateSelection{pending->New.Artifact.sha256}, pending->Phase};
  }
  return out;
}

Result<ProbeAdmitted> ClientUpdateFeed::ProbeAdmission(std::string_view transaction) {
  Result<su::Admission> admitted = su::ProbeAdmission(transaction, system_);
  if (!admitted) return Fail(admitted.error());
  // The reader and what the admission holds live until the entry's release.
  auto held = std::make_shared<su::Admission>(std::move(*admitted));
  ProbeAdmitted out;
  out.root = held->InstallRoot;
  out.installation = EntryInstallation(held->installation);
  out.release = [held] { held->Release(); };
  return out;
}

Result<CompatibilityControl> ClientUpdateFeed::ReadCompatibilityControl(std::string_view root,
                                                                        std::string_view transaction) {
  Result<su::CompatibilityControl> control = su::ReadCompatibilityControl(std::string(root), transaction);
  if (!control) return Fail(control.error());
  return CompatibilityControl{control->Step, control->Contract};
}

std::string ClientUpdateFeed::CompatibilityFixture(std::string_view root, std::string_view transaction) {
  return su::CompatibilityFixture(std::string(root), transaction);
}

Status ClientUpdateFeed::RunCompatibilityFixture(std::string_view folder, uint64_t step) {
  return su::RunCompatibilityFixture(folder, step, later_);
}

Result<std::string> ClientUpdateFeed::LiveDataSeal(std::string_view data_root) {
  return su::LiveDataSeal(std::string(data_root));
}

Result<Installation> ClientUpdateFeed::Read(std::string_view root) {
  su::Store store{std::string(root), system_.publisher_id};
  Result<su::Installation> record = store.ReadValid();
  if (!record) return Fail(record.error());
  return EntryInstallation(*record);
}

Status ClientUpdateFeed::WriteProbeAcknowledgement(std::string_view root, std::string_view transaction,
                                                   const ProbeAcknowledgement& ack) {
  return su::WriteProbeAcknowledgement(std::string(root), transaction,
                                       su::ProbeAcknowledgement{ack.Transaction, ack.Artifact, ack.Contract,
                                                                ack.LiveSeal, ack.Step});
}

std::string ClientUpdateFeed::Text(std::string_view key) { return su::Text(key); }

}  // namespace kiv::cmd::kivconnect
