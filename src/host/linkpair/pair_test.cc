#include "host/linkpair/pair.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/crypto/crypto.h"
#include "base/durable/test_dir.h"
#include "base/encoding/encoding.h"
#include "p2p/hostactivation/backend.h"
#include "host/linkpair/console_testing.h"
#include "p2p/hostactivation/runtime_lease.h"
#include "p2p/pairing/authorization.h"
#include "p2p/pairing/client.h"
#include "p2p/pairing/payload.h"
#include "p2p/pairing/window.h"
#include "host/linkpreview/preview.h"
#include "p2p/ruri/paired.h"
#include "p2p/signal/fixture_testing.h"
#include "p2p/targetauthority/targetauthority.h"

namespace kiv::host::linkpair {
namespace {

using namespace std::chrono_literals;
using durable::testing::TestDir;
namespace fx = p2p::signal::fixture;

constexpr std::string_view kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr std::string_view kPrincipal =
    "00000000-0000-4000-8000-000000000001:00000000-0000-4000-8000-000000000002";

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A configuration file in `dir` whose state folder is dir/state.
std::string WriteConfig(const TestDir& dir, const std::string& signal_url, const std::string& enabled = R"(["rdp"])") {
  const std::string path = dir / "ruzozar.json";
  std::ofstream(path) << R"({"servingBaseline":"legacy-m1c","signalUrl":")" << signal_url << R"(","stateDir":")"
                      << (dir / "state") << R"(","targets":{"rdp":3389},"enabledTargets":)" << enabled
                      << R"(,"lease":{"issuer":"broker","kid":"k1","pubBase64":")" << kKey << R"("}})";
  return path;
}

// The command dials with the system's trust, which the outbound transport reads once a process,
// at its first TLS handshake, and keeps. So every ceremony of this program dials one signalling
// fixture, whose root becomes the trusted bundle before any of them dials: a fixture per test
// would bring a root of its own that the kept trust never saw. Connections an earlier test left
// untaken are dropped, so that the next session is the calling test's own.
fx::Service& TrustedService() {
  struct Trusted {
    TestDir dir;
    fx::Service service;
    Trusted() {
      const std::string roots = dir / "roots.pem";
      std::ofstream(roots) << service.RootPEM();
      if (::setenv("SSL_CERT_FILE", roots.c_str(), 1) != 0) throw std::runtime_error("setenv SSL_CERT_FILE");
    }
  };
  static Trusted trusted;
  while (trusted.service.NextSession(0ms)) {
  }
  return trusted.service;
}

pairOptions MachineOptions() {
  pairOptions o;
  o.machine = true;
  o.approve = [](const Context&, const p2p::pairing::AccessDeviceRequest&) { return Ok(); };
  o.commit = [](const Context&, const p2p::pairing::AccessDeviceRequest&, const std::function<Status()>& p) { return p(); };
  o.mutationFence = [](const std::function<Status()>& fn) { return fn(); };
  o.deadline = SystemClock().Now() + 300s;
  o.validateCustody = [](const std::string&) { return Ok(); };
  return o;
}

