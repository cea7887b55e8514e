// The preparation gate of a chrome owner: at most one preparation running per gate, a newer
// admitted request displacing (and cancelling) an older one, waiting or running, and a stop that
// closes the gate for good. The manager's renewals and the presentation owners' effects each
// have one.
//
// Locks: `mu_` guards the gate; the current check and the admission run under it, the notes
// outside it. Waiting for the running preparation never holds it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context/context.h"
#include "base/sync/signal.h"

namespace kiv::clients::presentation {

struct managerPreparation {
  std::uint64_t sequence = 0;
  std::shared_ptr<sync::Signal> done = std::make_shared<sync::Signal>();  // fired when it ends while active
  std::shared_ptr<Canceler> cancel;
};

// An admitted preparation's context and its release (harmless to call twice; the gate must
// outlive it).
struct ManagerPreparationSlot {
  Context context;
  std::function<void()> release;
};

class managerPreparations {
 public:
  struct Item {
    std::uint64_t sequence = 0;
    std::function<bool()> current;           // under the gate's lock; none: always current
    std::function<bool()> admission;         // under the gate's lock; none: always admitted
    std::function<void(const std::string&)> note;  // "prepare-running", "prepare-busy", "prepare-successor"
    bool equal_allowed = false;
  };

  // Waits, within `ctx`, until the preparation may run; none when refused, displaced, stopped or
  // ended.
  std::optional<ManagerPreparationSlot> acquireItem(const Context& ctx, Item item);
  // An acquire whose admission always succeeds, without notes, equal sequences allowed.
  std::optional<ManagerPreparationSlot> acquireNegative(const Context& ctx, std::uint64_t sequence,
                                                        std::function<bool()> current);
  // Closes the gate, cancels the latest and the running preparation and answers the running one's
  // done (already fired when none runs).
  std::shared_ptr<sync::Signal> stop();

 private:
  void Release(const std::shared_ptr<managerPreparation>& p);

  std::mutex mu_;
  std::shared_ptr<managerPreparation> active_;  // guarded by mu_
  std::shared_ptr<managerPreparation> latest_;  // guarded by mu_
  bool closed_ = false;                         // guarded by mu_
};

}  // namespace kiv::clients::presentation
