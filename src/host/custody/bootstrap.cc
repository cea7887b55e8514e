#include "host/custody/bootstrap.h"

#include <charconv>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "host/custody/internal.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/pipe.h"
#include "host/machineservice/refusal.h"
#include "host/machineservice/strictjson.h"
#include "platform/files/files.h"
#include "platform/winerror/winerror.h"

namespace kiv::host::custody {

using machineservice::ErrAuthorityRefused;
using machineservice::Frame;
using machineservice::IPCError;
using platform::PinnedHandle;

namespace {


template <class T>
Result<T> ParseDecimal(const std::string& s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) {
    return Fail(platform::WinError("decimal value", platform::kErrorInvalidParameter));
  }
  return v;
}

constexpr Duration kFrameWriteLimit = std::chrono::seconds(2);

Status WriteFrame(platform::PipeHandle& pipe, const Frame& f, Clock& clock) {
  std::array<std::byte, machineservice::kFrameSize> bytes = f.Encode();
  return pipe.Write(bytes, Context::Background(clock), kFrameWriteLimit);
}

std::string ToHex(std::span<const std::byte> b) { return encoding::HexEncode(b); }

struct Authenticated {
  BootstrapOwner owner;
};

Result<BootstrapOwner> AuthenticateBootstrapOwner(const BootstrapDeps& deps, const Package& package,
                                                  platform::PipeInstance& pipe, uint32_t pid, uint64_t start,
                                                  const std::string& setup_digest, MonoTime deadline,
                                                  const Frame& hello) {
  if (!package.environment() || pid == 0 || start == 0 || setup_digest.size() != 64 || !deps.tokens) {
    return Fail(ErrAuthorityRefused());
  }
  std::optional<platform::PeerCredentials> client = pipe.Peer();
  if (!client || static_cast<uint32_t>(client->pid) != pid) return Fail(ErrAuthorityRefused());
  Result<machineservice::ProcessPeerResult> peer = machineservice::processPeer(*deps.tokens, pid, 0, false);
  if (!peer) return Fail(ErrAuthorityRefused());
  const machineservice::Peer& p = peer->peer;
  if (!(p.Instance == machineservice::Instance{pid, start}) || p.Has(machineservice::Role::System) ||
      !p.Identity.Valid()) {
    return Fail(ErrAuthorityRefused());
  }
  Result<std::string> image = peer->process.ImagePath();
  if (!image || image->size() >= 32768) return Fail(ErrAuthorityRefused());
  if (image->substr(image->find_last_of('/') + 1) != "KIVHostServiceSetup.exe") return Fail(ErrAuthorityRefused());
  // The digest is taken through the handle the publisher check held, never by the name again.
  Result<PinnedHandle> file = VerifyPublisher(deps.env, *image);
  if (!file) return Fail(Error::Join({ErrAuthorityRefused(), file.error()}));
  crypto::Sha256Hasher hasher;
  Result<Bytes> bytes = file->ReadPrefix(kSetupHashLimit);
  if (!bytes) return Fail(ErrAuthorityRefused());
  hasher.Update(*bytes);
  crypto::Sha256Digest digest = hasher.Digest();
  if (ToHex(digest) != setup_digest) return Fail(ErrAuthorityRefused());

  const platform::Process& process = peer->process;
  std::optional<platform::PeerCredentials> sender;
  Result<Frame> request = AwaitBootstrapOwnerFrame(
      *deps.clock, deadline,
      [&](Duration limit) -> Result<BootstrapMessage> {
        std::array<std::byte, machineservice::kFrameSize> buf{};
        Result<platform::PipeMessage> msg = pipe.Read(buf, Context::Background(*deps.clock), limit);
        if (!msg) return Fail(msg.error());
        if (msg->size != buf.size()) return Fail(ErrAuthorityRefused());
        Result<Frame> f = machineservice::Decode(buf);
        if (!f) return Fail(f.error());
        return BootstrapMessage{*f, msg->sender};
      },
      [&] { return process.Alive(); }, &sender);
  if (!request) return Fail(request.error());
  const Frame& r = *request;
  if (r.Operation != 1 || r.Mode != 0 || r.Epoch != hello.Epoch || r.Challenge != hello.Challenge ||
      machineservice::IsZero(r.RequestID) || r.Sequence != 0 || r.Value != 0 || r.Window != 0 || r.Flags != 1) {
    return Fail(ErrAuthorityRefused());
  }
  Result<machineservice::Peer> inspected =
      machineservice::InspectPipeMessage(*deps.tokens, sender, p.Identity.SID, "", nullptr, p);
  if (!inspected || !(inspected->Identity == p.Identity)) return Fail(ErrAuthorityRefused());
  return BootstrapOwner{p.Identity, package.installed().InstallationID};
}

}  // namespace

