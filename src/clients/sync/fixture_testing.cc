#include "clients/sync/fixture_testing.h"

#include <gtest/gtest.h>

#include <fstream>
#include <utility>

#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "base/secret/secret.h"
#include "contract/contract.h"

namespace kiv::clients::sync::testing {

namespace outbound = p2p::outbound;

namespace {

// The contract tables are the composition's to load at start-up; every test binary of the sync
// client loads them once before its tests.
class ContractsEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(kiv::contract::InitializeContracts()); }
};
[[maybe_unused]] ::testing::Environment* const kContracts =
    ::testing::AddGlobalTestEnvironment(new ContractsEnvironment);

}  // namespace

TestCredential::TestCredential() {
  auto pair = crypto::Ed25519Generate();
  signer_ = *crypto::Ed25519Signer::New(pair.secret_key);
  public_key_.assign(pair.public_key.begin(), pair.public_key.end());
}

Result<Bytes> TestCredential::PublicKey(const Context&) {
  std::lock_guard lock(mu_);
  return public_key_;
}

Result<Bytes> TestCredential::Sign(const Context&, ByteView message) {
  std::lock_guard lock(mu_);
  auto sig = signer_.Sign(message);
  if (!sig) return Fail(sig.error());
  return Bytes(sig->begin(), sig->end());
}

std::string TestCredential::PublicKeyHex() const {
  std::lock_guard lock(mu_);
  return encoding::HexEncode(public_key_);
}

void TestCredential::SignWithOtherKey() {
  auto other = crypto::Ed25519Generate();
  std::lock_guard lock(mu_);
  signer_ = *crypto::Ed25519Signer::New(other.secret_key);
}

Result<ActorSession> TestIdentity::GetActorSession(const Context&) {
  std::lock_guard lock(mu_);
  if (change_after_ == 0) session_.CredentialEpoch = change_epoch_;
  if (change_after_ >= 0) --change_after_;
  return session_;
}

void TestIdentity::Set(ActorSession session) {
  std::lock_guard lock(mu_);
  session_ = std::move(session);
}

ActorSession TestIdentity::Get() const {
  std::lock_guard lock(mu_);
  return session_;
}

void TestIdentity::ChangeEpochAfter(int calls, uint64_t epoch) {
  std::lock_guard lock(mu_);
  change_after_ = calls;
  change_epoch_ = epoch;
}

SyncServiceFixture::SyncServiceFixture(std::vector<std::pair<std::string, std::string>> accounts,
                                       std::vector<FixtureActor> actors, Options options) {
  dir_ = pki_.dir();
  port_ = outbound::testing::FreePort("127.0.0.1");
  auto leaf = pki_.Issue({"localhost"}, {"127.0.0.1"});
  json::Object acc;
  for (auto& [token, account] : accounts) acc.push_back({token, json::Value(account)});
  json::Object act;
  for (const FixtureActor& a : actors) {
    act.push_back({a.id, json::Value(json::Object{{"account", json::Value(a.account)},
                                                 {"key", json::Value(a.key_hex.empty() ? a.credential->PublicKeyHex() : a.key_hex)},
                                                 {"epoch", json::Value(static_cast<int64_t>(a.epoch))},
                                                 {"revoked", json::Value(a.revoked)}})});
  }
  json::Value config(json::Object{{"audience", json::Value(Audience())},
                                  {"accounts", json::Value(std::move(acc))},
                                  {"actors", json::Value(std::move(act))},
                                  {"policy", json::Value(options.policy)},
                                  {"time_offset_ms", json::Value(options.time_offset_ms)},
                                  {"replay", json::Value(options.replay)}});
  std::ofstream(CAPath()) << pki_.ca_pem();
  const std::string config_path = dir_ + "/syncfixture.json";
  std::ofstream(config_path) << json::Encode(config, {});
  Script({});
  process_ = std::make_unique<outbound::testing::Process>(std::vector<std::string>{
      "/usr/bin/python3", KIV_SYNC_FIXTURE_DIR "/service.py", "--port", std::to_string(port_), "--cert",
      leaf.cert_path, "--key", leaf.key_path, "--config", config_path, "--script", dir_ + "/script.json"});
  if (!process_->WaitForOutput("syncfixture listening", 30'000)) {
    ADD_FAILURE() << "the sync service fixture did not start: " << process_->Output();
  }
}

SyncServiceFixture::~SyncServiceFixture() = default;

std::string SyncServiceFixture::Origin() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

std::string SyncServiceFixture::Audience() const {
  return "https://127.0.0.1:" + std::to_string(port_) + "/billing/sync/v1";
}

void SyncServiceFixture::Script(const std::vector<std::string>& modes) {
  json::Array list;
  for (const std::string& m : modes) list.emplace_back(m);
  json::Value script(json::Object{{"id", json::Value(static_cast<int64_t>(++script_id_))},
                                  {"modes", json::Value(std::move(list))}});
  // Written aside and renamed, so the service never reads half a script.
  const std::string tmp = dir_ + "/script.json.tmp";
  std::ofstream(tmp) << json::Encode(script, {});
  std::rename(tmp.c_str(), (dir_ + "/script.json").c_str());
}

SyncHttpClient SyncServiceFixture::Client(Duration timeout) const {
  outbound::StdTransport::Settings settings;
  outbound::TLSSettings tls;
  tls.roots = outbound::RootSet{pki_.ca_pem()};
  settings.tls = tls;
  settings.dial_timeout = std::chrono::seconds(10);
  settings.tls_handshake_timeout = std::chrono::seconds(10);
  return SyncHttpClient{std::make_shared<outbound::StdTransport>(std::move(settings)), timeout};
}

std::string NewServiceID() {
  return encoding::Base64UrlEncode(crypto::RandomBytes(16));
}

std::string Blob(const std::vector<int>& ids, const std::string& device) {
  std::string blob = R"({"v":1,"generatedAt":"2026-03-01T09:15:00.250Z","deviceId":")" + device +
                     R"(","libraryVersion":1,"records":[)";
  bool first = true;
  for (int i : ids) {
    const std::string id = "t" + std::to_string(i);
    blob += std::string(first ? "" : ",") + R"({"type":"tag","id":")" + id +
            R"(","revision":{"wallTime":"2026-03-01T09:15:00.250Z","counter":1,"actorId":"a"},"deleted":false,)"
            R"("doc":{"name":")" + id + R"(","updatedAt":"2026-03-01T09:15:00.250Z"}})";
    first = false;
  }
  return blob + "]}";
}

}  // namespace kiv::clients::sync::testing
