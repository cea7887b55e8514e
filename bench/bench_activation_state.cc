// The activation store's compare-and-swap cycle against the bare durable replace of the same
// bytes. The store's side is one whole write transaction on the largest real document (four
// records, an exchange in flight, the server mirror): lock, load, validate, build, swap, read
// back, validate. The base side writes the same bytes to a temporary file, fsyncs it, renames it
// over the state file and fsyncs the folder. Both write the same number of documents of the same
// size, in one thread, in interleaved rounds, in the same folder's file system; once in a
// temporary folder on disk ($TMPDIR, else /var/tmp, which stays on disk where /tmp is tmpfs; the
// output names the folder and its file system) and once on tmpfs (/dev/shm), where no fsync
// reaches a disk and the figure is bounded by the store's own work (two full validations, the
// lock and the readback) rather than by the disk. Both folders are removed at the end.
// Measured here (release, 2 January 2027, six runs at load 15-20): on ext4 (/var/tmp) 1.9-11.4 ms
// against 0.7-12.0 ms, ratio 1.00-3.32 (the ratio falls toward 1 as the disk's syncs slow both
// sides: 12 ms a bare replace in one run at load 19, 0.7-1.9 ms and ratios 1.89-3.32 in three at
// load 15.5-15.8); on tmpfs 0.47-1.33 ms against 27-48 us, ratio 17.6-33, where the store's two
// validations (0.10-0.21 ms each), its lock and its readback are the whole cost.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "p2p/hostactivation/state_testing.h"
#include "p2p/hostactivation/store.h"

namespace h = kiv::p2p::hostactivation;
namespace ht = kiv::p2p::hostactivation::testing;
using namespace kiv::bench;

namespace {

constexpr int kWrites = 20;  // documents each side writes per round

// The write, the fsync, the rename and the folder's fsync of the bare replace.
bool Replace(const std::string& dir, const std::string& bytes) {
  const std::string tmp = dir + "/plain.tmp", target = dir + "/plain";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!written || ::rename(tmp.c_str(), target.c_str()) != 0) return false;
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return false;
  const bool synced = ::fsync(dfd) == 0;
  ::close(dfd);
  return synced;
}

bool Run(const std::string& parent) {
  char templ[256];
  std::snprintf(templ, sizeof templ, "%s/kivbench-activation.XXXXXX", parent.c_str());
  if (::mkdtemp(templ) == nullptr) return false;
  // Removed however the run ends.
  struct Remove {
    std::string folder;
    ~Remove() {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    }
  } remove{templ};
  const std::string dir = std::string(templ) + "/state";
  auto backend = h::PrepareStateDir(dir);
  if (!backend) {
    std::fprintf(stderr, "prepare: %s\n", backend.error().Text().c_str());
    return false;
  }
  auto store = h::Store::Open(*backend, std::string(ht::ct::kHostID), std::string(ht::ct::kKeyDigest));
  if (!store) return false;
  // Two valid documents of the same size: they differ in the first request's digest only.
  h::stateObject a = ht::ActivatedState("ack"), b = a;
  a.OriginalRequestDigest = std::string(43, 'A');
  b.OriginalRequestDigest = std::string(43, 'Q');
  const std::string da = ht::Encoded(a), db = ht::Encoded(b);
  if (da.size() != db.size() || !(*store)->validate(da) || !(*store)->validate(db)) return false;
  bool ok = true;
  ok = ok && (*store)->writeTransaction([&](const std::optional<std::string>&, const h::validatedState*)
                                            -> kiv::Result<h::BuildResult> { return h::BuildResult{da}; });
  std::printf("document: %zu bytes (4 records, an exchange, the mirror)\n", da.size());
  PrintFileSystem(dir);
  const Paired p = Interleave(
      1, 9,
      [&] {
        return Seconds([&] {
                 for (int i = 0; i < kWrites; ++i) ok = ok && Replace(dir, i % 2 ? da : db);
               }) /
               kWrites;
      },
      [&] {
        return Seconds([&] {
                 for (int i = 0; i < kWrites; ++i) {
                   ok = ok && (*store)->writeTransaction(
                                  [&](const std::optional<std::string>& current,
                                      const h::validatedState*) -> kiv::Result<h::BuildResult> {
                                    return h::BuildResult{*current == da ? db : da};
                                  });
                 }
               }) /
               kWrites;
      });
  PrintPaired("one durable write", "store CAS cycle", "write+fsync+rename+folder fsync", p, Figure::kSeconds,
              "the bare replace");
  // What the cycle spends besides the swap: one full validation (it runs two) and one lock taken
  // and released.
  std::vector<double> validations, locks;
  for (int round = 0; round < 9; ++round) {
    validations.push_back(Seconds([&] {
                            for (int i = 0; i < kWrites; ++i) ok = ok && (*store)->validate(da).has_value();
                          }) /
                          kWrites);
    locks.push_back(Seconds([&] {
                      for (int i = 0; i < kWrites; ++i) {
                        auto release = (*backend)->Lock();
                        ok = ok && release.has_value();
                        if (release) (*release)();
                      }
                    }) /
                    kWrites);
  }
  std::printf("  of which: one full validation %s, one lock and release %s (medians of 9 rounds)\n",
              Format(Median(validations), Figure::kSeconds).c_str(), Format(Median(locks), Figure::kSeconds).c_str());
  if (!ok) std::fprintf(stderr, "a write failed\n");
  PrintLoad();
  return ok;
}

}  // namespace

int main() {
  // A temporary folder on disk: the caller's TMPDIR, else /var/tmp.
  const char* tmpdir = std::getenv("TMPDIR");
  const std::string disk = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/var/tmp";
  bool ok = Run(disk);
  ok = Run("/dev/shm") && ok;
  return ok ? 0 : 1;
}
