// Request cancellation of a window's web view.
//
// Over the web view's developer-tools protocol the cancellation pauses every request the page
// makes to the documents' virtual origin, resumes it carrying a token of the window's
// `RequestTracker` in "X-Dravo-Request-Id", and cancels the tracked request when the protocol
// reports the load failed or finished. Keepalive fetches, which the protocol reports as failed at
// page teardown, are marked by a script injected into every page and worker and report their own
// lifecycle through a binding. Workers and other attached targets get a session set-up of their
// own, and lose what they issued when they detach.
//
// Every exchange is asynchronous; replies and events arrive on the window's UI thread, so the
// object has no lock. After `Close` nothing more is sent, and pending replies and events are
// dropped (a late reply to the script registration still records its identifier).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "shell/webview/tracker.h"

namespace kiv::shell::webview {
class Chromium;
}

namespace kiv::shell::application {

// The three protocol operations the cancellation uses. An empty session id is the page's own
// target.
class RequestCancellationDevTools {
 public:
  using Done = std::function<void(const std::string& result, const std::optional<Error>& err)>;
  using Handler =
      std::function<void(const std::string& session_id, const std::string& parameters, const std::optional<Error>& err)>;
  virtual ~RequestCancellationDevTools() = default;
  virtual Status CallDevTools(const std::string& method, const std::string& parameters, Done done) = 0;
  virtual Status CallDevToolsForSession(const std::string& session_id, const std::string& method,
                                        const std::string& parameters, Done done) = 0;
  virtual Result<std::function<Status()>> OnDevTools(const std::string& event_name, Handler handler) = 0;
};

// The web view host's protocol operations behind the interface; host must outlive the result.
std::shared_ptr<RequestCancellationDevTools> ChromiumRequestCancellationDevTools(webview::Chromium& host);

inline constexpr std::string_view kKeepaliveBinding = "__dravoAssetKeepalive";
inline constexpr std::string_view kKeepaliveMarker = "&__dravo_keepalive=";
inline constexpr std::string_view kCancelledKeepalive = "cancelled-keepalive";

// The subscribed events, in the order of subscription.
const std::vector<std::string>& RequestCancellationEvents();

// The script that marks keepalive fetches to scheme://host in pages and workers.
std::string KeepaliveMarkingScript(std::string_view scheme, std::string_view host);

struct RequestCancellationOptions {
  // The documents' virtual origin (the private scheme; http with a Chromium runtime).
  std::string scheme = "dravo";
  std::string host = "localhost";
  // The application's error handling.
  std::function<void(const Error&)> report;
  // True once the window is destroyed: its start-up continuation is then not run.
  std::function<bool()> window_destroyed;
};

class RequestCancellation : public std::enable_shared_from_this<RequestCancellation> {
 public:
  using Completion = std::function<void(const std::optional<Error>& err)>;

  // Makes the tracker under a cancellable child of parent, subscribes the events and sets up the
  // page's own session; next runs once that set-up has ended (either way), unless the window is
  // destroyed by then or the cancellation was closed meanwhile.
  static std::shared_ptr<RequestCancellation> Start(std::shared_ptr<RequestCancellationDevTools> devtools,
                                                    const Context& parent, RequestCancellationOptions options,
                                                    std::function<void()> next);

  // Once: closes the tracker, sends the tear-down commands and unsubscribes every event.
  void Close();

  bool closed() const { return closed_; }
  webview::RequestTracker& tracker() { return *tracker_; }
  const std::string& scriptID() const { return script_id_; }
  size_t owners() const { return owners_.size(); }
  size_t keepaliveOwners() const { return keepalive_owners_.size(); }

  RequestCancellation(std::shared_ptr<RequestCancellationDevTools> devtools, const Context& parent,
                      RequestCancellationOptions options);

 private:
  struct Command {
    std::string method;
    std::string params;
  };
  struct KeepaliveOwner {
    std::string session;
    int64_t context = 0;
  };

  Status subscribe();
  void enableSession(const std::string& session, Completion done);
  void configure(const std::string& session, std::vector<Command> commands, size_t next, Completion done);
  void call(const std::string& session, const std::string& method, const std::string& params, Completion done);
  void deliver(const std::string& event, const std::string& session, const std::string& params,
               const std::optional<Error>& err);
  Status event(const std::string& session, const std::string& name, const std::string& params);
  Status resumeRequest(const std::string& session, const std::string& params);
  std::string requestToken(const std::string& network_id, const std::string& fragment);
  Status keepaliveEvent(const std::string& session, const std::string& params);
  Status targetEvent(const std::string& name, const std::string& params);
  void retireKeepalives(const std::string& session, std::optional<int64_t> context);
  void report(const Error& err);

  std::shared_ptr<RequestCancellationDevTools> chromium_;
  RequestCancellationOptions options_;
  std::optional<Canceler> cancel_;
  std::unique_ptr<webview::RequestTracker> tracker_;
  std::vector<std::function<Status()>> unsubscribe_;
  bool closed_ = false;
  std::map<std::string, std::string> owners_;
  std::string script_id_;
  std::map<std::string, KeepaliveOwner> keepalive_owners_;
};

}  // namespace kiv::shell::application
