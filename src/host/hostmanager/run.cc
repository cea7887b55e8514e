#include "host/hostmanager/run.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <thread>

#include "base/sync/select.h"
#include "host/hostmanager/connector.h"
#include "host/hostmanager/console.h"
#include "host/hostpackage/privatestore.h"
#include "p2p/pairing/code.h"
#include "base/json/value.h"
#include "platform/winerror/winerror.h"
#include <cerrno>

namespace kiv::host::hostmanager {
namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

Error Joined(const Error& failure, const Status& release) {
  if (release) return failure;
  return Error::Join({failure, release.error()});
}

// The package storage of one run as the lifecycle and the connector start use it.
class PreparedStorage final : public prepared {
 public:
  hostpackage::storage record;
  std::shared_ptr<PreviewRuntime> runtime;
  Status close() override { return record.close(); }
  Status revalidate(bool resume) override { return record.revalidate(resume); }
  std::optional<bool> needsPair() override { return record.needsPair(); }
  storage Connector(const PreviewSetting& setting) const {
    storage s;
    s.bundle = record.bundle;
    s.snapshot = record.snapshot;
    s.executable = record.executable;
    s.preview = runtime;
    s.cgroup_parent = setting.cgroup_parent;
    s.clock = setting.clock;
    return s;
  }
};

PreviewPaths ToRuntimePaths(const hostpackage::PreviewPaths& p) { return {p.root, p.bundle, p.state, p.secrets}; }

}  // namespace

Result<uint32_t> checkPreviewWindow(const PreviewSetting& setting, uint64_t window, bool bound,
                                    const SessionCheck& session_check) {
  if (!bound || window == 0 || !setting.window_owner) return Fail(NewCheckError("console-window"));
  Result<WindowOwner> owner = setting.window_owner(window);
  if (!owner || owner->thread == 0 || !owner->exists || owner->process != ::getpid()) {
    return Fail(NewCheckError("console-window"));
  }
  const std::string sid = hostpackage::userSID();
  if (sid.empty()) return Fail(NewCheckError("console-unknown", Error::New("user SID unavailable")));
  Result<uint32_t> session = session_check(sid);
  if (!session) {
    if (FindCheckError(session.error()) != nullptr) return Fail(session.error());
    return Fail(NewCheckError("console-unknown", session.error()));
  }
  return *session;
}

Result<uint32_t> CheckPreviewManagementWindow(const PreviewSetting& setting, uint64_t window, bool bound) {
  return checkPreviewWindow(setting, window, bound, [&](const std::string&) -> Result<uint32_t> {
    if (!setting.process_session) return Fail(Error::New("process session unavailable"));
    return setting.process_session();
  });
}

Result<PreviewState> inspectPreviewState(hostpackage::Mode mode, const PreviewPaths& paths) {
  hostpackage::storage record;
  record.self = hostpackage::userSID();
  record.mode = mode.value;
  record.root = paths.root;
  record.state = paths.state;
  auto finish = [&](Result<PreviewState> result) -> Result<PreviewState> {
    Status released = record.close();
    if (released) return result;
    if (result) return Fail(released.error());
    return Fail(Error::Join({result.error(), released.error()}));
  };
  if (Status locked = record.takeLock(); !locked) return finish(Fail(NewCheckError("port-occupied", locked.error())));
  Result<hostpackage::PinnedHandle> folder = hostpackage::openObject(record.state, record.self, true, true, false);
  if (!folder) {
    if (hostpackage::IsNotFound(folder.error())) return finish(PreviewState{});
    return finish(Fail(folder.error()));
  }
  record.held.push_back(std::move(*folder));
  if (Status valid = record.revalidate(false); !valid) return finish(Fail(valid.error()));
  Result<bool> paired = record.previewPaired();
  if (!paired) return finish(Fail(paired.error()));
  Result<hostpackage::PinnedHandle> key = hostpackage::openObject(record.state + "/host.key", record.self, false,
                                                                  false, false);
  if (!key) {
    if (hostpackage::IsNotFound(key.error())) return finish(PreviewState{*paired, ""});
    return finish(Fail(key.error()));
  }
  Result<Bytes> bytes = key->ReadPrefix(65);
  key->Close();
  if (!bytes) return finish(Fail(NewCheckError("state-unsafe", bytes.error())));
  struct Wipe {
    Bytes& b;
    ~Wipe() { std::fill(b.begin(), b.end(), std::byte{0}); }
  } wipe{*bytes};
  if (bytes->size() != 64) return finish(Fail(NewCheckError("state-unsafe")));
  return finish(PreviewState{*paired, p2p::pairing::DeriveHostID(ByteView(*bytes).subspan(32, 32))});
}

