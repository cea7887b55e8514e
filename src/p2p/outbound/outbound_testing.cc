#include "p2p/outbound/outbound_testing.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gtest/gtest.h>

extern char** environ;

namespace kiv::p2p::outbound::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int Run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

using Clock = std::chrono::steady_clock;

int Listen(const std::string& ip, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || ::listen(fd, 64) != 0) {
    ADD_FAILURE() << "cannot listen on " << ip << ":" << port << ": " << std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

uint16_t PortOf(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof(sa);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

int ConnectTo(const std::string& address) {
  size_t colon = address.rfind(':');
  std::string ip = address.substr(0, colon);
  int port = std::atoi(address.c_str() + colon + 1);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Copies bytes both ways until either side ends.
void Pump(int a, int b) {
  char buf[16384];
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) return;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof(buf), 0);
      if (n <= 0 || !WriteAll(fds[1 - i].fd, std::string_view(buf, static_cast<size_t>(n)))) return;
    }
  }
}

}  // namespace

TestPKI::TestPKI() {
  char tmpl[] = "/tmp/kiv-pki-XXXXXX";
  dir_ = ::mkdtemp(tmpl);
  int rc = Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + dir_ +
               "/ca.key -out " + dir_ + "/ca.pem -days 2 -subj /CN=kiv-test-ca");
  if (rc != 0) ADD_FAILURE() << "openssl could not make the test CA";
  ca_pem_ = ReadFile(dir_ + "/ca.pem");
}

TestPKI::~TestPKI() { Run("rm -rf " + dir_); }

namespace {

// The extension line naming a certificate's DNS names and addresses.
std::string AltNames(const std::vector<std::string>& dns, const std::vector<std::string>& ips) {
  std::string san = "subjectAltName=";
  bool first = true;
  for (const auto& d : dns) san += (first ? "" : ",") + ("DNS:" + d), first = false;
  for (const auto& i : ips) san += (first ? "" : ",") + ("IP:" + i), first = false;
  return san;
}

}  // namespace

TestPKI::Leaf TestPKI::Issue(const std::vector<std::string>& dns, const std::vector<std::string>& ips) {
  return IssueWith(dns.empty() ? ips.front() : dns.front(), AltNames(dns, ips));
}

TestPKI::Leaf TestPKI::IssueNamed(const std::string& common_name, const std::vector<std::string>& dns) {
  // A certificate without alternative names still takes an extension file: a harmless one.
  return IssueWith(common_name, dns.empty() ? "basicConstraints=CA:FALSE" : AltNames(dns, {}));
}

TestPKI::Leaf TestPKI::IssueWith(const std::string& cn, const std::string& extensions) {
  std::string base = dir_ + "/leaf" + std::to_string(++serial_);
  std::ofstream(base + ".ext") << extensions << "\n";
  int rc = Run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + base + ".key -out " + base +
               ".csr -subj /CN=" + cn);
  rc |= Run("openssl x509 -req -in " + base + ".csr -CA " + dir_ + "/ca.pem -CAkey " + dir_ + "/ca.key -set_serial " +
            std::to_string(1000 + serial_) + " -out " + base + ".pem -days 2 -extfile " + base + ".ext");
  if (rc != 0) ADD_FAILURE() << "openssl could not issue a test certificate";
  Leaf leaf{base + ".pem", base + ".key", ReadFile(base + ".pem"), ReadFile(base + ".key")};
  return leaf;
}

uint16_t FreePort(const std::string& ip) {
  int fd = Listen(ip, 0);
  if (fd < 0) return 0;
  uint16_t port = PortOf(fd);
  ::close(fd);
  return port;
}

ChildOutput::ChildOutput(int fd) : fd_(fd), stop_fd_(::eventfd(0, EFD_CLOEXEC)) {
  reader_ = std::thread([this] { Read(); });
}

