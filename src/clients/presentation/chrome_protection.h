// Protected chrome receipts: the page's "chrome.regions" command with a protected-chrome action
// pauses native input on the document's panes, commits the protected chrome map through the chrome
// lease and answers with a proof ("inert-screen-committed", its proof "visible-input-paused"), or
// "unsupported" when it cannot. The committed protection is kept on the document's placement record
// until the page acknowledges it ("protected-ready"). Also the reserved chrome evidence a layout
// about to be offered reserves.
//
// Locks: the host's placement lock is held for the admission check and the preparation, released
// for the fence, the commit, the capture and the proof (which may wait up to 2 s), and taken again
// for the install, which repeats the record checks. Record writes happen inside one change of the
// record's currentness frontier; the hold on the captured sources keeps their frontiers still.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "clients/contract/workspacev3/records.h"
#include "clients/currentstate/frontier.h"
#include "clients/presentation/overlay.h"

namespace kiv::clients::presentation {

class workspaceChromeOwner;

// The workspace join sources captured as a protection's evidence, as far as the protection reads
// them.
struct ProtectionSources {
  std::string documentID;
  std::uint64_t sample_owner_epoch = 0;  // of the ordinary presentation sample
  bool inventory_complete = false;      // the session inventory's bookkeeping
  bool active_grant = false;            // of the captured custody
  bool unsettled_cleanup = false;
  bool archivedUnproven = false;
  std::vector<wv3::OwnedDisposition> owned;      // of the historical snapshot
  std::vector<wv3::SessionProjection> sessions;  // of the historical snapshot
  std::shared_ptr<const void> capture;           // the capture itself, what a hold is taken on
};

struct workspaceChromeProtection {
  std::uint64_t cycle = 0;
  std::string phase;  // "inert-screen-committed" or "protected-ready"
  wv3::ProtectedChromeProof proof;
  wv3::ProtectedChromeContext context;
  std::string screenCommitID;
  std::shared_ptr<const ProtectionSources> sources;
};

// The members of a placement record the protection reads and writes.
struct ProtectedChromeRecord {
  std::string documentID;
  std::uint64_t documentEpoch = 0;
  bool exhausted = false;
  bool blocked = false;
  wv3::Head head;
  std::uint64_t geometryEpoch = 0;
  std::uint64_t rendererIntentFloor = 0;
  std::uint64_t version = 0;
  std::optional<wv3::Layout> committedLayout;
  std::optional<workspaceChromeProtection> chromeProtection;
  std::optional<wv3::ChromeEvidence> chromeEvidence;
  std::shared_ptr<currentstate::Frontier> currentness;
};

// Counts the record's version up; at 2^53 - 1 the record is exhausted and blocked instead.
void CountRecordVersion(ProtectedChromeRecord& record);

// What the receipt needs of the document host.
class ProtectedChromeHost {
 public:
  virtual ~ProtectedChromeHost() = default;

  // The placement ticket the command's context carries for this document: its command, whether
  // it has a mutation continuation. None without a ticket, host, runtime, focus arbiter, document,
  // or when the ticket's record is not the document's.
  struct Ticket {
    std::string command;
    bool continuation = false;
  };
  virtual std::optional<Ticket> ticket(const Context& ctx) = 0;
  virtual std::string documentID() = 0;
  virtual std::uint64_t documentEpoch() = 0;
  virtual bool DocumentCurrent() = 0;
  // The document's input custody: protected at `cycle` with no active grant, no unsettled
  // clean-up and not archived-unproven.
  virtual bool CustodyProtectedAt(std::uint64_t cycle) = 0;
  // Only the custody's protection at `cycle` (the clean-up's test).
  virtual bool CustodyShowsCycle(std::uint64_t cycle) = 0;

  virtual std::mutex& placementMu() = 0;
  // Under placementMu: the document's record while it is still the host's record of the document
  // and the ticket its active, unfinished mutation; none otherwise.
  virtual ProtectedChromeRecord* TicketRecordLocked() = 0;

  // The document's chrome owner; none while it has none.
  virtual std::shared_ptr<workspaceChromeOwner> ChromeOwner() = 0;

  // The join sources for the head, floor and layout (with the document's presentation binding and
  // its vector, when it has one).
  virtual Result<std::shared_ptr<const ProtectionSources>> captureWorkspaceJoinSources(
      const Context& ctx, const wv3::Head& head, std::uint64_t floor, const wv3::Layout& layout) = 0;
  // The protection is current for the cycle and the sources' ordinary presentation sample.
  virtual bool workspaceProtectionCurrent(std::uint64_t cycle, const ProtectionSources& sources) = 0;
  // The protected facts of the sources' allocations; an error when an allocation's outcome allows none.
  virtual Result<std::vector<wv3::ProtectedAllocationFact>> protectedAllocationFacts(
      const ProtectionSources& sources) = 0;
  virtual Result<std::string> newPlacementID(const std::string& kind) = 0;
  // The release of a hold taken without waiting; none when refused.
  virtual std::function<void()> tryHoldWorkspaceSources(const ProtectionSources& sources) = 0;
  // Told, under placementMu and inside the record's change, that the receipt wrote the protection
  // into the record TicketRecordLocked answered (a host whose record is a copy stores it back).
  virtual void RecordChangedLocked(ProtectedChromeRecord& /*record*/) {}
};

// The time the protected commit may take.
inline constexpr Duration kProtectedCommitBudget = std::chrono::seconds(2);

// The chrome evidence a layout about to be offered reserves: "unsupported" for a zero epoch or
// revision, a ratio or web view size that is not a usable number, or a "prompt" region.
wv3::ChromeEvidence reservedWorkspaceChrome(std::uint64_t geometry_epoch, std::uint64_t chrome_revision,
                                            std::uint64_t owner_epoch, double web_view_width, double web_view_height,
                                            double css_to_point_ratio, const wv3::Layout& layout);

// The "chrome.regions" command with a protected-chrome action. Refused admission answers an empty
// receipt and WORKSPACE_MUTATION_NOT_ADMITTED; every later failure the "unsupported" receipt.
Result<wv3::HistoricalReceipt> protectedChromeReceipt(const Context& ctx, ProtectedChromeHost& host,
                                                      const wv3::MutationRequest& request);

// The page's "chrome-protection" acknowledgement, with the placement lock held by the caller.
bool acknowledgeProtectedChromeLocked(ProtectedChromeRecord* record, const wv3::Ack& ack);
bool protectedChromeAckCurrent(const std::optional<workspaceChromeProtection>& protection, const wv3::Ack& ack);

// "WORKSPACE_MUTATION_NOT_ADMITTED" (its code is its text, as the workspace admission's).
const Error& ErrWorkspaceMutationNotAdmitted();

}  // namespace kiv::clients::presentation
