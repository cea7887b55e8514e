#include "clients/rfbproxy/xvnc_testing.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

namespace kiv::clients::rfbproxy::testing {
namespace {

bool Exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// A display number with neither a lock file nor a socket.
int FreeDisplay() {
  std::random_device rd;
  std::uniform_int_distribution<int> pick(300, 899);
  for (int i = 0; i < 200; i++) {
    int d = pick(rd);
    if (!Exists("/tmp/.X" + std::to_string(d) + "-lock") && !Exists("/tmp/.X11-unix/X" + std::to_string(d))) return d;
  }
  return 0;
}

}  // namespace

Xvnc::Xvnc(XvncConfig config) {
  char tmpl[] = "/tmp/kiv-xvnc-XXXXXX";
  dir_ = ::mkdtemp(tmpl);
  std::string password_file;
  if (!config.password.empty()) {
    password_file = dir_ + "/passwd";
    std::string input = dir_ + "/passwd.in";
    std::ofstream(input, std::ios::binary) << config.password << "\n";
    if (std::system(("vncpasswd -f < " + input + " > " + password_file).c_str()) != 0) {
      ADD_FAILURE() << "vncpasswd could not write the password file";
      return;
    }
    ::unlink(input.c_str());
  }
  for (int attempt = 0; attempt < 5 && !process_; attempt++) {
    display_ = FreeDisplay();
    port_ = p2p::outbound::testing::FreePort("127.0.0.1");
    std::vector<std::string> argv = {"Xvnc", ":" + std::to_string(display_), "-rfbport", std::to_string(port_),
                                     "-interface", "127.0.0.1", "-geometry",
                                     std::to_string(config.width) + "x" + std::to_string(config.height), "-depth",
                                     "24", "-SecurityTypes", config.security_types, "-nolisten", "tcp",
                                     "-AlwaysShared"};
    if (!password_file.empty()) argv.insert(argv.end(), {"-PasswordFile", password_file});
    if (!config.cert_path.empty()) argv.insert(argv.end(), {"-X509Cert", config.cert_path, "-X509Key", config.key_path});
    auto process = std::make_unique<p2p::outbound::testing::Process>(argv);
    if (process->started() && process->WaitForOutput("Listening for VNC connections", 30'000) &&
        process->WaitForOutput("created VNC server", 30'000)) {
      process_ = std::move(process);
    }
  }
  if (!process_) ADD_FAILURE() << "Xvnc did not start";
}

Xvnc::~Xvnc() {
  process_.reset();
  std::system(("rm -rf " + dir_).c_str());
}

}  // namespace kiv::clients::rfbproxy::testing
