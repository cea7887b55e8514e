#include "clients/selfupdate/restart.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <thread>

#include "base/durable/durable.h"
#include "clients/selfupdate/roots.h"
#include "clients/selfupdate/service.h"
#include "clients/selfupdate/store.h"
#include "clients/vault/privatefile/privatefile.h"
#include "p2p/updatefeed/feed.h"
#include "platform/process/process.h"
#include "platform/process/spawn.h"
#include "platform/winerror/winerror.h"

extern char** environ;

namespace kiv::clients::selfupdate {

namespace uf = p2p::updatefeed;

std::vector<std::string> ChildEnvironment(const std::vector<std::string>& environment, const std::string& data_root) {
  std::vector<std::string> out;
  for (const std::string& entry : environment) {
    std::string name = entry.substr(0, entry.find('='));
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (name == "KIV_REMOTE_DATA_DIR" || name.rfind("KIV_UPDATE_", 0) == 0) continue;
    out.push_back(entry);
  }
  out.push_back("KIV_REMOTE_DATA_DIR=" + data_root);
  return out;
}

std::vector<std::string> ChildEnvironment(const std::string& data_root) {
  std::vector<std::string> current;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) current.emplace_back(*e);
  return ChildEnvironment(current, data_root);
}

Result<std::unique_ptr<vault::dpapiblob::DPAPIBlobFile>> TransactionCredential(const std::string& install_root,
                                                                               const std::string& id,
                                                                               platform::DataProtection protection) {
  if (!HexID(id)) return Fail(uf::ErrPackageMismatch());
  return vault::dpapiblob::DPAPIBlobFile::New(install_root + "/" + std::string(kTransactionsFolder) + "/" + id + "/" +
                                                  std::string(kCredentialFile),
                                              std::string(kCredentialPurposePrefix) + id, protection);
}

std::optional<std::string> FirstLine(std::string_view output, bool ended) {
  output = output.substr(0, kLauncherEchoLimit);
  const size_t lf = output.find('\n');
  if (lf != std::string_view::npos) {
    std::string_view line = output.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return std::string(line);
  }
  if (ended && !output.empty()) return std::string(output);
  return std::nullopt;
}

Result<std::pair<int, int>> LauncherOutputPipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(platform::ErrnoError("launcher output pipe", errno));
  return std::make_pair(fds[0], fds[1]);
}

void DoneQueue::Send(std::optional<int> wait_status) {
  std::lock_guard<std::mutex> lock(mu_);
  if (sent_) return;
  sent_ = true;
  status_ = wait_status;
  cv_.notify_all();
}

Status DoneQueue::Receive(const Context& ctx) {
  std::unique_lock<std::mutex> lock(mu_);
  if (Status s = ctx.Wait(lock, cv_, [&] { return sent_; }); !s) return s;
  if (taken_) return Fail(Canceled());
  taken_ = true;
  if (!status_) return Fail(Error::New("launcher wait failed"));
  const int status = *status_;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Ok();
  if (WIFEXITED(status)) return Fail(Error::New("launcher exited with code " + std::to_string(WEXITSTATUS(status))));
  return Fail(Error::New("launcher ended by signal " + std::to_string(WTERMSIG(status))));
}

Status Restart::Cancel() const { return store->CancelPrepared(Context::Background(), ID); }

Status Restart::CompleteShutdown() const {
  return store->ShutdownComplete(Context::Background(), ID, Parent.PID, Parent.Created);
}

