#include "cmd/desktop/page_ready.h"

#include <utility>

namespace kiv::cmd::desktop {

PageReadyWatch::~PageReadyWatch() {
  if (remove_) remove_();
}

void PageReadyWatch::Watch(std::uint64_t window_id, const Register& add) {
  std::function<void()> previous;
  {
    std::lock_guard lock(mu_);
    if (remove_ && window_ == window_id) return;
    previous = std::move(remove_);
    remove_ = nullptr;
    window_ = 0;
  }
  // Removed and added outside the lock: the window takes its own locks for both.
  if (previous) previous();
  std::function<void()> removal = add();
  std::lock_guard lock(mu_);
  if (remove_) {
    // A concurrent watch won; this registration is not kept.
    if (removal) removal();
    return;
  }
  window_ = window_id;
  remove_ = std::move(removal);
}

}  // namespace kiv::cmd::desktop
