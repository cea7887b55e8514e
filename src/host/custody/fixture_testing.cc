#include "host/custody/fixture_testing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "base/crypto/crypto.h"
#include "base/encoding/casefold.h"
#include "base/encoding/encoding.h"
#include "host/custody/records.h"
#include "host/machineservice/refusal.h"
#include "platform/pe/pe_builder_testing.h"

namespace kiv::host::custody::testing {

std::string Sha256Hex(const std::string& content) {
  crypto::Sha256Digest d = crypto::Sha256(AsBytes(content));
  return encoding::HexEncode(ByteView(d.data(), d.size()));
}

std::string FakeSignatureFor(const std::string& content) { return "signed:" + Sha256Hex(content); }

Status FakePublisher::VerifyFile(const Context&, const platform::PinnedHandle& file,
                                 const platform::PinnedHandle* signature) {
  ++calls;
  Result<Bytes> bytes = file.ReadPrefix(size_t{1} << 29);
  if (!signature) {
    // A PE image carries its signature: here, a trailing marker.
    std::string text = bytes ? ToString(*bytes) : "";
    if (text.size() >= kPEMarker.size() && text.compare(text.size() - kPEMarker.size(), kPEMarker.size(), kPEMarker) == 0) {
      return Ok();
    }
    return Fail(Error::New("updatefeed: publisher or metadata authentication failed"));
  }
  Result<Bytes> sig = signature->ReadPrefix(1024);
  if (!bytes || !sig || ToString(*sig) != FakeSignatureFor(ToString(*bytes))) {
    return Fail(Error::New("updatefeed: publisher or metadata authentication failed"));
  }
  return Ok();
}

Result<platform::TokenFacts> StatedTokens::ProcessToken(const platform::Process& process) const {
  Result<platform::ProcessFacts> facts = process.Facts();
  if (!facts) return Fail(facts.error());
  platform::TokenFacts t;
  t.user_sid = platform::UserSID(ids_, facts->euid);
  t.owner_sid = t.user_sid;
  t.session = facts->euid == 0 ? 0 : 1;
  t.logon = facts->euid == 0 ? platform::kSystemLogon : 77;
  t.groups.push_back({platform::LogonSIDOf(t.logon), platform::kGroupLogonId | platform::kGroupEnabled});
  t.elevated = facts->euid == 0;
  return t;
}

std::string StatedTokens::UserSIDOf(uid_t uid) const { return platform::UserSID(ids_, uid); }

platform::TokenFacts SystemToken() {
  platform::TokenFacts t;
  t.user_sid = std::string(platform::kSystemSID);
  t.session = 0;
  t.elevated = true;
  return t;
}

platform::TokenFacts BrokerToken() {
  platform::TokenFacts t;
  t.user_sid = t.owner_sid = std::string(platform::kSystemSID);
  t.session = 0;
  t.logon = 0x3e7;
  t.integrity = "S-1-16-16384";
  t.groups = {{"S-1-5-5-0-999", 0xC0000007}};
  t.privileges = {{"SeChangeNotifyPrivilege", 3}, {"SeTcbPrivilege", 0}};
  return t;
}

platform::TokenFacts UserToken() {
  platform::TokenFacts t;
  t.user_sid = "S-1-5-21-1-2-3-1000";
  t.session = 1;
  t.groups.push_back({std::string(platform::kAdministratorsSID), platform::kGroupDenyOnly});
  return t;
}

void PackageFixture::WriteFile(const std::string& path, const std::string& content, mode_t mode) {
  std::filesystem::path p(path);
  std::filesystem::create_directories(p.parent_path());
  for (std::filesystem::path q = p.parent_path(); q.string().size() > root().path().size(); q = q.parent_path()) {
    chmod(q.c_str(), 0755);
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  chmod(path.c_str(), mode);
}

std::string SignedPE(std::vector<std::string> imports) {
  platform::testing::PESpec spec;
  spec.imports = std::move(imports);
  spec.trailer = std::string(kPEMarker);
  return platform::testing::BuildPE(spec);
}

std::unique_ptr<PackageFixture> PackageFixture::Make(std::string scope) {
  Result<platform::TempRoot> root = platform::TempRoot::Make(true);
  if (!root) return nullptr;
  auto f = std::unique_ptr<PackageFixture>(new PackageFixture());
  f->root_.emplace(std::move(*root));
  chmod(f->root().path().c_str(), 0755);
  f->env.roots = f->root().roots();
  f->env.ids.machine = {7, 8, 9};
  f->env.process_token = [] { return Result<platform::TokenFacts>(SystemToken()); };
  f->env.publisher = f->publisher;
  f->install = f->env.roots.ProgramFiles() + "/KIV/Host";
  f->installed.Scope = std::move(scope);
  f->installed.Version = 1;
  f->installed.PackageID = "1.4.0-x64";
  f->installed.Release = 20261101;
  f->installed.StateSchema = 3;
  for (size_t i = 0; i < 16; ++i) f->installed.InstallationID[i] = static_cast<uint8_t>(i + 1);
  f->installed.ProductCode = "{00000000-0000-0000-0000-000000000001}";
  f->dir = f->install + "/bin/" + f->installed.PackageID;
  f->manifest.Version = 1;
  f->manifest.Release = f->installed.Release;
  f->manifest.StateSchema = f->installed.StateSchema;
  for (const char* m : {"KIVHostBroker.exe", "KIVHostSession.exe", "kiv-ruri.exe", "KIVHostPreview.exe",
                        "KIVHostServiceSetup.exe"}) {
    f->AddMember(m, IsStreamScope(f->installed.Scope) ? SignedPE({"kernel32.dll"}) : std::string("\x7f" "ELF program ") + m);
  }
  f->AddMember("ruzozar-service.json", "{\"profile\":1}");
  if (IsStreamScope(f->installed.Scope)) {
    for (const char* m : {"KIVHostStreamAgent.exe", "KIVHostSASPolicy.exe", "KIVHostSecureNotice.exe",
                          "KIVHostStreamWorker.exe"}) {
      f->AddMember(m, SignedPE({"kernel32.dll", "api-ms-win-crt-runtime-l1-1-0.dll"}));
    }
    f->AddMember("ruzozar-service-stream.json", "{\"profile\":2}");
    std::string seed = "{\"Version\":1,\"InstallationID\":[";
    for (size_t i = 0; i < 16; ++i) seed += (i ? "," : "") + std::to_string(f->installed.InstallationID[i]);
    f->AddMember("stream-identity.pending", seed + "]}");
    f->AddMember("shadow/freerdp-shadow3.dll", SignedPE({"freerdp3.dll", "winpr3.dll", "kernel32.dll"}));
    for (const char* m : {"shadow/freerdp-shadow-subsystem3.dll", "shadow/freerdp3.dll", "shadow/freerdp-server3.dll",
                          "shadow/winpr3.dll", "shadow/winpr-tools3.dll", "shadow/libcrypto-3-x64.dll",
                          "shadow/libssl-3-x64.dll", "shadow/cjson.dll", "shadow/z.dll", "shadow/vcruntime140.dll"}) {
      f->AddMember(m, SignedPE({"kernel32.dll"}));
    }
    f->AddMember("shadow/providers/legacy.dll", SignedPE({"libcrypto-3-x64.dll", "kernel32.dll"}));
    f->AddMember("shadow/openssl.cnf", std::string(kShadowOpenSSLConfig));
    for (const char* m : {"shadow/licenses/FreeRDP-Apache-2.0.txt", "shadow/licenses/openssl.txt",
                          "shadow/licenses/zlib.txt", "shadow/licenses/cjson.txt", "shadow/licenses/msvc-runtime.txt"}) {
      f->AddMember(m, "licence text");
    }
  }
  f->WriteFile(f->install + "/maintenance/lifetime.lock", "");
  f->Publish();
  return f;
}

void PackageFixture::AddMember(const std::string& path, const std::string& content) {
  WriteFile(dir + "/" + path, content);
  manifest.Files[path] = Sha256Hex(content);
  const std::string lower = encoding::AsciiFold(path);
  bool program = lower.size() > 4 && (lower.substr(lower.size() - 4) == ".exe" || lower.substr(lower.size() - 4) == ".dll");
  bool pe = content.rfind("MZ", 0) == 0;
  if ((program || content.rfind("\x7f" "ELF", 0) == 0) && !pe) {
    std::string sig = FakeSignatureFor(content);
    WriteFile(dir + "/" + path + ".p7s", sig);
    manifest.Files[path + ".p7s"] = Sha256Hex(sig);
  }
}

void PackageFixture::Publish() {
  manifest_bytes = EncodeDurable(manifest, PayloadManifest::JsonTable());
  WriteFile(dir + "/manifest.json", manifest_bytes);
  installed.ManifestSHA256 = Sha256Hex(manifest_bytes);
  WriteFile(install + "/installed.json", EncodeDurable(installed, Installed::JsonTable()));
}

std::optional<BrokerDataRoot> BrokerDataRoot::Make() {
  Result<platform::TempRoot> temp = platform::TempRoot::Make(true);
  if (!temp) return std::nullopt;
  BrokerDataRoot out;
  out.root.emplace(std::move(*temp));
  chmod(out.root->path().c_str(), 0755);
  out.data = out.root->roots().ProgramData() + "/RUZOzar";
  out.broker = out.data + "/broker";
  std::filesystem::create_directories(out.broker);
  chmod(out.data.c_str(), 0755);
  chmod(out.broker.c_str(), 0770);
  return out;
}

Environment BrokerDataRoot::SystemEnvironment() const {
  Environment env;
  env.roots = root->roots();
  env.ids.machine = {7, 8, 9};
  env.process_token = [] { return Result<platform::TokenFacts>(SystemToken()); };
  return env;
}

bool MakeOwnedServices(const PackageFixture& f, uint32_t runtime_uid, std::optional<platform::FileServiceManager>& manager) {
  const std::string folder = f.root().path() + "/services";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return false;
  manager.emplace(folder);
  return manager->Install({"KIVHostBroker", f.dir + "/KIVHostBroker.exe", {}, 0, 0}) &&
         manager->Install({"RUZOzar", f.dir + "/kiv-ruri.exe", {"service"}, runtime_uid, runtime_uid});
}

std::string ReadWholeFile(const std::string& path) {
  // Read with the system's calls: a read that fails part way (a /proc file of a process that has
  // just exited answers ESRCH) is a file that cannot be read, never an exception out of a stream.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      out.clear();
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

authority::UpdateStatus SampleUpdateStatus(const ID16& installation, std::string phase) {
  authority::UpdateStatus st;
  st.Version = 1;
  st.InstallationID = installation;
  st.Settings = DefaultUpdateSettings(installation);
  st.Phase = std::move(phase);
  return st;
}

UpdateTransaction SampleUpdateTransaction(const Installed& old, std::string phase, std::vector<UpdateSCMPath> scm) {
  UpdateTransaction tx;
  tx.Version = 1;
  tx.ID[0] = 1;
  tx.InstallationID = old.InstallationID;
  tx.Phase = std::move(phase);
  tx.Old = old;
  tx.Next = old;
  tx.Next.PackageID = "1.5.0-x64";
  tx.Next.Release = old.Release + 1;
  tx.Release.package_id = tx.Next.PackageID;
  tx.Release.release_sequence = tx.Next.Release;
  tx.Artifact = {"a.msi", 10, std::string(64, 'a')};
  tx.InventorySHA256 = std::string(64, 'b');
  tx.Floors.release_sequence = old.Release;
  tx.Floors.package_id = old.PackageID;
  tx.SCM = std::move(scm);
  tx.PolicyRevision = 4;
  tx.UpdatePolicyRevision = 2;
  tx.CreatedAt = "2026-12-01T10:00:00Z";
  return tx;
}

}  // namespace kiv::host::custody::testing
