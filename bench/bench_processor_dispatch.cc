// Page commands per second through the UI command processor, against the floor of the same bytes.
//   measured: one client-connect v3 command ("sessions.list", variant "desktop-ssh-v3") through
//             Dispatch of a v3 processor with one registered document: the calling document's
//             look-up, admission into its journal, the wire's bounded base64 decode, the trusted
//             entry selection and the v3 command check over the process's contract set, the
//             document's generations, execution on a fake domain host (which answers a fixed
//             session list), the reply's build and v3 check, the reply guard; then the document's
//             v3 signer on the reply (the signing message, one Ed25519 signature, the carrier).
//   base:     the same command bytes through the v3 command check alone, plus one Ed25519
//             signature of the same signing-message bytes with a key of the same form.
// Both sides run on one thread in this process, the same number of calls a round, rounds
// interleaved. 1.0 means the processor costs no more than checking the command and signing once.
// The aim: a ratio (processor / floor) of at most 1.5; the verdict line at the end judges the
// run's median against it. Both sides sign with a key pair prepared once (the document keeps its
// key as a prepared signer), so the floor's signature is the signature alone: deriving the key
// pair again for every signature on both sides would lift them by the same amount and flatter the
// ratio. What the processor does beyond the floor is checks and steps the floor has no
// counterpart for: the reply's v3 contract check, the carrier (signing message with the payload's
// SHA-256, base64, record), the entry selection's parse, the wire's decode and canonical check,
// the document's two authority contexts (made for every call; the floor's are made once) and the
// processor's own steps (look-up, the two continuations, execution on the fake host, reply build).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench_timing.h"
#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "clients/contract/clientconnectv3/catalog.h"
#include "clients/contract/clientconnectv3/signing.h"
#include "clients/contract/clientconnectv3/validate.h"
#include "clients/prompts/prompts.h"
#include "clients/uiprocessor/processor.h"
#include "contract/contract.h"

namespace {

namespace up = kiv::clients::uiprocessor;
namespace cc3 = kiv::clients::contract::clientconnectv3;

constexpr int kCalls = 2000;
constexpr int kWarmup = 1;
constexpr int kRounds = 9;
constexpr kiv::bench::Aim kAim = kiv::bench::AtMost(1.5);  // processor / floor
constexpr std::string_view kVariant = "desktop-ssh-v3";

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "bench_processor_dispatch: %s\n", why.c_str());
  std::exit(1);
}

class Window final : public up::DocumentWindow {
 public:
  std::uint64_t ID() const override { return 7; }
  std::string Name() const override { return "main"; }
  void* NativeWindow() const override { return const_cast<int*>(&handle_); }

 private:
  int handle_ = 0;
};

class Host final : public up::Host {
 public:
  Host() {
    auto list = kiv::json::DecodeStrict(R"({"revision":1,"sessions":[]})",
                                        kiv::json::Limits(64, 4, {kiv::json::DepthRule::Scalars::kDoNotCount,
                                                                  kiv::json::DepthRule::Root::kLevel1}));
    result_.SessionList = *list;
  }
  kiv::Result<up::DesktopReplyResult> Execute(const kiv::Context&, up::NativeDocument&,
                                              const up::DesktopConnectCommand&) override {
    return result_;
  }

 private:
  up::DesktopReplyResult result_;
};

up::AuthorityContexts DesktopAuthority(const up::NativeDocumentIdentity& id) {
  up::AuthenticatedInputContext c{"local-document-scope", id.ContextID, std::to_string(id.WindowID),
                                  std::to_string(id.ContextGeneration), std::to_string(id.ProcessGeneration)};
  return {c, c};
}

}  // namespace

