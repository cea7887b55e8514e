#include "host/linkruntime/runtime.h"

#include <cctype>

#include "host/authority/offcause.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"
#include "p2p/keyfile/keyfile.h"
#include "host/linkruntime/custody.h"
#include "p2p/ruri/paired.h"

#include <cerrno>
#include "base/durable/durable.h"

namespace kiv::host::linkruntime {
namespace hm = host::machineservice;
namespace {

void Report(machineRuntime& rt, const Error& cause) {
  Error err = hm::IPCError("runtime-notice", cause);
  if (rt.report_notice) {
    rt.report_notice(err);
  } else {
    hm::ReportIPCFailure("RUZOzar", kRuriEndpoint, err);
  }
}

}  // namespace

void queueNotice(machineRuntime& rt, std::function<Status()> fn) {
  machineRuntime* r = &rt;
  bool queued = rt.work.Try([r, fn = std::move(fn)] {
    if (r->noticeMissed.exchange(false)) Report(*r, hm::ErrAuthorityRefused());
    if (fn) {
      if (Status s = fn(); !s) Report(*r, s.error());
    }
    if (std::shared_ptr<History> h = r->notices.load()) {
      History::NoticeCounts c = h->Counts();
      r->noticeCache.store(std::make_shared<const machineNoticeSnapshot>(
          machineNoticeSnapshot{c.unread, c.seen, h->Summary()}));
    }
  });
  if (!queued) rt.noticeMissed.store(true);
}

Status prepareNotice(machineRuntime& rt, const hm::Frame& reply) {
  std::shared_ptr<History> h = rt.notices.load();
  if (!h) {
    Result<std::unique_ptr<History>> opened = History::OpenHistory(rt.stateDir, *rt.clock);
    if (!opened) return Fail(opened.error());
    h = std::move(*opened);
  }
  if (Status s = h->RecordStream(kNoticeStart, reply.Generation, StreamNoticeScope{}); !s) return s;
  rt.notices.store(h);
  rt.noticeGeneration.store(reply.Generation);
  return Ok();
}

std::optional<Error> localInputDesktopFailure(const platform::ConsoleSource& console,
                                              const hm::ConsoleIdentity& identity) {
  using host::authority::badgeRefusal;
  if (console.ActiveConsoleSession() != identity.Session) return badgeRefusal("console-session", "self", "other");
  Result<platform::ConsoleSessionInfo> info = console.QuerySession(identity.Session);
  if (!info) return badgeRefusal("wts-protocol", "local", "unavailable", info.error());
  if (info->protocol != 0) return badgeRefusal("wts-protocol", "local", "remote");
  Result<std::string> desktop = console.InputDesktopName();
  if (!desktop) return badgeRefusal("input-desktop", "default", "unavailable", desktop.error());
  if (*desktop != "Default") {
    std::string lower = *desktop;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return badgeRefusal("input-desktop", "default", lower == "default" ? "case-variant" : "other");
  }
  return std::nullopt;
}

Result<std::vector<hm::ListenerRow>> ShadowListeners(const hm::ListenerOwnerQuery& ask) {
  return hm::listenersObserved(3391, {}, ask);
}

Result<uint64_t> PairedDeviceCount(const std::string& state_dir,
                                   const std::function<Result<Secret>(const std::string&)>& host_key) {
  const std::string path = state_dir + "/paired.json";
  Result<bool> exists = durable::EntryExists(path);
  if (!exists) return Fail(exists.error());
  if (!*exists) return uint64_t{0};
  if (!host_key) return Fail(hm::ErrAuthorityRefused());
  Result<Secret> key = host_key(state_dir);
  if (!key) return Fail(key.error());
  if (key->size() != 64) return Fail(hm::ErrAuthorityRefused());
  Result<p2p::ruri::PairedStore> store = p2p::ruri::LoadPairedStore(path);
  if (!store) return Fail(store.error());
  Result<std::size_t> n = store->HostCustodyDeviceCount(key->View().subspan(32));
  if (!n) return Fail(n.error());
  return static_cast<uint64_t>(*n);
}

Result<uint64_t> ServicePairedDeviceCount(const std::string& state_dir) {
  if (Status s = validateMachinePairCustody(state_dir); !s) return Fail(s.error());
  return PairedDeviceCount(state_dir, [](const std::string& dir) {
    return loadMachineHostKeyWithProtection(dir, [](const std::string& p) { return p2p::keyfile::verifyProtectedPath(p, false); });
  });
}

Status refreshPairCount(machineRuntime& rt) {
  if (!rt.count_paired) {
    rt.pairCommitRefused.store(true);
    return Fail(hm::ErrAuthorityRefused());
  }
  Result<uint64_t> n = rt.count_paired(rt.stateDir);
  if (!n) {
    rt.pairCommitRefused.store(true);
    return Fail(n.error());
  }
  rt.pairCount.store(*n);
  return Ok();
}

}  // namespace kiv::host::linkruntime
