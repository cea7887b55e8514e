#include "p2p/streamhost/custody.h"

#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <mutex>
#include <cerrno>
#include <set>

#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "p2p/streamhost/identity.h"
#include "platform/cng/cng.h"
#include "platform/winerror/winerror.h"

namespace kiv::p2p::streamhost {

namespace sc = streamcredentialv1;

namespace {

tl::unexpected<Error> Custody() { return Fail(sc::CodeError(sc::Code::kCustody)); }

// A path without repeated or trailing separators and without "." components.
std::string Clean(std::string_view p) {
  std::string out;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (!part.empty() && part != ".") {
      out += '/';
      out += part;
    }
    i = j + 1;
  }
  return out.empty() ? "/" : out;
}

bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

Result<std::string> FinalPath(int fd) {
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string buf(32'768, '\0');
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return Custody();
  buf.resize(static_cast<size_t>(n));
  return buf;
}

Status WriteAll(int fd, ByteView data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Custody();
    done += static_cast<size_t>(n);
  }
  return Ok();
}

}  // namespace

Result<Secret> samData(ByteView password) {
  Secret wide = Secret::Zeroed(password.size() * 2);
  auto w = wide.Mutable();
  for (size_t i = 0; i < password.size(); ++i) w[2 * i] = password[i];
  auto digest = platform::Md4(wide.View());
  wide.Wipe();
  if (!digest) return Custody();
  static constexpr char kHex[] = "0123456789abcdef";
  Secret line = Secret::Zeroed(kSamLineSize);
  auto out = line.Mutable();
  constexpr std::string_view kUser = "kivshadow:::";
  std::copy(kUser.begin(), kUser.end(), reinterpret_cast<char*>(out.data()));
  for (size_t i = 0; i < 16; ++i) {
    const auto b = static_cast<uint8_t>((*digest)[i]);
    out[kUser.size() + 2 * i] = std::byte(kHex[b >> 4]);
    out[kUser.size() + 2 * i + 1] = std::byte(kHex[b & 15]);
  }
  out[44] = std::byte{':'};
  out[45] = std::byte{'\n'};
  Wipe(std::span<std::byte>(*digest));
  return line;
}

Result<platform::SecurityDescriptor> generationSD(const GenerationPrincipals& who, bool worker_readable, bool folder) {
  std::string sddl = "O:" + who.L + "G:" + who.L + "D:P(A;;FA;;;" + who.L + ")";
  if (worker_readable) sddl += std::string("(A;;") + (folder ? "0x001200a9" : "0x00120089") + ";;;" + who.W + ")";
  auto sd = platform::ParseSDDL(sddl);
  if (!sd) return Custody();
  return sd;
}

// A folder passes nothing on: it carries no default (inheritable) entries.
bool NoDefaultEntries(int handle) {
  const std::string self = "/proc/self/fd/" + std::to_string(handle);
  acl_t acl = ::acl_get_file(self.c_str(), ACL_TYPE_DEFAULT);
  if (acl == nullptr) return false;
  acl_entry_t entry;
  const bool empty = ::acl_get_entry(acl, ACL_FIRST_ENTRY, &entry) == 0;
  ::acl_free(acl);
  return empty;
}

Status validateGenerationACL(const GenerationPrincipals& who, int handle, bool worker_readable, bool folder,
                             bool worker_passes) {
  if (folder && !NoDefaultEntries(handle)) return Custody();
  auto sd = platform::ReadSecurity(handle, who.ids);
  if (!sd || sd->owner != who.L) return Custody();
  if (folder && worker_passes && !worker_readable) sd = platform::WithoutPassage(std::move(*sd), who.W);
  if (!sd->dacl_present || !sd->dacl_protected) return Custody();
  if (sd->dacl.size() != (worker_readable ? 2u : 1u)) return Custody();
  std::set<std::string> seen;
  for (const auto& e : sd->dacl) {
    const size_t sid_len = platform::SidLength(e.sid);
    if (e.type != platform::kAceAccessAllowed || e.flags != 0 || e.size < 16 || sid_len == 0 ||
        e.size != sid_len + 8 || !seen.insert(e.sid).second) {
      return Custody();
    }
    if (e.sid == who.L) {
      if (e.mask != platform::kAccessFileAll) return Custody();
    } else if (e.sid == who.W && worker_readable) {
      if (e.mask != (folder ? kWorkerFolderAccess : kWorkerFileAccess)) return Custody();
    } else {
      return Custody();
    }
  }
  return Ok();
}

