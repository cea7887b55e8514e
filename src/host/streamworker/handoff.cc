#include "host/streamworker/handoff.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <optional>
#include <stop_token>
#include <thread>

#include "base/crypto/crypto.h"
#include "host/machineservice/frame.h"
#include "host/machineservice/refusal.h"
#include "host/streamtypes/recordbytes.h"
#include "host/streamworker/service.h"
#include "platform/pipe/handles.h"
#include "platform/winerror/winerror.h"

namespace kiv::host::streamworker {

namespace {

using machineservice::ErrAuthorityRefused;

// A descriptor the worker keeps: close-on-exec, so no child of the worker inherits it.
bool CloseOnExec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

}  // namespace

Result<size_t> awaitStreamBootstrap(const Context& ctx, const std::function<bool()>& alive,
                                    const std::function<Result<size_t>(const Context&)>& read,
                                    const std::function<void()>& close_pipe) {
  std::pair<Context, Canceler> derived = WithCancel(ctx);
  const Context& waiting = derived.first;
  const Canceler& end = derived.second;
  std::optional<std::stop_callback<std::function<void()>>> hook;
  hook.emplace(waiting.StopToken(), std::function<void()>(close_pipe));
  std::thread watcher([&alive, &end, ctx = waiting] {
    while (ctx.Sleep(kBrokerAliveInterval)) {
      if (!alive()) {
        end();
        return;
      }
    }
  });
  Result<size_t> got = read(waiting);
  const bool refused = ctx.Done() || !alive();
  hook.reset();  // waits for a close that is running
  end();
  watcher.join();
  if (refused) return Fail(ErrAuthorityRefused());
  return got;
}

Result<TakenStreamWorkerBootstrap> ReceiveStreamWorkerBootstrap(const Context& ctx, const BootstrapOptions& options) {
  if (ctx.Done() || !options.alive || !options.tick) return Fail(ErrAuthorityRefused());
  Result<std::string> path = platform::PipePath(options.pipe_root, kStreamWorkerPipe);
  if (!path) return Fail(ErrAuthorityRefused());
  Result<std::unique_ptr<platform::PipeHandle>> pipe = platform::ConnectPipe(*path, ctx);
  if (!pipe) {
    if (platform::IsWinError(pipe.error(), platform::kErrorFileNotFound)) return Fail(WorkerPipeMissing(pipe.error()));
    return Fail(pipe.error());
  }
  std::unique_ptr<platform::PipeHandle> supervision = std::move(*pipe);
  auto refuse = [&](const Error& err) -> Result<TakenStreamWorkerBootstrap> {
    (void)supervision->Close();
    return Fail(err);
  };
  const std::optional<platform::PeerCredentials> server = supervision->Peer();
  if (!server) return refuse(ErrAuthorityRefused());

  machineservice::Frame hello;
  hello.Operation = streamtypes::kStreamFrameOperation;
  hello.Flags = streamtypes::kStreamFlagSupervision;
  const Bytes drawn = crypto::RandomBytes(hello.RequestID.size());
  if (drawn.size() != hello.RequestID.size()) return refuse(ErrAuthorityRefused());
  for (size_t i = 0; i < drawn.size(); ++i) hello.RequestID[i] = std::to_integer<uint8_t>(drawn[i]);
  if (streamtypes::wire::AllZero(hello.RequestID)) return refuse(ErrAuthorityRefused());
  const auto hello_bytes = hello.Encode();
  if (Status s = supervision->Write(ByteView(hello_bytes), ctx, kWorkerHelloWriteLimit); !s) return refuse(s.error());

  streamtypes::RecordBytes<streamtypes::kStreamWorkerBootstrapSize> buf;
  std::vector<durable::UniqueFd> fds;
  Result<size_t> got = awaitStreamBootstrap(
      ctx, [&] { return options.alive(*server); },
      [&](const Context& waiting) -> Result<size_t> {
        Result<platform::PipeMessage> m = supervision->ReadWithDescriptors(buf.Mutable(), fds, waiting, platform::kWaitForever);
        if (!m) return Fail(m.error());
        return m->size;
      },
      [&] { supervision->CancelPending(); });
  if (!got) return refuse(got.error());
  Result<streamtypes::StreamWorkerBootstrap> record = streamtypes::DecodeStreamWorkerBootstrap(
      ByteView(buf.data(), *got), options.worker, hello.RequestID, options.tick());
  if (!record) return refuse(ErrAuthorityRefused());
  if (fds.size() != 2) return refuse(ErrAuthorityRefused());
  Result<int> ingress = platform::DescriptorOfAttachedHandle(record->ingress, fds);
  Result<int> section = platform::DescriptorOfAttachedHandle(record->section, fds);
  if (!ingress || !section || *ingress == *section) return refuse(ErrAuthorityRefused());
  struct stat st {};
  if (::fstat(*ingress, &st) != 0 || !S_ISSOCK(st.st_mode) || !CloseOnExec(*ingress)) {
    return refuse(ErrAuthorityRefused());
  }
  const int mode = ::fcntl(*section, F_GETFL);
  if (mode < 0 || (mode & O_ACCMODE) != O_RDONLY || !CloseOnExec(*section)) return refuse(ErrAuthorityRefused());

  TakenStreamWorkerBootstrap taken;
  taken.record = *record;
  taken.supervision = std::move(supervision);
  for (durable::UniqueFd& fd : fds) {
    if (fd.get() == *ingress) taken.ingress = std::move(fd);
    if (fd.get() == *section) taken.section = std::move(fd);
  }
  return taken;
}

}  // namespace kiv::host::streamworker