ChildOutput::~ChildOutput() {
  const std::uint64_t one = 1;
  (void)!::write(stop_fd_, &one, sizeof one);
  reader_.join();
  ::close(stop_fd_);
  if (fd_ >= 0) ::close(fd_);
}

void ChildOutput::Read() {
  char buf[4096];
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[1].revents != 0) return;
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    text_.append(buf, static_cast<std::size_t>(n));
    grown_.notify_all();
  }
  std::lock_guard lock(mu_);
  ended_ = true;
  grown_.notify_all();
}

std::optional<std::size_t> ChildOutput::WaitFor(const std::string& text, std::size_t from, int limit_ms) {
  std::unique_lock lock(mu_);
  std::size_t at = std::string::npos;
  grown_.wait_for(lock, std::chrono::milliseconds(limit_ms), [&] {
    at = text_.find(text, from);
    return at != std::string::npos || ended_;
  });
  if (at == std::string::npos) return std::nullopt;
  return at;
}

bool ChildOutput::WaitEnded(int limit_ms) {
  std::unique_lock lock(mu_);
  return grown_.wait_for(lock, std::chrono::milliseconds(limit_ms), [&] { return ended_; });
}

std::string ChildOutput::Text() const {
  std::lock_guard lock(mu_);
  return text_;
}

Process::Process(const std::vector<std::string>& argv) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  output_ = std::make_unique<ChildOutput>(pipefd[0]);
  if (rc != 0) {
    ADD_FAILURE() << argv[0] << " could not be started: " << std::strerror(rc);
    return;
  }
  pid_ = pid;
}

Process::~Process() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

bool Process::WaitForOutput(const std::string& text, int limit_ms) {
  return output_ && output_->WaitFor(text, 0, limit_ms).has_value();
}

std::string Process::Output() { return output_ ? output_->Text() : std::string(); }

std::unique_ptr<Process> StartCoturn(const std::string& ip, const TestPKI::Leaf& cert, const std::string& user,
                                     const std::string& password, const std::string& dir) {
  auto p = std::make_unique<Process>(std::vector<std::string>{
      "turnserver", "-n", "-v", "--listening-ip=" + ip, "--relay-ip=" + ip, "--tls-listening-port=443",
      "--listening-port=" + std::to_string(FreePort(ip)), "--no-udp", "--no-dtls", "--cert=" + cert.cert_path,
      "--pkey=" + cert.key_path, "--lt-cred-mech", "--user=" + user + ":" + password, "--realm=kiv.test", "--no-cli",
      "--log-file=stdout", "--simple-log", "--pidfile=" + dir + "/turnserver-" + ip + ".pid",
      "--allow-loopback-peers", "--min-port=49152", "--max-port=49200"});
  if (!p->WaitForOutput("listener opened on : " + ip + ":443")) {
    ADD_FAILURE() << "coturn did not open its TLS listener on " << ip << ":443:\n" << p->Output();
  }
  return p;
}

std::unique_ptr<Process> StartCoturnRelay(const std::string& ip, uint16_t port, const std::string& user,
                                          const std::string& password, const std::string& dir) {
  auto p = std::make_unique<Process>(std::vector<std::string>{
      "turnserver", "-n", "-v", "--listening-ip=" + ip, "--relay-ip=" + ip, "--listening-port=" + std::to_string(port),
      "--no-tls", "--no-dtls", "--lt-cred-mech", "--user=" + user + ":" + password, "--realm=kiv.test", "--no-cli",
      "--allow-loopback-peers", "--log-file=stdout", "--simple-log",
      "--pidfile=" + dir + "/turnserver-relay-" + ip + ".pid", "--min-port=49300", "--max-port=49400"});
  if (!p->WaitForOutput("TCP listener opened on : " + ip + ":" + std::to_string(port))) {
    ADD_FAILURE() << "coturn did not open its listeners on " << ip << ":" << port << ":\n" << p->Output();
  }
  return p;
}

