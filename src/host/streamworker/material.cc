#include "host/streamworker/material.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "base/encoding/encoding.h"
#include "base/secret/secret.h"
#include "host/streamtarget/secretpolicy.h"
#include "p2p/streamcredentialv1/streamcredential.h"
#include "p2p/streamhost/identity.h"

namespace kiv::host::streamworker {

namespace {

namespace sh = p2p::streamhost;
using p2p::streamcredentialv1::Code;

Error Custody() { return p2p::streamcredentialv1::CodeError(Code::kCustody); }

constexpr std::string_view kSamPrefix = "kivshadow:::";
// The files of the generation folder, in the order they are pinned and read.
constexpr std::array<std::string_view, 4> kMaterialFiles = {"shadow-auth.sam", "shadow.crt", "shadow.key",
                                                            "worker.json"};

bool SamLine(ByteView b) {
  if (b.size() != sh::kSamLineSize) return false;
  const auto* c = reinterpret_cast<const char*>(b.data());
  if (std::string_view(c, kSamPrefix.size()) != kSamPrefix) return false;
  for (size_t i = 12; i < 44; ++i) {
    if (!((c[i] >= '0' && c[i] <= '9') || (c[i] >= 'a' && c[i] <= 'f'))) return false;
  }
  return c[44] == ':' && c[45] == '\n';
}

bool Facts(int fd, PinnedFacts& out) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  out.dev = st.st_dev;
  out.ino = st.st_ino;
  out.size = st.st_size;
  out.mtime = st.st_mtim;
  out.ctime = st.st_ctim;
  return true;
}

bool Same(const struct timespec& a, const struct timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

std::string DescriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

workerMaterial::~workerMaterial() { (void)close(); }

Status workerMaterial::close() {
  bool failed = false;
  for (auto& h : held) {
    if (h.valid() && ::close(h.Release()) != 0) failed = true;
  }
  held.clear();
  facts.clear();
  if (failed) return Fail(Custody());
  return Ok();
}

Status workerMaterial::Recheck() const {
  if (held.empty() || held.size() != facts.size()) return Fail(Custody());
  for (size_t i = 0; i < held.size(); ++i) {
    PinnedFacts now;
    const PinnedFacts& then = facts[i];
    if (!held[i].valid() || !Facts(held[i].get(), now) || now.dev != then.dev || now.ino != then.ino ||
        now.size != then.size || !Same(now.mtime, then.mtime) || !Same(now.ctime, then.ctime)) {
      return Fail(Custody());
    }
  }
  return Ok();
}

Result<workerMaterial> openWorkerMaterial(const WorkerMaterialOptions& options, const machineservice::Frame& binding) {
  if (!options.worker_token || !options.worker_token() || options.data_root.empty() || options.clock == nullptr ||
      std::all_of(binding.Challenge.begin(), binding.Challenge.end(), [](uint8_t b) { return b == 0; })) {
    return Fail(Custody());
  }
  sh::ID16 id;
  std::transform(binding.Challenge.begin(), binding.Challenge.end(), id.begin(),
                 [](uint8_t b) { return std::byte{b}; });
  workerMaterial m;
  m.root = options.data_root + "/stream-generations/" + sh::GenerationFolderName(id);
  auto keep = [&](durable::UniqueFd fd) -> bool {
    PinnedFacts f;
    if (!Facts(fd.get(), f)) return false;
    m.facts.push_back(f);
    m.held.push_back(std::move(fd));
    return true;
  };
  Result<durable::UniqueFd> folder = sh::pinGeneration(options.principals, m.root, true, true);
  if (!folder) return Fail(folder.error());
  if (!keep(std::move(*folder))) return Fail(Custody());

  std::array<Secret, kMaterialFiles.size()> content;
  for (size_t i = 0; i < kMaterialFiles.size(); ++i) {
    Result<durable::UniqueFd> file =
        sh::pinGeneration(options.principals, m.root + "/" + std::string(kMaterialFiles[i]), false, true);
    if (!file) return Fail(file.error());
    const int fd = file->get();
    if (!keep(std::move(*file))) return Fail(Custody());
    Result<Secret> read = sh::ReadPinned(fd);
    if (!read) return Fail(Custody());
    content[i] = std::move(*read);
  }
  auto wipe_all = [&] {
    for (auto& c : content) c.Wipe();
  };
  const ByteView settings(reinterpret_cast<const std::byte*>(sh::kWorkerSettings.data()), sh::kWorkerSettings.size());
  if (!SamLine(content[0].View()) || !std::ranges::equal(content[3].View(), settings)) {
    wipe_all();
    return Fail(Custody());
  }
  Result<std::string> identity = sh::retainedIdentity(content[1].View(), content[2].View(), options.clock->Now());
  wipe_all();
  if (!identity) return Fail(identity.error());
  m.sam = DescriptorPath(m.held[1].get());
  m.cert = DescriptorPath(m.held[2].get());
  m.key = DescriptorPath(m.held[3].get());
  return m;
}

Status checkWorkerSecretPolicy(const workerMaterial& material) {
  if (Status policy = streamtarget::CheckServiceSecretPolicy(); !policy) return policy;
  return material.Recheck();
}

}  // namespace kiv::host::streamworker
