#include "clients/sshclient/scripted_server_testing.h"

#include <arpa/inet.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

#include "base/bytes/bytes.h"

namespace kiv::clients::sshclient::testing {

struct ScriptedServer::Connection {
  ssh_session session = nullptr;
  ssh_callbacks_struct callbacks{};
  std::vector<ssh_channel> echo;        // direct TCP channels
  std::vector<ssh_message> held;        // remote forward requests not yet answered
  std::vector<std::pair<ssh_channel, int>> opening;  // forwarded connections sent, and their port
  std::vector<ssh_channel> taken;       // forwarded connections the client confirmed
  std::vector<ssh_channel> junk;        // session channels opened toward the client
};

ScriptedServer::ScriptedServer(ScriptedServerOptions options) : options_(options) {
  (void)ssh_init();
  ssh_key host = nullptr, user = nullptr;
  char* pem = nullptr;
  const std::string host_path = dir_.path() + "/host_key";
  if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &host) != SSH_OK ||
      ssh_pki_export_privkey_file(host, nullptr, nullptr, nullptr, host_path.c_str()) != SSH_OK ||
      ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &user) != SSH_OK ||
      ssh_pki_export_privkey_base64(user, nullptr, nullptr, nullptr, &pem) != SSH_OK) {
    throw std::runtime_error("scripted server keys");
  }
  key_pem_ = pem;
  ssh_string_free_char(pem);
  ssh_key_free(host);
  ssh_key_free(user);
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 4) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("scripted server listen");
  }
  port_ = ntohs(a.sin_port);
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([this] { Run(); });
}

ScriptedServer::~ScriptedServer() {
  uint64_t one = 1;
  ssize_t n = ::write(stop_fd_, &one, sizeof one);
  (void)n;
  thread_.join();
  ::close(listen_fd_);
  ::close(stop_fd_);
}

Endpoint ScriptedServer::Hop() const {
  auto auth = KeyAuth(ToBytes(key_pem_), {});
  if (!auth) throw std::runtime_error("scripted server user key");
  return Endpoint{"127.0.0.1", port_, "tester", {*auth},
                  [](std::string_view, const RemoteAddr&, const PublicKey&) { return Ok(); }};
}

ScriptedServer::Flood ScriptedServer::FloodSeen() const {
  std::lock_guard lock(mu_);
  return flood_;
}

void ScriptedServer::Run() {
  pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  if (::poll(fds, 2, -1) <= 0 || fds[1].revents != 0) return;
  int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  ssh_bind bind = ssh_bind_new();
  const std::string host_path = dir_.path() + "/host_key";
  Connection c;
  c.session = ssh_new();
  if (!options_.answer_keepalives) {
    // With this callback the library hands every global request here instead of queueing it (or
    // answering a keepalive itself), and frees it on return: so it is answered here or never.
    ssh_callbacks_init(&c.callbacks);
    c.callbacks.userdata = this;
    c.callbacks.global_request_function = [](ssh_session, ssh_message msg, void* ud) {
      auto* self = static_cast<ScriptedServer*>(ud);
      switch (ssh_message_subtype(msg)) {
        case SSH_GLOBAL_REQUEST_KEEPALIVE:
          ++self->keepalives_;
          break;
        case SSH_GLOBAL_REQUEST_TCPIP_FORWARD:
          ++self->forward_requests_;
          ssh_message_reply_default(msg);
          break;
        case SSH_GLOBAL_REQUEST_CANCEL_TCPIP_FORWARD:
          ++self->cancels_;
          ssh_message_global_request_reply_success(msg, 0);
          break;
        default:
          ssh_message_reply_default(msg);
      }
    };
    ssh_set_callbacks(c.session, &c.callbacks);
  }
  if (ssh_bind_options_set(bind, SSH_BIND_OPTIONS_HOSTKEY, host_path.c_str()) == SSH_OK &&
      ssh_bind_accept_fd(bind, c.session, fd) == SSH_OK && ssh_handle_key_exchange(c.session) == SSH_OK) {
    Serve(c);
  } else {
    ::close(fd);
  }
  for (ssh_message m : c.held) ssh_message_free(m);
  for (ssh_channel ch : c.echo) ssh_channel_free(ch);
  for (auto& [ch, port] : c.opening) ssh_channel_free(ch);
  for (ssh_channel ch : c.taken) ssh_channel_free(ch);
  for (ssh_channel ch : c.junk) ssh_channel_free(ch);
  ssh_disconnect(c.session);
  ssh_free(c.session);
  ssh_bind_free(bind);
}

