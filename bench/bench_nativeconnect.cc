// Runtime calls per second through the web-view message transport, from the posted text to the
// settle statement, against the floor of the same unit of work.
//   measured: one page message of a registered document handed to the transport: route scan,
//             admission, the desktop-connect v2 command check over the process's contract set
//             (schema, security shape, the family's semantic check), the processor's reply,
//             the reply's route check and its desktop-connect v2 check (schema, security shape,
//             the family's route check), the document's prepared reply signer (the signing
//             message, one Ed25519 signature of it, the carrier), and the settle statement (the
//             window keeps it). Tasks run inline.
//   base:     a Boost.JSON parse of the same posted text and of the same reply, plus one
//             libsodium Ed25519 signature of the same signing-message bytes with the same
//             expanded secret key.
// Both sides run on one thread in this process, the same number of calls a round, rounds
// interleaved. 1.0 means the transport costs no more than parsing both texts and signing once.
// The aim: a ratio (transport / floor) of at most 2; the verdict line at the end judges the run's
// median against it. The transport's profile is flat (the contract set's shape walk and rule
// evaluation, the JSON build and write, allocation), with no one step to cut. The floor moves more
// from run to run than the transport, so a single run's ratio can be off by a fifth.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <boost/json.hpp>
#include <sodium.h>

#include "bench_timing.h"
#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "clients/contract/desktopconnectv2/catalog.h"
#include "clients/contract/desktopconnectv2/command.h"
#include "clients/contract/desktopconnectv2/delivery.h"
#include "clients/nativeconnect/reply_signer.h"
#include "clients/nativeconnect/transport.h"
#include "contract/contract.h"

namespace {

namespace nc = kiv::clients::nativeconnect;
namespace v2 = kiv::clients::contract::desktopconnectv2;
using kiv::ByteView;

constexpr int kCalls = 2000;
constexpr int kWarmup = 1;
constexpr int kRounds = 9;
const std::string kURL = "dravo://localhost/";
// The smallest snapshot the reply schema admits: no profiles, credentials, sessions or prompts.
const std::string kSnapshotResult =
    R"({"capabilities":{"revision":1,"remoteSessionProviders":["ssh"],"nativeInteractions":[],"terminalAttach":true},"library":{"revision":4,"snapshotId":"l-1","profiles":[],"nextCursor":null},"credentials":{"revision":2,"vault":{"revision":3,"state":"unlocked","interactionInProgress":false},"credential)"
    R"(s":[],"nextCursor":null},"vault":{"revision":3,"state":"unlocked","interactionInProgress":false},"sessions":{"revision":5,"sessions":[]},"prompts":[],"topicWatermarks":{"desktop.capabilities":1,"desktop.library":4,"desktop.credentials":2,"desktop.vault":3,"desktop.sessions":5,"desktop.prompts":0}})";

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "bench_nativeconnect: %s\n", why.c_str());
  std::exit(1);
}

class Window final : public nc::NativeWindow {
 public:
  std::uint64_t ID() const override { return 7; }
  std::string Name() const override { return "main"; }
  void ExecJS(const std::string& script) override {
    last = script;
    ++settled;
  }
  void HandleMessage(const std::string&) override {}
  void Fullscreen() override {}
  void UnFullscreen() override {}
  bool IsFullscreen() override { return false; }
  bool IsWebviewWindow() const override { return true; }
  std::function<void()> OnWindowClosing(std::function<void()>) override { return [] {}; }
  std::string last;
  int settled = 0;
};

class Processor final : public nc::RuntimeCallProcessor {
 public:
  explicit Processor(std::string reply) : reply_(std::move(reply)) {}
  std::pair<std::optional<kiv::json::Value>, kiv::Status> HandleRuntimeCallWithIDs(const kiv::Context&,
                                                                                const nc::RuntimeRequest&) override {
    return {kiv::json::Value(reply_), kiv::Ok()};
  }

 private:
  std::string reply_;
};

}  // namespace