std::unique_ptr<Process> StartTinyproxy(const std::string& ip, uint16_t port, const std::string& user,
                                        const std::string& password, const std::string& upstream,
                                        const std::string& dir) {
  std::string conf = dir + "/tinyproxy-" + std::to_string(port) + ".conf";
  std::ofstream out(conf);
  out << "Port " << port << "\nListen " << ip << "\nTimeout 10\nMaxClients 20\nAllow 127.0.0.0/8\n"
      << "BasicAuth " << user << " " << password << "\nConnectPort 443\nLogLevel Info\n";
  if (!upstream.empty()) out << "Upstream http " << upstream << "\n";
  out.close();
  auto p = std::make_unique<Process>(std::vector<std::string>{"tinyproxy", "-d", "-c", conf});
  if (!p->WaitForOutput("listening on fd")) ADD_FAILURE() << "tinyproxy did not start:\n" << p->Output();
  return p;
}

FixtureProxy::FixtureProxy(const std::string& ip, uint16_t port) : ip_(ip) {
  listen_fd_ = Listen(ip, port);
  if (listen_fd_ < 0) return;
  port_ = PortOf(listen_fd_);
  acceptor_ = std::thread([this] {
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      connections_++;
      std::lock_guard lock(mu_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      fds_.push_back(fd);
      threads_.emplace_back([this, fd] { Serve(fd); });
    }
  });
}

FixtureProxy::~FixtureProxy() {
  stopping_ = true;
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  std::lock_guard lock(mu_);
  for (int fd : fds_) ::close(fd);
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

void FixtureProxy::Map(const std::string& authority, const std::string& address) {
  std::lock_guard lock(mu_);
  map_[authority] = address;
}

std::vector<std::string> FixtureProxy::Requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

bool FixtureProxy::WaitForRequests(std::size_t n, int limit_ms) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(limit_ms), [&] { return requests_.size() >= n; });
}

void FixtureProxy::Serve(int fd) {
  std::string header;
  char c;
  while (header.size() < 65536 && header.find("\r\n\r\n") == std::string::npos) {
    if (::recv(fd, &c, 1, 0) != 1) return;
    header += c;
  }
  std::string target;
  {
    std::istringstream line(header);
    std::string method;
    line >> method >> target;
  }
  std::string upstream, canned, early;
  std::size_t reply_bytes = 0;
  {
    std::lock_guard lock(mu_);
    canned = reply_;
    early = early_;
    reply_bytes = reply_bytes_;
    requests_.push_back(header);
    cv_.notify_all();
    auto it = map_.find(target);
    upstream = it != map_.end() ? it->second : target;
  }
  Mode mode = mode_.load();
  if (mode == Mode::kSilent) {
    while (::recv(fd, &c, 1, 0) == 1) {
    }
    return;
  }
  if (mode == Mode::kReply) {
    WriteAll(fd, canned);
    ::shutdown(fd, SHUT_WR);
    while (::recv(fd, &c, 1, 0) == 1) {
    }
    return;
  }
  int up = ConnectTo(upstream);
  std::string reply;
  if (mode == Mode::kEarly) {
    reply = "HTTP/1.1 200 OK\r\n\r\n" + early;
  } else {
    reply = "HTTP/1.1 200 Connection established\r\n";
    const std::string end = "\r\n";
    if (reply_bytes > reply.size() + end.size()) {
      // One padding header brings the whole reply header to exactly reply_bytes_.
      std::string pad = "X-Pad: ";
      std::size_t fill = reply_bytes - reply.size() - end.size() - pad.size() - 2;
      reply += pad + std::string(fill, 'p') + "\r\n";
    }
    reply += end;
  }
  if (!WriteAll(fd, reply) || up < 0) {
    if (up >= 0) ::close(up);
    return;
  }
  {
    std::lock_guard lock(mu_);
    fds_.push_back(up);
  }
  Pump(fd, up);
}

struct TestServer::Impl {
  Options options;
  int listen_fd = -1;
  int release_fd = -1;
  std::unique_ptr<asio::ssl::context> tls;
  asio::io_context ioc;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> requests;
  std::vector<int> fds;
  std::vector<std::thread> threads;
  std::thread acceptor;
  std::atomic<bool> stopping{false};
};