void ScriptedServer::Serve(Connection& c) {
  // Authentication: any public key is taken.
  bool authed = false;
  while (!authed) {
    ssh_message msg = ssh_message_get(c.session);
    if (msg == nullptr) return;
    if (ssh_message_type(msg) == SSH_REQUEST_AUTH && ssh_message_subtype(msg) == SSH_AUTH_METHOD_PUBLICKEY) {
      ssh_message_auth_reply_success(msg, 0);
      authed = true;
    } else {
      if (ssh_message_type(msg) == SSH_REQUEST_AUTH) ssh_message_auth_set_methods(msg, SSH_AUTH_METHOD_PUBLICKEY);
      ssh_message_reply_default(msg);
    }
    ssh_message_free(msg);
  }
  ssh_set_blocking(c.session, 0);
  for (int i = 0; i < options_.junk_opens; ++i) {
    ssh_channel ch = ssh_channel_new(c.session);
    (void)ssh_channel_open_session(ch);
    c.junk.push_back(ch);
  }
  const int fd = ssh_get_fd(c.session);
  char buf[16 * 1024];
  while (ssh_is_connected(c.session)) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    (void)::poll(fds, 2, 10);
    if (fds[1].revents != 0) return;
    while (ssh_message msg = ssh_message_get(c.session)) {
      const int type = ssh_message_type(msg), subtype = ssh_message_subtype(msg);
      bool keep = false;
      if (type == SSH_REQUEST_CHANNEL_OPEN && subtype == SSH_CHANNEL_DIRECT_TCPIP) {
        if (ssh_channel ch = ssh_message_channel_request_open_reply_accept(msg)) c.echo.push_back(ch);
      } else if (type == SSH_REQUEST_GLOBAL && subtype == SSH_GLOBAL_REQUEST_TCPIP_FORWARD) {
        ++forward_requests_;
        const int port = ssh_message_global_request_port(msg);
        if (options_.hold_forwards && !answer_.load()) {
          c.held.push_back(msg);
          keep = true;
          for (int i = 0; i < options_.flood; ++i) c.opening.emplace_back(ssh_channel_new(c.session), port);
        } else {
          ssh_message_global_request_reply_success(msg, static_cast<uint16_t>(port));
        }
      } else if (type == SSH_REQUEST_GLOBAL && subtype == SSH_GLOBAL_REQUEST_CANCEL_TCPIP_FORWARD) {
        ++cancels_;
        const int port = ssh_message_global_request_port(msg);
        ssh_message_global_request_reply_success(msg, 0);
        for (int i = 0; i < options_.after_cancel; ++i) c.opening.emplace_back(ssh_channel_new(c.session), port);
      } else {
        ssh_message_reply_default(msg);
      }
      if (!keep) ssh_message_free(msg);
    }
    // The forwarded connections of a flood, sent and then followed until the client answers.
    for (size_t i = 0; i < c.opening.size();) {
      auto [ch, port] = c.opening[i];
      int rc = ssh_channel_open_reverse_forward(ch, "127.0.0.1", port, "127.0.0.1", 40000 + static_cast<int>(i));
      if (rc == SSH_AGAIN) {
        ++i;
        continue;
      }
      {
        std::lock_guard lock(mu_);
        ++(rc == SSH_OK ? flood_.taken : flood_.refused);
      }
      if (rc == SSH_OK) {
        c.taken.push_back(ch);
      } else {
        ssh_channel_free(ch);
      }
      c.opening.erase(c.opening.begin() + static_cast<long>(i));
    }
    for (size_t i = 0; i < c.taken.size();) {
      ssh_channel ch = c.taken[i];
      // Reading takes in the client's end of the channel, if it sent one.
      (void)ssh_channel_read_nonblocking(ch, buf, sizeof buf, 0);
      if (ssh_channel_is_closed(ch) || ssh_channel_is_eof(ch)) {
        {
          std::lock_guard lock(mu_);
          ++flood_.closed;
        }
        ssh_channel_free(ch);
        c.taken.erase(c.taken.begin() + static_cast<long>(i));
      } else {
        ++i;
      }
    }
    if (answer_.load()) {
      for (ssh_message m : c.held) {
        ssh_message_global_request_reply_success(m, static_cast<uint16_t>(ssh_message_global_request_port(m)));
        ssh_message_free(m);
      }
      c.held.clear();
    }
    for (size_t i = 0; i < c.echo.size();) {
      ssh_channel ch = c.echo[i];
      int n = ssh_channel_read_nonblocking(ch, buf, sizeof buf, 0);
      if (n > 0) (void)ssh_channel_write(ch, buf, static_cast<uint32_t>(n));
      if (n < 0 || ssh_channel_is_closed(ch) || ssh_channel_is_eof(ch)) {
        ssh_channel_free(ch);
        c.echo.erase(c.echo.begin() + static_cast<long>(i));
      } else {
        ++i;
      }
    }
  }
}

}  // namespace kiv::clients::sshclient::testing