int main() {
  if (auto s = kiv::contract::InitializeContracts(); !s) Die("contracts: " + s.error().Text());
  const std::vector<nc::Method> rows = v2::BaseMethods();
  std::optional<nc::Method> snapshot;
  for (const nc::Method& m : rows) {
    if (m.Command == "desktop.snapshot") snapshot = m;
  }
  if (!snapshot) Die("no desktop.snapshot row");
  auto catalog = nc::NewNativeCatalog(2, "entries/desktop-connect/v2/command", rows);
  if (!catalog) Die("catalogue: " + catalog.error().Text());
  const kiv::contract::boundary::AuthenticatedInputContext ctx{"acct", "peer", "sess", "1", "attempt"};
  nc::NativeCommandValidator command = [&](std::string_view operation, std::string_view, ByteView bytes,
                                           const nc::NativeDocumentIdentity&) -> kiv::Status {
    v2::DesktopConnectCommand out;
    return v2::ValidateCommand(bytes, operation, ctx, ctx, out);
  };
  auto made = nc::NewCatalogDravoTransport(std::move(*catalog), "entries/desktop-connect/v2/reply", command,
                                           nc::DesktopConnectV2ReplyValidator(ctx, ctx));
  if (!made) Die("transport: " + made.error().Text());
  std::shared_ptr<nc::DravoTransport> transport = *made;
  transport->SetTaskRunner([](std::function<void()> task) { task(); });

  const std::string reply = R"({"v":2,"messageType":"reply","reply":"desktop.snapshot.reply","command":"desktop.snapshot","method":")" +
                            snapshot->Name + R"(","requestNonce":"n-1","ok":true,"result":)" + kSnapshotResult + "}";
  if (!transport->Start(kiv::Context::Background(), std::make_shared<Processor>(reply))) Die("start");
  const kiv::crypto::Ed25519KeyPair key = kiv::crypto::Ed25519Generate();
  auto prepared = nc::PreparedReplySigner::New(key.secret_key, 2);
  if (!prepared) Die("signer: " + prepared.error().Text());
  if (!transport->RegisterNativeSignedDocument({7, "main", kURL, "ctx-1", 1, 4, 1},
                                               nc::PreparedReplySigner::ForDocument(*prepared))) {
    Die("register");
  }
  auto window = std::make_shared<Window>();
  const std::string envelope =
      R"({"v":2,"messageType":"command","opId":"op-1","command":"desktop.snapshot","request":{"contextGeneration":4,"requestNonce":"n-1"}})";
  const std::string message = R"({"object":0,"method":0,"args":{"call-id":"c-1","methodID":)" +
                              std::to_string(snapshot->ID) + R"(,"args":[")" +
                              kiv::encoding::Base64Encode(kiv::AsBytes(envelope)) + R"("]}})";
  // One call first: it must settle signed.
  transport->HandleNativeMessage(window, {kURL, true, false}, message);
  if (window->settled != 1 || window->last.find(R"("ok":true)") == std::string::npos) {
    Die("the call did not settle signed: " + window->last);
  }
  nc::NativeReplyFields fields{"host-to-web-reply", "ctx-1", 1, 4, 1, "reply", "", 0, "native-reply-1-1",
                               "desktop.snapshot", snapshot->Name, "n-1", "n-1"};
  auto signing = v2::FrameSigningMessage(kiv::AsBytes(reply), fields, 2, kiv::Error::New("field"));
  if (!signing) Die("signing message");

  // The floor's signature must be the one the program's signing call makes of the same bytes.
  const auto* secret = reinterpret_cast<const unsigned char*>(key.secret_key.data());
  if (key.secret_key.size() != crypto_sign_SECRETKEYBYTES) Die("secret key size");
  {
    unsigned char sig[crypto_sign_BYTES];
    auto ours = kiv::crypto::Ed25519Sign(key.secret_key, *signing);
    if (crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(signing->data()), signing->size(),
                             secret) != 0 ||
        !ours || std::memcmp(sig, ours->data(), sizeof sig) != 0) {
      Die("the floor's signature differs from the program's");
    }
  }
  volatile std::size_t sink = 0;
  // Each side returns the seconds of one call, so the ratio is the transport's time over the floor's.
  auto measured = [&] {
    const int before = window->settled;
    const double s = kiv::bench::Seconds([&] {
      for (int i = 0; i < kCalls; ++i) transport->HandleNativeMessage(window, {kURL, true, false}, message);
    });
    if (window->settled - before != kCalls || window->last.find(R"("ok":true)") == std::string::npos) {
      Die("a call did not settle signed");
    }
    return s / kCalls;
  };
  auto base = [&] {
    const double s = kiv::bench::Seconds([&] {
      for (int i = 0; i < kCalls; ++i) {
        boost::json::value a = boost::json::parse(message);
        boost::json::value b = boost::json::parse(reply);
        unsigned char sig[crypto_sign_BYTES];
        const int signed_ok = crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(signing->data()),
                                                   signing->size(), secret);
        sink = sink + a.as_object().size() + b.as_object().size() + (signed_ok == 0 ? sig[0] : 0);
      }
    });
    return s / kCalls;
  };
  const kiv::bench::Paired p = kiv::bench::Interleave(kWarmup, kRounds, base, measured);
  kiv::bench::PrintPaired("one runtime call, posted text to settle statement", "transport",
                          "floor (two Boost.JSON parses and one libsodium Ed25519 signature)", p, kiv::bench::Figure::kSeconds,
                          "the transport as fast as the floor");
  std::printf("calls per second: transport %.0f, floor %.0f\n", 1 / p.measured_median(), 1 / p.base_median());
  kiv::bench::PrintLoad();
  kiv::bench::PrintVerdict("transport / floor", kiv::bench::AtMost(2), p, kiv::bench::Figure::kSeconds, "transport",
                           "floor");
  return 0;
}
