#include "base/diag/writer.h"

#include <atomic>
#include <string>

#include "base/context/context.h"
#include "base/sync/queue.h"
#include "base/sync/select.h"
#include "base/sync/signal.h"

namespace kiv::diag {

namespace {

std::string OneLine(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (char c : line) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// Shared with the worker, which may outlive the Writer when Close gives up on a stuck sink.
struct Writer::State {
  State(std::shared_ptr<Sink> s, size_t capacity, std::pair<Context, Canceler> child)
      : sink(std::move(s)), queue(capacity), ctx(std::move(child.first)), cancel(std::move(child.second)) {}

  void DropQueued() {
    while (queue.TryReceive()) dropped.fetch_add(1, std::memory_order_relaxed);
  }

  std::shared_ptr<Sink> sink;
  sync::BoundedQueue<std::string> queue;
  std::atomic<uint64_t> dropped{0};
  sync::Signal finished;
  Context ctx;  // stops when Close gives up
  Canceler cancel;
};

Writer::Writer(std::shared_ptr<Sink> sink, size_t capacity, Clock& clock)
    : clock_(clock),
      state_(std::make_shared<State>(std::move(sink), capacity, WithCancel(Context::Background(clock)))) {
  worker_ = std::thread(Run, state_);
}

Writer::~Writer() { Close(); }

void Writer::Run(std::shared_ptr<State> state) {
  for (;;) {
    Result<std::string> line = state->queue.Receive(state->ctx);
    if (!line) break;  // closed and drained, or given up on
    if (state->ctx.Done()) {
      state->dropped.fetch_add(1, std::memory_order_relaxed);
      state->DropQueued();
      break;
    }
    state->sink->WriteLine(*line);
  }
  state->finished.Fire();
}

bool Writer::Write(std::string_view line) {
  if (state_->queue.TrySend(OneLine(line))) return true;
  state_->dropped.fetch_add(1, std::memory_order_relaxed);
  return false;
}

uint64_t Writer::Dropped() const { return state_->dropped.load(std::memory_order_relaxed); }

void Writer::Close() {
  std::lock_guard lock(close_mu_);
  if (!worker_.joinable()) return;
  state_->queue.Close();
  auto first = sync::Select(Context::Background(clock_), {state_->finished, sync::Case::After(kCloseFlush)});
  if (first && *first == 0) {
    worker_.join();
    return;
  }
  // The sink is stuck: stop the worker after its current line and drop the rest.
  state_->cancel();
  state_->DropQueued();
  worker_.detach();
}

}  // namespace kiv::diag