TEST(PairCommand, RefusalTable) {
  TestDir dir;
  const std::string config = WriteConfig(dir, "wss://127.0.0.1:1/signal");
  const std::string no_targets = [&] {
    TestDir* d = &dir;
    const std::string path = *d / "empty.json";
    std::ofstream(path) << R"({"signalUrl":"wss://127.0.0.1:1/signal","stateDir":")" << (*d / "state")
                        << R"(","enabledTargets":[],"lease":{"issuer":"broker","kid":"k1","pubBase64":")" << kKey
                        << R"("}})";
    return path;
  }();
  pairOptions incomplete = MachineOptions();
  incomplete.validateCustody = nullptr;
  pairOptions no_deadline = MachineOptions();
  no_deadline.deadline = Time();
  struct Case {
    std::string name;
    std::vector<std::string> args;
    pairOptions options;
    std::string want;  // the error text, or its beginning when it ends with a space
  };
  const Case cases[] = {
      {"machine options incomplete, before any flag", {"-bogus"}, incomplete, "machine sharing authority refused"},
      {"machine options without a deadline", {"--config", config}, no_deadline, "machine sharing authority refused"},
      {"no config", {}, {}, "--config is required"},
      {"help", {"-h"}, {}, "flag: help requested"},
      {"unknown flag", {"--bogus"}, {}, "flag provided but not defined: -bogus"},
      {"text flag without value", {"--config"}, {}, "flag needs an argument: -config"},
      {"bad boolean", {"--access-devices=maybe", "--config", config}, {}, "invalid boolean value "},
      {"missing file", {"--config", dir / "missing.json"}, {}, "kiv-link: read config "},
      {"approval policy in another case",
       {"--config", config, "--approval-policy", "Off"},
       {},
       "--approval-policy must be one of off|on|other-device, got \"Off\""},
      {"no targets", {"--config", no_targets}, {}, "No supported desktop service"},
      {"machine pairing, single-device ceremony",
       {"--config", config, "--access-devices=false"},
       MachineOptions(),
       "pair:pair-targets:failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = cmdPairWithOptions(Context::Background(), c.args, -1, c.options);
    ASSERT_FALSE(s);
    const std::string text = s.error().Text();
    if (!c.want.empty() && c.want.back() == ' ') {
      EXPECT_EQ(text.substr(0, c.want.size()), c.want) << text;
    } else if (c.options.machine && c.want != "machine sharing authority refused") {
      // A machine pairing's failure names its last stage and keeps the cause.
      EXPECT_EQ(text, c.want);
      EXPECT_TRUE(Is(s.error(), ErrMachineSharingRefused()));
    } else {
      EXPECT_EQ(text, c.want);
    }
  }
}

TEST(PairCommand, HeldRuntimeLockIsHostRunning) {
  TestDir dir;
  const std::string config = WriteConfig(dir, "wss://127.0.0.1:1/signal");
  auto backend = p2p::hostactivation::PrepareStateDir(dir / "state").value();
  auto held = p2p::hostactivation::AcquireRuntimeLock(backend).value();
  Status s = cmdPairWithOptions(Context::Background(), {"--config", config}, -1, {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text().substr(0, 14), "host-running: ") << s.error().Text();
  held->Release();
}

// Preview records go to a hook for the test's length.
struct PreviewHook {
  std::mutex mu;
  std::vector<host::preview::Record> records;
  PreviewHook() {
    linkpreview::InstallPublisher(linkpreview::previewPublisher::NewHook(false, nullptr, [this](const host::preview::Record& r) {
      std::lock_guard l(mu);
      records.push_back(r);
      return Ok();
    }));
  }
  ~PreviewHook() { linkpreview::InstallPublisher(nullptr); }
};

TEST(PairCommand, PreviewPipesRefuseCodeFiles) {
  TestDir dir;
  const std::string config = WriteConfig(dir, "wss://127.0.0.1:1/signal");
  PreviewHook hook;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--config", config, "--qr-png", dir / "code.png"},
        std::vector<std::string>{"--config", config, "--output-code", dir / "code.txt"},
        std::vector<std::string>{"--config", config, "--access-devices=false", "--qr-png", dir / "code.png"},
        std::vector<std::string>{"--config", config, "--access-devices=false", "--output-code", dir / "code.txt"}}) {
    SCOPED_TRACE(args.back());
    Status s = cmdPairWithOptions(Context::Background(), args, -1, {});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), "preview output refused");
  }
  EXPECT_NE(::access((dir / "code.png").c_str(), F_OK), 0);
  EXPECT_NE(::access((dir / "code.txt").c_str(), F_OK), 0);
}

// Under the host manager the single-device ceremony shows its code as a "pair-window" record
// once the service registered the window, and a refused registration as "cohort-denied".
TEST(PairCommand, PreviewRecordsOfTheSingleDeviceCeremony) {
  fx::Service& service = TrustedService();
  TestDir dir;
  const std::string config = WriteConfig(dir, service.URL());
  PreviewHook hook;
  testing::BesideTask<Status> ran(Context::Background(), [&](const Context& ctx) {
    return cmdPairWithOptions(ctx, {"--config", config, "--access-devices=false"}, -1, {});
  });
  std::shared_ptr<fx::Session> session = service.NextSession();
  ASSERT_TRUE(session);
  boost::json::object reg = boost::json::parse(session->Next().value()).as_object();
  const std::string host_id(reg.at("hostId").as_string());
  session->Send(boost::json::serialize(boost::json::object{{"v", 1}, {"type", "register-ok"}, {"hostId", host_id}}));
  session->Send(R"({"v":1,"type":"register-err"})");
  ASSERT_EQ(ran.wait_for(fx::kWait), std::future_status::ready);
  Status s = ran.get();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(),
            "pairing failed: register-pairing-window refused (rate-limited, or an already-consumed rendezvous)");
  std::lock_guard l(hook.mu);
  ASSERT_EQ(hook.records.size(), 3u);
  EXPECT_EQ(hook.records[0].Type, "pair-window");
  EXPECT_EQ(hook.records[0].HostId, host_id);
  EXPECT_EQ(hook.records[0].Expiry, reg.at("exp").as_int64());
  EXPECT_EQ(hook.records[0].Code.size(), 14u);
  EXPECT_EQ(hook.records[0].Code.substr(0, 4), std::string(reg.at("rendezvous").as_string()));
  EXPECT_EQ(hook.records[1].Type, "error");
  EXPECT_EQ(hook.records[1].Error, "cohort-denied");
  EXPECT_EQ(hook.records[2].Type, "error");
  EXPECT_EQ(hook.records[2].Error, "pairing-failed");
}

