// The host's candidate reader: the candidate's installer package downloaded into the update
// spool (or found there), checked, its payload laid out and pinned, and handed to the feed as an
// update package of open files.
//
// The publisher check with its identity reader, the identity parser and the stage package's
// layout reading and extraction come in as CandidateChecks.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "host/custody/custody.h"
#include "host/custody/updatestate.h"
#include "host/maintenance/payload.h"
#include "host/maintenance/staging.h"

namespace kiv::host::maintenance {

inline constexpr uint64_t kArtifactLimit = 1073741824;
inline constexpr Duration kProgressInterval = std::chrono::seconds(1);
// Each candidate's folder in the spool: SYSTEM and Administrators only, inherited.
inline constexpr std::string_view kCandidateSDDL = "O:SYG:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// Writes a download to its file and reports the bytes written so far: at the first write and
// then at most once a second on the clock.
class UpdateProgressWriter {
 public:
  UpdateProgressWriter(int out, std::function<void(int64_t)> progress, const Clock& clock)
      : out_(out), progress_(std::move(progress)), clock_(clock) {}
  // The count written and the file's error.
  Result<size_t> Write(ByteView bytes);
  int64_t total() const { return total_; }
  // The count the last report gave, or -1 before the first.
  int64_t reported() const { return reported_; }

 private:
  int out_;
  std::function<void(int64_t)> progress_;
  const Clock& clock_;
  int64_t total_ = 0;
  int64_t reported_ = -1;
  std::optional<MonoTime> last_;
};

// The artifact downloaded from the update service into the writer, at most `limit` bytes and
// checked against its size and digest.
using ArtifactDownload = std::function<Status(const Context& ctx, const custody::FeedArtifact& artifact,
                                              uint64_t limit, UpdateProgressWriter& writer)>;

struct CandidateChecks {
  // The publisher check of the installer package, presented as "host-stage.msi": the signed
  // identity's bytes.
  std::function<Result<Bytes>(const Context& ctx, const platform::PinnedHandle& msi)> verify;
  std::function<Result<SignedIdentity>(ByteView identity)> parse;
  std::function<Status(const platform::PinnedHandle& msi, const SignedIdentity& identity)> stage_layout;
  // Extracts the stage data into "payload" of the candidate folder.
  std::function<Status(const Context& ctx, const platform::PinnedHandle& msi, const std::string& candidate,
                       const SignedIdentity& identity)>
      extract;
};

// The update package handed to the feed: files[0] is the artifact "host-stage.msi", then the
// payload's files; held keeps every handle behind them open until the package is closed.
struct HostUpdatePackage {
  PinnedPayload pinned;
  SignedIdentity identity;
  const PayloadFile& artifact() const { return pinned.files.front(); }
  void Close() { pinned.held.clear(); }
};

class HostUpdateReader {
 public:
  // Without a transport the reader only finds what the spool holds.
  HostUpdateReader(const custody::Package& package, std::optional<ArtifactDownload> transport,
                   CandidateChecks checks, const Clock& clock)
      : package_(package), transport_(std::move(transport)), checks_(std::move(checks)), clock_(clock) {}

  void SetProgress(std::function<void(int64_t)> progress) { progress_ = std::move(progress); }
  // From now on only what the spool holds is read.
  void ForbidDownload() { transport_.reset(); }

  // The candidate's folder in the spool is named by the artifact's digest (refused unless 64
  // lower-case hexadecimal digits). "host-stage.msi" is downloaded there when missing: filled
  // under a temporary name, flushed and linked in without replacing, so a failed or killed
  // download leaves none. It must then be the artifact's size and pass the checks; the payload is
  // extracted when missing and pinned against the identity's inventory.
  Result<HostUpdatePackage> Open(const Context& ctx, const custody::FeedArtifact& artifact);

  // The candidate's folder once a package was opened.
  const std::string& candidate_root() const { return candidate_root_; }

 private:
  Status Download(const Context& ctx, const custody::FeedArtifact& artifact, const std::string& folder);

  const custody::Package& package_;
  std::optional<ArtifactDownload> transport_;
  CandidateChecks checks_;
  const Clock& clock_;
  std::function<void(int64_t)> progress_;
  std::string candidate_root_;
};

}  // namespace kiv::host::maintenance
