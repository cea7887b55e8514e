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
// The aim is at most 1.5. Both sides sign with a key pair prepared once (the document keeps its
// key as a prepared signer), so the floor's signature is the signature alone; until 2027-01 both
// sides derived the key pair again for every signature, which lifted them by the same amount and
// flattered the ratio. Measured (release build, shared machine at load 5-15): before, 1.40-1.47
// with that derivation on both sides (77-125 us against 55-82 us); with the prepared key on both
// sides, 1.57-1.83 in four runs (47-108 us against 28-61 us; 1.71-1.74 in the two quieter runs,
// 48-49 us against 28 us): not met. Since the reply check's route check reads the boundary's parse
// (it decoded the reply a second time) and the carrier takes the signing message's digest (it
// hashed the payload again): 1.65-1.69 in five runs at load 8 (35.9-37.0 us against 21.7-22.2 us
// in four, 48.5 against 24.5 us in one; the old code 1.72-1.73, 38.0-38.3 us against 21.9-22.1 us,
// its runs interleaved with them): not met. Since the execution continuation keeps the decoded
// command instead of re-encoding it (its JSON is made only when asked for), the command is no
// longer copied into execution, and the reply and the signed carrier are written straight into
// their text (the same bytes as their records' encodings, without a value tree each): 1.54-1.56
// in three runs at load 8.5-11.4 (31.5-32.0 us against 20.4-20.7 us), against the build before's
// 1.66-1.68 (33.9-34.3 us against 20.3-20.5 us) in runs interleaved with them: not met. With
// SHA-256 fetching its algorithm once, the signer copying the caller's fields only when they need
// the document's subscription generation, the continuations' checks and stop callbacks without
// copies or allocations, the canonical-wire check without an encoded copy and the reply moving its
// result: 1.52-1.56 in nine runs at load 12-16 (28.8-31.4 us against 18.9-20.6 us), against the
// build before's 1.53-1.57 (29.4-31.9 us against 19.0-20.4 us) interleaved with them: not met.
// With the shared command check decoding once, the entry selection reading its parse and the
// schema registry keeping the schemas it admitted: 1.52-1.56 in five runs at load 15-16
// (30.3-36.8 us against 19.6-23.6 us), against 1.51-1.55 (31.4-38.6 us against 20.6-25.1 us)
// before, interleaved: both sides lower alike, not met. With the security walk, the number judge
// and the schema evaluator going straight to the branches and rows of the text the document
// names (the command's, the reply's), each entry's schema node resolved once, the evaluator's
// verdict table started small, base64 written in place and the reply check run over the reply's
// own bytes: 1.38-1.40 in five runs at load 9 (22.9-23.6 us against 16.6-16.9 us), against
// 1.51-1.53 (27.2-28.3 us against 17.9-18.6 us) before, interleaved: met. The stages the
// processor runs twice (command and reply) got cheaper for both sides, so the floor fell too.
// What the processor does beyond the floor is checks and steps the floor has no counterpart for:
// the reply's v3 contract check (about 5.3 us: raw stage, schema, security walk; about 36,000
// instructions a call fewer since the branches and rows are found by the reply's text), the carrier
// (about 1.2 us: signing message with the payload's SHA-256, base64, record), the entry
// selection's parse (0.5 us), the wire's decode and canonical check (about 0.3 us), the document's
// two authority contexts (0.07 us, made for every call; the floor's are made once) and the
// processor's own steps (look-up, the two continuations, execution on the fake host, reply build).
// The aim is not met on this machine as it is shared now: 2 January 2027, release, three runs at
// load 27 (15 cores), 1.64-1.70 (47.9-80.5 us against 29.8-47.1 us; the rounds' ratios 1.01-2.48),
// the audit's 1.55-1.67 at load 21-33, and four runs at load 15.5-16.3 1.63-1.64 (43.1-43.8 us
// against 26.3-26.7 us; the rounds' ratios 1.26-1.77). Both sides are one thread doing the same
// kind of work, and the ratio is the same at load 16 as at 27, so the load does not account for
// the gap to the 1.38-1.40 above (load 9); what does is not measured (the processor's larger
// footprint in the shared caches, two contract checks' schemas and tables against the floor's
// one, is a guess, not checked).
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
                          "the processor as fast as the floor; aim at most 1.5");
  std::printf("commands per second: processor %.0f, floor %.0f\n", 1 / p.measured_median(), 1 / p.base_median());
  const auto [lo, hi] = std::minmax_element(p.ratios.begin(), p.ratios.end());
  std::printf("rounds' ratios %s .. %s; aim at most 1.5: %s\n", kiv::bench::FormatRatio(*lo).c_str(),
              kiv::bench::FormatRatio(*hi).c_str(), p.ratio_median() <= 1.5 ? "met" : "not met");
  kiv::bench::PrintLoad();
  return 0;
}
