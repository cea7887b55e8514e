#include "host/hostmanager/lifecycle.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "base/sync/select.h"
#include "fmt/format.h"

namespace kiv::host::hostmanager {
namespace {

// Joins a failure of the cleanup to the result, as "cleanup-failed".
Status WithCleanup(Status result, const Status& cleanup) {
  if (cleanup) return result;
  Error failed = NewCheckError("cleanup-failed", cleanup.error());
  if (result) return Fail(failed);
  return Fail(Error::Join({result.error(), failed}));
}

void Report(const Options& options, std::string_view phase) {
  if (options.preview && options.preview->Phase) options.preview->Phase(phase);
}

struct Stopped {
  bool stopped = false;
};

// One connector run.
Result<Stopped> execute(const Context& life, prepared& state, bool pairing, StopSignal& signal, OutputWriter output,
                        OutputWriter error, const dependencies& deps, ProbeTasks& strays) {
  if (life.Done()) return Stopped{true};
  if (std::optional<bool> waiting = signal.TryReceive(); waiting && *waiting) return Stopped{true};
  Result<std::shared_ptr<Child>> started = deps.start(state, pairing, output, error);
  if (!started) return Fail(started.error());
  std::shared_ptr<Child> child = *started;
  const Context steady = WithoutCancel(life);
  Clock& clock = life.clock();

  auto body = [&]() -> Result<Stopped> {
    const MonoTime begun = clock.Monotonic();
    MonoTime next_tick = begun + deps.interval;
    const MonoTime pair_deadline = begun + deps.pairLimit;
    if (!pairing && output) output("connector running; awaiting client connection\n");
    for (;;) {
      std::vector<sync::Case> cases{child->Done().ready(), signal, sync::Case::Done(life),
                                    sync::Case::After(next_tick - clock.Monotonic())};
      if (pairing) cases.push_back(sync::Case::After(pair_deadline - clock.Monotonic()));
      Result<size_t> ready = sync::Select(steady, cases);
      if (!ready) return Fail(ready.error());
      switch (*ready) {
        case 0: {
          const Exit exit = child->Done().value();
          if (life.Done()) return Stopped{true};
          if (std::optional<bool> waiting = signal.TryReceive(); waiting && *waiting) return Stopped{true};
          if (exit.Err) return Fail(*exit.Err);
          if (pairing && exit.Code == 0) return Stopped{false};
          return Fail(Error::New(fmt::format("connector exited unexpectedly (code {})", exit.Code)));
        }
        case 1: {
          std::optional<bool> line = signal.TryReceive();
          if (!line) continue;
          if (*line) return Stopped{true};
          if (error) error(std::string(kStopHint) + "\n");
          continue;
        }
        case 2:
          return Stopped{true};
        case 3: {
          const MonoTime now = clock.Monotonic();
          next_tick = next_tick + deps.interval;
          if (next_tick <= now) next_tick = now + deps.interval;  // ticks missed while sampling are dropped
          if (Status s = sample(life, deps, strays); !s) {
            if (life.Done()) return Stopped{true};
            return Fail(s.error());
          }
          continue;
        }
        default:
          return Fail(Error::New("pairing wall deadline exceeded"));
      }
    }
  };
  Result<Stopped> result = body();
  auto stop_ctx_scope = WithTimeout(steady, deps.stopLimit);
  Context& stop_ctx = stop_ctx_scope.first;
  Status stopped = child->Stop(stop_ctx);
  if (stopped) return result;
  Status combined = WithCleanup(result ? Ok() : Status(Fail(result.error())), stopped);
  return Fail(combined.error());
}

}  // namespace

void ProbeTasks::Add(std::thread task) {
  std::lock_guard lock(mu_);
  tasks_.push_back(std::move(task));
}

void ProbeTasks::Join() {
  std::vector<std::thread> tasks;
  {
    std::lock_guard lock(mu_);
    tasks.swap(tasks_);
  }
  for (std::thread& t : tasks) t.join();
}

Status sample(const Context& ctx, const dependencies& deps, ProbeTasks& strays) {
  auto limited_scope = WithTimeout(ctx, deps.sampleLimit);
  Context& limited = limited_scope.first;
  Canceler& cancel = limited_scope.second;
  // The probe's own task hands its result to a slot with room for it, so it never blocks after
  // the sampler has left.
  auto slot = std::make_shared<sync::BoundedQueue<Status>>(1);
  std::thread task([probe = deps.probe, limited = limited, slot] { slot->TrySend(probe ? probe(limited) : Ok()); });
  Result<size_t> ready = sync::Select(WithoutCancel(ctx), {*slot, sync::Case::Done(limited)});
  if (!ready || *ready == 1 || limited.Done()) {
    cancel();
    strays.Add(std::move(task));
    std::optional<Error> why = limited.Err();
    return Fail(Error::Wrap("RDP readiness sample uncompleted: ", why ? *why : DeadlineExceeded()));
  }
  task.join();
  std::optional<Status> result = slot->TryReceive();
  if (result && !*result) return Fail(Error::Wrap("RDP readiness lost: ", result->error()));
  return Ok();
}

bool stopLines::Feed(std::string_view bytes) {
  for (char c : bytes) {
    if (c == '\r' || c == '\n') {
      std::string line = std::move(line_);
      line_.clear();
      pending_ = false;
      if (!on_line_(line)) return false;
    } else if (c == '\x03') {
      line_.clear();
      pending_ = false;
      if (!on_line_(std::string_view("\x03", 1))) return false;
    } else {
      line_.push_back(c);
      pending_ = true;
      if (line_.size() > kStopLineLimit) return false;
    }
  }
  return true;
}

void stopLines::Finish() {
  if (pending_) {
    pending_ = false;
    (void)on_line_(line_);
  }
  line_.clear();
}

void readStop(const Context& ctx, int input, StopSignal& signal) {
  bool stop = false;
  stopLines lines([&](std::string_view line) {
    if (line == "STOP" || line == std::string_view("\x03", 1)) {
      stop = true;
      return false;
    }
    (void)signal.TrySend(false);
    return true;
  });
  StopFd stop_fd(ctx);
  char buffer[4096];
  while (stop_fd.ok() && !ctx.Done()) {
    pollfd fds[2] = {{input, POLLIN, 0}, {stop_fd.fd(), POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (fds[1].revents & POLLIN) != 0) break;
    if (fds[0].revents == 0) continue;
    const ssize_t got = ::read(input, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      lines.Finish();
      break;
    }
    if (!lines.Feed(std::string_view(buffer, static_cast<size_t>(got))) || stop) break;
  }
  if (!signal.TrySend(true)) (void)signal.Send(ctx, true);
}

struct outputQueue::State {
  State(const Context& parent) : scope(WithCancel(parent)) {}
  std::pair<Context, Canceler> scope;
  sync::BoundedQueue<std::string> chunks{kOutputQueueDepth};
  OutputWriter writer;
  std::thread drain;
};

outputQueue::outputQueue(const Context& ctx, OutputWriter writer) : state_(std::make_shared<State>(ctx)) {
  state_->writer = std::move(writer);
  State* s = state_.get();
  s->drain = std::thread([s] {
    for (;;) {
      Result<std::string> chunk = s->chunks.Receive(s->scope.first);
      if (!chunk) return;
      if (s->writer) s->writer(*chunk);
    }
  });
}

outputQueue::~outputQueue() {
  state_->scope.second();
  state_->drain.join();
}

size_t outputQueue::Write(std::string_view bytes) {
  if (!state_->scope.first.Done()) {
    (void)state_->chunks.TrySend(std::string(bytes.substr(0, kOutputChunkLimit)));
  }
  return bytes.size();
}

OutputWriter outputQueue::writer() {
  std::weak_ptr<State> weak = state_;
  return [weak](std::string_view bytes) {
    std::shared_ptr<State> s = weak.lock();
    if (s && !s->scope.first.Done()) (void)s->chunks.TrySend(std::string(bytes.substr(0, kOutputChunkLimit)));
  };
}

Status runLifecycle(const Context& ctx, const Options& options, int stop_input, OutputWriter output,
                    OutputWriter error, const dependencies& deps) {
  auto life_scope = WithCancel(ctx);
  Context& life = life_scope.first;
  Canceler& cancel_life = life_scope.second;
  ProbeTasks strays;
  Result<std::shared_ptr<prepared>> made = deps.prepare(options);
  if (!made) return Fail(made.error());
  std::shared_ptr<prepared> state = *made;

  auto out_ctx_scope = WithCancel(ctx);
  Context& out_ctx = out_ctx_scope.first;
  Canceler& cancel_out = out_ctx_scope.second;
  std::optional<outputQueue> out_queue;
  std::optional<outputQueue> err_queue;
  auto signal = std::make_shared<StopSignal>(1);
  std::thread reader;

  auto body = [&]() -> Status {
    if (Status s = sample(life, deps, strays); !s) return life.Done() ? Ok() : s;
    if (output) output(std::string(deps.message.empty() ? kDefaultBanner : deps.message) + "\n");
    out_queue.emplace(out_ctx, output);
    err_queue.emplace(out_ctx, error);
    reader = std::thread([&life = life, &cancel_life = cancel_life, stop_input, signal] {
      readStop(life, stop_input, *signal);
      cancel_life();
    });
    const OutputWriter out = out_queue->writer();
    const OutputWriter err = err_queue->writer();
    const bool pair = options.Pair || (options.preview && state->needsPair().value_or(false));
    if (pair) {
      Report(options, "pairing");
      Result<Stopped> run = execute(life, *state, true, *signal, out, err, deps, strays);
      if (!run) return Fail(run.error());
      if (run->stopped) return Ok();
    }
    Report(options, "starting");
    if (Status s = state->revalidate(true); !s) return s;
    if (Status s = sample(life, deps, strays); !s) return life.Done() ? Ok() : s;
    Result<Stopped> run = execute(life, *state, false, *signal, out, err, deps, strays);
    if (!run) return Fail(run.error());
    return Ok();
  };
  Status result = body();
  cancel_out();
  out_queue.reset();
  err_queue.reset();
  result = WithCleanup(std::move(result), state->close());
  cancel_life();
  if (reader.joinable()) reader.join();
  strays.Join();
  return result;
}

}  // namespace kiv::host::hostmanager
