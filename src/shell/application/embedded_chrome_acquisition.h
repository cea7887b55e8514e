// The acquisition of a window's embedded chrome in checked stages, the backend through which the
// lease acts on the window and its retained composition target, and the "lifetime" check every
// later sample of the lease passes. Everything here runs on the window's UI thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "shell/application/composition_routing.h"
#include "shell/application/embedded_chrome.h"
#include "shell/application/embedded_chrome_lease.h"
#include "shell/webview/chromium.h"

namespace kiv::shell::application {

// What the acquisition asks of its window.
struct EmbeddedChromeOwner {
  // The window's resource lock and, under it, the owner state (lease present as `duplicate`)
  // and the installation of a lease.
  std::function<std::unique_lock<std::mutex>()> lock;
  std::function<EmbeddedChromeOwnerState()> state_locked;
  std::function<void(std::shared_ptr<EmbeddedChromeLeaseCore>)> install_locked;
  // The window's web view host (none: not a composition-hosted web view window) and handle.
  std::function<webview::Chromium*()> host;
  std::function<uintptr_t()> handle;
  // The window's sample of its chrome (its owner epoch is the window's resource generation).
  std::function<std::pair<EmbeddedChromeSample, std::optional<Error>>()> sample;
  // Backend pieces.
  CompositionInputRouter* router = nullptr;
  std::function<bool()> has_capture;
  std::function<void()> release_capture;
  std::function<bool()> is_foreground;
  std::function<Status()> focus_webview;
  std::function<void(EmbeddedChromeLeaseCore*)> detach;
  std::function<void(std::function<void()>)> dispatch;
  Clock* clock = nullptr;
  UIEmbeddedChromeLease::Settle settle;
  // Told of the composition target the acquisition retained (none: not told), so that the window
  // can close it before its web view's runtime goes.
  std::function<void(const std::shared_ptr<webview::EmbeddedChromeTarget>&)> retained;
  // What the functions above need kept while a lease of this owner lives (the router, say).
  std::shared_ptr<void> keep;
};

// A web view host's chrome as a lease sample: its observation, the window's resource generation
// as the owner epoch and the window's DPI.
std::pair<EmbeddedChromeSample, std::optional<Error>> SampleChromeHost(webview::Chromium& host, uint64_t ownerEpoch, uint32_t dpi);

// The acquisition steps; gives the lease that callers hold or the refusing stage's error. The
// lease's backend uses the owner: the first form's owner must outlive the lease, the second's is
// held by it.
Result<std::shared_ptr<UIEmbeddedChromeLease>> AcquireEmbeddedChromeSteps(EmbeddedChromeOwner& owner);
Result<std::shared_ptr<UIEmbeddedChromeLease>> AcquireEmbeddedChromeSteps(std::shared_ptr<EmbeddedChromeOwner> owner);

}  // namespace kiv::shell::application