Status PreviewPreflight(const Context& ctx, const PreviewSetting& setting, hostpackage::Mode mode,
                        const std::shared_ptr<PreviewRuntime>& runtime) {
  if (mode.value == 1) return Fail(NewCheckError("STREAM_CREDENTIAL_UNSUPPORTED"));
  if (!runtime || !runtime->Admission) return Fail(NewCheckError("console-window"));
  Result<hostpackage::PreviewPaths> paths = hostpackage::installedPreviewPaths(setting.package, mode.value);
  if (!paths) return Fail(NewCheckError("package-incomplete", paths.error()));
  runtime->paths = ToRuntimePaths(*paths);
  Result<PreviewState> state = inspectPreviewState(mode, runtime->paths);
  if (!state) {
    if (FindCheckError(state.error()) != nullptr) return Fail(state.error());
    return Fail(NewCheckError("state-unsafe", state.error()));
  }
  if (runtime->Facts) {
    runtime->Facts("host-id", state->host_id);
    runtime->Facts("paired", state->paired ? "true" : "false");
  }
  if (mode.value == 0) return rdpProbe(ctx, setting.rdp);
  return Fail(NewCheckError("mode-invalid"));
}

Result<std::shared_ptr<prepared>> preparePreview(const PreviewSetting& setting, const Options& options) {
  auto made = std::make_shared<PreparedStorage>();
  hostpackage::storage& record = made->record;
  made->runtime = options.preview;
  record.self = hostpackage::userSID();
  if (record.self.empty()) return Fail(Error::New("user SID unavailable"));
  const PreviewPaths paths = options.preview ? options.preview->paths : PreviewPaths{};
  record.bundle = paths.bundle;
  record.root = paths.root;
  record.state = paths.state;
  record.secrets = paths.secrets;
  record.mode = options.Mode.value;
  record.preview = options.preview != nullptr;
  const hostpackage::ModeFiles files = hostpackage::FilesOf(options.Mode);
  record.snapshot = record.state + "/" + std::string(files.config_file);
  record.executable = record.bundle + "/" + std::string(kConnectorProgram);

  auto unsafe = [&](const Error& failure) -> Result<std::shared_ptr<prepared>> {
    return Fail(NewCheckError("state-unsafe", Joined(failure, record.close())));
  };
  if (Status s = hostpackage::inspectAncestors(record.bundle, record.self); !s) return unsafe(s.error());
  for (const std::string& folder : {record.root, record.bundle}) {
    Result<hostpackage::PinnedHandle> h = hostpackage::openObject(folder, record.self, true, true, false);
    if (!h) return unsafe(h.error());
    record.held.push_back(std::move(*h));
  }
  const std::string expected = record.bundle + "/" + std::string(hostpackage::kManagerProgram);
  if (setting.package.program.empty() || Lower(setting.package.program) != Lower(expected)) {
    return unsafe(NewCheckError("package-incomplete"));
  }
  if (Status s = hostpackage::verifyInstalledPayload(setting.package, record.bundle, record.self, record.held); !s) {
    return unsafe(s.error());
  }
  if (Status s = record.takeLock(); !s) return unsafe(NewCheckError("port-occupied", s.error()));
  Result<hostpackage::PinnedHandle> state = hostpackage::openObject(record.state, record.self, true, true, false);
  if (!state) {
    if (!hostpackage::IsNotFound(state.error())) return unsafe(state.error());
    state = hostpackage::NewPrivateFolder(record.state, record.self);
    if (!state) return unsafe(state.error());
    record.held.push_back(std::move(*state));
    if (Status s = record.publish(files.origin_file, AsBytes(hostpackage::OriginMarker(options.Mode)), false); !s) {
      return unsafe(s.error());
    }
  } else {
    record.held.push_back(std::move(*state));
  }
  if (Status s = record.revalidate(false); !s) return unsafe(s.error());
  Result<bool> paired = record.previewPaired();
  if (!paired) return unsafe(paired.error());
  record.unpaired = !*paired;
  json::Value profile = hostpackage::profileFor(options.Mode, setting.deployment);
  if (json::Object* members = profile.if_object()) {
    for (json::Member& m : *members) {
      if (m.name == "stateDir") m.value = json::Value(record.state);
    }
  }
  if (Status s = record.publish(files.config_file, AsBytes(hostpackage::EncodeProfile(profile)), true); !s) {
    return unsafe(s.error());
  }
  Result<hostpackage::PinnedHandle> config = hostpackage::openObject(record.snapshot, record.self, false, true, false);
  if (!config) return unsafe(config.error());
  record.held.push_back(std::move(*config));
  return std::shared_ptr<prepared>(made);
}