std::string Member(const boost::json::object& o, std::string_view name) {
  auto it = o.find(name);
  return it != o.end() && it->value().is_string() ? std::string(it->value().as_string()) : std::string();
}
const boost::json::object& Payload(const boost::json::object& o) { return o.at("payload").as_object(); }
template <class P>
std::string Leg(std::string_view type, std::string_view rendezvous, const P& payload) {
  boost::json::object o{{"v", 1}, {"type", type}, {"rendezvous", rendezvous}};
  o["payload"] = boost::json::parse(json::EncodeCanonical(payload).value());
  return boost::json::serialize(o);
}

// The single-device ceremony end to end: the command dials the signalling fixture, registers
// its window with a proof the fixture's nonce and the host key verify, shows the code in the
// console text and both files, and saves the device the service confirmed.
TEST(PairCommand, SingleDeviceCeremonyEndToEnd) {
  ASSERT_EQ(::access("/usr/bin/zbarimg", X_OK), 0) << "zbarimg (zbar-tools) is required";
  fx::Service& service = TrustedService();
  TestDir dir;
  const std::string config = WriteConfig(dir, service.URL());
  const std::string qr = dir / "code.png", code = dir / "code.txt";

  char* text = nullptr;
  std::size_t text_size = 0;
  FILE* out = ::open_memstream(&text, &text_size);
  pairOptions options;
  options.output = out;
  testing::BesideTask<Status> ran(Context::Background(), [&](const Context& ctx) {
    return cmdPairWithOptions(ctx,
                              {"--config", config, "--access-devices=false", "--qr-png", qr, "--output-code", code,
                               "--label", "Ana's phone", "--approval-policy", "on"},
                              -1, options);
  });
  std::shared_ptr<fx::Session> session = service.NextSession();
  ASSERT_TRUE(session);
  boost::json::object reg = boost::json::parse(session->Next().value()).as_object();
  ASSERT_EQ(Member(reg, "type"), "register-pairing-window");
  const Bytes pub = encoding::Base64Decode(Member(reg, "pub")).value();
  const std::string host_id = Member(reg, "hostId");
  const std::string rendezvous = Member(reg, "rendezvous");
  EXPECT_EQ(host_id, p2p::pairing::DeriveHostID(pub));
  const std::int64_t exp = reg.at("exp").as_int64();
  EXPECT_NEAR(double(exp), double(SystemClock().Now().UnixSeconds() + 600), 30.0);
  EXPECT_TRUE(crypto::Ed25519Verify(
      pub, p2p::pairing::PairingWindowProofBytes(session->ChallengeNonce(), host_id, rendezvous, std::uint64_t(exp)),
      encoding::Base64Decode(Member(reg, "proof")).value()));

  // The code shown: the typed code in the text and the code file, the payload in the QR image.
  std::fflush(out);
  const std::string shown(text, text_size);
  const std::string typed = Slurp(code);
  ASSERT_EQ(typed.size(), 15u);
  EXPECT_NE(shown.find("Pairing code: " + typed), std::string::npos) << shown;
  const std::size_t at = shown.find("QR payload:   ");
  ASSERT_NE(at, std::string::npos);
  const std::string payload = shown.substr(at + 14, shown.find('\n', at) - at - 14);
  EXPECT_NE(shown.find("QR PNG written to " + qr + "\n"), std::string::npos);
  {
    FILE* p = ::popen(("/usr/bin/zbarimg --quiet --raw '" + qr + "' 2>/dev/null").c_str(), "r");
    char buf[512] = {};
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
    ::pclose(p);
    EXPECT_EQ(std::string(buf, n), payload + "\n");
  }
  Result<p2p::pairing::QRPayload> decoded = p2p::pairing::DecodeQR(payload);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->V, 2u);
  EXPECT_EQ(decoded->SignalURL, "");
  EXPECT_EQ(decoded->Rendezvous, rendezvous);
  for (const std::string& f : {qr, code}) {
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << f;
  }

  // The device, through the service.
  session->Send(boost::json::serialize(boost::json::object{{"v", 1}, {"type", "register-ok"}, {"hostId", host_id}}));
  auto client = p2p::pairing::Client::NewClient(kPrincipal, rendezvous, std::string_view(reinterpret_cast<const char*>(decoded->Secret.View().data()), decoded->Secret.size())).value();
  const p2p::pairing::PakeAMembers a = client->MessageA();
  session->Send(Leg("pake-a", rendezvous, p2p::pairing::PakeA{a.Rendezvous, a.Principal, a.PA}));
  boost::json::object b = boost::json::parse(session->Next().value()).as_object();
  auto confirm = client->ConsumeB(rendezvous, Member(Payload(b), "PB"), Member(Payload(b), "Pub")).value();
  session->Send(Leg("pake-confirm", rendezvous, p2p::pairing::PakeConfirm{confirm.Rendezvous, confirm.From, confirm.Mac}));
  boost::json::object host_confirm = boost::json::parse(session->Next().value()).as_object();
  ASSERT_TRUE(client->VerifyConfirmB(rendezvous, Member(Payload(host_confirm), "From"), Member(Payload(host_confirm), "Mac")));
  boost::json::object host_payload = boost::json::parse(session->Next().value()).as_object();
  p2p::pairing::HostInfo info =
      client->OpenHostPayload(rendezvous, Member(Payload(host_payload), "From"), Member(Payload(host_payload), "Sealed"))
          .value();
  EXPECT_EQ(info.HostID, host_id);
  EXPECT_EQ(info.Targets, std::vector<std::string>{"rdp"});
  EXPECT_EQ(info.HostOS, "windows");
  EXPECT_EQ(info.ConnectorVersion.substr(0, 9), "kiv-link-");
  crypto::Ed25519KeyPair device = crypto::Ed25519Generate();
  auto sealed = client->SealDevicePayload("", device.public_key, "phone").value();
  session->Send(Leg("pake-payload", rendezvous, p2p::pairing::PakePayload{sealed.Rendezvous, sealed.From, sealed.Sealed}));
  const auto sig = crypto::Ed25519Sign(device.secret_key, p2p::pairing::ClaimBytes(p2p::pairing::kClaimClientDomain, rendezvous,
                                                                               kPrincipal, host_id, pub, device.public_key))
                       .value();
  session->Send(boost::json::serialize(boost::json::object{{"v", 1},
                                                           {"type", "pair-claim-offer"},
                                                           {"rendezvous", rendezvous},
                                                           {"principal", kPrincipal},
                                                           {"devicePub", encoding::Base64Encode(device.public_key)},
                                                           {"claimSig", encoding::Base64Encode(sig)}}));
  EXPECT_EQ(Member(boost::json::parse(session->Next().value()).as_object(), "type"), "pair-claim-accept");
  session->Send(boost::json::serialize(
      boost::json::object{{"v", 1}, {"type", "pair-ok"}, {"rendezvous", rendezvous}, {"hostId", host_id}}));
  ASSERT_EQ(ran.wait_for(fx::kWait), std::future_status::ready);
  Status result = ran.get();
  std::fclose(out);
  const std::string all(text, text_size);
  std::free(text);
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_NE(all.find("Paired: principal=" + std::string(kPrincipal) + " hostId=" + host_id + "\n"), std::string::npos)
      << all;

  Result<p2p::ruri::PairedStore> store = p2p::ruri::LoadPairedStore(dir / "state/paired.json");
  ASSERT_TRUE(store) << store.error().Text();
  const std::string saved = Slurp(dir / "state/paired.json");
  EXPECT_NE(saved.find(std::string(kPrincipal)), std::string::npos);
  EXPECT_NE(saved.find("Ana's phone"), std::string::npos);
  // The runtime lock was released: the folder can be locked again.
  auto backend = p2p::hostactivation::PrepareStateDir(dir / "state").value();
  EXPECT_TRUE(p2p::hostactivation::AcquireRuntimeLock(backend));
}

