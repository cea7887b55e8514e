// The capture of one session of one document for the link: a link authority bound to the
// document, the session's generation, the vault lifetime and the account's writes; a token source
// that leases only for the captured principal while that authority is current; and a link gate
// over the configured custody. It is the capture operation the link session dependencies carry,
// and the reconnect cycle's way to the document's link.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context/context.h"
#include "base/error/error.h"
#include "clients/accountcomposition/link_runtime.h"
#include "clients/desktopstate/document.h"
#include "clients/desktopstate/runtime.h"
#include "clients/ruri/collaborators.h"
#include "clients/streamsessions/ruzozar_authority.h"
#include "clients/streamsessions/stream_runtime.h"

namespace kiv::clients::streamsessions {

// The link authority as the link client's Authority: its commits and retirement hooks are the
// authority's own.
class RuzOzarLinkAuthority final : public ruri::Authority {
 public:
  // `release` runs when the last holder lets the wrapper go.
  explicit RuzOzarLinkAuthority(std::shared_ptr<ruzOzarAuthority> authority, std::shared_ptr<void> owned = nullptr,
                                std::function<void()> release = nullptr)
      : authority_(std::move(authority)), owned_(std::move(owned)), release_(std::move(release)) {}
  ~RuzOzarLinkAuthority() override {
    if (release_) release_();
  }
  RuzOzarLinkAuthority(const RuzOzarLinkAuthority&) = delete;
  RuzOzarLinkAuthority& operator=(const RuzOzarLinkAuthority&) = delete;
  Status Commit(const Context& ctx, const std::function<Status()>& step) override {
    return authority_->Commit(&ctx, step);
  }
  std::function<void()> OnRetired(std::function<void()> callback) override {
    return authority_->OnRetired(std::move(callback));
  }
  const std::shared_ptr<ruzOzarAuthority>& authority() const { return authority_; }

 private:
  const std::shared_ptr<ruzOzarAuthority> authority_;
  const std::shared_ptr<void> owned_;
  const std::function<void()> release_;
};

// Captures the document's link for one session (an empty id: work of no session, whose commits
// skip the generation check). "ruri unavailable" without a link runtime, an account source, a
// token source or a current document, or when the account gives no retirement hook; the token
// lease's error, or "ruri authority retired" when it gave no read binding; the vault's, custody's
// and gate's errors unchanged; "ruri authority retired" when the authority retired before its
// first commit. The capture's registrations are undone once, when the authority's context ends or
// when the last holder of the captured authority lets it go, whichever comes first.
Result<RuzOzarCapture> captureRuzOzarSession(desktopstate::Runtime& runtime,
                                             const std::shared_ptr<desktopstate::Document>& document,
                                             const std::string& session_id, std::uint64_t generation,
                                             std::uint64_t vault_epoch);

// The link sessions configurer the account composition's ConfigureRuzOzar calls: no stream
// control, the runtime's stream v3 dependencies (RuzOzarDependencies::StreamV3 holds a
// RuzOzarStreamV3Dependencies, or nothing) and captureRuzOzarSession over `runtime`.
accountcomposition::RuzOzarSessionsConfigurer LinkSessionsConfigurer(desktopstate::Runtime& runtime);

}  // namespace kiv::clients::streamsessions
