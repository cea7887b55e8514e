#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "base/sync/select.h"
#include "host/hostmanager/child.h"
#include "platform/console/console.h"
#include "platform/io/io.h"
#include "platform/process/spawn.h"
#include "platform/winerror/winerror.h"

extern char** environ;

namespace kiv::host::hostmanager {

KIV_DEFINE_SENTINEL(ErrStreamClosed, "stream closed")

namespace {

// The child's own step before exec: held until the containment check let it go.
constexpr int32_t kStepResume = 1;
constexpr size_t kMaxJobProcessIDs = 1025;
constexpr Duration kPoll = std::chrono::milliseconds(25);
constexpr Duration kStartupReap = std::chrono::milliseconds(3000);
// How long Stop lets the child end by itself once asked to, and what of the stop's deadline it
// keeps for the job's end.
constexpr Duration kStopGrace = std::chrono::seconds(2);
constexpr Duration kStopReserve = std::chrono::seconds(1);
// A stopped child's exit code, whether the job's kill or its own end after the request ended it.
constexpr int kStoppedExitCode = 1;

// "%v" of a pid list: its elements in square brackets, separated by blanks.
std::string PidList(const std::vector<pid_t>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) out += (i ? " " : "") + std::to_string(ids[i]);
  return out + "]";
}

std::string Describe(const std::optional<kiv::Error>& err) { return err ? err->Text() : "<nil>"; }

kiv::Error Joined(std::vector<kiv::Error> errors) {
  return errors.size() == 1 ? errors[0] : kiv::Error::Join(std::move(errors));
}

// Copies a stream into its writer until the stream ends or is closed.
void Copy(std::shared_ptr<Stream> from, OutputWriter to) {
  char buf[4096];
  for (;;) {
    Result<size_t> n = from->Read(std::span<char>(buf, sizeof buf));
    if (!n || *n == 0) return;
    if (to) to(std::string_view(buf, *n));
  }
}

}  // namespace

bool ExitSlot::Set(Exit exit) {
  {
    std::lock_guard lock(mu_);
    if (value_) return false;
    value_ = std::move(exit);
  }
  ready_.Fire();
  return true;
}

Result<Exit> ExitSlot::Wait(const Context& ctx) const {
  if (Status s = ready_.Wait(ctx); !s) return Fail(s.error());
  return value();
}

Exit ExitSlot::value() const {
  std::lock_guard lock(mu_);
  return value_.value_or(Exit{});
}

Stream::Stream(std::string name, durable::UniqueFd fd)
    : name_(std::move(name)), fd_(fd.Release()), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ >= 0) ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

Stream::~Stream() {
  if (fd_ >= 0) ::close(fd_);
  if (wake_ >= 0) ::close(wake_);
}

bool Stream::Enter() {
  std::lock_guard lock(mu_);
  if (closed_ || fd_ < 0 || wake_ < 0) return false;
  ++inside_;
  return true;
}

void Stream::Leave() {
  std::lock_guard lock(mu_);
  if (--inside_ == 0) cv_.notify_all();
}

