// The text clipboard of one native session. Text crosses in either direction only when the
// owner holds a one-time grant for that direction from the session's clipboard broker, obtained
// under the session's current focus lease, and only while the owner's commit function admits
// the step.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/bytes/bytes.h"
#include "base/clock/clock.h"
#include "base/error/error.h"
#include "clients/clipboard/broker.h"
#include "clients/focus/arbiter.h"
#include "clients/kivsession/native.h"

namespace kiv::clients::kivsession {

// Runs one step of the clipboard while the session generation is current; its error, or its own
// refusal.
using ClipboardCommit = std::function<Status(const std::function<Status()>&)>;

struct clipboardTransfer {
  uint64_t id = 0;
  std::string token;
  clipboard::Authority authority;
  focus::InputLease lease;
};

class TextClipboard : public std::enable_shared_from_this<TextClipboard> {
 public:
  // `native` (may be null) must outlive the clipboard; none for `clock` is the system clock.
  static std::shared_ptr<TextClipboard> NewTextClipboard(clipboard::Native* native, Clock* clock, std::string document, uint64_t document_epoch,
                                                         clipboard::Policy policy, ClipboardCommit commit, clipboard::Authority authority);
  TextClipboard(const TextClipboard&) = delete;
  TextClipboard& operator=(const TextClipboard&) = delete;

  // Installs the engine callbacks of this clipboard into a session configuration.
  void Configure(Config& config);
  void Attach(std::shared_ptr<clipboardChannel> channel);

  Status Offer();
  Result<std::string> Approve(clipboard::Direction direction, const focus::InputLease& lease);
  Status SubmitLocal(const std::string& token, ByteView text, std::string_view observed_owner);
  Status TransferLocal(uint64_t id, const std::function<Status(const Bytes&)>& writer);
  Status RequestRemote(const std::string& token);
  void ReceiveResult(uint64_t id, const Bytes& text);
  void Expire();
  void Destroy();

  // What the broker holds (for tests and diagnostics).
  clipboard::Inspection Inspect() const { return broker_.Inspect(); }

 private:
  TextClipboard(clipboard::Native* native, Clock& clock, std::string document, uint64_t document_epoch, clipboard::Policy policy,
                ClipboardCommit commit, clipboard::Authority authority);
  Status step(const std::function<Status()>& body);
  // Runs fn under the lease while it is the focus arbiter's current grant; stale otherwise.
  static Status under(const focus::InputLease& lease, const std::function<Status()>& fn);

  mutable std::mutex mu_;
  clipboard::Broker broker_;
  clipboard::Authority authority_;
  const std::string document_;
  const uint64_t documentEpoch_;
  const ClipboardCommit commit_;
  focus::InputLease lease_;
  std::shared_ptr<clipboardChannel> channel_;
  bool supported_ = false, offered_ = false, destroyed_ = false;
  std::optional<clipboardTransfer> pending_, outbound_;
  uint64_t next_ = 0;
};

}  // namespace kiv::clients::kivsession