Result<bool> PreviewInitialPair(const PreviewSetting& setting, hostpackage::Mode mode) {
  Result<hostpackage::PreviewPaths> paths = hostpackage::installedPreviewPaths(setting.package, mode.value);
  if (!paths) return Fail(paths.error());
  Result<PreviewState> state = inspectPreviewState(mode, ToRuntimePaths(*paths));
  if (!state) return Fail(state.error());
  return state->paired;
}

Status RunPreview(const Context& ctx, const PreviewSetting& setting, hostpackage::Mode mode, bool pair,
                  const std::shared_ptr<PreviewRuntime>& runtime) {
  if (Status s = DisableSelection(); !s) return s;
  if (!runtime) return Fail(NewCheckError("package-incomplete"));
  Result<hostpackage::PreviewPaths> paths = hostpackage::installedPreviewPaths(setting.package, mode.value);
  if (!paths) return Fail(NewCheckError("package-incomplete", paths.error()));
  runtime->paths = ToRuntimePaths(*paths);
  if (Status s = PreviewPreflight(ctx, setting, mode, runtime); !s) return s;
  // Sharing starts only from the window on the unlocked console: the check is run here, before
  // anything is prepared, and its refusal is returned as it is.
  if (Result<uint32_t> admitted = runtime->Admission(); !admitted) return Fail(admitted.error());

  // The lifecycle's stop input: a pipe whose writing end is closed once ctx ends.
  int fds[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(platform::ErrnoError("pipe", errno));
  auto scope_scope = WithCancel(ctx);
  Context& scope = scope_scope.first;
  Canceler& end_scope = scope_scope.second;
  std::mutex writer_mu;
  auto close_writer = [&] {
    std::lock_guard lock(writer_mu);
    if (fds[1] >= 0) ::close(fds[1]);
    fds[1] = -1;
  };
  std::thread closer([&, scope = scope] {
    (void)sync::Select(WithoutCancel(scope), {sync::Case::Done(scope)});
    close_writer();
  });

  if (runtime->Facts) runtime->Facts("certificate", rdpCertificateFingerprint(setting.rdp));
  Options options;
  options.Mode = mode;
  options.Pair = pair;
  options.preview = runtime;
  dependencies deps;
  deps.prepare = [&setting](const Options& o) { return preparePreview(setting, o); };
  const RDPHost rdp = setting.rdp;
  deps.probe = [rdp](const Context& c) { return rdpProbe(c, rdp); };
  deps.start = [&setting](prepared& state, bool pairing, OutputWriter out,
                          OutputWriter err) -> Result<std::shared_ptr<Child>> {
    auto* package = dynamic_cast<PreparedStorage*>(&state);
    if (package == nullptr) return Fail(Error::New("prepared state is not the package storage"));
    return startConnector(package->Connector(setting), pairing, std::move(out), std::move(err));
  };
  deps.pairLimit = kPairingLimit;
  Status result = runLifecycle(scope, options, fds[0], nullptr, nullptr, deps);
  end_scope();
  closer.join();
  close_writer();
  ::close(fds[0]);
  return result;
}

}  // namespace kiv::host::hostmanager