// The targets paired against are the target authority's: a live owner of the state folder
// (here one with no target enabled) decides them, not the configuration (which enables rdp).
TEST(PairCommand, TargetsComeFromTheLiveOwnersSnapshot) {
  TestDir dir;
  const std::string config = WriteConfig(dir, "wss://127.0.0.1:1/signal");
  ASSERT_EQ(::mkdir((dir / "state").c_str(), 0700), 0);
  std::shared_ptr<p2p::ruri::MutableEnabledTargetProvider> none = p2p::ruri::MutableEnabledTargetProvider::New("e1", {}, {}).value();
  {
    Result<std::unique_ptr<p2p::targetauthority::targetAuthorityServer>> owner =
        p2p::targetauthority::startTargetAuthorityServer(Context::Background(), dir / "state", none);
    ASSERT_TRUE(owner) << owner.error().Text();
    Status s = cmdPairWithOptions(Context::Background(), {"--config", config, "--access-devices=false"}, -1, {});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), "No supported desktop service");
    ASSERT_TRUE((*owner)->Close());
  }
  // With no owner the command owns the authority over the configuration's targets and goes on
  // to dial (nothing listens there).
  char* text = nullptr;
  std::size_t text_size = 0;
  pairOptions options;
  options.output = ::open_memstream(&text, &text_size);
  Status s = cmdPairWithOptions(Context::Background(), {"--config", config, "--access-devices=false"}, -1, options);
  std::fclose(options.output);
  EXPECT_NE(std::string(text, text_size).find("Pairing code: "), std::string::npos) << "a code is shown for rdp";
  std::free(text);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Text(), "No supported desktop service");
  EXPECT_FALSE(std::filesystem::exists(dir / "state/target-authority-v1.json")) << "its locator is withdrawn";
}

