// The page-facing side of the layout checkpoint: one web document's registration with the owner,
// the moment its core is ready, and its save and restore requests, each run under the document's
// own authority while the document is current.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "clients/hostlayout/checkpoint.h"

namespace kiv::clients::hostlayout {

// The largest request: six times the largest checkpoint and room for the envelope.
inline constexpr std::size_t kMaxRequestBytes = 6 * kMaxCheckpointBytes + 128;

class LayoutCheckpointBinding {
 public:
  // The document's currentness test, and its commit operation: runs the function under the
  // document's authority while the document is current, else fails.
  using CurrentFunc = std::function<bool()>;
  using CommitFunc = std::function<Status(const std::function<Status()>&)>;

  // Registers the document with the owner (its refusal is returned); a missing owner, test or
  // commit operation is ErrGenerationRejected.
  static Result<std::unique_ptr<LayoutCheckpointBinding>> New(Owner* owner, Document document, CurrentFunc current,
                                                              CommitFunc commit);

  // The document's core is ready: restores may go ahead. Ignored once retired or not current.
  void MarkCoreReady();
  // The document was revoked: every later request fails and the owner's registration is retired.
  void Retire();

  // One request envelope {"version":1,"operation":"save"|"restore","checkpoint":...}; the reply
  // text, ErrCheckpointRejected for a malformed envelope or a request while another runs, and
  // ErrGenerationRejected for every refusal inside the document's authority.
  Result<std::string> Handle(std::string_view request);

 private:
  LayoutCheckpointBinding(Owner* owner, Document document, CurrentFunc current, CommitFunc commit)
      : owner_(owner), document_(document), current_(std::move(current)), commit_(std::move(commit)) {}

  bool CurrentNow();
  Result<std::string> Inner(const std::string& operation, bool has_checkpoint, const std::string* checkpoint);

  Owner* owner_;
  Document document_;
  CurrentFunc current_;
  CommitFunc commit_;
  std::atomic<bool> ready_{false};
  std::atomic<bool> busy_{false};
  std::mutex mu_;  // serialises Inner, MarkCoreReady's step and Retire; taken before the owner's
  bool retired_ = false;
};

}  // namespace kiv::clients::hostlayout
