// A client update's artifact downloaded into a file and checked, against the fastest standard
// tools doing the same.
//   measured: one process of this program ("--download") taking the 64 MiB artifact the way the
//             verifier's download does: the update feed's HTTPS transport
//             (HTTPSMetadata::DownloadArtifact: the artifact's path, size and digest checked first,
//             the reply's status, encoding and declared length judged, at most size + 1 bytes
//             taken, every byte hashed as it arrives and written to the file, the size and the
//             SHA-256 compared at the end), then the verifier's own check of the package's
//             artifact file (SameArtifact: its stated size, the whole file read back and hashed
//             again, a read past its end finding nothing, the digest compared). The child prints
//             the time of each half.
//   base:     the same artifact fetched from the same server into a file, then that file hashed
//             and its digest compared with the artifact's, each step by the fastest standard tool
//             for it: every round times curl and wget for the fetch and sha256sum and
//             `openssl dgst -sha256` for the digest (each tool its own fresh process, their order
//             alternating), and a round's floor is the sum of its times of the two tools whose
//             medians over the run are the lowest. Every tool's median is printed.
// Left out on both sides: the bundle reader's pinning, fsync and extraction of the archive and the
// digests and signature checks of the extracted files, which the tools have no counterpart for.
// Both sides fetch from one HTTPS server on loopback (the update service stand-in, the test CA,
// the same credential header; it serves the body from one shared copy), write into the same
// folder, and start fresh processes each round, rounds interleaved. 1.0 means the product's
// download costs no more than the fastest tools; the aim is at most 1.2. The product hashes the
// bytes twice (as they arrive and from the file), the base once.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "base/bytes/bytes.h"
#include "base/context/context.h"
#include "base/secret/secret.h"
#include "p2p/outbound/outbound_testing.h"
#include "p2p/outbound/policy.h"
#include "p2p/updatefeed/fixture_testing.h"
#include "p2p/updatefeed/https.h"
#include "p2p/updatefeed/verifier.h"