Status checkGenerationHandle(const GenerationPrincipals& who, int handle, std::string_view path, bool folder,
                             bool worker_readable, bool worker_passes) {
  struct stat st {};
  if (::fstat(handle, &st) != 0 || S_ISLNK(st.st_mode)) return Custody();
  if (S_ISDIR(st.st_mode) != folder || (!folder && (!S_ISREG(st.st_mode) || st.st_nlink != 1))) return Custody();
  auto final_path = FinalPath(handle);
  if (!final_path || final_path->size() > 32'767 || !SameText(Clean(*final_path), Clean(path))) return Custody();
  return validateGenerationACL(who, handle, worker_readable, folder, worker_passes);
}

Result<durable::UniqueFd> pinGeneration(const GenerationPrincipals& who, const std::string& path, bool folder,
                                        bool worker_readable, bool worker_passes) {
  const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | (folder ? O_DIRECTORY : 0);
  durable::UniqueFd fd(::open(path.c_str(), flags));
  if (!fd.valid()) return Custody();
  if (!checkGenerationHandle(who, fd.get(), path, folder, worker_readable, worker_passes)) return Custody();
  return fd;
}

namespace {

// A new entry's name lives in its folder: that folder is synced too, or a power loss after the
// create could leave a written file without its name and the identity refused for good.
bool SyncContainingFolder(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return true;
  const std::string container = slash == 0 ? "/" : path.substr(0, slash);
  const int dir = ::open(container.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  const bool synced = ::fsync(dir) == 0;
  return ::close(dir) == 0 && synced;
}

}  // namespace

Result<durable::UniqueFd> createCustody(const GenerationPrincipals& who, const std::string& path, bool folder,
                                        bool worker_readable, ByteView content) {
  auto sd = generationSD(who, worker_readable, folder);
  if (!sd) return Fail(sd.error());
  if (folder) {
    if (!platform::CreateFolderWithSecurity(path, *sd, who.ids)) return Custody();
    if (!SyncContainingFolder(path)) return Custody();
    return pinGeneration(who, path, true, worker_readable);
  }
  auto fd = platform::CreateFileWithSecurity(path, *sd, O_NOFOLLOW | O_CLOEXEC, who.ids);
  if (!fd) return Custody();
  durable::MarkStep("custody-file-created");
  if (!checkGenerationHandle(who, fd->get(), path, false, worker_readable)) return Custody();
  if (!WriteAll(fd->get(), content)) return Custody();
  durable::MarkStep("custody-file-written");
  if (::fsync(fd->get()) != 0) return Custody();
  if (::close(fd->Release()) != 0) return Custody();
  if (!SyncContainingFolder(path)) return Custody();
  return pinGeneration(who, path, false, worker_readable);
}

Result<Secret> ReadPinned(int handle) {
  Secret buf = Secret::Zeroed(kCustodyReadLimit);
  size_t got = 0;
  auto out = buf.Mutable();
  while (got < kCustodyReadLimit) {
    ssize_t n = ::pread(handle, out.data() + got, kCustodyReadLimit - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Custody();
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got >= kCustodyReadLimit) return Custody();
  Secret content(buf.View().first(got));
  return content;
}

Status generationCustody::release() {
  for (auto& h : held) {
    if (h.valid() && ::close(h.Release()) != 0) return Custody();
  }
  held.clear();
  while (deleted < names.size()) {
    if (!root.empty() && ::unlink((root + "/" + names[deleted]).c_str()) != 0 && errno != ENOENT) return Custody();
    ++deleted;
  }
  if (!root.empty()) {
    if (::rmdir(root.c_str()) != 0 && errno != ENOENT) return Custody();
    root.clear();
  }
  for (auto& h : identity) {
    if (h.valid() && ::close(h.Release()) != 0) return Custody();
  }
  identity.clear();
  if (parent.valid() && ::close(parent.Release()) != 0) return Custody();
  return Ok();
}

namespace {

constexpr std::string_view kIdentityNames[] = {"identity.pending", "identity.spent", "identity.json", "shadow.crt",
                                               "shadow.key"};

// The seed's (or record's) version and installation id from strict JSON with exactly the given
// members; the fingerprint too for a record.
struct IdentityText {
  uint32_t version = 0;
  ID16 installation{};
  std::string fingerprint;
};

std::optional<IdentityText> DecodeIdentityText(ByteView bytes, bool record) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto value = json::DecodeStrict(text, json::Limits(16'384, 2, {json::DepthRule::Scalars::kDoNotCount,
                                                                 json::DepthRule::Root::kLevel0}));
  if (!value || !value->is_object()) return std::nullopt;
  const auto& members = *value->if_object();
  if (members.size() != (record ? 3u : 2u)) return std::nullopt;
  IdentityText out;
  const json::Value* version = value->Find("Version");
  const json::Value* id = value->Find("InstallationID");
  if (version == nullptr || id == nullptr) return std::nullopt;
  auto v = version->ToUint64();
  if (!v || *v > 0xFFFFFFFFu) return std::nullopt;
  out.version = static_cast<uint32_t>(*v);
  const json::Array* bytes_array = id->if_array();
  if (bytes_array == nullptr || bytes_array->size() != 16) return std::nullopt;
  for (size_t i = 0; i < 16; ++i) {
    auto b = (*bytes_array)[i].ToUint64();
    if (!b || *b > 255) return std::nullopt;
    out.installation[i] = std::byte(static_cast<uint8_t>(*b));
  }
  if (record) {
    const json::Value* fp = value->Find("CertificateSHA256");
    if (fp == nullptr || fp->if_string() == nullptr) return std::nullopt;
    out.fingerprint = *fp->if_string();
  }
  return out;
}

std::string IdentityRecord(const ID16& installation, std::string_view fingerprint) {
  std::string out = "{\"Version\":1,\"InstallationID\":[";
  for (size_t i = 0; i < 16; ++i) {
    if (i) out += ',';
    out += std::to_string(static_cast<unsigned>(installation[i]));
  }
  out += "],\"CertificateSHA256\":\"";
  out += fingerprint;
  out += "\"}";
  return out;
}

std::mutex& IdentityLock() {
  static std::mutex mu;
  return mu;
}

}  // namespace

Status EnsureServiceIdentity(const IdentityHost& host) {
  if (host.data_root.empty() || host.clock == nullptr ||
      (host.installed_scope != "attended-service-stream-v1" && host.installed_scope != "unattended-service-stream-v1")) {
    return Custody();
  }
  if (host.verify_service_token && !host.verify_service_token()) return Custody();
  if (host.exposure_check) host.exposure_check();
  std::lock_guard lock(IdentityLock());
  const auto& who = host.principals;
  durable::UniqueFd root;
  if (host.pin_data_root) {
    auto pinned = host.pin_data_root();
    if (!pinned) return Custody();
    root = std::move(*pinned);
  }
  const std::string dir = host.data_root + "/stream-identity";
  auto identity = pinGeneration(who, dir, true, false);
  if (!identity || (host.verify_protected_path && !host.verify_protected_path(identity->get(), true))) return Custody();
  auto generations = pinGeneration(who, host.data_root + "/stream-generations", true, false, true);
  if (!generations) return Custody();

  // The folder's names: files only, each one of the five, none twice.
  std::set<std::string> names;
  {
    int listing = ::openat(identity->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (d == nullptr) {
      if (listing >= 0) ::close(listing);
      return Custody();
    }
    bool ok = true;
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      if (::fstatat(identity->get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
          std::find(std::begin(kIdentityNames), std::end(kIdentityNames), name) == std::end(kIdentityNames) ||
          !names.insert(std::string(name)).second) {
        ok = false;
      }
    }
    ::closedir(d);
    if (!ok) return Custody();
  }
  auto read = [&](const char* name) -> Result<Secret> {
    auto fd = pinGeneration(who, dir + "/" + name, false, false);
    if (!fd || (host.verify_protected_path && !host.verify_protected_path(fd->get(), false))) return Custody();
    return ReadPinned(fd->get());
  };
  auto seed_of = [&](const char* name) -> bool {
    auto content = read(name);
    if (!content) return false;
    auto seed = DecodeIdentityText(content->View(), false);
    return seed && seed->version == 1 && seed->installation == host.installation_id;
  };
  if (names == std::set<std::string>{"identity.pending"}) {
    auto pending = read("identity.pending");
    if (!pending) return Custody();
    auto seed = DecodeIdentityText(pending->View(), false);
    if (!seed || seed->version != 1 || seed->installation != host.installation_id) return Custody();
    if (!createCustody(who, dir + "/identity.spent", false, false, pending->View())) return Custody();
    durable::MarkStep("identity-seed-spent");
    pending->Wipe();
    auto made = newRetainedTLSIdentity(host.clock->Now());
    if (!made) return Custody();
    if (host.exposure_check) host.exposure_check();
    auto fingerprint = retainedIdentity(made->certificate_pem, made->key_pem.View(), host.clock->Now());
    if (!fingerprint) {
      made->key_pem.Wipe();
      return Custody();
    }
    const std::string record = IdentityRecord(host.installation_id, *fingerprint);
    const bool written =
        createCustody(who, dir + "/shadow.key", false, false, made->key_pem.View()).has_value() &&
        createCustody(who, dir + "/shadow.crt", false, false, made->certificate_pem).has_value() &&
        createCustody(who, dir + "/identity.json", false, false,
                      ByteView(reinterpret_cast<const std::byte*>(record.data()), record.size())).has_value();
    made->key_pem.Wipe();
    if (!written) return Custody();
  } else if (names.size() != std::size(kIdentityNames)) {
    return Custody();
  }
  if (!seed_of("identity.pending") || !seed_of("identity.spent")) return Custody();
  auto record_bytes = read("identity.json");
  if (!record_bytes) return Custody();
  auto record = DecodeIdentityText(record_bytes->View(), true);
  if (!record || record->version != 1 || record->installation != host.installation_id) return Custody();
  auto crt = read("shadow.crt");
  auto key = read("shadow.key");
  if (!crt || !key) return Custody();
  auto fingerprint = retainedIdentity(crt->View(), key->View(), host.clock->Now());
  if (!fingerprint || *fingerprint != record->fingerprint) return Custody();
  if (host.exposure_check) host.exposure_check();
  return Ok();
}

std::string GenerationFolderName(const ID16& worker_id) { return encoding::Base64UrlEncode(worker_id); }

Result<Provider> OpenProvider(const Context& ctx, const ProviderHost& host, std::shared_ptr<Authority> authority,
                              std::shared_ptr<Worker> worker, const Generation& generation) {
  if (!authority || !worker || host.clock == nullptr || host.data_root.empty()) return Custody();
  if (host.verify_service_token && !host.verify_service_token()) return Custody();
  if (host.exposure_check) host.exposure_check();
  // The calling thread must act under the process's own identity.
  if (Status token = platform::OpenThreadTokenForQuery(); token || !platform::IsWinError(token.error(), platform::kErrorNoToken)) {
    return Custody();
  }
  if (!worker->CheckGeneration(ctx, generation)) return Fail(sc::CodeError(sc::Code::kNotReady));

  auto held = std::make_shared<generationCustody>();
  auto password = newPassword();
  if (!password) return Fail(password.error());
  bool succeeded = false;
  // The exit path: the worker is stopped before anything this call made is released.
  struct Exit {
    std::function<void()> run;
    ~Exit() { run(); }
  } exit{[&] {
    if (succeeded) return;
    password->Wipe();
    auto [bounded, cancel] = WithTimeout(Context::Background(ctx.clock()), std::chrono::seconds(3));
    if (worker->KillAndWait(bounded)) (void)held->release();
  }};

  const auto& who = host.principals;
  const std::string generations = host.data_root + "/stream-generations";
  const std::string identity = host.data_root + "/stream-identity";
  auto parent = pinGeneration(who, generations, true, false, true);
  if (!parent) return Custody();
  held->parent = std::move(*parent);
  auto identity_dir = pinGeneration(who, identity, true, false);
  if (!identity_dir || (host.verify_protected_path && !host.verify_protected_path(identity_dir->get(), true))) {
    return Custody();
  }
  held->identity.push_back(std::move(*identity_dir));
  Secret contents[2];
  const char* files[] = {"shadow.crt", "shadow.key"};
  for (int i = 0; i < 2; ++i) {
    auto fd = pinGeneration(who, identity + "/" + files[i], false, false);
    if (!fd || (host.verify_protected_path && !host.verify_protected_path(fd->get(), false))) return Custody();
    auto content = ReadPinned(fd->get());
    held->identity.push_back(std::move(*fd));
    if (!content) return Custody();
    contents[i] = std::move(*content);
  }
  auto fingerprint = retainedIdentity(contents[0].View(), contents[1].View(), host.clock->Now());
  if (!fingerprint || *fingerprint != generation.CertificateSHA256) return Custody();

  const std::string root = generations + "/" + GenerationFolderName(generation.WorkerID);
  auto folder = createCustody(who, root, true, true, {});
  if (!folder) return Custody();
  held->root = root;
  held->held.push_back(std::move(*folder));
  auto sam = samData(password->View());
  if (!sam) return Custody();
  const ByteView settings(reinterpret_cast<const std::byte*>(kWorkerSettings.data()), kWorkerSettings.size());
  const std::pair<const char*, ByteView> made[] = {
      {"shadow-auth.sam", sam->View()}, {"shadow.crt", contents[0].View()},
      {"shadow.key", contents[1].View()}, {"worker.json", settings}};
  for (const auto& [name, content] : made) {
    held->names.emplace_back(name);
    auto fd = createCustody(who, root + "/" + name, false, true, content);
    if (!fd) return Custody();
    held->held.push_back(std::move(*fd));
  }
  if (!worker->CheckGeneration(ctx, generation)) return Fail(sc::CodeError(sc::Code::kGenerationChanged));
  auto provider = newProvider(std::move(authority), worker, held, std::move(*password), generation, *host.clock);
  if (!provider) return Fail(provider.error());
  succeeded = true;
  return provider;
}

}  // namespace kiv::p2p::streamhost
