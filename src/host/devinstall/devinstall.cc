#include "host/devinstall/devinstall.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "base/crypto/crypto.h"
#include "base/durable/durable.h"
#include "base/encoding/encoding.h"
#include "host/custody/bootstrap.h"
#include "host/custody/pins.h"
#include "host/custody/provision.h"
#include "host/custody/records.h"
#include "host/custody/services.h"
#include "host/custody/statestore.h"
#include "host/devinstall/signer.h"
#include "host/machineservice/pipeidentity.h"
#include "platform/files/files.h"
#include "platform/filesecurity/filesecurity.h"
#include "platform/identity/identity.h"
#include "platform/registry/registry.h"
#include "platform/service/service.h"

namespace kiv::host::devinstall {

namespace {

constexpr uint64_t kProgramLimit = custody::kMemberSizeLimit;
// The release and state schema this development package declares.
constexpr uint64_t kDevRelease = 20261227;
constexpr uint32_t kDevStateSchema = 3;

Error Failed(const std::string& what) { return Error::New("development install: " + what); }
Error Failed(const std::string& what, const Error& cause) { return Error::Wrap("development install: " + what + ": ", cause); }

Status WriteFile(const std::string& root, const std::string& path, ByteView bytes, mode_t mode) {
  if (Status s = MakeInstallFolders(root, std::filesystem::path(path).parent_path().string()); !s) return s;
  durable::FileOptions options;
  options.mode = mode;
  options.owner_uid = 0;
  options.owner_gid = 0;
  if (Status s = durable::WriteFileAtomic(path, bytes, options); !s) {
    return Fail(Failed("write " + path, s.error()));
  }
  return Ok();
}

// An event source's file (mode 0640, as the event log makes it) owned by the account whose
// service writes it.
Status SourceFileOf(const std::string& path, uint32_t uid) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) return Fail(Failed("create " + path + ": " + std::strerror(errno)));
  const bool owned = ::fchown(fd, uid, uid) == 0 && ::fchmod(fd, 0640) == 0;
  const int err = errno;
  ::close(fd);
  if (!owned) return Fail(Failed("give " + path + " to uid " + std::to_string(uid) + ": " + std::strerror(err)));
  return Ok();
}

std::string HexDigest(ByteView bytes) {
  crypto::Sha256Digest d = crypto::Sha256(bytes);
  return encoding::HexEncode(ByteView(reinterpret_cast<const std::byte*>(d.data()), d.size()));
}

bool IsELF(ByteView bytes) {
  return bytes.size() >= 4 && bytes[0] == std::byte{0x7f} && bytes[1] == std::byte{'E'} && bytes[2] == std::byte{'L'} &&
         bytes[3] == std::byte{'F'};
}

std::string GuidText(const custody::ID16& id) {
  std::string hex = encoding::HexEncode(ByteView(reinterpret_cast<const std::byte*>(id.data()), id.size()));
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return "{" + hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20) + "}";
}

}  // namespace

const std::vector<std::string>& DevProgramMembers() {
  static const std::vector<std::string> members = {"KIVHostBroker.exe", "KIVHostSession.exe", "kiv-ruri.exe",
                                                   "KIVHostPreview.exe", "KIVHostServiceSetup.exe"};
  return members;
}

