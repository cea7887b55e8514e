// The activation store's compare-and-swap cycle against the bare durable replace of the same
// bytes. The store's side is one whole write transaction on the largest real document (four
// records, an exchange in flight, the server mirror): lock, load, validate, build, swap, read
// back, validate. The base side writes the same bytes to a temporary file, fsyncs it, renames it
// over the state file and fsyncs the folder. Both write the same number of documents of the same
// size, in one thread, in interleaved rounds, in the same folder's file system; once in a
// temporary folder on disk ($TMPDIR, else /var/tmp, which stays on disk where /tmp is tmpfs; the
// output names the folder and its file system) and once on tmpfs (/dev/shm), where no fsync
// reaches a disk and the figure is bounded by the store's own work (two full validations, the
// lock and the readback) rather than by the disk. Both folders are removed at the end, also when
// the run is ended by SIGTERM or SIGINT.
// The ratio is the store's cycle over the bare replace (1.0 = the store's write costs no more than
// the bare durable replace of the same bytes). No aim is stated for it: the verdict lines print
// the ratio of each file system without a verdict.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_signals.h"
#include "bench_timing.h"
#include "p2p/hostactivation/state_testing.h"
#include "p2p/hostactivation/store.h"

namespace h = kiv::p2p::hostactivation;
namespace ht = kiv::p2p::hostactivation::testing;
using namespace kiv::bench;

namespace {

constexpr int kWrites = 20;  // documents each side writes per round
constexpr Aim kAim = NoAim();  // store CAS cycle / bare replace: none stated

// Each file system's comparison, for the verdict lines at the end.
struct Comparison {
  std::string what;
  Paired p;
};
std::vector<Comparison> verdicts;
// The run's temporary folders, removed at its end or on SIGTERM or SIGINT.
Folders folders;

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
  // Removed however the run ends: by the run's end, or by the clean-up of a SIGTERM or SIGINT.
  folders.Add(templ);
  struct Remove {
    std::string folder;
    ~Remove() { folders.Remove(folder); }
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
  verdicts.push_back({"store CAS cycle / bare replace on " + FileSystemOf(dir), p});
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
  if (!CleanUpOnSignals([] { folders.RemoveAll(); })) {
    std::fprintf(stderr, "no clean-up on signals\n");
    return 1;
  }
  // A temporary folder on disk: the caller's TMPDIR, else /var/tmp.
  const char* tmpdir = std::getenv("TMPDIR");
  const std::string disk = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/var/tmp";
  bool ok = Run(disk);
  ok = Run("/dev/shm") && ok;
  for (const Comparison& c : verdicts) PrintVerdict(c.what, kAim, c.p, Figure::kSeconds, "store", "bare replace");
  return ok ? 0 : 1;
}