TestServer::TestServer(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
  impl_->release_fd = ::eventfd(0, EFD_CLOEXEC);
  if (options.tls != nullptr) {
    impl_->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(options.tls->cert_pem));
    impl_->tls->use_private_key(asio::buffer(options.tls->key_pem), asio::ssl::context::pem);
    if (options.tls11_only) {
      SSL_CTX_set_security_level(impl_->tls->native_handle(), 0);
      SSL_CTX_set_min_proto_version(impl_->tls->native_handle(), TLS1_1_VERSION);
      SSL_CTX_set_max_proto_version(impl_->tls->native_handle(), TLS1_1_VERSION);
      SSL_CTX_set_cipher_list(impl_->tls->native_handle(), "DEFAULT:@SECLEVEL=0");
    }
  }
  impl_->listen_fd = Listen(options.ip, options.port);
  if (impl_->listen_fd < 0) return;
  port_ = PortOf(impl_->listen_fd);
  impl_->acceptor = std::thread([this] {
    for (;;) {
      int fd = ::accept4(impl_->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard lock(impl_->mu);
      if (impl_->stopping) {
        ::close(fd);
        return;
      }
      impl_->fds.push_back(fd);
      impl_->threads.emplace_back([this, fd] {
        int own = fd;  // stays open until the server ends; the socket below owns a copy
        auto serve = [&](auto& stream, auto&& make_ws) {
          beast::flat_buffer buffer;
          http::request<http::string_body> req;
          beast::error_code ec;
          http::read(stream, buffer, req, ec);
          if (ec) return;
          std::ostringstream text;
          text << req.base();
          {
            std::lock_guard lock(impl_->mu);
            impl_->requests.push_back(text.str());
            impl_->cv.notify_all();
          }
          switch (mode_.load()) {
            case Mode::kHello: {
              http::response<http::string_body> res(http::status::ok, 11);
              res.body() = "hello";
              res.prepare_payload();
              http::write(stream, res, ec);
              return;
            }
            case Mode::kBigHeader: {
              http::response<http::string_body> res(http::status::ok, 11);
              res.set("X-Pad", std::string(header_pad_.load(), 'p'));
              res.body() = "hello";
              res.prepare_payload();
              http::write(stream, res, ec);
              return;
            }
            case Mode::kStatus: {
              std::pair<std::string, std::string> field;
              unsigned status = 0;
              {
                std::lock_guard lock(upgrade_mu_);
                field = status_field_;
                status = status_;
              }
              http::response<http::string_body> res(static_cast<http::status>(status), 11);
              if (!field.first.empty()) res.set(field.first, field.second);
              res.prepare_payload();
              http::write(stream, res, ec);
              return;
            }
            case Mode::kRedirect: {
              http::response<http::string_body> res(http::status::found, 11);
              res.set(http::field::location, "/elsewhere");
              res.prepare_payload();
              http::write(stream, res, ec);
              return;
            }
            case Mode::kHold: {
              pollfd p[2] = {{own, POLLIN | POLLRDHUP, 0}, {impl_->release_fd, POLLIN, 0}};
              ::poll(p, 2, -1);
              if (p[0].revents != 0 && p[1].revents == 0) {
                std::lock_guard lock(impl_->mu);
                ended_while_held_++;
                impl_->cv.notify_all();
              }
              return;
            }
            case Mode::kWebSocket: {
              auto ws = make_ws();
              std::pair<std::string, std::string> field;
              {
                std::lock_guard lock(upgrade_mu_);
                field = upgrade_field_;
              }
              if (!field.first.empty()) {
                ws->set_option(websocket::stream_base::decorator(
                    [field](websocket::response_type& res) { res.set(field.first, field.second); }));
              }
              ws->accept(req, ec);
              if (ec) return;
              for (;;) {
                beast::flat_buffer msg;
                ws->read(msg, ec);
                if (ec) return;
                const std::string said = beast::buffers_to_string(msg.data());
                if (ws->got_text() && said == "end") {
                  ::shutdown(own, SHUT_RDWR);
                  return;
                }
                if (ws->got_text() && said.rfind("close:", 0) == 0) {
                  websocket::close_reason why;
                  if (said.size() > 6) why.code = static_cast<websocket::close_code>(std::stoi(said.substr(6)));
                  ws->close(why, ec);
                  return;
                }
                ws->text(ws->got_text());
                ws->write(msg.data(), ec);
                if (ec) return;
              }
            }
          }
        };
        asio::ip::tcp::socket socket(impl_->ioc, asio::ip::tcp::v4(), ::dup(fd));
        if (impl_->tls) {
          asio::ssl::stream<asio::ip::tcp::socket&> tls(socket, *impl_->tls);
          beast::error_code ec;
          tls.handshake(asio::ssl::stream_base::server, ec);
          if (!ec) {
            serve(tls, [&] { return std::make_unique<websocket::stream<asio::ssl::stream<asio::ip::tcp::socket&>&>>(tls); });
          }
        } else {
          serve(socket, [&] { return std::make_unique<websocket::stream<asio::ip::tcp::socket&>>(socket); });
        }
      });
    }
  });
}

