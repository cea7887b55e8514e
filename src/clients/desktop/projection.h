// The desktop state projection: what one UI Document sees of the Runtime, as the contract's
// DesktopSnapshot. The projection keeps, per Document, the last snapshot it produced (revision
// counters, the library snapshot id) and hands the remainder of a list longer than one page to a
// paging cursor of the DomainHost.
//
// Locks: every per-Document state lives under the DomainHost's projection lock, which `snapshot`,
// `DeviceProjection` and `page` take after the library has been read and hold over the whole of
// the snapshot (the credential listing, the summaries, the prompts, the session list, the
// cursors), so the snapshots of all Documents take turns; under it the vault's and the prompts
// broker's locks are taken briefly, one at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "clients/contract/desktopconnectv2/records.h"
#include "clients/contract/desktopconnectv2/reply.h"
#include "clients/contract/desktopconnectv2/state.h"
#include "clients/desktop/domain_host.h"
#include "clients/profile/library.h"

namespace kiv::clients::desktop {

inline constexpr std::size_t kPageSize = 32;
inline constexpr std::int64_t kMaxPageLimit = 64;

// One read of the connection library: the library, its revision, or the read error.
struct LibraryRead {
  profile::LibrarySnapshot Value;
  std::uint64_t Revision = 0;
  std::optional<Error> Err;
};
using LibraryReader = std::function<LibraryRead(const std::shared_ptr<Document>&)>;
// Draws a new library snapshot id.
using SnapshotIDSource = std::function<Result<std::string>()>;
// Reloads the Runtime's background resume offers for a Document before its snapshot.
using OfferReloader = std::function<void(const std::shared_ptr<Document>&)>;

// "SNAPSHOT_CURSOR_EXPIRED"
const Error& ErrSnapshotCursorExpired();

// Whether a text may be shown as a credential's user name: 1 to 256 runes of valid UTF-8 without
// Latin-1 control characters, format characters or line or paragraph separators.
bool projectableCredentialUsername(std::string_view text);
// Whether the credential can serve an SSH session at `now`.
bool usableCredential(Time now, const profile::CredentialMetadata& metadata);
contract::desktopconnectv2::DesktopCredentialSummary credentialSummary(Time now,
                                                                       const profile::CredentialMetadata& metadata);
// UTC with three digits of milliseconds and a literal Z.
std::string timestamp(Time t);

class Projection {
 public:
  Projection(DomainHost& host, LibraryReader library, Clock& clock = SystemClock());
  Projection(const Projection&) = delete;
  Projection& operator=(const Projection&) = delete;

  // The paged snapshot.
  Result<contract::desktopconnectv2::DesktopSnapshot> Snapshot(const std::shared_ptr<Document>& document) {
    return snapshot(document, false);
  }
  // With `full` the library and credential pages carry every entry and no cursor; the stored
  // state is the paged form either way.
  Result<contract::desktopconnectv2::DesktopSnapshot> snapshot(const std::shared_ptr<Document>& document, bool full);
  // The complete credential page with the vault status.
  Result<contract::desktopconnectv2::DesktopCredentialPage> DeviceProjection(const std::shared_ptr<Document>& document);
  // A later page of "library.snapshot" or "credentials.list": `limit` entries (1 to 64) from the
  // cursor, or from the start without one.
  Result<contract::desktopconnectv2::DesktopReplyResult> page(const std::shared_ptr<Document>& document,
                                                              const std::string& command,
                                                              const std::optional<std::string>& cursor,
                                                              std::int64_t limit);
  // The five published parts and the prompts, for the DomainHost's projection task.
  Result<ProjectionSnapshot> Parts(const std::shared_ptr<Document>& document);

  // Installs the resume offers' reload that runs before each snapshot (set before the projection
  // is used; none: the in-memory offers are left as they are).
  void SetOfferReloader(OfferReloader reload) { reload_offers_ = std::move(reload); }
  // Tests: replace the snapshot id source.
  void SetSnapshotIDSourceForTesting(SnapshotIDSource source) { snapshot_ids_ = std::move(source); }
  // Tests: runs in each snapshot once it has listed the vault, before it takes the projection lock
  // (set before the projection is used).
  void SetAfterPrebuildForTesting(std::function<void()> hook) { after_prebuild_ = std::move(hook); }
  // The number of Documents with a projection state; the caller holds the projection lock.
  std::size_t StateCountLocked() const { return states.size(); }

