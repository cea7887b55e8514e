// The library sync service stand-in (syncfixture/service.py) started on loopback with a test CA,
// and the actor identity and request credential the tests hand the transport.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/crypto/crypto.h"
#include "clients/sync/transport.h"
#include "p2p/outbound/outbound_testing.h"

namespace kiv::clients::sync::testing {

// An Ed25519 request credential; `Sign` may be pointed at another key to forge a proof.
class TestCredential final : public RequestCredential {
 public:
  TestCredential();
  Result<Bytes> PublicKey(const Context& ctx) override;
  Result<Bytes> Sign(const Context& ctx, ByteView message) override;
  std::string PublicKeyHex() const;
  // Signs with a fresh unrelated key from now on, while still naming its own public key.
  void SignWithOtherKey();

 private:
  mutable std::mutex mu_;
  crypto::Ed25519Signer signer_;
  Bytes public_key_;
};

// Hands out one session, which a test may change between calls.
class TestIdentity final : public ActorIdentity {
 public:
  explicit TestIdentity(ActorSession session) : session_(std::move(session)) {}
  Result<ActorSession> GetActorSession(const Context& ctx) override;
  void Set(ActorSession session);
  ActorSession Get() const;
  // After this many more calls, every session has this credential epoch.
  void ChangeEpochAfter(int calls, uint64_t epoch);

 private:
  mutable std::mutex mu_;
  ActorSession session_;
  int change_after_ = -1;
  uint64_t change_epoch_ = 0;
};

struct FixtureActor {
  std::string id;
  std::string account;
  std::shared_ptr<TestCredential> credential;
  uint64_t epoch = 1;
  bool revoked = false;
  std::string key_hex;  // the public key in hex when the credential lives elsewhere (another process)
};

// The running service. A failure to start is a test failure (ADD_FAILURE), never a skip.
class SyncServiceFixture {
 public:
  struct Options {
    bool policy = true;
    int64_t time_offset_ms = 0;
    // No proof checked, and the checkpoint and reset requests answered (the benchmark's replay).
    bool replay = false;
  };
  SyncServiceFixture(std::vector<std::pair<std::string, std::string>> accounts,  // token -> account
                     std::vector<FixtureActor> actors, Options options);
  SyncServiceFixture(std::vector<std::pair<std::string, std::string>> accounts, std::vector<FixtureActor> actors)
      : SyncServiceFixture(std::move(accounts), std::move(actors), Options{}) {}
  ~SyncServiceFixture();
  bool started() const { return process_ && process_->started(); }
  std::string Origin() const;    // "https://127.0.0.1:PORT/"
  std::string Audience() const;  // Origin without its slash, then the base path
  const std::string& ca_pem() const { return pki_.ca_pem(); }
  std::string CAPath() const { return dir_ + "/sync-ca.pem"; }
  // Queues hostile answers for the next requests, in order.
  void Script(const std::vector<std::string>& modes);
  // A client trusting only the test CA, with this overall time-out.
  SyncHttpClient Client(Duration timeout = Duration{0}) const;
  std::string Output() const { return process_ ? process_->Output() : ""; }

 private:
  p2p::outbound::testing::TestPKI pki_;
  uint16_t port_ = 0;
  std::string dir_;
  int script_id_ = 0;
  std::unique_ptr<p2p::outbound::testing::Process> process_;
};

// A fresh canonical service id.
std::string NewServiceID();
// A small valid sync blob with records tag t<i> for each i in ids.
std::string Blob(const std::vector<int>& ids, const std::string& device = "dev-1");

}  // namespace kiv::clients::sync::testing

namespace kiv::clients::sync::testing {

// An enrolment identity over one fixed session; optionally a sink that consumes what it is handed.
class TestEnrollmentIdentity : public EnrollmentIdentity {
 public:
  explicit TestEnrollmentIdentity(EnrollmentSession session) : session_(std::move(session)) {}
  Result<EnrollmentSession> GetEnrollmentSession(const Context&) override { return session_; }

 private:
  EnrollmentSession session_;
};

}  // namespace kiv::clients::sync::testing