// The owner going away revokes the lease, which cancels the ceremony waiting for a device; the
// owner's close finishes once the command has released the lease.
TEST(PairCommand, RevokedTargetLeaseCancelsTheCeremony) {
  fx::Service& service = TrustedService();
  TestDir dir;
  const std::string config = WriteConfig(dir, service.URL());
  ASSERT_EQ(::mkdir((dir / "state").c_str(), 0700), 0);
  std::shared_ptr<p2p::ruri::MutableEnabledTargetProvider> rdp =
      p2p::ruri::MutableEnabledTargetProvider::New("e1", {"rdp"}, {{"rdp", "127.0.0.1:3389"}}).value();
  Result<std::unique_ptr<p2p::targetauthority::targetAuthorityServer>> owner =
      p2p::targetauthority::startTargetAuthorityServer(Context::Background(), dir / "state", rdp);
  ASSERT_TRUE(owner) << owner.error().Text();
  char* text = nullptr;
  std::size_t text_size = 0;
  FILE* out = ::open_memstream(&text, &text_size);
  pairOptions options;
  options.output = out;
  testing::BesideTask<Status> ran(Context::Background(), [&](const Context& ctx) {
    return cmdPairWithOptions(ctx, {"--config", config, "--access-devices=false"}, -1, options);
  });
  std::shared_ptr<fx::Session> session = service.NextSession();
  ASSERT_TRUE(session);
  boost::json::object reg = boost::json::parse(session->Next().value()).as_object();
  ASSERT_EQ(Member(reg, "type"), "register-pairing-window");
  session->Send(boost::json::serialize(
      boost::json::object{{"v", 1}, {"type", "register-ok"}, {"hostId", Member(reg, "hostId")}}));
  EXPECT_EQ(ran.wait_for(200ms), std::future_status::timeout) << "the window waits for a device";
  std::future<Status> closed = std::async(std::launch::async, [&] { return (*owner)->Close(); });
  ASSERT_EQ(ran.wait_for(10s), std::future_status::ready);
  Status s = ran.get();
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), Canceled())) << s.error().Text();
  ASSERT_EQ(closed.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(closed.get());
  EXPECT_FALSE(std::filesystem::exists(dir / "state/paired.json"));
  std::fclose(out);
  std::free(text);
}

}  // namespace
}  // namespace kiv::host::linkpair
