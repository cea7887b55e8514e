#include "host/linkcmd/policy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/durable/durable.h"
#include "base/json/json.h"
#include "base/json/record.h"
#include "p2p/hostactivation/backend.h"
#include "p2p/hostactivation/runtime_lease.h"
#include "p2p/keyfile/keyfile.h"
#include "host/linkcmd/flags.h"
#include "host/linkcmd/statelock.h"
#include "p2p/linkcompose/v3.h"
#include "p2p/ruri/accesspolicy.h"

namespace kiv::host::linkcmd {

namespace {

constexpr int kSnapshotDepth = 8;

// The first `limit` bytes of the file (fewer when it is shorter). Only a regular file is read: a
// pipe or a device could hold the command, and the state folder's lock, as long as it gives no
// end; O_NONBLOCK keeps a FIFO's open from waiting for a writer.
Result<std::string> ReadPrefix(const std::string& path, std::size_t limit) {
  durable::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return Fail(Error::New("open " + path + ": " + std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(Error::New("stat " + path + ": " + std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return Fail(Error::Wrap("", durable::ErrNotRegular(), ": " + path));
  std::string out(limit, '\0');
  std::size_t got = 0;
  while (got < limit) {
    ssize_t n = ::read(fd.get(), out.data() + got, limit - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::New("read " + path + ": " + std::strerror(errno)));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace

const Error& ErrPolicyVerb() {
  static const Error e = Error::New("policy requires install-required");
  return e;
}
const Error& ErrPolicyFlags() {
  static const Error e = Error::New("--config and --snapshot are required");
  return e;
}
const Error& ErrInvalidPolicySnapshot() {
  static const Error e = Error::New("invalid policy snapshot");
  return e;
}

Status installRequiredSnapshot(const Secret& host_key, const std::string& path,
                               const p2p::linkconfig::resolvedConfig& config) {
  if (config.Environment != "dev") return Fail(p2p::linkcompose::ErrV3Refusal());
  p2p::ruri::DurablePolicyStore::Opened opened = p2p::linkcompose::openV3Policy(host_key, nullptr, 0, config);
  if (!opened.err) return Fail(opened.err.error());
  if (!opened.store) return Fail(p2p::ruri::ErrPolicyUnavailable());
  Result<std::string> text = ReadPrefix(path, kPolicySnapshotLimit);
  if (!text) return Fail(text.error());
  json::Limits limits(kPolicySnapshotLimit, kSnapshotDepth,
                      json::DepthRule{json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel1});
  Result<json::Value> value = json::DecodeStrict(*text, limits);
  if (!value) {
    // A whole first value followed by anything but white space (a second value included).
    if (Is(value.error(), json::ErrTrailingData())) return Fail(ErrInvalidPolicySnapshot());
    return Fail(value.error());
  }
  Result<p2p::ruri::SignedPolicyStateSnapshot> snapshot = json::FromValue<p2p::ruri::SignedPolicyStateSnapshot>(*value);
  if (!snapshot) return Fail(snapshot.error());
  return opened.store->InstallRequired(*snapshot);
}

Status cmdPolicy(const Context& ctx, const std::vector<std::string>& args, FILE* err) {
  if (args.empty() || args[0] != "install-required") return Fail(ErrPolicyVerb());
  std::string config_path;
  std::string snapshot_path;
  std::vector<std::string> positional;
  if (Status s = ParseFlagSet("install-required", std::vector<std::string>(args.begin() + 1, args.end()),
                              {{"config", &config_path}, {"snapshot", &snapshot_path}}, err, &positional);
      !s) {
    return s;
  }
  if (config_path.empty() || snapshot_path.empty() || !positional.empty()) return Fail(ErrPolicyFlags());
  Result<p2p::linkconfig::resolvedConfig> config = p2p::linkconfig::loadConfig(config_path, false);
  if (!config) return Fail(config.error());
  if (config->Environment != "dev") return Fail(p2p::linkcompose::ErrV3Refusal());
  std::fprintf(err,
               "kiv-link: policy install-required is lab-only and deprecated; activate/run sync REQUIRED over the "
               "control channel\n");
  std::fflush(err);
  Result<std::unique_ptr<CommandStateLock>> held = CommandStateLock::Take(
      config->StateDir, [](const std::string& dir) { return p2p::hostactivation::PrepareStateDir(dir); });
  if (!held) return Fail(held.error());
  if (Status s = ctx.Check(); !s) return s;
  Result<Secret> key = p2p::keyfile::LoadOrCreate(config->StateDir + "/host.key");
  if (!key) return Fail(key.error());
  return installRequiredSnapshot(*key, snapshot_path, *config);
}

}  // namespace kiv::host::linkcmd