int main() {
  if (auto s = kiv::contract::InitializeContracts(); !s) Die("contracts: " + s.error().Text());
  std::shared_ptr<kiv::clients::prompts::Broker> broker(
      kiv::clients::prompts::Broker::New([](const kiv::clients::prompts::Event&) {}));
  auto processor = up::Processor::NewProcessorV3(nullptr, false, false, std::make_shared<Host>(), DesktopAuthority,
                                                 nullptr, std::string(kVariant), broker);
  if (!processor) Die("processor: " + processor.error().Text());
  auto window = std::make_shared<Window>();
  up::NativeDocumentOptions options;
  options.ProcessGeneration = 1;
  options.ContextGeneration = 4;
  options.SubscriptionGeneration = 1;
  auto document = up::newNativeDocumentForTarget(window, "", options);
  if (!document) Die("document: " + document.error().Text());
  if (auto s = (*processor)->RegisterDocument(*document); !s) Die("register: " + s.error().Text());
  const kiv::Context ctx = up::WithCallingWindow(kiv::Context::Background(), window);
  auto method = cc3::MethodForCommand(kVariant, "sessions.list");
  if (!method) Die("no sessions.list row");

  const std::string command =
      R"({"v":3,"messageType":"command","opId":"op-1","command":"sessions.list","request":{"contextGeneration":4,"requestNonce":"n-1"}})";
  const std::string wire = kiv::encoding::Base64Encode(kiv::AsBytes(command));
  const up::NativeReplySigner signer = (*document)->SignerV3();
  const up::NativeReplyFields fields{"host-to-web-reply", (*document)->ContextID, 1, 4, 1, "reply", "", 0,
                                     "native-reply-1-1", "sessions.list", method->Name, "n-1", "n-1"};
  auto first = (*processor)->Dispatch(ctx, "sessions.list", wire);
  if (!first || first->find(R"("ok":true)") == std::string::npos) Die("the command did not answer");
  if (!signer(fields, kiv::AsBytes(*first))) Die("the reply did not sign");
  const std::string reply = *first;

  // The floor signs the very message the signer signs, with a key of the same form.
  const kiv::crypto::Ed25519KeyPair pair = kiv::crypto::Ed25519Generate();
  auto key = kiv::crypto::Ed25519Signer::New(pair.secret_key);
  if (!key) Die("floor key");
  auto message = cc3::EncodeSigningMessage(kiv::AsBytes(reply), fields);
  if (!message) Die("signing message");
  const auto contexts = DesktopAuthority((*document)->TransportIdentity());

  volatile std::size_t sink = 0;
  auto measured = [&] {
    const double s = kiv::bench::Seconds([&] {
      for (int i = 0; i < kCalls; ++i) {
        auto r = (*processor)->Dispatch(ctx, "sessions.list", wire);
        if (!r) Die("dispatch: " + r.error().Text());
        auto carrier = signer(fields, kiv::AsBytes(*r));
        if (!carrier) Die("sign: " + carrier.error().Text());
        sink = sink + carrier->size();
      }
    });
    return s / kCalls;
  };
  auto base = [&] {
    const double s = kiv::bench::Seconds([&] {
      for (int i = 0; i < kCalls; ++i) {
        auto checked = cc3::ValidateCommand(kiv::AsBytes(command), method->Operation, kVariant, contexts.first,
                                            contexts.second);
        if (!checked) Die("floor check: " + checked.error().Text());
        auto sig = key->Sign(*message);
        sink = sink + checked->Command.size() + (sig ? static_cast<std::size_t>((*sig)[0]) : 0);
      }
    });
    return s / kCalls;
  };
  const kiv::bench::Paired p = kiv::bench::Interleave(kWarmup, kRounds, base, measured);
  kiv::bench::PrintPaired("one v3 page command, wire text to signed reply", "processor",
                          "floor (the v3 command check and one Ed25519 signature)", p, kiv::bench::Figure::kSeconds,
                          "the processor as fast as the floor");
  std::printf("commands per second: processor %.0f, floor %.0f\n", 1 / p.measured_median(), 1 / p.base_median());
  kiv::bench::PrintLoad();
  kiv::bench::PrintVerdict("processor / floor", kAim, p, kiv::bench::Figure::kSeconds, "processor", "floor");
  return 0;
}
