// The host manager's side of `machine-pair` for end-to-end tests: it reads the command's preview
// records from the event pipe, gives the window's code to a real device (the client pairing
// ceremony against the test's signalling service), and answers the approval record on the
// command pipe as the owner would.
#pragma once

#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.h"
#include "host/machineservice/strictjson.h"
#include "host/preview/preview.h"
#include "p2p/clientpairing/ceremony_testing.h"
#include "host/linkruntime/pairsource.h"
#include "host/linkpreview/preview.h"
#include "p2p/signal/fixture_testing.h"

namespace kiv::host::linkruntime::testing {

// One run of the command as the host manager saw it.
struct HostManagerRun {
  std::vector<std::string> records;   // "type:error" of each record on the event pipe, in order
  std::vector<std::string> problems;  // records out of order or unreadable, answers not written
  std::string host_id;                // the window's
  // The device, started on the first window.
  std::unique_ptr<p2p::clientpairing::Prepared> device;
  std::optional<p2p::clientpairing::testing::Input> input;
  std::optional<p2p::clientpairing::testing::Running> running;
  std::optional<kiv::Result<p2p::clientpairing::Result>> outcome;

  // The device's outcome: an approved one ends with its enrolment; a refused one is given `limit`
  // to end (and then shut down), since nothing tells it of the refusal before its request expires.
  void WaitDevice(std::chrono::milliseconds limit) {
    if (running) outcome = running->Wait(limit);
    running.reset();
  }
};

// Relays until the event pipe ends: every record is read strictly, checked for generation 1 and
// consecutive sequence numbers; the first "pair-window" starts the device on its code; each
// "pair-approval" is answered with `approve`.
inline void RelayHostManager(int event, int command, bool approve, const p2p::signal::fixture::Service& service,
                             HostManagerRun& out) {
  namespace cpt = p2p::clientpairing::testing;
  CommandLines records(event, linkpreview::kMaxRecordText + 1);
  uint64_t sequence = 0;
  for (Result<std::string> line = records.Next(); line; line = records.Next()) {
    std::optional<host::preview::Record> r{host::preview::Record{}};
    if (!host::machineservice::StrictJSON(AsBytes(*line), *r, linkpreview::kMaxRecordText)) {
      out.problems.push_back("unreadable record: " + *line);
      continue;
    }
    if (r->Sequence != ++sequence || r->Generation != 1) out.problems.push_back("out of order: " + *line);
    out.records.push_back(r->Type + ":" + r->Error);
    if (r->Type == "pair-window" && !out.running) {
      out.host_id = r->HostId;
      out.input.emplace(r->Code);
      p2p::clientpairing::Config c = cpt::AccessConfig(service, *out.input);
      c.SignalReceiptPin = service.LeasePublicKey();
      Result<std::unique_ptr<p2p::clientpairing::Prepared>> prepared = p2p::clientpairing::Prepare(std::move(c));
      if (!prepared) {
        out.problems.push_back("device: " + prepared.error().Text());
        continue;
      }
      out.device = std::move(*prepared);
      out.running.emplace(cpt::Start(*out.device, Context::Background()));
    }
    if (r->Type != "pair-approval" || !r->Approval.has_value()) continue;
    const host::preview::EnrollmentApproval& shown = r->Approval.value();
    host::preview::EnrollmentAnswer a{shown.ApprovalId,    shown.RequestDigest, shown.HostId,
                                      shown.TransactionId, shown.Fingerprint,   approve};
    const std::string text = json::EncodeRecord(a, json::WriteOptions{}) + "\n";
    if (::write(command, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      out.problems.push_back("answer not written");
    }
  }
}

}  // namespace kiv::host::linkruntime::testing