namespace {

namespace uf = kiv::p2p::updatefeed;
using kiv::bench::Figure;

constexpr size_t kArtifactBytes = size_t{64} << 20;
constexpr const char* kKey = "bench-read-credential";

// Runs argv to its end; its exit code, or -1.
int Run(const std::vector<std::string>& argv, std::string* output = nullptr) {
  int out[2];
  if (output != nullptr && ::pipe(out) != 0) return -1;
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (output != nullptr) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  if (output != nullptr) {
    ::close(out[1]);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) output->append(buf, static_cast<size_t>(n));
    ::close(out[0]);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The downloaded artifact as the verifier sees a package's artifact file: read by position.
class FilePackage final : public uf::Package {
 public:
  FilePackage(int fd, int64_t size) : fd_(fd), size_(size) {}
  uf::File Artifact() override {
    const int fd = fd_;
    return uf::File{"bundle.zip", size_, [fd](int64_t offset, std::span<std::byte> out) -> kiv::Result<size_t> {
                      const ssize_t n = ::pread(fd, out.data(), out.size(), offset);
                      if (n < 0) return kiv::Fail(kiv::Error::New("read failed"));
                      return static_cast<size_t>(n);
                    }};
  }
  kiv::Status Close() override { return kiv::Ok(); }
  std::vector<uf::File> Files() override { return {}; }

 private:
  int fd_;
  int64_t size_;
};

// The measured side's process: base, artifact path, size, digest, CA file, output file. Prints the
// transport's and the check's milliseconds.
int Download(char** argv) {
  const std::string base = argv[2];
  const uf::Artifact artifact{argv[3], std::strtoll(argv[4], nullptr, 10), argv[5]};
  std::ifstream ca_in(argv[6], std::ios::binary);
  const std::string ca((std::istreambuf_iterator<char>(ca_in)), std::istreambuf_iterator<char>());
  uf::HTTPSSettings settings;
  settings.base = base;
  settings.roots = kiv::p2p::outbound::RootSet{ca};
  settings.proxy = kiv::p2p::outbound::Policy();
  settings.artifact_timeout = std::chrono::seconds(60);
  auto https = uf::HTTPSMetadata::New(
      [](const kiv::Context&) -> kiv::Result<kiv::Secret> { return kiv::Secret(kiv::AsBytes(std::string(kKey))); },
      settings);
  if (!https) return 3;
  std::FILE* out = std::fopen(argv[7], "wb");
  if (out == nullptr) return 4;
  const auto started = std::chrono::steady_clock::now();
  kiv::Status s = (*https)->DownloadArtifact(kiv::Context::Background(), artifact, uf::kBundleArtifactLimit,
                                             [out](kiv::ByteView bytes) -> kiv::Status {
                                               if (std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size()) {
                                                 return kiv::Fail(kiv::Error::New("short write"));
                                               }
                                               return kiv::Ok();
                                             });
  if (std::fclose(out) != 0) return 5;
  if (!s) {
    std::fprintf(stderr, "download failed: %s\n", s.error().Text().c_str());
    return 6;
  }
  const auto downloaded = std::chrono::steady_clock::now();
  const int fd = ::open(argv[7], O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 7;
  FilePackage package(fd, artifact.size);
  kiv::Status same = uf::SameArtifact(package, artifact);
  ::close(fd);
  if (!same) {
    std::fprintf(stderr, "artifact check failed: %s\n", same.error().Text().c_str());
    return 8;
  }
  const auto checked = std::chrono::steady_clock::now();
  std::printf("%.3f %.3f\n", std::chrono::duration<double, std::milli>(downloaded - started).count(),
              std::chrono::duration<double, std::milli>(checked - downloaded).count());
  return 0;
}

// A standard tool for one step of the base, with its times round by round.
struct Tool {
  std::string name;
  std::function<std::vector<std::string>(const std::string& file)> argv;
  std::vector<double> seconds;
};

// The median of a tool's rounds after the warm-up.
double Kept(const Tool& tool, int warmup) {
  return kiv::bench::Median(std::vector<double>(tool.seconds.begin() + warmup, tool.seconds.end()));
}

const Tool& Fastest(const std::vector<Tool>& tools, int warmup) {
  return *std::min_element(tools.begin(), tools.end(),
                           [&](const Tool& a, const Tool& b) { return Kept(a, warmup) < Kept(b, warmup); });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 8 && std::string(argv[1]) == "--download") return Download(argv);

  kiv::p2p::outbound::testing::TestPKI pki;
  const auto leaf = pki.Issue({"updates.test"}, {"127.0.0.1"});
  uf::testing::UpdateService service(leaf, kKey);
  std::string bytes(kArtifactBytes, '\0');
  std::mt19937_64 rng(55);
  for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    const uint64_t v = rng();
    std::memcpy(bytes.data() + i, &v, 8);
  }
  const uf::Artifact artifact = service.PublishArtifact("kiv-connect.zip", bytes);
  bytes.clear();
  bytes.shrink_to_fit();

  char folder_template[] = "/tmp/bench-update-download-XXXXXX";
  const char* folder_made = ::mkdtemp(folder_template);
  if (folder_made == nullptr) return 1;
  const std::string folder = folder_made;
  const std::string ca_file = folder + "/ca.pem";
  std::ofstream(ca_file, std::ios::binary) << pki.ca_pem();
  const std::string self = "/proc/self/exe";
  const std::string url = service.Base() + artifact.path;

  int failures = 0;
  std::vector<double> transport_ms, check_ms;
  auto measured = [&] {
    const std::string out = folder + "/measured.zip";
    std::string printed;
    const double t = kiv::bench::Seconds([&] {
      if (Run({self, "--download", service.Base(), artifact.path, std::to_string(artifact.size), artifact.sha256,
               ca_file, out},
              &printed) != 0) {
        ++failures;
      }
    });
    double transport = 0, check = 0;
    if (std::sscanf(printed.c_str(), "%lf %lf", &transport, &check) == 2) {
      transport_ms.push_back(transport);
      check_ms.push_back(check);
    } else {
      ++failures;
    }
    ::unlink(out.c_str());
    return t;
  };

  // The base: each step done by each standard tool there is for it, every tool timed every round
  // (their order alternating from round to round), and the floor of a round is the sum of the
  // round's times of the tool that is fastest for its step over the whole run (by median).
  const std::string key_header = std::string("Ocp-Apim-Subscription-Key: ") + kKey;
  std::vector<Tool> fetchers = {
      {"curl", [&](const std::string& out) {
         return std::vector<std::string>{"curl", "-sS", "--fail", "--cacert", ca_file, "-H", key_header, "-o", out,
                                         url};
       }},
      {"wget", [&](const std::string& out) {
         return std::vector<std::string>{"wget", "-q", "--ca-certificate=" + ca_file, "--header=" + key_header, "-O",
                                         out, url};
       }},
  };
  std::vector<Tool> hashers = {
      {"sha256sum", [](const std::string& file) { return std::vector<std::string>{"sha256sum", file}; }},
      {"openssl dgst -sha256",
       [](const std::string& file) { return std::vector<std::string>{"openssl", "dgst", "-sha256", "-r", file}; }},
  };
  std::vector<double> piped;
  int round = 0;
  auto base = [&] {
    const int r = round++;
    const bool turn = r % 2 == 1;
    std::vector<std::string> files(fetchers.size());
    for (size_t k = 0; k < fetchers.size(); ++k) {
      const size_t f = turn ? fetchers.size() - 1 - k : k;
      files[f] = folder + "/base-" + std::to_string(f) + ".zip";
      fetchers[f].seconds.push_back(kiv::bench::Seconds([&] {
        if (Run(fetchers[f].argv(files[f])) != 0) ++failures;
      }));
    }
    // Each hasher reads one fetcher's file, the pairs changing every round, so every file is checked.
    for (size_t k = 0; k < hashers.size(); ++k) {
      const size_t h = turn ? hashers.size() - 1 - k : k;
      std::string printed;
      hashers[h].seconds.push_back(kiv::bench::Seconds([&] {
        if (Run(hashers[h].argv(files[(h + static_cast<size_t>(r)) % files.size()]), &printed) != 0) ++failures;
      }));
      if (printed.substr(0, 64) != artifact.sha256) ++failures;
    }
    for (const std::string& file : files) ::unlink(file.c_str());
    // Beside the floor: the fetch and the digest side by side, curl's output going through tee
    // into the file and into openssl at once (three processes working together, as the product's
    // connection thread decrypts while its caller hashes and writes). It hashes the bytes on their
    // way to the file rather than the file, so it is printed, not the floor.
    const std::string out = folder + "/base-piped.zip";
    std::string printed;
    piped.push_back(kiv::bench::Seconds([&] {
      if (Run({"sh", "-c", "curl -sS --fail --cacert \"$1\" -H \"$2\" \"$4\" | tee \"$3\" | openssl dgst -sha256 -r",
               "sh", ca_file, key_header, out, url},
              &printed) != 0) {
        ++failures;
      }
    }));
    if (printed.substr(0, 64) != artifact.sha256) ++failures;
    ::unlink(out.c_str());
    return 0.0;
  };

  std::printf("bench_update_download: a %zu MiB artifact from an HTTPS server on loopback into a file, with its "
              "size and SHA-256 checked as it arrives and again from the file\n",
              kArtifactBytes >> 20);
  kiv::bench::PrintFileSystem(folder);
  constexpr int kWarmup = 1;
  constexpr int kRounds = 9;
  const kiv::bench::Paired run = kiv::bench::Interleave(kWarmup, kRounds, base, measured);
  const Tool& fetch = Fastest(fetchers, kWarmup);
  const Tool& hash = Fastest(hashers, kWarmup);
  std::vector<double> floor;
  for (size_t r = kWarmup; r < fetch.seconds.size(); ++r) floor.push_back(fetch.seconds[r] + hash.seconds[r]);
  const kiv::bench::Paired p = kiv::bench::PairRounds(floor, run.measured);
  for (const std::vector<Tool>* step : {&fetchers, &hashers}) {
    for (const Tool& tool : *step) {
      std::printf("  %-22s %8.1f ms (median)\n", tool.name.c_str(), Kept(tool, kWarmup) * 1e3);
    }
  }
  const std::string base_name = fetch.name + " + " + hash.name + " (two processes)";
  kiv::bench::PrintPaired("artifact download", "transport + artifact check (one process)", base_name, p,
                          Figure::kSeconds, "as fast as the fastest tools");
  const double mib = static_cast<double>(kArtifactBytes) / (1 << 20);
  std::printf("throughput: transport + check %.0f MiB/s, %s %.0f MiB/s\n",
              mib / p.measured_median(), base_name.c_str(), mib / p.base_median());
  std::printf("inside the measured process (medians): transport %.1f ms, artifact check %.1f ms\n",
              kiv::bench::Median(transport_ms), kiv::bench::Median(check_ms));
  const kiv::bench::Paired side_by_side =
      kiv::bench::PairRounds(std::vector<double>(piped.begin() + kWarmup, piped.end()), run.measured);
  std::printf("curl | tee | openssl dgst -sha256 (side by side, same rounds): %.1f ms; transport + check against it: "
              "%s\n",
              side_by_side.base_median() * 1e3, kiv::bench::FormatRatio(side_by_side.ratio_median()).c_str());
  ::unlink(ca_file.c_str());
  ::rmdir(folder.c_str());
  if (failures != 0) {
    std::printf("FAILED: %d download(s) did not complete or did not match\n", failures);
    return 1;
  }
  kiv::bench::PrintLoad();
  kiv::bench::PrintVerdict("download and check / the fastest tools", kiv::bench::AtMost(1.2), p, Figure::kSeconds,
                           "transport + check", fetch.name + " + " + hash.name);
  return 0;
}
