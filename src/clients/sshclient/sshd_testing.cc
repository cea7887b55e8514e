#include "clients/sshclient/sshd_testing.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/bytes/bytes.h"
#include "base/encoding/encoding.h"

namespace kiv::clients::sshclient::testing {

int Shell(const std::string& command, std::string* out) {
  FILE* f = ::popen(command.c_str(), "r");
  if (f == nullptr) return -1;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    if (out != nullptr) out->append(buf, n);
  }
  int status = ::pclose(f);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& text, int mode) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/kivssh.XXXXXX";
  char* p = ::mkdtemp(tmpl);
  if (p == nullptr) throw std::runtime_error("mkdtemp");
  path_ = p;
  ::chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() { Shell("rm -rf '" + path_ + "'"); }

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

namespace {

bool PortOpen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

AuthMethod LoadAuth(const std::string& path, std::string_view pass) {
  auto key = KeyAuth(AsBytes(ReadFile(path)), AsBytes(pass));
  if (!key) throw std::runtime_error("user key: " + key.error().Text());
  return *key;
}

}  // namespace

Sshd::Sshd(SshdOptions options) : options_(std::move(options)) {
  const std::string& d = dir_.path();
  MakeHostKey();
  if (Shell("ssh-keygen -q -t ed25519 -N '' -f " + d + "/user_key") != 0 ||
      Shell("ssh-keygen -q -t ecdsa -N '" + std::string(kPassphrase) + "' -f " + d + "/user_key_enc") != 0) {
    throw std::runtime_error("ssh-keygen");
  }
  WriteFile(d + "/authorized_keys", ReadFile(d + "/user_key.pub") + ReadFile(d + "/user_key_enc.pub"), 0600);
  ::mkdir("/run/sshd", 0755);
  // Sessions get a home of their own: the account's start-up files (bash reads ~/.bashrc for a
  // command sshd runs) would otherwise write to the session's output, and race between tests.
  ::mkdir((d + "/home").c_str(), 0700);
  port_ = FreePort();
  Start();
}

Sshd::~Sshd() { Stop(); }

void Sshd::MakeHostKey() {
  const std::string& d = dir_.path();
  Shell("rm -f " + d + "/host_key " + d + "/host_key.pub");
  if (Shell("ssh-keygen -q -t " + options_.host_key_type + " -N '' -f " + d + "/host_key") != 0) {
    throw std::runtime_error("ssh-keygen host key");
  }
}