Result<size_t> Stream::Read(std::span<char> out) {
  if (!Enter()) return Fail(ErrStreamClosed());
  struct Guard {
    Stream* s;
    ~Guard() { s->Leave(); }
  } guard{this};
  for (;;) {
    ssize_t n = ::read(fd_, out.data(), out.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return Fail(platform::ErrnoError("read " + name_, errno));
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return Fail(platform::ErrnoError("poll " + name_, errno));
    if (p[1].revents != 0) return Fail(ErrStreamClosed());
  }
}

Status Stream::Write(const Context& ctx, std::string_view bytes) {
  if (!Enter()) return Fail(ErrStreamClosed());
  struct Guard {
    Stream* s;
    ~Guard() { s->Leave(); }
  } guard{this};
  StopFd stop(ctx);
  if (!stop.ok()) return Fail(platform::ErrnoError("eventfd", EMFILE));
  while (!bytes.empty()) {
    if (Status s = ctx.Check(); !s) return s;
    ssize_t n = platform::WriteWithoutSigpipe(fd_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return Fail(platform::ErrnoError("write " + name_, errno));
    pollfd p[3] = {{fd_, POLLOUT, 0}, {wake_, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
    if (::poll(p, 3, -1) < 0 && errno != EINTR) return Fail(platform::ErrnoError("poll " + name_, errno));
    if (p[1].revents != 0) return Fail(ErrStreamClosed());
    if (p[2].revents != 0) return Fail(ctx.Err().value_or(Canceled()));
  }
  return Ok();
}

Status Stream::Close() {
  std::unique_lock lock(mu_);
  if (closed_) return Ok();
  closed_ = true;
  if (wake_ >= 0) {
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
  // Every call inside sees the wake at once and leaves.
  cv_.wait(lock, [&] { return inside_ == 0; });
  Status result = Ok();
  if (fd_ >= 0 && ::close(fd_) != 0) result = Fail(platform::ErrnoError("close " + name_, errno));
  fd_ = -1;
  return result;
}

std::vector<std::string> ProcessEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

std::vector<std::string> FilterChildEnvironment(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  for (const std::string& entry : entries) {
    std::string name = entry.substr(0, entry.find('='));
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (name.rfind("GO", 0) == 0 || name.rfind("LD_", 0) == 0 || name.rfind("DYLD_", 0) == 0) continue;
    out.push_back(entry);
  }
  return out;
}

std::vector<std::string> childEnvironment() { return FilterChildEnvironment(ProcessEnvironment()); }

std::string ConnectorCgroupParent() {
  Result<std::string> mount = platform::UnifiedCgroupMount();
  if (!mount) return {};
  Result<platform::Process> self = platform::Process::Self();
  if (!self) return {};
  Result<platform::ProcessFacts> facts = self->Facts();
  if (!facts) return {};
  return platform::JobCgroupParentOf(*mount, facts->cgroup);
}

nativeChild::~nativeChild() = default;

Result<std::vector<pid_t>> nativeChild::jobProcessIDs() const {
  std::lock_guard lock(mu);
  Result<std::vector<pid_t>> ids = job.ProcessIDs();
  if (!ids) return Fail(ids.error());
  if (ids->size() > kMaxJobProcessIDs) return Fail(Error::New("incomplete Job PID inventory"));
  return ids;
}

Result<bool> nativeChild::jobContains(pid_t pid) const {
  Result<std::vector<pid_t>> ids = jobProcessIDs();
  if (!ids) return Fail(ids.error());
  return std::find(ids->begin(), ids->end(), pid) != ids->end();
}

void nativeChild::AddStream(std::shared_ptr<Stream> stream) {
  std::lock_guard lock(mu);
  streams.push_back(std::move(stream));
}

void nativeChild::wait(std::shared_ptr<nativeChild> self) {
  Status waited = process->WaitExit(waiting_->first);
  {
    std::lock_guard lock(mu);
    if (closed) {
      // Stop gave up on the process and let its handles go: it is reaped when it ends.
      platform::ReapInBackground(pid_);
      done.Set(Exit{0, Error::New("process reaping incomplete")});
    } else if (!waited) {
      done.Set(Exit{0, waited.error()});
    } else {
      Result<int> status = platform::WaitChild(pid_);
      const int code = asked_to_end_ ? kStoppedExitCode : job.ExitCodeOf(status.value_or(0));
      done.Set(Exit{static_cast<uint32_t>(code), std::nullopt});
    }
  }
  reaped_.Fire();
  (void)self;
}

Status nativeChild::Stop(const Context& ctx) {
  std::call_once(stopOnce, [&] { stopErr = StopOnce(ctx); });
  return stopErr;
}

// The child is asked to end first (SIGTERM: kiv-link then closes its sessions, so that their
// devices hear the end at once) and given a short while to; then its job is terminated, which ends
// a child that did not end and whatever it left behind.
void nativeChild::AskToEnd(const Context& ctx) {
  // A stop whose time is already up has none to give: the job is terminated at once.
  if (ctx.Done()) return;
  {
    std::lock_guard lock(mu);
    // Before the wait task has seen the exit the process is not reaped: its pidfd still names it.
    if (done.IsSet() || !process) return;
    asked_to_end_ = true;
    if (!process->Signal(SIGTERM)) return;
  }
  // A deadline keeps a second for the job's end after the wait, or half of itself when shorter.
  Duration grace = kStopGrace;
  if (std::optional<MonoTime> deadline = ctx.Deadline()) {
    const Duration left = *deadline - ctx.clock().Monotonic();
    grace = std::min(grace, std::max(left - kStopReserve, left / 2));
  }
  auto bounded = WithTimeout(ctx, grace);
  (void)reaped_.Wait(bounded.first);
}

Status nativeChild::StopOnce(const Context& ctx) {
  std::vector<kiv::Error> failures;
  AskToEnd(ctx);
  {
    std::lock_guard lock(mu);
    if (Status s = job.Terminate(); !s) failures.push_back(s.error());
  }
  if (Status s = reaped_.Wait(ctx); !s) failures.push_back(Error::Wrap("process wait deadline: ", s.error()));
  for (;;) {
    Result<uint32_t> active = [&] {
      std::lock_guard lock(mu);
      return job.ActiveProcesses();
    }();
    if (!active) {
      failures.push_back(active.error());
      break;
    }
    if (*active == 0) break;
    if (Status s = ctx.Sleep(kPoll); !s) {
      Result<std::vector<pid_t>> ids = jobProcessIDs();
      std::optional<kiv::Error> inventory = ids ? std::nullopt : std::optional<kiv::Error>(ids.error());
      failures.push_back(Error::Wrap(fmt::format("Job still has {} processes; owned PIDs {} (inventory error {}): ",
                                                 *active, PidList(ids ? *ids : std::vector<pid_t>{}),
                                                 Describe(inventory)),
                                     s.error()));
      break;
    }
  }
  std::vector<std::shared_ptr<Stream>> to_close;
  {
    std::lock_guard lock(mu);
    if (Status s = job.Close(); !s) failures.push_back(s.error());
    closed = true;
    if (waiting_) waiting_->second();
    to_close = streams;
  }
  // Each stream closes in a task of its own; the results are collected one by one within ctx.
  struct Closing {
    sync::Signal finished;
    Status result;
  };
  std::vector<std::shared_ptr<Closing>> closing;
  for (const std::shared_ptr<Stream>& stream : to_close) {
    auto c = std::make_shared<Closing>();
    closing.push_back(c);
    std::thread([stream, c] {
      c->result = stream->Close();
      c->finished.Fire();
    }).detach();
  }
  for (const std::shared_ptr<Closing>& c : closing) {
    if (Status s = c->finished.Wait(ctx); !s) {
      failures.push_back(Error::Wrap("stream cleanup deadline: ", s.error()));
      break;
    }
    if (!c->result) failures.push_back(c->result.error());
  }
  if (failures.empty()) return Ok();
  return Fail(Joined(std::move(failures)));
}

Result<std::shared_ptr<nativeChild>> createChildWithInput(const ChildLaunch& launch) {
  // A folder where no job cgroup can be made (a limit on descendants, a folder gone) leaves the
  // plain job: the connector still runs, with the weaker reach.
  Result<platform::Job> made = [&] {
    Result<platform::Job> in_cgroup = platform::Job::Create(true, launch.cgroup_parent);
    if (in_cgroup || launch.cgroup_parent.empty()) return in_cgroup;
    return platform::Job::Create(true);
  }();
  if (!made) return Fail(made.error());
  made->SetKillExitCode(kStoppedExitCode);
  std::shared_ptr<nativeChild> child(new nativeChild(std::move(*made), *launch.clock));

  std::optional<pid_t> created;
  // Clean-up after a failure: the job is terminated, a created process ended and waited for at
  // most 3 s, and every handle and stream closed.
  auto fail = [&](kiv::Error err) -> Result<std::shared_ptr<nativeChild>> {
    std::vector<kiv::Error> cleanup;
    if (Status s = child->job.Terminate(); !s) cleanup.push_back(s.error());
    if (created) {
      platform::KillChild(*created);
      Status waited = Ok();
      if (child->process) {
        auto bounded = WithTimeout(Context::Background(*launch.clock), kStartupReap);
        const Context& ctx = bounded.first;
        waited = child->process->WaitExit(ctx);
      }
      if (!waited) {
        // The wait's status as the system's wait gives it: WAIT_TIMEOUT (258) when the time ran
        // out, WAIT_FAILED otherwise.
        const int status = IsContextError(waited.error()) ? 258 : -1;
        cleanup.push_back(Error::New(
            fmt::format("startup process reaping incomplete: status={} err={}", status, waited.error().Text())));
        platform::ReapInBackground(*created);
      } else {
        platform::ReapChild(*created);
      }
    }
    if (Status s = child->job.Close(); !s) cleanup.push_back(s.error());
    for (const std::shared_ptr<Stream>& s : child->streams) {
      if (Status c = s->Close(); !c) cleanup.push_back(c.error());
    }
    if (cleanup.empty()) return Fail(err);
    return Fail(Error::Join({err, Error::Wrap("cleanup incomplete: ", Joined(std::move(cleanup)))}));
  };

  // The image and the working folder, by descriptor.
  durable::UniqueFd image(::open(launch.executable.c_str(), O_RDONLY | O_CLOEXEC));
  if (!image.valid()) return fail(platform::ErrnoError("open " + launch.executable, errno));
  durable::UniqueFd folder(::open(launch.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return fail(platform::ErrnoError("open " + launch.directory, errno));

  // The standard output and error pipes: the read ends stay here, the write ends go to the child
  // and their copies here are closed once the start is over.
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return fail(platform::ErrnoError("pipe", errno));
  durable::UniqueFd out_write(out[1]);
  child->streams.push_back(std::make_shared<Stream>("connector-output", durable::UniqueFd(out[0])));
  if (::pipe2(err, O_CLOEXEC) != 0) return fail(platform::ErrnoError("pipe", errno));
  durable::UniqueFd err_write(err[1]);
  child->streams.push_back(std::make_shared<Stream>("connector-error", durable::UniqueFd(err[0])));

  int gate[2];
  if (::pipe2(gate, O_CLOEXEC) != 0) return fail(platform::ErrnoError("pipe", errno));
  durable::UniqueFd resume(gate[1]);
  durable::UniqueFd held(gate[0]);

  const platform::Job* member_of = &child->job;
  platform::SpawnSpec spec;
  spec.image_fd = image.get();
  spec.argv.push_back(launch.executable);
  spec.argv.insert(spec.argv.end(), launch.arguments.begin(), launch.arguments.end());
  spec.env = launch.environment;
  spec.join = [member_of] { return member_of->JoinFromChild(); };
  spec.cwd_fd = folder.get();
  spec.null_input = true;
  spec.output_fd = out_write.get();
  spec.error_fd = err_write.get();
  spec.prepare = platform::HoldUntilResumed(gate[0], gate[1], kStepResume);
  for (size_t i = 0; i < launch.inherit.size(); ++i) {
    spec.place.push_back(platform::PlacedDescriptor{launch.inherit[i], static_cast<int>(InheritedHandle(i))});
  }
  spec.close_descriptors = true;
  Result<platform::SpawnedChild> spawned = platform::Spawn(spec);
  held.Reset();
  out_write.Reset();
  err_write.Reset();
  if (!spawned) return fail(Error::Wrap("contained child creation (nested Job required): ", spawned.error()));
  created = spawned->pid();
  child->pid_ = spawned->pid();
  if (Status s = child->job.Assign(child->pid_); !s) return fail(Error::Wrap("creation-time Job list: ", s.error()));
  Result<platform::Process> process = platform::Process::OpenChild(child->pid_);
  if (!process) return fail(process.error());
  child->process.emplace(std::move(*process));
  auto step_name = [](int32_t step) { return std::string(step == kStepResume ? "wait for resume" : "start"); };
  Result<std::optional<platform::ChildReport>> ready = spawned->NextReport(Context::Background(*launch.clock));
  if (!ready) return fail(ready.error());
  if (!*ready) {
    return fail(Error::Wrap("contained child creation (nested Job required): ",
                            platform::WinError("the child ended before it was ready", platform::kErrorGenFailure)));
  }
  if ((*ready)->step == platform::kChildStepJob || (*ready)->step == platform::kChildStepCgroup) {
    return fail(Error::Wrap("creation-time Job list: ", platform::ChildStartError("connector", **ready, step_name)));
  }
  if ((*ready)->step != 0) {
    return fail(Error::Wrap("contained child creation (nested Job required): ",
                            platform::ChildStartError("connector", **ready, step_name)));
  }
  // Containment before the child runs any code of its own.
  Result<bool> contained = child->jobContains(child->pid_);
  if (!contained || !*contained) {
    return fail(Error::New(fmt::format("new PID {} not contained before resume: {}", child->pid_,
                                       contained ? std::string("<nil>") : contained.error().Text())));
  }
  if (platform::WriteWithoutSigpipe(resume.get(), "g", 1) != 1) {
    return fail(platform::ErrnoError("resume", errno));
  }
  resume.Reset();
  if (Status s = spawned->WaitExec(Context::Background(*launch.clock), "connector"); !s) {
    return fail(Error::Wrap("contained child creation (nested Job required): ", s.error()));
  }
  child->waiting_.emplace(WithCancel(Context::Background(*launch.clock)));
  std::thread([child] { child->wait(child); }).detach();
  std::thread(Copy, child->streams[0], launch.output).detach();
  std::thread(Copy, child->streams[1], launch.error).detach();
  return child;
}

}  // namespace kiv::host::hostmanager
