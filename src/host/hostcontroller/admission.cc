// The admission gate: one console check run on the UI thread, waited for until it answers or
// the gate closes; and the console admission of the host manager's own window.
#include <utility>

#include "base/sync/select.h"
#include "host/hostcontroller/controller.h"
#include "host/hostmanager/console.h"

namespace kiv::host::hostcontroller {

namespace {

Result<uint32_t> ConsoleWindow() { return Fail(preview::NewCheckError("console-window")); }

// The single-slot mailbox of one check: the UI thread's side never blocks on delivering.
struct Mailbox {
  std::mutex mu;
  std::optional<Result<uint32_t>> result;
  sync::Signal arrived;
};

}  // namespace

AdmissionGate::AdmissionGate() : done_(std::make_shared<sync::Signal>()) {}

Result<uint32_t> AdmissionGate::Check(const std::function<void(std::function<void()>)>& run,
                                      const std::function<Result<uint32_t>()>& check) {
  if (done_->Fired()) return ConsoleWindow();
  auto mailbox = std::make_shared<Mailbox>();
  std::shared_ptr<sync::Signal> closed = done_;
  run([mailbox, closed, check] {
    if (closed->Fired()) return;
    Result<uint32_t> result = check ? check() : ConsoleWindow();
    {
      std::lock_guard<std::mutex> lock(mailbox->mu);
      mailbox->result = std::move(result);
    }
    mailbox->arrived.Fire();
  });
  Result<size_t> first = sync::Select(Context::Background(), {mailbox->arrived, *closed});
  if (!first || *first != 0 || closed->Fired()) return ConsoleWindow();
  std::lock_guard<std::mutex> lock(mailbox->mu);
  return *mailbox->result;
}

void AdmissionGate::Close() { done_->Fire(); }

Result<uint32_t> CheckWindow(const hostmanager::PreviewSetting& setting, const hostmanager::ConsoleFacts& facts,
                             uint64_t window, bool current) {
  return hostmanager::checkPreviewWindow(setting, window, current, [&facts](const std::string& user_sid) {
    return hostmanager::consoleAdmission(facts, user_sid);
  });
}

}  // namespace kiv::host::hostcontroller