namespace {

// The echo task's result, once: whether the first line was the id. The task runs detached and
// may outlive the process's statics, so it makes no error value itself.
struct Echo {
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<bool> matched;
};

// Reads the launcher's output until its first line is known, then closes the pipe.
void ReadEcho(int fd, std::string id, std::shared_ptr<Echo> echo) {
  std::string output;
  bool ended = false;
  char buf[kLauncherEchoLimit];
  while (output.size() < kLauncherEchoLimit && output.find('\n') == std::string::npos) {
    const ssize_t n = ::read(fd, buf, kLauncherEchoLimit - output.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended = true;
      break;
    }
    output.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  const std::optional<std::string> line = FirstLine(output, ended);
  std::lock_guard<std::mutex> lock(echo->mu);
  echo->matched = line && *line == id;
  echo->cv.notify_all();
}

// Waits for the launcher to end, reports its exit and then lets its pinned file go.
void AwaitLauncher(pid_t pid, platform::PinnedHandle file, std::shared_ptr<DoneQueue> done) {
  int status = 0;
  pid_t got = -1;
  do {
    got = ::waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  done->Send(got == pid ? std::optional<int>(status) : std::nullopt);
  file = platform::PinnedHandle();
}

}  // namespace

Result<Restart> Service::StartRestart(const Context& ctx, const std::string& candidate_id,
                                      const RestartConsent& consent) {
  std::unique_lock<std::mutex> work(work_, std::try_to_lock);
  if (!work.owns_lock() || closed_ || restarting_ || !candidate_ || !restart_.token ||
      candidate_id != candidate_->Artifact().sha256) {
    return Fail(uf::ErrStateCorrupt());
  }
  if (Status s = OwnerPresent(consent, restart_.consent); !s) return Fail(s.error());
  set_phase(kPhaseChecking);
  const std::string root = reader_->Root;
  auto store = std::make_shared<Store>(root, restart_.publisher_id, restart_.clock);
  std::string id;
  bool credential_written = false;
  auto failed = [&](const Error& err) -> Result<Restart> {
    if (credential_written) (void)vault::privatefile::RemovePrivateFile(store->TransactionFolder(id) + "/" +
                                                                        std::string(kCredentialFile));
    if (!id.empty()) (void)store->CancelPrepared(Context::Background(), id);
    set_phase(kPhaseStaged);
    return Fail(err);
  };

  Result<std::string> prepared = store->Prepare(ctx, candidate_.get(), restart_.clock->Now());
  if (!prepared) return failed(prepared.error());
  id = *prepared;
  if (Status s = store->BindRestart(ctx, id, consent); !s) return failed(s.error());
  {
    Result<Secret> key = restart_.token(ctx);
    if (!key) return failed(key.error());
    if (restart_.protection == nullptr) return failed(uf::ErrMetadataAuthentication());
    Result<std::unique_ptr<vault::dpapiblob::DPAPIBlobFile>> blob = TransactionCredential(root, id, *restart_.protection);
    if (!blob) return failed(blob.error());
    // The key stays in secret memory, which its destructor wipes; the write takes it from there.
    if (Status s = (*blob)->Write(key->View()); !s) return failed(s.error());
    credential_written = true;
  }

  VaultDisk disk;
  const std::string launcher_path = root + "/" + std::string(kLauncherProgram);
  Result<platform::PinnedHandle> launcher = disk.PinProgram(launcher_path);
  if (!launcher) return failed(launcher.error());
  if (!restart_.verify_launcher) return failed(uf::ErrMetadataAuthentication());
  if (Status s = restart_.verify_launcher(ctx, *launcher); !s) return failed(s.error());

  Result<platform::PinnedHandle> folder = platform::PinnedHandle::Open(root, /*directory=*/true);
  if (!folder) return failed(folder.error());
  Result<std::pair<int, int>> pipe = restart_.output_pipe();
  if (!pipe) return failed(pipe.error());
  const int out[2] = {pipe->first, pipe->second};
  platform::SpawnSpec spec;
  spec.image_fd = launcher->fd();
  spec.argv = {launcher_path, "--apply", id};
  spec.env = ChildEnvironment(restart_.data_root);
  spec.cwd_fd = folder->fd();
  spec.null_input = true;
  spec.discard_output = true;
  spec.output_fd = out[1];
  spec.close_descriptors = true;
  Result<platform::SpawnedChild> child = platform::Spawn(spec);
  ::close(out[1]);
  if (!child) {
    ::close(out[0]);
    return failed(child.error());
  }
  const pid_t pid = child->pid();
  Status started = child->WaitExec(Context::Background(), "start the launcher");
  Result<platform::Process> process = restart_.open_launcher(pid);
  ProcessRef launched;
  if (process) launched = ProcessRefOf(*process);
  auto done = std::make_shared<DoneQueue>();
  std::thread(AwaitLauncher, pid, std::move(*launcher), done).detach();
  if (!started) {
    ::close(out[0]);
    return failed(started.error());
  }
  if (!process) {
    ::close(out[0]);
    return failed(process.error());
  }

  auto echo = std::make_shared<Echo>();
  std::thread(ReadEcho, out[0], id, echo).detach();
  {
    std::unique_lock<std::mutex> lock(echo->mu);
    if (Status s = ctx.Wait(lock, echo->cv, [&] { return echo->matched.has_value(); }); !s) return failed(s.error());
    if (!*echo->matched) return failed(uf::ErrStateCorrupt());
  }

  Store::ReadResult read = store->Read();
  if (!read.status) return failed(read.status.error());
  const Pending* pending = read.record.Pending.get();
  const RestartConsent* bound = pending != nullptr ? pending->Native.get() : nullptr;
  if (pending == nullptr || pending->ID != id || bound == nullptr || launched.PID == 0 || launched.Created == 0 ||
      !(bound->Helper == launched)) {
    return failed(uf::ErrStateCorrupt());
  }
  if (Status s = OwnerPresent(consent, restart_.consent); !s) return failed(s.error());

  restarting_ = true;
  set_phase(kPhaseRestarting);
  return Restart{id, consent.Parent, done, store};
}

}  // namespace kiv::clients::selfupdate
