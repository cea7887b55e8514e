// Asset request tracking and the native document ledger.
//
// A window's `RequestTracker` binds cancellation contexts to the requests its page's network
// layer announces: an entry is started per announced request (one-shot) or per long-lived
// keepalive of the page, its token travels in the "X-Dravo-Request-Id" header, and `Wrap` gives
// the arriving request the entry's context. Refusals are empty tokens; a stale or reused token
// yields a context that is already cancelled.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/context/context.h"
#include "shell/webview/request.h"

namespace kiv::shell::webview {

inline constexpr std::string_view kRequestIdHeader = "X-Dravo-Request-Id";
inline constexpr int kMaxKeepalives = 1'024;

const Error& ErrCloseInProgress();  // "dravo: first request Close is still in progress"

class RequestTracker {
 public:
  explicit RequestTracker(const Context& parent);
  ~RequestTracker();

  std::string Start(const std::string& id);
  std::string StartKeepalive(const std::string& id);
  std::string Token(const std::string& id) const;
  void Cancel(const std::string& id);
  void FailKeepalive(const std::string& id);
  void Close();
  std::shared_ptr<Request> Wrap(std::shared_ptr<Request> request);

  int keepalives() const;

 private:
  struct Inner;
  std::shared_ptr<Inner> inner_;
};

// The request's own context when it offers one, with a release that does nothing; otherwise a
// fresh cancellable context of `parent` and its cancel.
std::pair<Context, std::function<void()>> RequestContext(const Request& request, const Context& parent);

}  // namespace kiv::shell::webview
