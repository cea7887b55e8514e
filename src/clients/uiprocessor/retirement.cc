#include "clients/uiprocessor/retirement.h"

#include <mutex>
#include <thread>
#include <utility>

#include "clients/uiprocessor/processor.h"

namespace kiv::clients::uiprocessor {

KIV_DEFINE_SENTINEL(ErrOriginalIPCDocumentUnavailable, "original IPC document unavailable")
KIV_DEFINE_SENTINEL(ErrForeignIPCDocument, "foreign IPC document")
KIV_DEFINE_SENTINEL(ErrOriginalIPCJournalUnavailable, "original IPC journal unavailable")
KIV_DEFINE_SENTINEL(ErrOriginalIPCDocumentDrainPending, "original IPC document drain pending")

DocumentRetirement::DocumentRetirement(std::weak_ptr<Processor> owner, std::shared_ptr<NativeDocument> doc,
                                       std::shared_ptr<journal> j,
                                       std::vector<std::shared_ptr<MutationContinuation>> collected)
    : processor(std::move(owner)), document(std::move(doc)), journal_(std::move(j)),
      continuations(std::move(collected)) {}

Result<std::shared_ptr<DocumentRetirement>> Processor::BeginDocumentRetirement(
    const std::shared_ptr<NativeDocument>& document) {
  if (!document) return Fail(ErrOriginalIPCDocumentUnavailable());
  std::shared_ptr<DocumentRetirement> retirement;
  {
    std::unique_lock lock(mu);
    std::lock_guard owner(document->retirementMu);
    if (document->processor != this) return Fail(ErrForeignIPCDocument());
    if (auto existing = document->retirement.load()) {
      existing->notify();
      return existing;
    }
    auto it = journals.find(document.get());
    if (it == journals.end()) return Fail(ErrOriginalIPCJournalUnavailable());
    std::shared_ptr<journal> j = it->second;
    std::lock_guard journal_lock(j->mu);
    document->deny();
    j->active = false;
    AdvancePageGeneration(j->controlGeneration);
    std::vector<std::shared_ptr<MutationContinuation>> collected(j->continuations.begin(), j->continuations.end());
    retirement = std::make_shared<DocumentRetirement>(weak_from_this(), document, j, std::move(collected));
    document->retirement.store(retirement);
    auto doc_it = documents.find(document->WindowID);
    if (doc_it != documents.end() && doc_it->second == document) documents.erase(doc_it);
  }
  if (auto binding = document->PresentationBinding()) binding->Close();
  for (const auto& c : retirement->continuations) c->cancelWithCause(std::nullopt);
  retirement->ready.store(true);
  retirement->notify();
  return retirement;
}

const sync::Signal& DocumentRetirement::Done() {
  notify();
  return *done_;
}

Status DocumentRetirement::Result() {
  notify();
  if (done_->Fired()) return Ok();
  return Fail(ErrOriginalIPCDocumentDrainPending());
}

void DocumentRetirement::notify() {
  if (complete.load()) return;
  pending.store(true);
  bool expected = false;
  if (!running.compare_exchange_strong(expected, true)) return;
  // The worker lets go of the retirement before it fires done: whoever saw it may tear down at
  // once what the retirement referred to.
  std::thread([self = shared_from_this(), done = done_]() mutable {
    const bool completed = self->run();
    self.reset();
    if (completed) done->Fire();
  }).detach();
}

bool DocumentRetirement::run() {
  bool completed = false;
  for (;;) {
    pending.store(false);
    completed = tryComplete() || completed;
    running.store(false);
    if (!pending.load()) return completed;
    bool expected = false;
    if (!running.compare_exchange_strong(expected, true)) return completed;
  }
}

bool DocumentRetirement::tryComplete() {
  if (complete.load() || !ready.load()) return false;
  for (const auto& c : continuations) {
    if (!c->done.Fired()) return false;
  }
  if (!document->mu.TryLock()) return false;
  document->WipeKeyLocked();
  document->mu.Unlock();
  if (auto owner = processor.lock()) {
    std::unique_lock lock(owner->mu);
    auto it = owner->journals.find(document.get());
    if (it != owner->journals.end() && it->second == journal_) owner->journals.erase(it);
  }
  // The document keeps its retirement; the finished retirement lets go of the document, so the
  // two do not keep each other alive. It does so before done fires (its worker's part).
  continuations.clear();
  journal_.reset();
  document.reset();
  complete.store(true);
  return true;
}

}  // namespace kiv::clients::uiprocessor
