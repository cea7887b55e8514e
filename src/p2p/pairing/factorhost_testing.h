// Test support for the host side of the connect factor: the host's key, a session binding, the
// real unattended-secret custodian over storage in memory, a durable attempt budget in a temporary
// folder on the fake clock, and the device's side driven by the real ConnectFactorClient.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/durable/test_dir.h"
#include "base/encoding/encoding.h"
#include "p2p/pairing/budget.h"
#include "p2p/pairing/custody.h"
#include "p2p/pairing/factor_testing.h"
#include "p2p/pairing/factorhost.h"

namespace kiv::p2p::pairing::testing {

// The protected record kept in memory, as a secret.
class MemorySecretBackend final : public UnattendedSecretBackend {
 public:
  Result<bool> CompareAndSwapProtectedUnattendedSecret(std::string_view, ByteView expected, ByteView next) override {
    if (stored_.size() != expected.size() || !stored_.Equals(expected)) return false;
    stored_ = Secret(next);
    return true;
  }
  Result<Secret> LoadProtectedUnattendedSecret(std::string_view) override { return stored_.Clone(); }

 private:
  Secret stored_;
};

class ApprovingOwner final : public LocalUnattendedOwnerAuthorizer {
 public:
  Status AuthorizeUnattendedSecretChange(std::string_view, std::string_view) override { return Ok(); }
};

struct FactorHost {
  crypto::Ed25519KeyPair key = KeyFromSeed(0x20);
  std::string host_id = DeriveHostID(key.public_key);
  durable::testing::TestDir dir;
  FakeClock clock{At(kIssued)};
  std::shared_ptr<UnattendedSecretManager> secrets = std::make_shared<UnattendedSecretManager>(
      host_id, std::make_shared<MemorySecretBackend>(), std::make_shared<ApprovingOwner>());
  std::shared_ptr<DurableUnattendedAttemptBudget> budget = OpenBudget();
  std::unique_ptr<ConnectFactorManager> manager = NewManager();
  SecretText password;  // the unattended password, once Set

  std::shared_ptr<DurableUnattendedAttemptBudget> OpenBudget() {
    auto b = OpenDurableUnattendedAttemptBudget(dir / std::string(kAttemptBudgetFileName), &clock);
    EXPECT_TRUE(b);
    return b ? std::shared_ptr<DurableUnattendedAttemptBudget>(std::move(*b)) : nullptr;
  }
  std::unique_ptr<ConnectFactorManager> NewManager() {
    return std::make_unique<ConnectFactorManager>(key.secret_key, secrets, budget);
  }
  Time Now() const { return clock.Now(); }
  void Seconds(int s) { clock.Advance(std::chrono::seconds(s)); }

  ConnectFactorBinding Binding(std::string principal = std::string(kPrincipal), int attempt = 1) const {
    return ConnectFactorBinding{"0123456789abcdef0123456789abcdef",
                                B64(Bytes(16, static_cast<std::byte>(attempt))),
                                host_id,
                                std::move(principal),
                                "rdp",
                                B64(Bytes(32, std::byte{2})),
                                "snap-1",
                                "gen-1",
                                Now() + std::chrono::seconds(300)};
  }
  // Sets (or rotates) the unattended password and gives the binding that announces it.
  UnattendedFactorBinding SetPassword(bool rotate = false) {
    auto p = rotate ? secrets->Rotate() : secrets->Set();
    EXPECT_TRUE(p);
    if (p) password = *p;
    return Unattended();
  }
  UnattendedFactorBinding Unattended(int attempt = 1) const {
    const UnattendedSecretSnapshot s = secrets->ObserveUnattendedSecret();
    UnattendedFactorBinding b;
    static_cast<ConnectFactorBinding&>(b) = Binding(std::string(kPrincipal), attempt);
    b.PasswordGeneration = s.PasswordGeneration;
    b.KdfSaltBase64 = s.KDFSaltBase64;
    return b;
  }
  unattendedBudgetRecord Budget() const {
    std::string text;
    durable::testing::ReadWhole(dir / std::string(kAttemptBudgetFileName), text);
    auto r = DecodeAttemptBudgetRecord(text);
    return r ? *r : unattendedBudgetRecord{};
  }

  // The device's client for a host-code challenge, typed as shown.
  std::unique_ptr<ConnectFactorClient> CodeClient(const ConnectFactorManager::Begun& begun,
                                                  const ConnectFactorBinding& binding) {
    auto c = ConnectFactorClient::NewConnectFactorClient(begun.Code.Typed, begun.Challenge, binding, key.public_key,
                                                         Now());
    EXPECT_TRUE(c) << (c ? "" : c.error().Text());
    return c ? std::move(*c) : nullptr;
  }
  std::unique_ptr<ConnectFactorClient> PasswordClient(const ruzozarwirev3::ConnectFactorChallenge& challenge,
                                                      const UnattendedFactorBinding& binding) {
    auto c = ConnectFactorClient::NewUnattendedFactorClient(AsBytes(password.view()), challenge, binding,
                                                            binding.PasswordGeneration, binding.KdfSaltBase64,
                                                            key.public_key, Now());
    EXPECT_TRUE(c) << (c ? "" : c.error().Text());
    return c ? std::move(*c) : nullptr;
  }

  // Both legs between the client and the manager, then the verified result: the first failure's
  // error, or the result with the client confirmed.
  Result<std::shared_ptr<ConnectFactorResult>> Run(ConnectFactorClient& client, ConnectFactorManager& m) {
    auto a = client.MessageAAt(Now());
    if (!a) return Fail(a.error());
    auto b = m.HandlePakeA(Now(), *a);
    if (!b) return Fail(b.error());
    auto ca = client.ConsumeBAt(Now(), *b);
    if (!ca) return Fail(ca.error());
    auto cb = m.HandleConfirmA(Now(), *ca);
    if (!cb) return Fail(cb.error());
    auto result = m.TakeVerified(a->SID, a->AttemptIDBase64, Now());
    if (!result) return Fail(result.error());
    if (Status s = client.VerifyConfirmBAt(Now(), *cb); !s) return Fail(s.error());
    return std::move(*result);
  }
};

}  // namespace kiv::p2p::pairing::testing
