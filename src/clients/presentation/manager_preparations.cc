#include "clients/presentation/manager_preparations.h"

#include <utility>

namespace kiv::clients::presentation {

std::optional<ManagerPreparationSlot> managerPreparations::acquireItem(const Context& ctx, Item item) {
  auto [child, cancel] = WithCancel(ctx);
  auto p = std::make_shared<managerPreparation>();
  p->sequence = item.sequence;
  p->cancel = std::make_shared<Canceler>(std::move(cancel));
  auto note = [&](const char* word) {
    if (item.note) item.note(word);
  };
  auto current = [&] { return !item.current || item.current(); };
  {
    std::lock_guard lock(mu_);
    bool refused = closed_ || !current();
    if (!refused && latest_ &&
        (item.sequence < latest_->sequence || (item.sequence == latest_->sequence && !item.equal_allowed))) {
      refused = true;
    }
    if (!refused && item.admission && !item.admission()) refused = true;
    if (refused) {
      (*p->cancel)();
      return std::nullopt;
    }
    if (latest_) (*latest_->cancel)();
    latest_ = p;
  }
  for (;;) {
    std::shared_ptr<sync::Signal> running_done;
    {
      std::lock_guard lock(mu_);
      if (closed_ || latest_ != p || child.Done() || !current()) break;
      if (!active_) {
        active_ = p;
        break;
      }
      running_done = active_->done;
    }
    note("prepare-busy");
    if (running_done->Wait(child)) note("prepare-successor");
  }
  bool running = false;
  {
    std::lock_guard lock(mu_);
    running = active_ == p;
    if (!running && latest_ == p) latest_.reset();
  }
  if (!running) {
    (*p->cancel)();
    return std::nullopt;
  }
  note("prepare-running");
  return ManagerPreparationSlot{child, [this, p] { Release(p); }};
}

std::optional<ManagerPreparationSlot> managerPreparations::acquireNegative(const Context& ctx, std::uint64_t sequence,
                                                                           std::function<bool()> current) {
  Item item;
  item.sequence = sequence;
  item.current = std::move(current);
  item.equal_allowed = true;
  return acquireItem(ctx, std::move(item));
}

void managerPreparations::Release(const std::shared_ptr<managerPreparation>& p) {
  (*p->cancel)();
  std::lock_guard lock(mu_);
  if (active_ == p) {
    active_.reset();
    p->done->Fire();
  }
  if (latest_ == p) latest_.reset();
}

std::shared_ptr<sync::Signal> managerPreparations::stop() {
  std::lock_guard lock(mu_);
  closed_ = true;
  if (latest_) (*latest_->cancel)();
  if (!active_) {
    auto fired = std::make_shared<sync::Signal>();
    fired->Fire();
    return fired;
  }
  (*active_->cancel)();
  return active_->done;
}

}  // namespace kiv::clients::presentation