TestServer::~TestServer() {
  impl_->stopping = true;
  Release();
  if (impl_->listen_fd >= 0) ::shutdown(impl_->listen_fd, SHUT_RDWR);
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mu);
    for (int fd : impl_->fds) ::shutdown(fd, SHUT_RDWR);
    threads.swap(impl_->threads);
  }
  for (auto& t : threads) t.join();
  for (int fd : impl_->fds) ::close(fd);
  if (impl_->listen_fd >= 0) ::close(impl_->listen_fd);
  ::close(impl_->release_fd);
}

void TestServer::Release() {
  uint64_t one = 1;
  (void)!::write(impl_->release_fd, &one, sizeof(one));
}

std::vector<std::string> TestServer::Requests() {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

bool TestServer::WaitForRequests(std::size_t n, int limit_ms) {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, std::chrono::milliseconds(limit_ms), [&] { return impl_->requests.size() >= n; });
}

bool TestServer::WaitForEndedWhileHeld(int n, int limit_ms) {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, std::chrono::milliseconds(limit_ms), [&] { return ended_while_held_.load() >= n; });
}

namespace {

// The machine's first IPv4 name server, as this process's resolver reads it.
std::string FirstNameServer() {
  std::ifstream in("/etc/resolv.conf");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, value;
    words >> key >> value;
    in_addr a{};
    if (key == "nameserver" && ::inet_pton(AF_INET, value.c_str(), &a) == 1) return value;
  }
  return "127.0.0.1";
}

// Removes the namespaces left by test processes that died before removing theirs.
void RemoveStaleNamespaces() {
  DIR* dir = ::opendir("/run/netns");
  if (dir == nullptr) return;
  std::vector<std::string> stale;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name.rfind("kiv-ob-", 0) != 0) continue;
    int pid = std::atoi(name.c_str() + 7);
    if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) stale.push_back(name);
  }
  ::closedir(dir);
  for (const std::string& name : stale) Run("ip netns del " + name);
}

}  // namespace

