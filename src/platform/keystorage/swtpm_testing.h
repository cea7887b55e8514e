// Test support: a swtpm TPM 2.0 simulator on loopback with a temporary state folder, one per
// test, reached through the "swtpm" TCTI; and tpm2-tools as an outside view of its keys.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "base/error/error.h"

namespace kiv::platform::testing {

class Swtpm {
 public:
  // Starts swtpm (server port P, control port P + 1, both on 127.0.0.1) and waits until it
  // accepts connections. Fails when swtpm is missing or does not come up.
  static Result<std::unique_ptr<Swtpm>> Start();
  ~Swtpm();
  Swtpm(const Swtpm&) = delete;
  Swtpm& operator=(const Swtpm&) = delete;

  std::string Tcti() const { return "swtpm:host=127.0.0.1,port=" + std::to_string(port_); }
  // A folder of this server's own, removed with it (for key files and scratch).
  const std::string& dir() const { return dir_; }
  int port() const { return port_; }

  // Runs a tpm2-tools command line (the TCTI set for it in the environment) through /bin/sh; its
  // exit status, and its standard output and error in `out` when given.
  int Tool(const std::string& command, std::string* out = nullptr) const;

 private:
  Swtpm() = default;
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace kiv::platform::testing