 private:
  struct projectionState {
    std::uint64_t diagnosticSequence = 0;
    contract::desktopconnectv2::DesktopSnapshot snapshot;
    std::vector<contract::desktopconnectv2::DesktopProfileSummary> profiles;
    std::vector<contract::desktopconnectv2::DesktopCredentialSummary> credentials;
    contract::desktopconnectv2::DesktopCredentialPage device;
    std::uint64_t deviceEpoch = 0;
    // The ticket the vault listing on the credential page took once it had been read.
    std::uint64_t listing_ended_ticket = 0;
  };
  struct DeviceResult {
    std::vector<profile::CredentialMetadata> all;
    contract::desktopconnectv2::DesktopCredentialPage page;
  };
  // What a snapshot works out from its own reads before it takes the projection lock: the
  // vault's credentials at one epoch and the library's profile summaries over them. No state of
  // the projection goes into it or comes out of it, so building it beside other snapshots
  // changes nothing they see. Under the lock the snapshot takes the credentials while the vault
  // is still at that epoch and the listing began after the one the Document's page last took
  // had been read (two snapshots of one Document may list in one order and take the lock in the
  // other: the later one would go back to the older listing), and the summaries with them while
  // the RDP state is the one they were built with; otherwise it works both out there.
  struct Prebuilt {
    bool listed = false;
    std::uint64_t epoch = 0;
    // The listing's tickets, taken before and after it read the vault.
    std::uint64_t began = 0;
    std::uint64_t ended = 0;
    std::int64_t device_revision = 0;
    DeviceResult device;
    bool taken = false;  // the snapshot's credential page is this listing
    bool summarised = false;
    bool rdp_usable = false;
    bool rdp_canvas = false;
    std::vector<contract::desktopconnectv2::DesktopProfileSummary> profiles;  // in id order
  };
  Prebuilt Prebuild(const std::shared_ptr<Document>& document, const LibraryRead& read);
  // The vault's credentials at `epoch` and the credential page's list of them, in id order; the
  // listing's revision. `began` and `ended` are given the tickets taken before and after the read.
  Result<std::int64_t> ListCredentials(std::uint64_t epoch, Time now, DeviceResult& out, std::uint64_t& began,
                                       std::uint64_t& ended);
  // The summaries of the library's listed profiles, in library order.
  void Summarise(const std::shared_ptr<Document>& document, const LibraryRead& read, const DeviceResult& device,
                 const Runtime::RDPStateResult& rdp, Time now,
                 std::vector<contract::desktopconnectv2::DesktopProfileSummary>& out);
  Result<contract::desktopconnectv2::DesktopSnapshot> snapshotLocked(const std::shared_ptr<Document>& document,
                                                                     std::uint64_t vaultEpoch, const LibraryRead& read,
                                                                     bool full, Prebuilt* pre = nullptr);
  Result<DeviceResult> deviceProjectionLocked(const std::shared_ptr<Document>& document, Prebuilt* pre = nullptr);
  projectionState& StateLocked(const std::shared_ptr<Document>& document);
  contract::desktopconnectv2::DesktopCapabilities capabilities();
  contract::desktopconnectv2::DesktopVaultStatus VaultStatus(std::uint64_t epoch, bool open, bool transition);
  std::vector<contract::desktopconnectv2::DesktopHostKeyPrompt> prompts(const std::shared_ptr<Document>& document);

  DomainHost& host_;
  LibraryReader library_;
  Clock& clock_;
  SnapshotIDSource snapshot_ids_;
  OfferReloader reload_offers_;
  // Orders the vault listings: each takes one ticket before its read and one after.
  std::atomic<std::uint64_t> listing_tickets_{0};
  std::function<void()> after_prebuild_;
  std::map<std::shared_ptr<Document>, projectionState> states;  // guarded by the projection lock
};

}  // namespace kiv::clients::desktop
