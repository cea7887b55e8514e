// For tests: a host whose Remote Desktop is ready (the TermService record running, connections
// allowed, NLA required) with a loopback listener standing for the service, under a temporary
// platform root.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/encoding/encoding.h"
#include "host/hostmanager/rdp.h"
#include "platform/filesecurity/filesecurity.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::host::hostmanager::testing {

namespace fs = std::filesystem;

// A loopback listener; its port is free again once it is closed.
struct Listener {
  int fd = -1;
  uint16_t port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 128), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port = ntohs(a.sin_port);
  }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~Listener() { Close(); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port); }
};

// The service record and the registry values of a host whose Remote Desktop is ready.
struct RDPFixture {
  platform::TempRoot root = *platform::TempRoot::Make(true);
  platform::Registry registry{root.roots().RegistryStore()};
  std::optional<platform::FileServiceManager> services;
  Listener listener;
  RDPHost host;

  RDPFixture() {
    const std::string records = root.roots().Under("/var/lib/kiv/services");
    fs::create_directories(records);
    services.emplace(records);
    EXPECT_TRUE(services->Install(platform::ServiceConfig{"TermService", "/usr/sbin/termservice", {}, 0, 0}));
    Running(true);
    Set(kTerminalServerKey, "fDenyTSConnections", platform::RegistryValue::Dword(0));
    Set(kRDPTcpKey, "UserAuthentication", platform::RegistryValue::Dword(1));
    host.services = &*services;
    host.registry = &registry;
    host.certificate_store = RDPCertificateStore(root.roots());
    host.address = listener.address();
  }
  void Running(bool running) {
    platform::ServiceStatus status;
    status.state = static_cast<uint32_t>(running ? platform::ServiceState::kRunning : platform::ServiceState::kStopped);
    status.pid = running ? 4242 : 0;
    EXPECT_TRUE(services->SetStatus("TermService", status));
  }
  platform::RegistryKey Key(std::string_view path) {
    auto sd = platform::ParseSDDL("O:SYG:SYD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GR;;;BU)");
    Result<platform::RegistryKey> key = registry.Create(platform::Hive::LocalMachine(), path, *sd);
    EXPECT_TRUE(key) << key.error().Text();
    return *key;
  }
  void Set(std::string_view path, std::string_view name, const platform::RegistryValue& value) {
    EXPECT_TRUE(Key(path).Set(name, value));
  }
  void Delete(std::string_view path, std::string_view name) { EXPECT_TRUE(Key(path).DeleteValue(name)); }
  void Certificates(const std::string& file, const std::vector<std::string>& ders) {
    fs::create_directories(host.certificate_store);
    std::ofstream out(host.certificate_store + "/" + file);
    for (const std::string& der : ders) {
      out << "-----BEGIN CERTIFICATE-----\n" << encoding::Base64Encode(AsBytes(der)) << "\n-----END CERTIFICATE-----\n";
    }
  }
};

}  // namespace kiv::host::hostmanager::testing
