// The drain of a document that went away: denied at once, its journal inactive, its key and
// journal entry kept until every command admitted before has finished and every reader of the
// document has let go; then the key is wiped and the journal removed. No time limit.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "base/error/error.h"
#include "base/sync/signal.h"

namespace kiv::clients::uiprocessor {

const Error& ErrOriginalIPCDocumentUnavailable();   // "original IPC document unavailable"
const Error& ErrForeignIPCDocument();               // "foreign IPC document"
const Error& ErrOriginalIPCJournalUnavailable();    // "original IPC journal unavailable"
const Error& ErrOriginalIPCDocumentDrainPending();  // "original IPC document drain pending"

class Processor;
class NativeDocument;
class journal;
class MutationContinuation;

class DocumentRetirement : public std::enable_shared_from_this<DocumentRetirement> {
 public:
  DocumentRetirement(std::weak_ptr<Processor> owner, std::shared_ptr<NativeDocument> doc, std::shared_ptr<journal> j,
                     std::vector<std::shared_ptr<MutationContinuation>> collected);

  // Closed at completion; asks for a drain step first.
  const sync::Signal& Done();
  // Success once complete, else "original IPC document drain pending"; asks for a drain step.
  Status Result();
  // Requests a drain step; starts the single worker when none runs. Never waits.
  void notify();

 private:
  friend class Processor;
  // Drain steps until none is asked for; whether one of them completed the retirement.
  bool run();
  bool tryComplete();

  std::weak_ptr<Processor> processor;
  std::shared_ptr<NativeDocument> document;
  std::shared_ptr<journal> journal_;
  std::vector<std::shared_ptr<MutationContinuation>> continuations;
  // Fired by the worker once it has let go of the retirement, apart from it so it still can then.
  const std::shared_ptr<sync::Signal> done_ = std::make_shared<sync::Signal>();
  std::atomic<bool> complete{false};
  std::atomic<bool> ready{false};
  std::atomic<bool> pending{false};
  std::atomic<bool> running{false};
};

}  // namespace kiv::clients::uiprocessor