LyingResolverNetns::LyingResolverNetns(std::string answer) : answer_(std::move(answer)), server_(FirstNameServer()) {
  RemoveStaleNamespaces();
  static std::atomic<int> serial{0};
  name_ = "kiv-ob-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
  const std::string in = "ip -n " + name_ + " ";
  int rc = Run("ip netns add " + name_);
  rc |= Run(in + "link set lo up");
  rc |= Run(in + "addr add " + answer_ + "/32 dev lo");
  if (server_.rfind("127.", 0) != 0) rc |= Run(in + "addr add " + server_ + "/32 dev lo");
  if (rc != 0) {
    ADD_FAILURE() << "cannot make the network namespace " << name_ << " (root and iproute2 needed)";
    return;
  }
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  {
    Inside inside(*this);
    if (!inside.ok()) return;
    udp_fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(53);
    ::inet_pton(AF_INET, server_.c_str(), &sa.sin_addr);
    if (::bind(udp_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
      ADD_FAILURE() << "cannot listen on " << server_ << ":53 in " << name_ << ": " << std::strerror(errno);
      return;
    }
  }
  responder_ = std::thread([this] { Serve(); });
  ok_ = true;
}

LyingResolverNetns::~LyingResolverNetns() {
  uint64_t one = 1;
  if (stop_fd_ >= 0) (void)!::write(stop_fd_, &one, sizeof(one));
  if (responder_.joinable()) responder_.join();
  if (udp_fd_ >= 0) ::close(udp_fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
  Run("ip netns del " + name_);
}

std::vector<std::string> LyingResolverNetns::Queries() {
  std::lock_guard lock(mu_);
  return queries_;
}

void LyingResolverNetns::Serve() {
  in_addr lie{};
  ::inet_pton(AF_INET, answer_.c_str(), &lie);
  for (;;) {
    pollfd p[2] = {{udp_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 || p[1].revents != 0) return;
    unsigned char q[512];
    sockaddr_storage from{};
    socklen_t from_len = sizeof(from);
    ssize_t n = ::recvfrom(udp_fd_, q, sizeof(q), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 12) continue;
    // The question's name, label by label, then its type and class.
    std::size_t at = 12;
    std::string name;
    while (at < static_cast<std::size_t>(n) && q[at] != 0 && q[at] < 64) {
      std::size_t len = q[at];
      if (at + 1 + len > static_cast<std::size_t>(n)) break;
      name.append(reinterpret_cast<const char*>(q + at + 1), len).append(".");
      at += 1 + len;
    }
    if (at + 5 > static_cast<std::size_t>(n) || q[at] != 0) continue;
    std::size_t question_end = at + 5;
    bool a_record = q[at + 1] == 0 && q[at + 2] == 1;
    {
      std::lock_guard lock(mu_);
      queries_.push_back(name);
    }
    std::string reply(reinterpret_cast<const char*>(q), question_end);
    reply[2] = static_cast<char>(0x80 | (q[2] & 0x01));  // a response, recursion desired as asked
    reply[3] = static_cast<char>(0x80);                  // recursion available, no error
    reply[4] = 0, reply[5] = 1;                          // one question
    reply[6] = 0, reply[7] = a_record ? 1 : 0;           // one answer for A, none otherwise
    for (int i = 8; i < 12; ++i) reply[i] = 0;
    if (a_record) {
      const unsigned char rr[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
      reply.append(reinterpret_cast<const char*>(rr), sizeof(rr));
      reply.append(reinterpret_cast<const char*>(&lie), 4);
    }
    ::sendto(udp_fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
  }
}

NetnsThread::NetnsThread(const std::string& name) {
  saved_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (saved_ >= 0 && fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0) {
    ok_ = true;
  } else {
    ADD_FAILURE() << "cannot enter " << name << ": " << std::strerror(errno);
  }
  if (fd >= 0) ::close(fd);
}

NetnsThread::~NetnsThread() {
  if (ok_ && ::setns(saved_, CLONE_NEWNET) != 0) ADD_FAILURE() << "cannot leave the namespace: " << std::strerror(errno);
  if (saved_ >= 0) ::close(saved_);
}

bool NoDelaySet(int fd) {
  int on = 0;
  socklen_t len = sizeof(on);
  return ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0 && on != 0;
}

LoopbackListener::LoopbackListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(sa);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || ::listen(fd_, 8) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    ADD_FAILURE() << "loopback listener: " << std::strerror(errno);
    return;
  }
  port_ = ntohs(sa.sin_port);
}

LoopbackListener::~LoopbackListener() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace kiv::p2p::outbound::testing