std::string BootstrapPipeName(std::string_view nonce) {
  return std::string(platform::kPipeNamePrefix) + "KIVHost.Service.Bootstrap." + std::string(nonce) + ".v1";
}

Result<Frame> AwaitBootstrapOwnerFrame(const Clock& clock, MonoTime deadline,
                                       const std::function<Result<BootstrapMessage>(Duration)>& read,
                                       const std::function<bool()>& alive,
                                       std::optional<platform::PeerCredentials>* sender) {
  if (clock.Monotonic() >= deadline || !alive()) return Fail(ErrAuthorityRefused());
  Result<BootstrapMessage> got = read(deadline - clock.Monotonic());
  if (!got) return Fail(got.error());
  // A process that exited after writing its request no longer vouches for it.
  if (clock.Monotonic() >= deadline || !alive()) return Fail(ErrAuthorityRefused());
  if (sender) *sender = got->sender;
  return got->frame;
}

Status Bootstrap(const BootstrapDeps& deps, const Package& package) {
  std::string stage = "bootstrap-registry";
  auto fail = [&stage](const Error& err) -> Status { return Fail(IPCError(stage, err)); };
  if (!deps.registry || !deps.provision) return fail(ErrAuthorityRefused());
  Result<platform::RegistryKey> key = deps.registry->Open(platform::Hive::LocalMachine(), kBootstrapKey);
  if (!key) return fail(key.error());
  // Before any value is trusted, the key itself must be the machine's: owned by SYSTEM or
  // Administrators, and writable by nobody else.
  {
    Result<platform::SecurityDescriptor> sd = key->Security();
    if (!sd) return fail(ErrAuthorityRefused());
    bool ok = (sd->owner == platform::kSystemSID || sd->owner == platform::kAdministratorsSID) && sd->dacl_present &&
              sd->dacl_protected;
    constexpr uint32_t kKeyWrite = 0x00000006 | 0x00010000 | 0x00040000 | 0x00080000 | 0x10000000 | 0x40000000;
    for (const platform::AccessEntry& e : sd->dacl) {
      bool privileged = e.sid == platform::kSystemSID || e.sid == platform::kAdministratorsSID;
      if (e.type != platform::kAceAccessAllowed || (!privileged && (e.mask & kKeyWrite) != 0)) ok = false;
    }
    if (!ok) return fail(ErrAuthorityRefused());
  }
  std::string owner_sid = key->QueryString("OwnerSID").value_or("");
  std::string owner_account = key->QueryString("OwnerAccount").value_or("");
  if (!owner_sid.empty() || !owner_account.empty()) {
    if (Status s = RequireMaintenanceToken(deps.env); !s) return fail(s.error());
    std::string sid = owner_sid;
    if (sid.empty()) {
      if (!deps.lookup_account) return fail(ErrAuthorityRefused());
      Result<std::string> looked = deps.lookup_account(owner_account);
      if (!looked) return fail(ErrAuthorityRefused());
      sid = *looked;
    }
    // Compared and recorded in the SID's canonical form, so "S-1-5-018" is LocalSystem too.
    Result<std::string> canonical = machineservice::CanonicalSID(sid);
    if (!canonical || *canonical == platform::kSystemSID || *canonical == platform::kAdministratorsSID) {
      return fail(ErrAuthorityRefused());
    }
    BootstrapOwner owner;
    owner.identity.SID = *canonical;
    owner.installation = package.installed().InstallationID;
    if (Status s = deps.provision(package, owner); !s) return fail(s.error());
    return Ok();
  }
  Result<std::string> pid_text = key->QueryString("SourcePID");
  if (!pid_text) return fail(pid_text.error());
  Result<std::string> start_text = key->QueryString("SourceStart");
  if (!start_text) return fail(start_text.error());
  Result<std::string> nonce = key->QueryString("Nonce");
  if (!nonce) return fail(nonce.error());

  stage = "bootstrap-origin-values";
  Result<uint32_t> pid = ParseDecimal<uint32_t>(*pid_text);
  if (!pid) return fail(pid.error());
  Result<uint64_t> start = ParseDecimal<uint64_t>(*start_text);
  if (!start) return fail(start.error());
  Result<Bytes> nonce_bytes = encoding::HexDecode(*nonce);
  if (!nonce_bytes || nonce_bytes->size() != 16) return fail(ErrAuthorityRefused());

  stage = "bootstrap-manifest";
  std::string setup_digest;
  {
    Result<PinnedHandle> manifest = Pin(deps.env, package.Directory() + "/manifest.json", false, true, "");
    if (!manifest) return fail(manifest.error());
    Result<Bytes> bytes = manifest->ReadPrefix(kManifestLimit + 1);
    if (!bytes) return fail(bytes.error());
    PayloadManifest m;
    if (Status s = machineservice::StrictJSON(*bytes, m, kManifestLimit); !s) return fail(ErrAuthorityRefused());
    auto it = m.Files.find("KIVHostServiceSetup.exe");
    if (it == m.Files.end() || it->second.size() != 64) return fail(ErrAuthorityRefused());
    setup_digest = it->second;
  }

  stage = "bootstrap-origin-peer";
  if (!deps.tokens) return fail(ErrAuthorityRefused());
  uid_t setup_uid = 0;
  {
    Result<machineservice::ProcessPeerResult> peer = machineservice::processPeer(*deps.tokens, *pid, 0, false);
    if (!peer) return fail(ErrAuthorityRefused());
    if (peer->peer.Instance.Start != *start || !peer->peer.Identity.Valid()) return fail(ErrAuthorityRefused());
    Result<platform::ProcessFacts> facts = peer->process.Facts();
    if (!facts) return fail(ErrAuthorityRefused());
    setup_uid = facts->euid;
  }

  stage = "bootstrap-pipe";
  Result<std::string> path = platform::PipePath(deps.env.roots.PipeNamespace(), BootstrapPipeName(*nonce));
  if (!path) return fail(path.error());
  platform::PipeServerOptions options;
  options.path = *path;
  options.access.owner_uid = 0;
  options.access.owner_gid = 0;
  options.access.users = {setup_uid};
  options.max_instances = 1;
  options.first = true;
  options.admit = [setup_uid](const platform::PeerCredentials& c) { return c.uid == setup_uid; };
  Result<std::unique_ptr<platform::PipeInstance>> pipe = platform::PipeInstance::Create(options);
  if (!pipe) return fail(pipe.error());
  struct Closer {
    platform::PipeInstance& p;
    ~Closer() { (void)p.Close(); }
  } closer{**pipe};

  stage = "bootstrap-accept";
  Clock& clock = *deps.clock;
  MonoTime deadline = clock.Monotonic() + kBootstrapWindow;
  bool connected = false;
  while (!connected) {
    if (clock.Monotonic() >= deadline) return fail(ErrAuthorityRefused());
    Status s = (*pipe)->Accept(Context::Background(clock), std::chrono::seconds(1));
    if (s) {
      connected = true;
    } else if (!platform::IsWinError(s.error(), platform::kErrorTimeout)) {
      return fail(s.error());
    }
  }

  stage = "bootstrap-challenge";
  Frame hello;
  hello.Operation = 1;
  std::copy(reinterpret_cast<const uint8_t*>(nonce_bytes->data()),
            reinterpret_cast<const uint8_t*>(nonce_bytes->data()) + 16, hello.Epoch.begin());
  Bytes challenge = crypto::RandomBytes(16);
  std::copy(reinterpret_cast<const uint8_t*>(challenge.data()), reinterpret_cast<const uint8_t*>(challenge.data()) + 16,
            hello.Challenge.begin());
  hello.Revision = 1;
  hello.Generation = 1;

  stage = "bootstrap-hello";
  if (Status s = WriteFrame(**pipe, hello, clock); !s) return fail(s.error());

  stage = "bootstrap-owner";
  Result<BootstrapOwner> owner =
      AuthenticateBootstrapOwner(deps, package, **pipe, *pid, *start, setup_digest, deadline, hello);
  if (!owner) return fail(owner.error());

  stage = "bootstrap-provision";
  if (Status s = deps.provision(package, *owner); !s) return fail(s.error());

  stage = "bootstrap-consume";
  for (const char* name : {"SourcePID", "SourceStart", "Nonce"}) {
    if (Status s = key->DeleteValue(name); !s) return fail(s.error());
  }

  Frame response = hello;
  response.Flags = 1;
  if (Status s = WriteFrame(**pipe, response, clock); !s) {
    machineservice::ReportIPCFailure("KIVHostBroker", 0, IPCError("bootstrap-response", s.error()));
  }
  return Ok();
}

Result<bool> IsFreshInstallation(const StoreDeps& deps, const std::string& data_root) {
  std::string policy = BrokerFolder(data_root) + "/policy.json";
  Result<bool> exists = platform::Exists(policy);
  if (!exists) return Fail(exists.error());
  if (!*exists) return true;
  Result<OpenedPolicyStore> opened = FilePolicyStore::Open(deps, data_root);
  if (!opened) return Fail(opened.error());
  Result<MaintenanceState> record = opened->store->Maintenance();
  opened->store->Close();
  if (!record) {
    if (platform::IsNotFoundError(record.error())) return false;
    return Fail(record.error());
  }
  return LeftByUninstall(record->Phase);
}

}  // namespace kiv::host::custody
