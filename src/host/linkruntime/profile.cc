#include "host/linkruntime/profile.h"


#include <cerrno>

#include "base/durable/durable.h"
#include "base/json/json.h"
#include "host/custody/custody.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"
#include "host/machineservice/strictjson.h"
#include "host/linkruntime/protectedfile.h"
#include "p2p/keyfile/keyfile.h"
#include "host/linkruntime/custody.h"
#include "host/linkruntime/runtime.h"
#include "p2p/rdpcapability/rdpcapability.h"
#include "platform/files/files.h"
#include "platform/registry/registry.h"
#include "platform/service/service.h"

namespace kiv::host::linkruntime {
namespace hm = host::machineservice;
namespace {

Error Refused() { return hm::ErrAuthorityRefused(); }

int64_t Port(const p2p::linkconfig::fileConfig& p, const std::string& name) {
  if (!p.Targets) return 0;
  auto it = p.Targets->ports.find(name);
  return it == p.Targets->ports.end() ? 0 : it->second;
}

size_t TargetCount(const p2p::linkconfig::fileConfig& p) { return p.Targets ? p.Targets->ports.size() : 0; }

bool Enabled(const p2p::linkconfig::fileConfig& p, std::string_view only) {
  return p.EnabledTargets && p.EnabledTargets->size() == 1 && (*p.EnabledTargets)[0] == only;
}

}  // namespace

Result<Bytes> ReadPinned(int fd, size_t limit, const std::string& path) {
  Bytes out(limit);
  size_t got = 0;
  while (got < limit) {
    ssize_t n = ::pread(fd, out.data() + got, limit - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::New("read " + path).WithPayload(durable::OsError{errno}));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

std::string_view ProfileFile(hm::Mode mode) {
  return mode == hm::kModeStream ? kStreamServiceProfile : kServiceProfile;
}

std::string_view LocalTargetEndpoint(hm::Mode mode) {
  switch (mode) {
    case hm::kModeNativeRDP: return "127.0.0.1:3389";
    case hm::kModeStream: return "127.0.0.1:3391";
    case hm::kModeLocalVNC: return "127.0.0.1:5900";
    default: return {};
  }
}

bool StreamScope(std::string_view scope) {
  return scope == "attended-service-stream-v1" || scope == "unattended-service-stream-v1";
}

Status selectServiceTarget(p2p::linkconfig::fileConfig& p, hm::Mode mode, std::string_view signal_url) {
  const bool common = p.StateDir.empty() && p.Environment == "dev" && p.SignalURL == signal_url && !p.V3 &&
                      p.Principal.empty() && p.auth_secret_file.empty();
  if (!common) return Fail(Refused());
  if (mode == hm::kModeStream) {
    if (TargetCount(p) == 1 && Enabled(p, "stream") && Port(p, "stream") == 3391) return Ok();
    return Fail(Refused());
  }
  if (TargetCount(p) != 2 || Port(p, "rdp") != 3389 || Port(p, "vnc") != 5900 || !Enabled(p, "rdp")) {
    return Fail(Refused());
  }
  if (mode == hm::kModeNativeRDP) {
    p.EnabledTargets = std::vector<std::string>{"rdp"};
    return Ok();
  }
  if (mode == hm::kModeLocalVNC) {
    p.EnabledTargets = std::vector<std::string>{"vnc"};
    return Ok();
  }
  return Fail(Refused());
}

std::string EncodeMachinePairConfig(const p2p::linkconfig::fileConfig& profile) {
  json::WriteOptions options;
  options.escape_html = true;
  options.escape_line_separators = true;
  return json::EncodeRecord(profile, options);
}

Result<std::string> modeConfig(machineRuntime& rt, hm::Mode mode) {
  if (mode != hm::kModeNativeRDP && mode != hm::kModeStream && mode != hm::kModeLocalVNC) return Fail(Refused());
  if (mode == hm::kModeStream && !StreamScope(rt.package_scope)) return Fail(Refused());
  if (!rt.custody_env || rt.package_dir.empty() || rt.stateDir.empty()) return Fail(Refused());

  const std::string profile_path = rt.package_dir + "/" + std::string(ProfileFile(mode));
  Result<platform::PinnedHandle> pinned = host::custody::Pin(*rt.custody_env, profile_path, false, true, "");
  if (!pinned) return Fail(pinned.error());
  Result<Bytes> bytes = ReadPinned(pinned->fd(), kProfileLimit + 1, profile_path);
  *pinned = platform::PinnedHandle();
  if (!bytes) return Fail(bytes.error());

  p2p::linkconfig::fileConfig profile;
  if (!hm::StrictJSON(*bytes, profile, kProfileLimit)) return Fail(Refused());
  if (!selectServiceTarget(profile, mode)) return Fail(Refused());
  profile.StateDir = rt.stateDir;
  if (!p2p::keyfile::verifyProtectedPath(rt.stateDir, true)) return Fail(Refused());

  const std::string encoded = EncodeMachinePairConfig(profile);
  Result<p2p::linkconfig::resolvedConfig> loaded = p2p::linkconfig::loadConfigData(encoded, "machine-pair", false);
  if (!loaded || loaded->Baseline != p2p::linkconfig::ServingBaseline::kLegacyM1C) return Fail(Refused());

  if (Status s = validateMachinePairCustody(rt.stateDir); !s) return Fail(s.error());

  // The new file is written under a protected temporary name and moved over the old one, so that
  // a reader (or a restart after a crash) finds one whole file or the other.
  const std::string target = rt.stateDir + "/" + std::string(kMachinePairConfig);
  Result<bool> exists = durable::EntryExists(target);
  if (!exists) return Fail(exists.error());
  if (*exists && !p2p::keyfile::verifyProtectedPath(target, false)) return Fail(Refused());
  // A temporary file a crash left behind is removed first.
  const std::string temp = target + ".tmp";
  if (Status s = platform::RemoveFileIfPresent(temp); !s) return Fail(s.error());
  if (Status s = ReplaceThroughProtectedTemp(temp, target, AsBytes(encoded), "machine-pair-config"); !s) {
    return Fail(s.error());
  }
  return target;
}

Status nativeRDPReady(const platform::Registry& registry, const platform::ServiceManager& services) {
  if (p2p::rdpcapability::UnsupportedEdition(registry)) {
    return Fail(hm::IPCError("rdp-unsupported-edition", Refused()));
  }
  auto dword = [&](std::string_view check, std::string_view key, std::string_view name) -> Result<uint32_t> {
    Result<platform::RegistryKey> k = registry.Open(platform::Hive::LocalMachine(), key);
    if (!k) return Fail(hm::IPCError(check, k.error()));
    Result<uint32_t> v = k->QueryDword(name);
    if (!v) return Fail(hm::IPCError(check, v.error()));
    return *v;
  };
  Result<uint32_t> deny =
      dword("runtime-start-rdp-enable", "SYSTEM\\CurrentControlSet\\Control\\Terminal Server", "fDenyTSConnections");
  if (!deny) return Fail(deny.error());
  if (*deny != 0) return Fail(hm::IPCError("runtime-start-rdp-enable", Refused()));
  Result<uint32_t> nla = dword("runtime-start-rdp-nla",
                               "SYSTEM\\CurrentControlSet\\Control\\Terminal Server\\WinStations\\RDP-Tcp",
                               "UserAuthentication");
  if (!nla) return Fail(nla.error());
  if (*nla != 1) return Fail(hm::IPCError("runtime-start-rdp-nla", Refused()));
  Result<platform::ServiceStatus> term = services.QueryStatus("TermService");
  if (!term) return Fail(hm::IPCError("runtime-start-rdp-service", term.error()));
  if (term->state != static_cast<uint32_t>(platform::ServiceState::kRunning)) {
    return Fail(hm::IPCError("runtime-start-rdp-service", Refused()));
  }
  return Ok();
}

}  // namespace kiv::host::linkruntime