Result<DevInstall> InstallDevelopment(const DevInstallOptions& o) {
  if (o.runtime_uid == 0) return Fail(Failed("the runtime's account needs a uid other than 0"));
  Result<platform::Roots> roots = platform::Roots::FromRoot(o.root);
  if (!roots) return Fail(roots.error());
  Result<std::unique_ptr<DevSigner>> signer = DevSigner::Load(o.signing);
  if (!signer) return Fail(signer.error());

  // The machine trusts the hierarchy's timestamp authority.
  if (Status s = WriteFile(o.root, roots->TrustedRootCertificates(), AsBytes((*signer)->timestamp_root_pem()), 0644); !s) {
    return Fail(s.error());
  }

  DevInstall out;
  custody::Installed& installed = out.installed;
  if (o.stream && o.stream->worker_uid == 0) return Fail(Failed("the stream worker's account needs a uid other than 0"));
  installed.Scope = std::string(o.stream ? custody::kScopeAttendedStream : custody::kScopeFreshDevNativeRDP);
  installed.Version = 1;
  installed.PackageID = std::string(kDevPackageID);
  installed.Release = kDevRelease;
  installed.StateSchema = kDevStateSchema;
  crypto::RandomFill(std::as_writable_bytes(std::span(installed.InstallationID)));
  custody::ID16 product{};
  crypto::RandomFill(std::as_writable_bytes(std::span(product)));
  installed.ProductCode = GuidText(product);

  const std::string install = roots->ProgramFiles() + "/KIV/Host";
  out.package_directory = install + "/bin/" + installed.PackageID;
  custody::PayloadManifest manifest;
  manifest.Version = 1;
  manifest.Release = installed.Release;
  manifest.StateSchema = installed.StateSchema;
  auto member = [&](const std::string& name, ByteView bytes, mode_t mode) -> Status {
    if (Status s = WriteFile(o.root, out.package_directory + "/" + name, bytes, mode); !s) return s;
    manifest.Files[name] = HexDigest(bytes);
    return Ok();
  };
  // A signed image: the member and its detached signature.
  auto signed_member = [&](const std::string& name, ByteView image) -> Status {
    Result<Bytes> signature = (*signer)->SignDetached(image);
    if (!signature) return Fail(signature.error());
    return member(name + ".p7s", *signature, 0644);
  };
  auto program_member = [&](const std::map<std::string, std::string>& programs, const std::string& name) -> Status {
    auto it = programs.find(name);
    if (it == programs.end()) return Fail(Failed("no program given for " + name));
    Result<Bytes> program = durable::ReadFileBounded(it->second, kProgramLimit);
    if (!program) return Fail(Failed("read " + it->second, program.error()));
    if (!IsELF(*program)) return Fail(Failed(it->second + " is not a Linux program"));
    if (Status s = member(name, *program, 0755); !s) return s;
    return signed_member(name, *program);
  };
  for (const std::string& name : DevProgramMembers()) {
    if (Status s = program_member(o.programs, name); !s) return Fail(s.error());
  }
  if (o.stream) {
    for (const char* name : {"KIVHostStreamWorker.exe", "KIVHostStreamAgent.exe", "KIVHostSecureNotice.exe",
                             "KIVHostSASPolicy.exe"}) {
      if (Status s = program_member(o.stream->programs, name); !s) return Fail(s.error());
    }
    const std::string_view stream_profile =
        o.stream_service_profile.empty() ? std::string_view("{\"profile\":1}") : o.stream_service_profile;
    if (Status s = member("ruzozar-service-stream.json", AsBytes(stream_profile), 0644); !s) {
      return Fail(s.error());
    }
    // The stream identity seed provisioning moves into custody.
    std::string seed = "{\"Version\":1,\"InstallationID\":[";
    for (size_t i = 0; i < installed.InstallationID.size(); ++i) {
      seed += (i == 0 ? "" : ",") + std::to_string(installed.InstallationID[i]);
    }
    seed += "]}";
    if (Status s = member("stream-identity.pending", AsBytes(seed), 0644); !s) return Fail(s.error());
    Result<std::vector<std::string>> shadow = LayOutShadowFolder(o.root, out.package_directory, o.stream->shadow);
    if (!shadow) return Fail(shadow.error());
    for (const std::string& name : *shadow) {
      Result<Bytes> bytes = durable::ReadFileBounded(out.package_directory + "/" + name, kProgramLimit);
      if (!bytes) return Fail(Failed("read " + name, bytes.error()));
      manifest.Files[name] = HexDigest(*bytes);
      if (IsELF(*bytes)) {
        if (Status s = signed_member(name, *bytes); !s) return Fail(s.error());
      }
    }
  }
  const std::string_view profile = o.service_profile.empty() ? std::string_view("{\"profile\":1}") : o.service_profile;
  if (Status s = member("ruzozar-service.json", AsBytes(profile), 0644); !s) {
    return Fail(s.error());
  }
  const std::string manifest_bytes = custody::EncodeDurable(manifest, custody::PayloadManifest::JsonTable());
  if (Status s = WriteFile(o.root, out.package_directory + "/manifest.json", AsBytes(manifest_bytes), 0644); !s) {
    return Fail(s.error());
  }
  installed.ManifestSHA256 = HexDigest(AsBytes(manifest_bytes));
  if (Status s = WriteFile(o.root, install + "/installed.json",
                           AsBytes(custody::EncodeDurable(installed, custody::Installed::JsonTable())), 0644);
      !s) {
    return Fail(s.error());
  }
  if (Status s = WriteFile(o.root, install + "/maintenance/lifetime.lock", {}, 0644); !s) return Fail(s.error());

  // The owned services as the package's installer records them; provisioning brings them to
  // their required configuration.
  out.service_records = roots->Under("/services");
  if (Status s = MakeInstallFolders(o.root, out.service_records); !s) return Fail(s.error());
  platform::FileServiceManager services(out.service_records);
  if (Status s = services.Install({"KIVHostBroker", out.package_directory + "/KIVHostBroker.exe", {}, 0, 0}); !s) {
    return Fail(s.error());
  }
  if (Status s = services.Install(
          {"RUZOzar", out.package_directory + "/kiv-ruri.exe", {"service"}, o.runtime_uid, o.runtime_uid});
      !s) {
    return Fail(s.error());
  }

  // The machine-wide folders: program data, the pipe namespace, the registry and the event log.
  for (const std::string& folder :
       {roots->ProgramData(), roots->PipeNamespace(), roots->RegistryStore(), roots->EventLogStore()}) {
    if (Status s = MakeInstallFolders(o.root, folder); !s) return Fail(s.error());
  }
  // The link runtime's service serves a pipe of its own, the Import pipe of a pairing ticket,
  // under its virtual account (any process may create a named pipe): the namespace folder takes
  // names from that account's group too, and keeps the sticky bit, so a name's socket and lock
  // file are removed only by their owner or root.
  if (o.runtime_uid != 0) {
    const std::string pipes = roots->PipeNamespace();
    if (::chown(pipes.c_str(), 0, o.runtime_uid) != 0) {
      return Fail(Failed("give " + pipes + " to the runtime's group: " + std::strerror(errno)));
    }
    if (Status s = platform::SetMode(pipes, 01775); !s) return Fail(Failed("chmod " + pipes, s.error()));
  }
  // The event log writes each source's events to a file of its own; the link runtime's service
  // runs under its virtual account, not root, so its source's file is that account's.
  if (Status s = SourceFileOf(roots->EventLogStore() + "/RUZOzar.events", o.runtime_uid); !s) return Fail(s.error());
  // The badge runs as the user at the console, who on a development machine is its owner: its
  // source's file is the owner's, and only that one.
  if (o.provision && o.owner_uid != 0) {
    if (Status s = SourceFileOf(roots->EventLogStore() + "/KIVHostSession.events", o.owner_uid); !s) {
      return Fail(s.error());
    }
  }
  // So does the stream worker's, under its own account.
  if (o.stream) {
    if (Status s = SourceFileOf(roots->EventLogStore() + "/KIVHostStreamWorker.events", o.stream->worker_uid); !s) {
      return Fail(s.error());
    }
  }

  // The machine as this build's programs see it, the package under this build's pins.
  custody::Environment env;
  env.roots = *roots;
  env.ids = platform::DefaultFileIdentity();
  Result<std::map<uid_t, std::string>> accounts = services.ServiceAccounts();
  if (!accounts) return Fail(accounts.error());
  env.ids.service_accounts = *accounts;
  // The stream worker's service is created by provisioning, under its own account.
  if (o.stream) env.ids.service_accounts[o.stream->worker_uid] = "KIVHostStreamWorker";
  platform::IdentityConfig ids = env.ids;
  env.process_token = [ids]() -> Result<platform::TokenFacts> {
    Result<platform::Process> self = platform::Process::Self();
    if (!self) return Fail(self.error());
    return platform::ReadProcessToken(ids, *self);
  };
  env.publisher = custody::PinnedPublisher(custody::BuildPublisherProfile(*roots));
  Result<custody::Package> package = custody::OpenPackage(env, "installed.json", false);
  if (!package) {
    return Fail(Failed("the laid-out package does not open under this build's publisher pins", package.error()));
  }
  if (!o.provision) {
    // The installer creates the owned services configured as the package states them: the
    // broker's first start accepts its own token only with its required privileges, before it
    // provisions anything.
    Status configured = custody::ConfigureOwnedServices(env, services, *package);
    package->Close();
    if (!configured) return Fail(Failed("the owned services' configuration", configured.error()));
    return out;
  }
  // A stream package is provisioned holding the package's lifetime alone.
  if (o.stream) {
    if (Status s = package->TakeLifetime(true); !s) return Fail(Failed("the package's lifetime", s.error()));
  }

  platform::Registry registry(roots->RegistryStore());
  std::unique_ptr<platform::LocalGroups> system_groups;
  platform::LocalGroups* groups = o.groups;
  if (!groups) {
    system_groups = platform::SystemLocalGroups(env.ids);
    groups = system_groups.get();
  }
  custody::ProvisionDeps deps;
  deps.store = custody::ProcessStoreDeps(env, nullptr);
  deps.registry = &registry;
  deps.groups = groups;
  deps.services = &services;
  Result<std::string> runtime_sid = machineservice::RuntimeSID(env.ids);
  if (!runtime_sid) return Fail(runtime_sid.error());
  deps.runtime_sid = *runtime_sid;
  custody::BootstrapOwner owner;
  owner.identity.SID = platform::UserSID(env.ids, o.owner_uid);
  owner.installation = installed.InstallationID;
  if (Status s = custody::ProvisionMachine(deps, *package, owner); !s) {
    return Fail(Failed("provisioning", s.error()));
  }
  package->Close();
  return out;
}

}  // namespace kiv::host::devinstall
