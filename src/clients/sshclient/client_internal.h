// Internal: the shared state of a Client and the helpers its services use.
#pragma once

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "clients/sshclient/session.h"
#include "clients/sshclient/sshclient.h"

namespace kiv::clients::sshclient {

namespace internal {
class HopPump;

// A channel opened on a session and bridged to socket pairs.
struct Bridged {
  uint64_t id = 0;
  std::shared_ptr<ChannelEnd> end;
  std::unique_ptr<Stream> io;
  std::unique_ptr<Stream> err;  // null without extended data
};

// Opens a channel with `open` (retried while it returns SSH_AGAIN) and bridges it. Failures are
// the context's error or ErrSessionFailed; nothing stays open.
Result<Bridged> OpenBridged(Session& s, const Context& ctx, std::function<int(ssh_channel)> open, bool with_stderr);
// Runs `request` on the bridge's channel (retried while SSH_AGAIN); ErrSessionFailed when it
// fails or the channel is gone.
Status ChannelRequest(Session& s, const Context& ctx, uint64_t id, std::function<int(ssh_channel)> request);
}  // namespace internal

struct Client::State {
  explicit State(const Context& c);
  ~State();
  Context ctx;                  // the connect context: it bounds the client's life
  Context life;                 // ends with ctx or at Close
  std::optional<Canceler> end_life;
  mutable std::mutex mu;        // guards closed and resources
  bool closed = false;
  std::vector<std::shared_ptr<Resource>> resources;
  sync::Signal done;
  // Written during connect only; the sessions live as long as the state.
  std::vector<std::unique_ptr<internal::Session>> chain;
  std::unique_ptr<internal::HopPump> pump;
  std::vector<std::jthread> tasks;

  internal::Session& final() { return *chain.back(); }
  // At most 64 resources while open; a refusal closes the resource and fails with
  // ErrConnectionClosed.
  Status Track(const std::shared_ptr<Resource>& r);
  void Untrack(const Resource* r);
  void Close();
};

inline constexpr size_t kMaxResources = 64;

namespace internal {
// Opens a file-transfer handle on the client's final hop (budget 0: none).
Result<std::shared_ptr<Files>> OpenFilesOn(const std::shared_ptr<Client::State>& owner, const Context& ctx,
                                           int64_t budget);
}  // namespace internal

}  // namespace kiv::clients::sshclient