void Sshd::Start(bool new_key) {
  const std::string& d = dir_.path();
  if (new_key) MakeHostKey();
  std::string subsystem = options_.subsystem.empty() ? "/usr/lib/openssh/sftp-server" : options_.subsystem;
  if (size_t at = subsystem.find("{dir}"); at != std::string::npos) subsystem.replace(at, 5, d);
  const bool with_password = !options_.password.empty();
  const std::string shadow = d + "/shadow";
  if (with_password) {
    // Without PAM the server checks the password against the shadow file's crypt hash.
    std::string hash;
    WriteFile(d + "/password", options_.password, 0600);
    if (Shell("openssl passwd -6 -in " + d + "/password", &hash) != 0 || hash.size() < 2) {
      throw std::runtime_error("openssl passwd");
    }
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
    WriteFile(shadow, user() + ":" + hash + ":19000:0:99999:7:::\n", 0600);
  }
  std::string config = "Port " + std::to_string(port_) +
                       "\nListenAddress 127.0.0.1\nHostKey " + d + "/host_key\nPidFile " + d +
                       "/sshd.pid\nAuthorizedKeysFile " + d +
                       "/authorized_keys\nPermitRootLogin " + (with_password ? "yes" : "prohibit-password") +
                       "\nStrictModes no\nUsePAM no\nPasswordAuthentication " + (with_password ? "yes" : "no") +
                       "\nKbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
                       "AllowTcpForwarding yes\nGatewayPorts no\nPermitTTY yes\nPrintMotd no\nPrintLastLog no\n"
                       "ClientAliveInterval 0\nMaxStartups 100\nMaxSessions 100\nLogLevel ERROR\n"
                       "SetEnv HOME=" + d + "/home\nSubsystem sftp " + subsystem + "\n" + options_.extra + "\n";
  WriteFile(d + "/sshd_config", config, 0600);
  // Everything the child needs is made before the fork: the test process has other threads, and
  // an allocation in the child can wait for ever on a lock one of them held.
  const std::string log = d + "/sshd.log";
  const std::string config_path = d + "/sshd_config";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int null_fd = ::open("/dev/null", O_RDWR);
    const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (null_fd < 0 || log_fd < 0) ::_exit(127);
    // The password's shadow file is seen by this server (and its sessions) only.
    if (with_password && (::unshare(CLONE_NEWNS) != 0 ||
                          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                          ::mount(shadow.c_str(), "/etc/shadow", nullptr, MS_BIND, nullptr) != 0)) {
      ::_exit(126);
    }
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(log_fd, 2);
    if (null_fd > 2) ::close(null_fd);
    if (log_fd > 2) ::close(log_fd);
    ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", config_path.c_str(), nullptr);
    ::_exit(127);
  }
  pid_ = pid;
  for (int i = 0; i < 1000; ++i) {
    if (PortOpen(port_)) return;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("sshd exited: " + ReadFile(d + "/sshd.log"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("sshd did not listen");
}

void Sshd::Stop() {
  if (pid_ <= 0) return;
  for (pid_t p : ConnectionProcesses()) ::kill(p, SIGKILL);
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string Sshd::user() const {
  const passwd* pw = ::getpwuid(::getuid());
  return pw != nullptr ? pw->pw_name : "root";
}

PublicKey Sshd::HostKey() const {
  std::string line = ReadFile(host_key_pub_path());
  std::istringstream in(line);
  std::string type, b64;
  in >> type >> b64;
  auto wire = encoding::Base64Decode(b64);
  if (!wire) throw std::runtime_error("host key");
  return PublicKey{*wire};
}

std::string Sshd::HostKeyLine() const {
  std::string line = ReadFile(host_key_pub_path());
  std::istringstream in(line);
  std::string type, b64;
  in >> type >> b64;
  return type + " " + b64;
}

AuthMethod Sshd::UserAuth() const { return LoadAuth(user_key_path(), ""); }
AuthMethod Sshd::EncryptedAuth() const { return LoadAuth(encrypted_key_path(), kPassphrase); }

Endpoint Sshd::Hop(HostKeyCheck verify) const {
  if (!verify) verify = [](std::string_view, const RemoteAddr&, const PublicKey&) { return Ok(); };
  return Endpoint{"127.0.0.1", port_, user(), {UserAuth()}, std::move(verify)};
}

std::vector<pid_t> Sshd::ConnectionProcesses() const {
  std::vector<pid_t> found;
  if (pid_ <= 0) return found;
  std::vector<pid_t> parents{pid_};
  bool grew = true;
  while (grew) {
    grew = false;
    DIR* d = ::opendir("/proc");
    if (d == nullptr) break;
    while (dirent* e = ::readdir(d)) {
      pid_t p = static_cast<pid_t>(std::atoi(e->d_name));
      if (p <= 0) continue;
      std::string stat = ReadFile("/proc/" + std::to_string(p) + "/stat");
      size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream in(stat.substr(close + 2));
      char state;
      pid_t ppid;
      in >> state >> ppid;
      bool parent_known = false, known = false;
      for (pid_t q : parents) parent_known = parent_known || q == ppid;
      for (pid_t q : parents) known = known || q == p;
      if (parent_known && !known) {
        parents.push_back(p);
        found.push_back(p);
        grew = true;
      }
    }
    ::closedir(d);
  }
  return found;
}

void Sshd::SignalConnections(int sig) const {
  for (pid_t p : ConnectionProcesses()) ::kill(p, sig);
}

bool OpenSSHAccepts(const Sshd& sshd, const std::string& known_hosts, const std::string& host) {
  std::string cmd = "ssh -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=yes -o UserKnownHostsFile=" +
                    known_hosts + " -o GlobalKnownHostsFile=/dev/null -o CheckHostIP=no -o ConnectTimeout=60 -i " +
                    sshd.user_key_path() + " -p " + std::to_string(sshd.port()) + " " + sshd.user() + "@" + host +
                    " true </dev/null >/dev/null 2>&1";
  return Shell(cmd) == 0;
}

}  // namespace kiv::clients::sshclient::testing
