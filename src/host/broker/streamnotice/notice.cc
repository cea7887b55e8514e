#include "host/broker/streamnotice/notice.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <limits>
#include <mutex>
#include <thread>

#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"
#include "host/machineservice/serviceidentity.h"
#include "host/streamtypes/recordbytes.h"

namespace kiv::host::broker {

using namespace std::chrono_literals;
using machineservice::DesktopClass;
using machineservice::ErrAuthorityRefused;
using machineservice::Instance;
using machineservice::IPCError;
using streamtypes::SecureNoticeBinding;
using streamtypes::SecureNoticeEvidence;

namespace {

constexpr Duration kWindow = 10s;
constexpr Duration kAnswerWait = 10s;
constexpr Duration kRoundPause = 100ms;

std::string HexOf(const std::array<uint8_t, 16>& n) {
  std::string s;
  for (uint8_t b : n) s += fmt::format("{:02x}", b);
  return s;
}

bool Zero(const std::array<uint8_t, 16>& n) {
  return std::all_of(n.begin(), n.end(), [](uint8_t b) { return b == 0; });
}

// One slot for the life loop's result.
struct resultSlot {
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<Error> err;
  void Put(Error e) {
    std::lock_guard l(mu);
    if (!err) err = std::move(e);
    cv.notify_all();
  }
};

}  // namespace

std::string NoticePipeName(const std::array<uint8_t, 16>& nonce) { return std::string(kNoticePipePrefix) + HexOf(nonce); }

secureNoticeEnd RunSecureNotice(const Context& ctx, secureNoticeSystem& system,
                                 const machineservice::PipeEnvironment& pipes, StreamConsoleTracker* tracker,
                                 const StreamDesktopObserver& observer, const std::function<bool()>& stillCurrent,
                                 const std::function<Status(const SecureNoticeEvidence&)>& evidence,
                                 const SecureNoticeBinding& binding,
                                 const std::vector<std::function<uint32_t()>>& counts) {
  secureNoticeEnd life{Instance{}, ErrAuthorityRefused()};
  const auto refused = [&](std::optional<Error> err = std::nullopt) {
    life.err = err ? *err : ErrAuthorityRefused();
    return life;
  };
  if (ctx.Done() || tracker == nullptr || !observer || !stillCurrent || !evidence) return refused();
  if (!system.VerifyPackage()) return refused();
  if (Zero(binding.Boot) || binding.Generation == 0 || binding.Count < 1 ||
      binding.Count > streamtypes::kNoticeCountMax) {
    return refused();
  }
  if (!system.VerifyServiceToken()) return refused();
  Result<std::array<uint8_t, 16>> nonce = system.Random();
  if (!nonce) return refused(nonce.error());
  if (Zero(*nonce)) return refused();
  if (!binding.Console.facts.ConsolePresent() || binding.Console.desktop != DesktopClass::Secure) return refused();
  const uint32_t session = binding.Console.facts.session;

  const auto holds = [&]() -> bool {
    return !ctx.Done() && stillCurrent() && bool(tracker->currentServingSelectionWithin(kWindow, binding.Console));
  };
  if (!tracker->matchesWithin(kWindow, binding.Console) || !holds()) return refused();

  const std::string pipe_name = NoticePipeName(*nonce);
  Result<std::unique_ptr<machineservice::ServerPipe>> made =
      machineservice::NewServerPipe(pipes, pipe_name, {"S-1-5-18"}, "S-1-5-18", 1, true);
  if (!made) return refused(made.error());
  std::unique_ptr<machineservice::ServerPipe> pipe = std::move(*made);
  Result<platform::Job> job = system.NewJob();
  if (!job) {
    pipe->Close();
    return refused(job.error());
  }
  Result<Instance> broker = system.BrokerInstance();
  if (!broker) {
    pipe->Close();
    return refused(broker.error());
  }
  const std::string image = (std::filesystem::path(system.PackageDirectory()) / kSecureNoticeImage).string();

  std::optional<platform::Process> notice;
  // The clean-up, whatever ends the life: the pipe closes, the notice is killed through its job
  // until the job is empty (reported once if that takes more than one attempt), then the
  // process and the job are let go.
  const auto cleanup = [&] {
    pipe->Close();
    if (notice) {
      bool reported = false;
      for (;;) {
        (void)job->Terminate();
        auto [wait, cancel] = WithTimeout(Context::Background(ctx.clock()), 1000ms);
        const bool ended = bool(notice->WaitExit(wait));
        Result<uint32_t> active = job->ActiveProcesses();
        if (ended && active && *active == 0) break;
        if (!reported) {
          system.ReportIPCFailure(IPCError("stream-advisory-reap"));
          reported = true;
        }
        (void)Context::Background(ctx.clock()).Sleep(1s);
      }
    }
    notice.reset();
    (void)job->Close();
  };

  // The launch step.
  const std::vector<std::string> argv = {
      image, "--notice-pipe", pipe_name, "--broker", fmt::format("{}:{:x}", broker->PID, broker->Start), "--nonce",
      HexOf(*nonce)};
  if (!holds()) {
    cleanup();
    return refused();
  }
  Result<launchedNotice> launched = system.Launch(session, argv, *job);
  if (!launched) {
    cleanup();
    return refused(launched.error());
  }
  notice.emplace(std::move(launched->process));
  Result<bool> in_job = machineservice::CheckInJob(*notice, *job);
  if (!in_job || !*in_job || !system.VerifyHelperToken(*notice, session)) {
    cleanup();
    return refused();
  }
  life.notice = Instance{static_cast<uint32_t>(notice->pid()), notice->start()};
  if (!holds()) {
    cleanup();
    return refused();
  }
  if (Status resumed = launched->resume(); !resumed) {
    cleanup();
    return refused(resumed.error());
  }

  // The life loop, as a task of its own; the caller waits for its result or for the context.
  resultSlot slot;
  const Instance helper = life.notice;
  std::thread loop([&] {
    const auto end = [&](Error e) { slot.Put(std::move(e)); };
    if (!pipe->Accept()) return end(ErrAuthorityRefused());
    auto client = pipe->PeerCredentials();
    if (!client || uint32_t(client->pid) != helper.PID) return end(ErrAuthorityRefused());
    // On this platform a suspended process is held before it executes its image, so the image
    // is checked once the notice has connected, before it is sent anything.
    Result<std::string> running = notice->ImagePath();
    if (!running ||
        std::filesystem::path(*running).lexically_normal() != std::filesystem::path(image).lexically_normal()) {
      return end(ErrAuthorityRefused());
    }
    const auto alive_in_job = [&] {
      if (!notice->Alive()) return false;
      Result<bool> in = machineservice::CheckInJob(*notice, *job);
      return in && *in;
    };
    for (uint64_t sequence = 1;; ++sequence) {
      if (sequence == std::numeric_limits<uint64_t>::max()) return end(ErrAuthorityRefused());
      const bool before = holds();
      if (!before && (ctx.Done() || !stillCurrent())) return end(IPCError("secure-notice-before-paint"));
      if (!alive_in_job() || !system.VerifyHelperToken(*notice, session)) return end(ErrAuthorityRefused());
      if (!before) {
        if (!ctx.Sleep(kNoticeStaleRoundPause)) return end(ErrAuthorityRefused());
        continue;
      }
      SecureNoticeBinding round = binding;
      if (counts.size() == 1 && counts[0]) round.Count = counts[0]();
      const uint64_t deadline = system.Tick() + kNoticeDeadlineHorizonMs;
      Result<streamtypes::NoticeRecordBytes> request =
          streamtypes::noticeRequest(helper.PID, helper.Start, deadline, sequence, round, *nonce);
      if (!request) return end(ErrAuthorityRefused());
      if (!pipe->WriteMessage(ctx, request->View())) return end(ErrAuthorityRefused());
      Result<Bytes> answer = pipe->ReadMessage(ctx, streamtypes::kNoticeRecordSize, kAnswerWait);
      if (!answer) return end(IPCError("secure-notice-answer", answer.error()));
      const uint64_t receipt = system.Tick();
      Result<uint64_t> paint = streamtypes::CheckNoticeAnswer(*answer, request->View(), receipt);
      streamtypes::WipeBytes(*answer);
      if (!paint) return end(IPCError("secure-notice-answer"));
      if (!holds()) {
        if (!ctx.Done() && stillCurrent() && alive_in_job()) continue;  // no evidence, no pause
        return end(IPCError("secure-notice-after-paint"));
      }
      const uint64_t now_tick = system.Tick();
      if (now_tick >= deadline) return end(IPCError("secure-notice-answer-expired"));
      SecureNoticeEvidence ev;
      ev.binding = round;
      ev.helper = helper;
      // The paint's moment on the wall clock: as far before now as the paint was before the tick.
      ev.at = ctx.clock().Now() - std::chrono::milliseconds(now_tick - *paint);
      (void)evidence(ev);
      request->Wipe();
      if (!ctx.Sleep(kRoundPause)) return end(ErrAuthorityRefused());
    }
  });
  {
    std::unique_lock l(slot.mu);
    if (!ctx.Wait(l, slot.cv, [&] { return slot.err.has_value(); })) {
      l.unlock();
      pipe->Close();  // a pending read or write fails, and the loop ends
      loop.join();
      cleanup();
      return refused();
    }
  }
  loop.join();
  life.err = *slot.err;
  cleanup();
  return life;
}

}  // namespace kiv::host::broker
