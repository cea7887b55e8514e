// The installed client's start-up pieces of the self-update: the update service built from the
// per-user install root (OpenWindowsService), the runtime lease the desktop client takes at start
// (AcquireRuntime), and the notice shown when the installation needs repair (BootstrapNotice).
//
// Both the service and the lease keep the install root's and the data root's folders pinned until
// their close or release function runs; every failure closes what was opened so far.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "clients/selfupdate/bundle.h"
#include "clients/selfupdate/restart.h"
#include "clients/selfupdate/service.h"
#include "clients/selfupdate/store.h"
#include "clients/vault/service/service.h"
#include "p2p/updatefeed/https.h"
#include "p2p/updatefeed/verifier.h"
#include "platform/authenticode/authenticode.h"

namespace kiv::clients::selfupdate {

inline constexpr uint64_t kMinimumWindowsBuild = 22000;
inline constexpr std::string_view kLifetimeLease = "lifetime";
inline constexpr Duration kLifetimeRetry = std::chrono::milliseconds(25);
inline constexpr Duration kLifetimeWait = std::chrono::seconds(2);

// What the construction and the lease read from the system and the build. Native() is the
// running process's with the build's pinned publisher; tests replace single members.
struct ServiceSystem {
  std::function<Status()> restrict_library_search;
  std::function<Result<std::string>()> install_root;
  std::function<Result<std::string>()> executable_path;
  // The system's build number, judged against kMinimumWindowsBuild. A Linux system has none: the
  // native one reports the minimum.
  std::function<uint64_t()> windows_build;
  // The program publisher of the feed verifier (ProgramPublisher over the pinned profile).
  std::shared_ptr<p2p::updatefeed::PublisherVerifier> publisher;
  p2p::updatefeed::ATSProfile profile;
  // AuthenticateSelected with the publisher, the profile and the build's codecs digest.
  std::function<Result<std::unique_ptr<p2p::updatefeed::Package>>(const Context&, Reader&, const Selection&)>
      authenticate;
  // The update API's origin and trusted roots.
  p2p::updatefeed::HTTPSSettings https;
  // The restart's console, data protection and launcher check; the token, data root, publisher
  // identifier and clock are filled in by the construction.
  RestartSetup restart;
  std::string installed_version;
  Clock* clock = &SystemClock();

  static ServiceSystem Native(platform::PublisherProfile profile, p2p::updatefeed::HTTPSSettings https);
};

// The service of the installed per-user client and its close function (Close of the service, then
// the pinned roots). The running program must be the active version's KivConnect.exe, the data
// root the installation's, with no transaction pending (else ErrStateCorrupt), on a system build
// of at least 22000 (else ErrIncompatibleRelease); the store's and the roots' errors unchanged.
Result<std::pair<std::unique_ptr<Service>, std::function<Status()>>> OpenWindowsService(
    const std::string& data_root, vault::Service* vault, const ServiceSystem& system);

// The runtime lease of the desktop client: a client started from outside the install root gets a
// release that only closes the roots. Otherwise the lease "lifetime" of the install root, tried
// every 25 ms for 2 seconds (on the system's clock), the installation read (no transaction pending,
// the program the active version's, the data root the installation's; else ErrStateCorrupt) and the
// active version authenticated without downloading anything. The release closes the package, the
// lease and the roots, in that order, once.
Result<std::function<void()>> AcquireRuntime(const std::string& data_root, const ServiceSystem& system);

// A modal message box without an owner window, with the error icon and one OK button; returns once
// it is dismissed.
using MessageBox = std::function<void(const std::string& title, const std::string& message)>;

// The notice of `key` ("repair" when the runtime lease fails): the key's text under the title
// "Kiv Connect — " and the "updates" text; a text that is not UTF-8 shows nothing.
void BootstrapNotice(std::string_view key, const MessageBox& show);

}  // namespace kiv::clients::selfupdate
