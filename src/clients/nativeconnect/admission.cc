#include "clients/nativeconnect/admission.h"

#include <atomic>
#include <utility>

namespace kiv::clients::nativeconnect {
namespace {

// Runs `act` the first time it is called.
Release Once(std::function<void()> act) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  return [done, act = std::move(act)] {
    if (!done->exchange(true)) act();
  };
}

}  // namespace

const Error& ErrClientRestartingForUpdate() {
  static const Error err = Error::New("client restarting for update");
  return err;
}
const Error& ErrDocumentCallLimit() {
  static const Error err = Error::New("document call limit");
  return err;
}
const Error& ErrDocumentReadLimit() {
  static const Error err = Error::New("document read limit");
  return err;
}
const Error& ErrClientUpdateBusy() {
  static const Error err = Error::New("client update busy");
  return err;
}
const Error& ErrClientWorkActive() {
  static const Error err = Error::New("client work active");
  return err;
}

bool Admission::Shared::WorkActive() const {
  for (const auto& [key, state] : byDocument) {
    if (state.calls != state.reads) return true;
  }
  return false;
}

Admission::Admission(std::vector<std::uint32_t> read_methods) : shared_(std::make_shared<Shared>()) {
  shared_->readMethods.insert(read_methods.begin(), read_methods.end());
}

Result<Release> Admission::Acquire(std::uint64_t key, std::uint32_t method_id) {
  std::lock_guard lock(shared_->mu);
  if (shared_->updateFenced) return Fail(ErrClientRestartingForUpdate());
  const auto it = shared_->byDocument.find(key);
  const admissionState state = it == shared_->byDocument.end() ? admissionState{} : it->second;
  const bool read = shared_->readMethods.contains(method_id);
  if (state.calls >= kDocumentCallLimit) return Fail(ErrDocumentCallLimit());
  if (read && state.reads >= kDocumentReadLimit) return Fail(ErrDocumentReadLimit());
  shared_->byDocument[key] = admissionState{state.calls + 1, state.reads + (read ? 1 : 0)};
  std::weak_ptr<Shared> weak = shared_;
  return Once([weak, key, read] {
    auto shared = weak.lock();
    if (!shared) return;
    std::lock_guard lock(shared->mu);
    auto at = shared->byDocument.find(key);
    if (at == shared->byDocument.end()) return;
    if (at->second.calls <= 1) {
      shared->byDocument.erase(at);
      return;
    }
    at->second.calls -= 1;
    if (read) at->second.reads -= 1;
  });
}

Result<Release> Admission::FenceForUpdate() {
  std::lock_guard lock(shared_->mu);
  if (shared_->updateFenced) return Fail(ErrClientUpdateBusy());
  if (shared_->WorkActive()) return Fail(ErrClientWorkActive());
  shared_->updateFenced = true;
  std::weak_ptr<Shared> weak = shared_;
  return Once([weak] {
    auto shared = weak.lock();
    if (!shared) return;
    std::lock_guard lock(shared->mu);
    shared->updateFenced = false;
  });
}

bool Admission::UpdateIdle() const {
  std::lock_guard lock(shared_->mu);
  return !shared_->updateFenced && !shared_->WorkActive();
}

int Admission::CallsInFlight(std::uint64_t key) const {
  std::lock_guard lock(shared_->mu);
  const auto it = shared_->byDocument.find(key);
  return it == shared_->byDocument.end() ? 0 : it->second.calls;
}

std::size_t Admission::Documents() const {
  std::lock_guard lock(shared_->mu);
  return shared_->byDocument.size();
}

std::unique_ptr<Admission> NewAdmission() { return NewAdmissionWithReadMethods({0xC3000008}); }

std::unique_ptr<Admission> NewAdmissionWithReadMethods(std::vector<std::uint32_t> read_methods) {
  return std::make_unique<Admission>(std::move(read_methods));
}

}  // namespace kiv::clients::nativeconnect
