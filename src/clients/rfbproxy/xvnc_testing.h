// Test support: TigerVNC's Xvnc started by the test on 127.0.0.1, a free port and a free display,
// with the security types and credentials a test asks for. A server that cannot start fails the
// test (ADD_FAILURE); it never skips.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "p2p/outbound/outbound_testing.h"

namespace kiv::clients::rfbproxy::testing {

struct XvncConfig {
  std::string security_types = "None";  // Xvnc's -SecurityTypes
  std::string password;                 // given to vncpasswd -f when not empty
  std::string cert_path, key_path;      // for X509 types
  int width = 640;
  int height = 480;
};

class Xvnc {
 public:
  explicit Xvnc(XvncConfig config);
  ~Xvnc();
  Xvnc(const Xvnc&) = delete;
  Xvnc& operator=(const Xvnc&) = delete;

  bool ok() const { return process_ != nullptr; }
  uint16_t port() const { return port_; }
  // The X display, ":N".
  std::string display() const { return ":" + std::to_string(display_); }
  std::string Output() { return process_ ? process_->Output() : std::string(); }

 private:
  std::string dir_;
  int display_ = 0;
  uint16_t port_ = 0;
  std::unique_ptr<p2p::outbound::testing::Process> process_;
};

}  // namespace kiv::clients::rfbproxy::testing
