#include "clients/desktopstate/document.h"

#include <vector>

namespace kiv::clients::desktopstate {

KIV_DEFINE_SENTINEL(ErrDocumentAuthorityRevoked, "DOCUMENT_AUTHORITY_REVOKED")
KIV_DEFINE_SENTINEL(ErrSessionEngineUnavailable, "session engine unavailable")

Document::Document(Key, std::string id, std::uint64_t epoch, void* window, kiv::Context context, Canceler canceler)
    : ID(std::move(id)), Epoch(epoch), Window(window), ctx(std::move(context)), cancel(std::move(canceler)) {}

std::shared_ptr<Document> NewDocument(std::string id, std::uint64_t epoch, void* window) {
  auto bounded = WithCancel(kiv::Context::Background());
  bool alive = !id.empty() && epoch != 0;
  auto document = std::make_shared<Document>(Document::Key{}, std::move(id), epoch, window, bounded.first,
                                             std::move(bounded.second));
  document->alive.store(alive);
  return document;
}

std::shared_ptr<Document> DocumentForNative(const std::shared_ptr<uiprocessor::NativeDocument>& native) {
  if (!native) return nullptr;
  auto bounded = WithCancel(native->Context());
  auto document = std::make_shared<Document>(Document::Key{}, native->ContextID, native->ContextGeneration,
                                             native->NativeWindow, bounded.first, std::move(bounded.second));
  document->native = native;
  document->presentationBinding = native->PresentationBinding();
  std::weak_ptr<uiprocessor::NativeDocument> weak = native;
  document->nativeCurrent = [weak] {
    auto held = weak.lock();
    return held && held->Current();
  };
  document->nativeCommit = [weak](const std::function<Status()>& fn) -> Status {
    auto held = weak.lock();
    if (!held) return Fail(uiprocessor::ErrNativeDocumentAuthorityRevoked());
    return held->Commit(fn);
  };
  return document;
}

bool Document::Current() const {
  if (!alive.load() || ctx.Done()) return false;
  if (nativeCurrent && !nativeCurrent()) return false;
  return !presentationBinding || presentationBinding->LifetimeCurrent();
}

Status Document::LocalCommit(const std::function<Status()>& fn) {
  mu.RLock();
  Status result = (fn && Current()) ? fn() : Fail(ErrDocumentAuthorityRevoked());
  mu.RUnlock();
  return result;
}

Status Document::Commit(const std::function<Status()>& fn) {
  if (nativeCommit) return nativeCommit([this, &fn] { return LocalCommit(fn); });
  return LocalCommit(fn);
}

void Document::fire(const std::shared_ptr<documentRetirer>& retirer) {
  std::lock_guard lock(retirer->mu);
  std::function<void()> fn = std::move(retirer->fn);
  retirer->fn = nullptr;
  if (fn) fn();
}

void Document::detach(const std::shared_ptr<documentRetirer>& retirer) {
  std::lock_guard lock(retirer->mu);
  retirer->fn = nullptr;
}

std::function<void()> Document::OnRetired(std::function<void()> callback) {
  if (!callback) return nullptr;
  auto retirer = std::make_shared<documentRetirer>();
  retirer->fn = std::move(callback);
  mu.Lock();
  if (!alive.load() || ctx.Done()) {
    mu.Unlock();
    fire(retirer);
    return [retirer] { detach(retirer); };
  }
  std::uint64_t number = ++nextRetirer;
  retirers.emplace(number, retirer);
  mu.Unlock();
  std::weak_ptr<Document> weak = weak_from_this();
  auto once = std::make_shared<std::once_flag>();
  return [weak, number, retirer, once] {
    std::call_once(*once, [&] {
      if (auto document = weak.lock()) {
        document->mu.Lock();
        document->retirers.erase(number);
        document->mu.Unlock();
      }
      detach(retirer);
    });
  };
}

void Document::Revoke() {
  mu.Lock();
  if (retirementDone) {
    std::shared_ptr<sync::Signal> done = retirementDone;
    mu.Unlock();
    (void)done->Wait(kiv::Context::Background());
    return;
  }
  std::shared_ptr<sync::Signal> done = std::make_shared<sync::Signal>();
  retirementDone = done;
  alive.store(false);
  cancel();
  std::map<std::uint64_t, std::shared_ptr<documentRetirer>> taken = std::move(retirers);
  retirers.clear();
  mu.Unlock();
  for (auto& [number, retirer] : taken) fire(retirer);
  done->Fire();
}

std::shared_ptr<sessions::RetirementAccess> Document::RetirementAccess() const {
  std::lock_guard lock(retirementMu);
  return retirementAccess;
}

bool Document::executePresentationInput(const std::function<bool()>& action) {
  if (!action) return false;
  if (presentationBinding) return presentationBinding->ExecuteInputLifetime(ID, Epoch, Window, action);
  return action();
}

void nativeStageDocumentReaders::release() {
  if (released.exchange(true)) return;
  if (document) document->mu.RUnlock();
  native.Release();
}

std::shared_ptr<nativeStageDocumentReaders> tryNativeStageDocumentReaders(
    const std::shared_ptr<Document>& document, const std::shared_ptr<uiprocessor::NativeDocument>& native) {
  if (!document || !native || document->native != native) return nullptr;
  auto [native_hold, taken] = native->TryReadLockForNativeStage();
  if (!taken) return nullptr;
  if (!document->mu.TryRLock()) {
    native_hold.Release();
    return nullptr;
  }
  if (!document->alive.load() || document->ctx.Done()) {
    document->mu.RUnlock();
    native_hold.Release();
    return nullptr;
  }
  auto readers = std::make_shared<nativeStageDocumentReaders>();
  readers->document = document;
  readers->native = std::move(native_hold);
  return readers;
}

}  // namespace kiv::clients::desktopstate
