#include "base/context/context.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace kiv {

struct Context::State {
  // Cancels the child with its parent's reason when the parent stops.
  struct ParentStopped {
    State* self;
    State* parent;
    void operator()() const {
      std::optional<Error> reason = parent->CurrentErr();
      self->Cancel(reason ? *reason : Canceled());
    }
  };

  explicit State(Clock& c) : clock(&c) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    on_parent_stop.reset();
    if (timer) timer->Stop();
  }

  std::optional<Error> CurrentErr() const {
    std::lock_guard lock(mu);
    return err;
  }

  // The reason is recorded before the stop is requested, so Err() is set once Done() is true.
  void Cancel(const Error& reason) {
    std::shared_ptr<Timer> t;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = reason;
      t = std::move(timer);
    }
    if (t) t->Stop();
    source.request_stop();
  }

  Clock* clock;
  std::optional<MonoTime> deadline;
  // Held so that a deadline inherited from the parent (whose timer refers to the parent weakly)
  // still fires while the child lives.
  std::shared_ptr<State> parent;
  std::stop_source source;
  mutable std::mutex mu;
  std::optional<Error> err;           // guarded by mu
  std::shared_ptr<Timer> timer;       // guarded by mu; the deadline's timer while it is armed
  std::optional<std::stop_callback<ParentStopped>> on_parent_stop;
  // Set once, before the context is shared (WithValue).
  const void* value_key = nullptr;
  std::shared_ptr<void> value;
};

Context::Context(std::shared_ptr<State> state) : state_(std::move(state)) {}

Context Context::Background(Clock& clock) { return Context(std::make_shared<State>(clock)); }

Clock& Context::clock() const { return *state_->clock; }

std::stop_token Context::StopToken() const { return state_->source.get_token(); }

bool Context::Done() const { return state_->source.stop_requested(); }

std::optional<Error> Context::Err() const { return state_->CurrentErr(); }

Status Context::Check() const {
  if (std::optional<Error> err = Err()) return Fail(*err);
  return Ok();
}

std::optional<MonoTime> Context::Deadline() const { return state_->deadline; }

std::shared_ptr<void> Context::Value(const void* key) const {
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->value_key == key && key != nullptr) return s->value;
  }
  return nullptr;
}

Status Context::Sleep(Duration d) const {
  if (std::optional<Error> err = Err()) return Fail(*err);
  if (d <= Duration::zero()) return Ok();
  struct Wake {
    std::mutex mu;
    std::condition_variable_any cv;
    bool fired = false;
  };
  auto wake = std::make_shared<Wake>();
  // The callback may still be running after Stop fails, so it shares ownership of the waker.
  std::shared_ptr<Timer> timer = clock().AfterFunc(d, [wake] {
    {
      std::lock_guard lock(wake->mu);
      wake->fired = true;
    }
    wake->cv.notify_all();
  });
  Status status;
  {
    std::unique_lock lock(wake->mu);
    status = Wait(lock, wake->cv, [&] { return wake->fired; });
  }
  timer->Stop();
  return status;
}

std::pair<Context, Canceler> WithCancel(const Context& parent) {
  auto state = std::make_shared<Context::State>(parent.clock());
  state->deadline = parent.state_->deadline;
  state->parent = parent.state_;
  // Runs at once if the parent has already stopped.
  state->on_parent_stop.emplace(parent.StopToken(), Context::State::ParentStopped{state.get(), parent.state_.get()});
  return {Context(state), Canceler(state)};
}

std::pair<Context, Canceler> WithDeadline(const Context& parent, MonoTime deadline) {
  auto result = WithCancel(parent);
  const std::shared_ptr<Context::State>& state = result.first.state_;
  if (state->deadline && *state->deadline <= deadline) return result;  // the parent's comes first
  state->deadline = deadline;
  Clock& clock = parent.clock();
  Duration left = deadline - clock.Monotonic();
  if (left <= Duration::zero()) {
    state->Cancel(DeadlineExceeded());
    return result;
  }
  std::weak_ptr<Context::State> weak = state;
  std::shared_ptr<Timer> timer = clock.AfterFunc(left, [weak] {
    if (auto s = weak.lock()) s->Cancel(DeadlineExceeded());
  });
  {
    std::lock_guard lock(state->mu);
    if (!state->err) state->timer = std::exchange(timer, nullptr);
  }
  if (timer) timer->Stop();  // cancelled (by the parent) while the timer was being armed
  return result;
}

std::pair<Context, Canceler> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, parent.clock().Monotonic() + timeout);
}

Context WithoutCancel(const Context& parent) {
  auto state = std::make_shared<Context::State>(parent.clock());
  state->parent = parent.state_;  // for its values only: no stop and no deadline follow it
  return Context(state);
}

Context WithValue(const Context& parent, const void* key, std::shared_ptr<void> value) {
  auto [child, cancel] = WithCancel(parent);
  cancel.Release();  // the child ends with its parent only
  child.state_->value_key = key;
  child.state_->value = std::move(value);
  return child;
}

// ---- Canceler

Canceler::Canceler(std::shared_ptr<Context::State> state) : state_(std::move(state)) {}

Canceler::Canceler(Canceler&& other) noexcept : state_(std::move(other.state_)) {}

Canceler& Canceler::operator=(Canceler&& other) noexcept {
  if (this != &other) {
    (*this)();
    state_ = std::move(other.state_);
  }
  return *this;
}

Canceler::~Canceler() { (*this)(); }

void Canceler::operator()() const {
  if (state_) state_->Cancel(Canceled());
}

void Canceler::Release() { state_.reset(); }

// ---- StopFd

struct StopFd::Callback {
  struct Post {
    int fd;
    void operator()() const {
      uint64_t one = 1;
      ssize_t n = ::write(fd, &one, sizeof one);
      (void)n;  // a full counter is still readable
    }
  };
  Callback(std::stop_token token, int fd) : callback(std::move(token), Post{fd}) {}
  std::stop_callback<Post> callback;
};

StopFd::StopFd(const Context& ctx) : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ >= 0) callback_ = std::make_unique<Callback>(ctx.StopToken(), fd_);
}

StopFd::StopFd(StopFd&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), callback_(std::move(other.callback_)) {}

StopFd::~StopFd() {
  callback_.reset();  // waits for a callback running on another thread
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace kiv
