// Product calls consumed from many threads at once while the document is revoked and the runtime
// path takes calls back: each call is consumed or handed back at most once, and every admission
// slot is released exactly once by the end.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/encoding/encoding.h"
#include "clients/nativeconnect/call_admission.h"

namespace kiv::clients::nativeconnect {
namespace {

TEST(CallAdmissionConcurrency, ConsumeHandBackAndRevocationRace) {
  const std::string url = "dravo://localhost/";
  auto catalog =
      std::move(*NewNativeCatalog(2, "entries/x", {{0xC3020001, "Bootstrap", "desktop.bootstrap", "ipc.b"}}));
  auto slots = NewAdmission();
  std::mutex documents_mu;
  std::map<std::uint64_t, NativeDocumentRegistration> documents;
  NativeDocumentRegistration registration{nullptr, {7, "main", url, "ctx", 1, 1, 1}, 5};
  documents[7] = registration;
  CallAdmissionHost host;
  host.stored_registration = [&](std::uint64_t id) -> std::optional<NativeDocumentRegistration> {
    std::lock_guard lock(documents_mu);
    auto it = documents.find(id);
    if (it == documents.end()) return std::nullopt;
    return it->second;
  };
  host.Catalog = catalog.get();
  host.Slots = slots.get();
  host.CommandValidator = [](std::string_view, std::string_view, ByteView, const NativeDocumentIdentity&) {
    return Ok();
  };
  const std::string wire = encoding::Base64Encode(AsBytes(std::string(
      R"({"v":2,"messageType":"command","opId":"o","command":"desktop.bootstrap","request":{"requestNonce":"n"}})")));
  std::atomic<int> consumed{0}, handed_back{0}, refused{0};
  for (int round = 0; round < 40; ++round) {
    {
      std::lock_guard lock(documents_mu);
      documents[7] = registration;
    }
    std::vector<std::unique_ptr<ValidatedProductCall>> calls;
    for (int i = 0; i < 8; ++i) {
      const std::string message = R"({"object":0,"method":0,"args":{"call-id":"c)" + std::to_string(i) +
                                  R"(","methodID":3271688193,"args":[")" + wire + R"("]}})";
      auto call = AdmitProductCall(host, 7, "main", {url, true, false}, message);
      ASSERT_TRUE(call) << call.error().Text();
      calls.push_back(std::move(*call));
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (auto& call : calls) {
          if ((t + round) % 3 == 0) {
            if (Release r = call->HandBack()) {
              handed_back.fetch_add(1);
              r();
            }
          } else if (auto c = call->Consume()) {
            consumed.fetch_add(1);
            c->release();
            c->release();  // acts once
          } else {
            refused.fetch_add(1);
          }
          (void)call->Identity();
        }
      });
    }
    threads.emplace_back([&] {
      std::lock_guard lock(documents_mu);
      documents.erase(7);
    });
    for (auto& th : threads) th.join();
    for (auto& call : calls) {
      if (Release r = call->HandBack()) r();
    }
    EXPECT_EQ(slots->CallsInFlight(5), 0) << round;
  }
  EXPECT_GT(consumed.load() + handed_back.load(), 0);
  EXPECT_GT(refused.load(), 0);
}

}  // namespace
}  // namespace kiv::clients::nativeconnect
