// Test helper: OpenSSH's sshd on 127.0.0.1 with a temporary configuration, host and user keys
// made by ssh-keygen (one user key encrypted), optionally a password, forwarding on and sftp-server as the "sftp"
// subsystem; and OpenSSH's ssh as an oracle.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "clients/sshclient/sshclient.h"

namespace kiv::clients::sshclient::testing {

// Runs a command through /bin/sh; its exit status, output captured into `out` when given.
int Shell(const std::string& command, std::string* out = nullptr);
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text, int mode = 0600);

// A temporary folder removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct SshdOptions {
  std::string host_key_type = "ed25519";  // ssh-keygen -t
  std::string subsystem;  // the sftp subsystem command ("{dir}" names the server's folder); sftp-server when empty
  std::string extra;                      // more configuration lines
  // When set, the server also takes password authentication, and user() signs in with this
  // password: the server runs in a mount namespace of its own whose shadow file holds it only.
  std::string password;
};

class Sshd {
 public:
  explicit Sshd(SshdOptions options = {});
  ~Sshd();
  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;

  // Starts the server (again after Stop, on the same port, with a new host key when `new_key`).
  void Start(bool new_key = false);
  void Stop();
  int port() const { return port_; }
  std::string user() const;
  const std::string& dir() const { return dir_.path(); }
  std::string host_key_pub_path() const { return dir_.path() + "/host_key.pub"; }
  // The host key in wire form, and its "type base64" text.
  PublicKey HostKey() const;
  std::string HostKeyLine() const;
  std::string user_key_path() const { return dir_.path() + "/user_key"; }
  std::string encrypted_key_path() const { return dir_.path() + "/user_key_enc"; }
  static constexpr const char* kPassphrase = "correct horse";
  AuthMethod UserAuth() const;
  AuthMethod EncryptedAuth() const;
  // An endpoint for this server accepting any host key.
  Endpoint Hop(HostKeyCheck verify = {}) const;
  // The per-connection processes (descendants of the listener).
  std::vector<pid_t> ConnectionProcesses() const;
  void SignalConnections(int sig) const;

 private:
  void MakeHostKey();
  SshdOptions options_;
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// A free TCP port on 127.0.0.1 (bound then released).
int FreePort();
// Whether OpenSSH's ssh, with StrictHostKeyChecking=yes and the given known_hosts file, accepts
// the server at host:port (running "true" with the user key).
bool OpenSSHAccepts(const Sshd& sshd, const std::string& known_hosts, const std::string& host = "127.0.0.1");

}  // namespace kiv::clients::sshclient::testing
