#include "native/securenotice/program.h"

#include <unistd.h>

#include <system_error>
#include <thread>

#include "base/context/context.h"
#include "native/securenotice/episode.h"
#include "native/securenotice/request.h"
#include "native/streamagent/args.h"
#include "native/streamagent/dumppolicy.h"
#include "native/streamagent/helperchecks.h"
#include "platform/desktop/desktop.h"
#include "platform/job/job.h"
#include "platform/process/hardening.h"
#include "platform/process/process.h"
#include "platform/process/program.h"
#include "platform/registry/registry.h"
#include "platform/roots/roots.h"

namespace kiv::native::securenotice {

namespace {

namespace desktop = platform::desktop;
using streamagent::HelperChecks;

constexpr uint32_t kSecureDesktop = 2;

void NoticeThread(HelperChecks& checks, uint64_t creation) {
  platform::Registry registry(checks.roots().RegistryStore());
  RequestGate gate(checks.args().nonce, creation);
  auto record = desktop::ReadDesktopRecord(checks.DesktopsPath());
  if (!record) return;
  auto display = desktop::OpenDesktop(*record, desktop::DesktopKind::kWinlogon);
  if (!display) return;
  NoticeChecks c;
  c.exposure_clean = [&registry] {
    if (!streamagent::DumpPolicyClean(registry, kNoticeProgramFile)) {
      (void)!::write(STDERR_FILENO, streamagent::kExposureWarning.data(), streamagent::kExposureWarning.size());
    }
    return streamagent::NoticeDebuggerPolicyClean(registry, kNoticeProgramFile);
  };
  c.in_job = [] {
    auto self = platform::Process::Self();
    if (!self) return false;
    auto in = platform::InJob(*self);
    return in.has_value() && *in;
  };
  c.notice_current = [&checks, &gate] {
    const uint32_t session = gate.last().session;
    return checks.BrokerCurrent() && session != 0 && session != 0xffffffffu &&
           checks.InputDesktopCurrent(session, kSecureDesktop);
  };
  c.own_token = [&checks, &gate] { return checks.CheckOwnToken(gate.last().session); };
  (void)RunNoticeEpisode(checks.pipe(), display->get(), gate, c, Context::Background());
}

}  // namespace

int RunSecureNotice(std::span<const std::string_view> args) {
  if (!platform::DenyDumps()) return 2;
  if (!platform::BeginProgram()) return 2;
  auto parsed = streamagent::ParseHelperArgs(args, kNoticePipeOption, kNoticePipePrefix);
  if (!parsed) return 2;
  const Result<platform::Roots>& roots = platform::ProcessRoots();
  if (!roots) return 2;
  HelperChecks checks(*roots, std::move(*parsed));
  if (!checks.OpenPipe() || !checks.VerifyBrokerPipe()) return 2;
  auto self = platform::Process::Self();
  if (!self) return 2;
  const uint64_t creation = self->start();
  try {
    std::thread thread([&] { NoticeThread(checks, creation); });
    thread.join();
  } catch (const std::system_error&) {
  }
  checks.ClosePipe();
  return 2;
}

}  // namespace kiv::native::securenotice
