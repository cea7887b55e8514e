// Test peers of the sign-in client, on loopback TLS with a test CA: the OpenID Connect provider
// oidc-provider (run by node, its development login and consent pages enabled), a scripted
// provider that answers token requests with the replies a test gives, and a browser stand-in that
// follows an authorization URL through the provider's pages to the client's redirect listener. A
// peer that cannot start fails the test (ADD_FAILURE); it never skips.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "clients/signin/oidcclient.h"
#include "p2p/outbound/outbound_testing.h"

namespace kiv::clients::signin::testing {

inline constexpr std::string_view kTestClientID = "kiv-connect-desktop";
inline constexpr std::string_view kTestBackendID = "6f1c2d3e-4a5b-4c6d-8e7f-90a1b2c3d4e5";
inline constexpr std::string_view kTestTenantID = "3c4d5e6f-7a8b-4c9d-ae0f-1a2b3c4d5e6f";

// One scripted token reply: a status and a body; with `truncate` set, the reply announces the
// whole body and the connection closes after that many bytes. With `presented` set, a request
// presenting another refresh token is answered 400 "invalid_grant" instead, as a provider that
// rotates refresh tokens answers one already spent.
struct ScriptedReply {
  unsigned status = 200;
  std::string body;
  std::optional<std::size_t> truncate;
  std::optional<std::string> presented;
};

class OIDCFixture {
 public:
  // The real provider, with these login names mapped to object ids.
  static std::unique_ptr<OIDCFixture> Provider(std::map<std::string, std::string> accounts, int id_token_ttl = 3600);
  // The scripted provider: each token request takes the next reply (the last one repeats).
  // `discovery` replaces its discovery document when set.
  static std::unique_ptr<OIDCFixture> Scripted(std::vector<ScriptedReply> replies,
                                              std::optional<std::string> discovery = std::nullopt);
  ~OIDCFixture();

  bool started() const { return port_ != 0; }
  std::string issuer() const { return "https://127.0.0.1:" + std::to_string(port_); }
  const std::string& ca_pem() const { return pki_.ca_pem(); }
  OIDCSettings Settings() const { return OIDCSettings{issuer(), std::string(kTestClientID), ca_pem()}; }
  // The scripted provider's count of token requests.
  int TokenRequests();
  std::string Output() { return process_ ? process_->Output() : std::string(); }

 private:
  OIDCFixture() = default;
  void Start(const std::string& config_json);
  p2p::outbound::testing::TestPKI pki_;
  std::unique_ptr<p2p::outbound::testing::Process> process_;
  uint16_t port_ = 0;
};

// A browser that signs in as `login` at the provider's development pages (consenting, or
// aborting the consent when `decline` is set) and follows the redirects to the listener. It runs
// on a thread of its own; the last status it saw and any failure are kept.
class TestBrowser final : public SystemBrowser {
 public:
  struct Log {
    std::mutex mu;
    std::vector<std::string> urls;
    std::string failure;
    unsigned last_status = 0;
  };
  TestBrowser(std::string ca_pem, std::string login, bool decline = false)
      : ca_pem_(std::move(ca_pem)), login_(std::move(login)), decline_(decline), log_(std::make_shared<Log>()) {}
  ~TestBrowser() override;
  Status Open(const Context& ctx, const std::string& url) override;
  std::shared_ptr<Log> log() const { return log_; }

 private:
  void Follow(std::string url);
  std::string ca_pem_, login_;
  bool decline_;
  std::shared_ptr<Log> log_;
  std::vector<std::thread> threads_;
};

}  // namespace kiv::clients::signin::testing
