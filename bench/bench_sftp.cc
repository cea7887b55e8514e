// 256 MiB downloaded and uploaded through the SSH layer's own SFTP client (Files) against
// OpenSSH's sftp moving the same file through the same sshd on this machine, with sftp's cipher
// set to the one libssh negotiated (printed) and "-B 32768 -R 4" (the client's packet size and
// requests in flight). Each timed transfer includes its connect and handshake on both sides, and
// both read and write files in the same folder. Rounds interleave the two sides. Prints each
// side's median seconds and MiB/s and the ratio of sftp's time to ours: 1.0 means the SSH layer
// moves the file as fast as OpenSSH's sftp, above 1.0 faster.
// No aim is stated for its ratios: the verdict lines at the end print each ratio, its rounds'
// range and both sides' figures without a verdict.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "clients/sshclient/client_internal.h"
#include "clients/sshclient/sftp.h"
#include "clients/sshclient/sshd_testing.h"

namespace {

using namespace kiv;
using namespace kiv::clients::sshclient;
using kiv::bench::Median;
using kiv::bench::Seconds;

constexpr int64_t kSize = int64_t{256} << 20;
constexpr int kRounds = 3;

class FileWriter final : public Writer {
 public:
  explicit FileWriter(const std::string& path) : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {}
  ~FileWriter() override { ::close(fd_); }
  Status Write(const Context&, ByteView data) override {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n <= 0) return Fail(Error::New("write"));
      data = data.subspan(static_cast<size_t>(n));
    }
    return Ok();
  }

 private:
  int fd_;
};

class FileReader final : public Reader {
 public:
  explicit FileReader(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~FileReader() override { ::close(fd_); }
  Result<size_t> Read(const Context&, std::span<std::byte> buf) override {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0) return Fail(Error::New("read"));
    return static_cast<size_t>(n);
  }

 private:
  int fd_;
};

bool Ours(const testing::Sshd& sshd, bool download, const std::string& from, const std::string& to) {
  auto client = Connect(Context::Background(), {sshd.Hop()}, nullptr);
  if (!client) return false;
  auto files = (*client)->Files(Context::Background());
  if (!files) return false;
  Status st = Ok();
  if (download) {
    FileWriter w(to);
    st = (*files)->Download(Context::Background(), from, &w, kSize);
  } else {
    FileReader r(from);
    st = (*files)->Upload(Context::Background(), to, &r, kSize);
  }
  (*client)->Close();
  return st.has_value();
}

bool OpenSSH(const testing::Sshd& sshd, const std::string& cipher, bool download, const std::string& from,
             const std::string& to, const std::string& dir) {
  testing::WriteFile(dir + "/batch", std::string(download ? "get " : "put ") + from + " " + to + "\n");
  std::string cmd = "sftp -q -F /dev/null -B 32768 -R 4 -c " + cipher + " -i " + sshd.user_key_path() +
                    " -P " + std::to_string(sshd.port()) +
                    " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes -b " + dir +
                    "/batch " + sshd.user() + "@127.0.0.1 >/dev/null 2>&1";
  return testing::Shell(cmd) == 0;
}

}  // namespace

int main() {
  testing::Sshd sshd;
  testing::TempDir dir;
  const std::string& d = dir.path();
  if (testing::Shell("head -c " + std::to_string(kSize) + " /dev/urandom > " + d + "/source") != 0) return 1;
  std::string cipher;
  {
    auto client = Connect(Context::Background(), {sshd.Hop()}, nullptr);
    if (!client) return 1;
    cipher = (*client)->state()->final().Cipher();
  }
  std::printf("bench_sftp: %lld MiB each way, cipher %s, sftp -B 32768 -R 4\n", static_cast<long long>(kSize >> 20),
              cipher.c_str());
  std::vector<double> ours_down, ssh_down, ours_up, ssh_up;
  for (int round = 0; round < kRounds; ++round) {
    bool ok = true;
    auto clean = [&] { testing::Shell("rm -f " + d + "/down " + d + "/up"); };
    clean();
    ours_down.push_back(Seconds([&] { ok = Ours(sshd, true, d + "/source", d + "/down") && ok; }));
    clean();
    ssh_down.push_back(Seconds([&] { ok = OpenSSH(sshd, cipher, true, d + "/source", d + "/down", d) && ok; }));
    clean();
    ours_up.push_back(Seconds([&] { ok = Ours(sshd, false, d + "/source", d + "/up") && ok; }));
    clean();
    ssh_up.push_back(Seconds([&] { ok = OpenSSH(sshd, cipher, false, d + "/source", d + "/up", d) && ok; }));
    if (!ok) {
      std::printf("bench_sftp: a transfer failed in round %d\n", round);
      return 1;
    }
  }
  const double mib = static_cast<double>(kSize >> 20);
  auto line = [&](const char* what, const std::vector<double>& ours, const std::vector<double>& theirs) {
    double o = Median(ours), t = Median(theirs);
    std::printf("%s: ours %.2f s (%.0f MiB/s), OpenSSH sftp %.2f s (%.0f MiB/s), ratio %.2f\n", what, o, mib / o, t,
                mib / t, t / o);
  };
  line("download", ours_down, ssh_down);
  line("upload", ours_up, ssh_up);
  std::printf("ratio: OpenSSH sftp's time over ours; 1.0 means as fast as OpenSSH's sftp\n");
  auto verdict = [&](const char* what, const std::vector<double>& ours, const std::vector<double>& theirs) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < ours.size() && i < theirs.size(); ++i) ratios.push_back(theirs[i] / ours[i]);
    char o[48], t[48];
    std::snprintf(o, sizeof o, "ours %.2f s", Median(ours));
    std::snprintf(t, sizeof t, "OpenSSH sftp %.2f s", Median(theirs));
    kiv::bench::PrintVerdict(what, kiv::bench::NoAim(), ratios, o, t);
  };
  verdict("download, OpenSSH sftp's time / ours", ours_down, ssh_down);
  verdict("upload, OpenSSH sftp's time / ours", ours_up, ssh_up);
  return 0;
}
