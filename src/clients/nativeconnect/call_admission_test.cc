#include "clients/nativeconnect/call_admission.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/encoding/encoding.h"

namespace kiv::clients::nativeconnect {
namespace {

const std::string kURL = "dravo://localhost/";
const std::vector<Method> kRows{{0xC3020001, "Bootstrap", "desktop.bootstrap", "ipc.desktop-connect-v2.bootstrap"},
                                {0xC3020007, "Read", "desktop.delivery.read", "ipc.desktop-connect-v2.delivery-read"}};

std::string Envelope(const std::string& command) {
  return R"({"v":2,"messageType":"command","opId":"op-1","command":")" + command +
         R"(","request":{"requestNonce":"n-1"}})";
}

std::string Call(std::uint32_t method, const std::string& wire, const std::string& call_id = "c-1") {
  return R"({"object":0,"method":0,"args":{"call-id":")" + call_id + R"(","methodID":)" + std::to_string(method) +
         R"(,"args":[")" + wire + R"("]}})";
}

std::string Wire(const std::string& envelope) { return encoding::Base64Encode(AsBytes(envelope)); }

// A transport's side: one registered window, its catalogue, its slots and a validator recording
// what it was asked, refusing the operations the test names.
struct Transport {
  std::map<std::uint64_t, NativeDocumentRegistration> documents;
  std::unique_ptr<NativeCatalog> catalog = std::move(*NewNativeCatalog(2, "entries/desktop-connect/v2/command", kRows));
  std::unique_ptr<Admission> slots = NewAdmissionWithReadMethods({0xC3020007});
  std::vector<std::string> validated;
  std::string refuse_operation;
  CallAdmissionHost host;
  NativeDocumentRegistration registration;

  Transport() {
    registration.identity = {7, "main", kURL, "ctx-1", 1, 1, 1};
    registration.token = 11;
    documents[7] = registration;
    host.stored_registration = [this](std::uint64_t id) -> std::optional<NativeDocumentRegistration> {
      auto it = documents.find(id);
      if (it == documents.end()) return std::nullopt;
      return it->second;
    };
    host.Catalog = catalog.get();
    host.Slots = slots.get();
    host.CommandValidator = [this](std::string_view operation, std::string_view entry, ByteView bytes,
                                   const NativeDocumentIdentity& identity) -> Status {
      validated.push_back(std::string(operation) + " at " + std::string(entry) + " for " + identity.ContextID + ": " +
                          std::string(AsText(bytes)));
      if (operation == refuse_operation) return Fail(Error::New("contract refused"));
      return Ok();
    };
  }
  CallAdmission Admit(const std::string& message, NativeMessageProvenance from = {kURL, true, false},
                      std::string name = "main") {
    return admitNativeCallForRegistration(host, 7, name, from, message, std::nullopt);
  }
};

std::string Text(const Status& s) { return s ? "ok" : s.error().Text(); }

TEST(CallAdmission, AdmitsAValidatedCallAndHoldsItsSlot) {
  Transport t;
  auto a = t.Admit(Call(0xC3020001, Wire(Envelope("desktop.bootstrap"))));
  ASSERT_EQ(Text(a.outcome), "ok");
  EXPECT_EQ(a.call.route.Command, "desktop.bootstrap");
  EXPECT_EQ(a.call.route.RequestNonce, "n-1");
  EXPECT_EQ(a.call.registration, t.registration);
  EXPECT_FALSE(a.call.selection);  // family none
  EXPECT_EQ(t.validated, (std::vector<std::string>{"ipc.desktop-connect-v2.bootstrap at entries/desktop-connect/v2/command "
                                                   "for ctx-1: " + Envelope("desktop.bootstrap")}));
  EXPECT_EQ(t.slots->CallsInFlight(11), 1);
  EXPECT_EQ(t.host.innerDecodeEntries.load(), 1u);
  EXPECT_EQ(t.host.contractEntries.load(), 1u);
  a.release();
  EXPECT_EQ(t.slots->CallsInFlight(11), 0);
}

TEST(CallAdmission, RefusalsAndWhetherTheyAreAnswered) {
  Transport t;
  ASSERT_TRUE(t.catalog->SetDirectMethod("terminal.attach", "TerminalAttach", 0xC3020101, "native.terminal-attach"));
  const std::string good = Call(0xC3020001, Wire(Envelope("desktop.bootstrap")));
  std::string at_limit = good;
  at_limit.insert(1, std::string(kMaxNativeMessageBytes - good.size(), ' '));
  struct Row {
    const char* name;
    std::string message;
    NativeMessageProvenance from;
    std::string window_name;
    std::string want;
    bool answerable;
  };
  const NativeMessageProvenance top{kURL, true, false};
  const Row rows[] = {
      {"65,536 bytes", at_limit, top, "main", "ok", true},
      {"65,537 bytes", " " + at_limit, top, "main", "outer native message size", false},
      {"a subframe", good, {kURL, false, false}, "main", "untrusted native document", false},
      {"a foreign URL", good, {"https://example.invalid/", true, false}, "main", "untrusted native document", false},
      {"a renamed window", good, top, "other", "untrusted native document", false},
      {"an unscannable call", "{", top, "main", "outer scan: OBJECT_KEY", false},
      {"an unknown method", Call(0xC3020099, Wire(Envelope("x"))), top, "main", "unbound method", false},
      {"a command of another method", Call(0xC3020001, Wire(Envelope("desktop.delivery.read"))), top, "main",
       "method command mismatch", true},
      {"a direct method of 255 characters", Call(0xC3020101, std::string(255, 'A')), top, "main", "ok", true},
      {"a direct method of 256 characters", Call(0xC3020101, std::string(256, 'A')), top, "main",
       "native direct argument", true},
  };
  for (const Row& row : rows) {
    auto a = t.Admit(row.message, row.from, row.window_name);
    EXPECT_EQ(Text(a.outcome), row.want) << row.name;
    EXPECT_EQ(a.answerable, row.answerable) << row.name;
    if (a.answerable) {
      EXPECT_EQ(a.call.route.CallID, "c-1") << row.name;
    }
    if (a.outcome) a.release();
    // Every refusal after the slot was taken gave it back.
    EXPECT_EQ(t.slots->CallsInFlight(11), 0) << row.name;
  }
}

TEST(CallAdmission, DirectMethodsSkipTheContractAndValidatorRefusalsFreeTheSlot) {
  Transport t;
  ASSERT_TRUE(t.catalog->SetDirectMethod("terminal.attach", "TerminalAttach", 0xC3020101, "native.terminal-attach"));
  auto direct = t.Admit(Call(0xC3020101, "dGlja2V0"));
  ASSERT_EQ(Text(direct.outcome), "ok");
  EXPECT_EQ(direct.call.route.Command, "terminal.attach");
  EXPECT_EQ(t.host.contractEntries.load(), 0u);
  EXPECT_TRUE(t.validated.empty());
  direct.release();

  t.refuse_operation = "ipc.desktop-connect-v2.bootstrap";
  auto refused = t.Admit(Call(0xC3020001, Wire(Envelope("desktop.bootstrap"))));
  EXPECT_EQ(Text(refused.outcome), "contract refused");
  EXPECT_TRUE(refused.answerable);
  EXPECT_EQ(t.slots->CallsInFlight(11), 0);
  EXPECT_EQ(t.host.innerDecodeEntries.load(), 2u);

  // A given registration must be the stored one.
  NativeDocumentRegistration other = t.registration;
  other.token = 12;
  auto stale = admitNativeCallForRegistration(t.host, 7, "main", {kURL, true, false},
                                              Call(0xC3020007, Wire(Envelope("desktop.delivery.read"))), other);
  EXPECT_EQ(Text(stale.outcome), "untrusted native document");
  // The slot limits are the document's: a second read in flight is refused and answered.
  auto first = t.Admit(Call(0xC3020007, Wire(Envelope("desktop.delivery.read"))));
  ASSERT_TRUE(first.outcome);
  auto second = t.Admit(Call(0xC3020007, Wire(Envelope("desktop.delivery.read")), "c-2"));
  EXPECT_EQ(Text(second.outcome), "document read limit");
  EXPECT_TRUE(second.answerable);
  EXPECT_EQ(second.call.route.CallID, "c-2");
  first.release();
}

TEST(ValidatedProductCall, ConsumedOnceAndNeverAfterRevocation) {
  Transport t;
  const std::string message = Call(0xC3020001, Wire(Envelope("desktop.bootstrap")));
  auto call = AdmitProductCall(t.host, 7, "main", {kURL, true, false}, message);
  ASSERT_TRUE(call) << call.error().Text();
  auto identity = (*call)->Identity();
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->ContextID, "ctx-1");
  auto consumed = (*call)->Consume();
  ASSERT_TRUE(consumed) << consumed.error().Text();
  EXPECT_EQ(consumed->route.Command, "desktop.bootstrap");
  EXPECT_EQ(AsText(consumed->route.CommandBytes), Envelope("desktop.bootstrap"));
  auto again = (*call)->Consume();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "native product call unavailable");
  EXPECT_FALSE((*call)->Identity());
  // The first consumer's release stays in force, and acts once.
  EXPECT_EQ(t.slots->CallsInFlight(11), 1);
  consumed->release();
  consumed->release();
  EXPECT_EQ(t.slots->CallsInFlight(11), 0);

  // Revoked before it is consumed: refused, and the slot is freed at once.
  auto late = AdmitProductCall(t.host, 7, "main", {kURL, true, false}, message);
  ASSERT_TRUE(late);
  EXPECT_EQ(t.slots->CallsInFlight(11), 1);
  t.documents.erase(7);
  EXPECT_FALSE((*late)->Identity());
  EXPECT_EQ((*late)->Consume().error().Text(), "native product call unavailable");
  EXPECT_EQ(t.slots->CallsInFlight(11), 0);
  // A window without a registration is refused.
  EXPECT_EQ(AdmitProductCall(t.host, 7, "main", {kURL, true, false}, message).error().Text(),
            "untrusted native document");
}

TEST(ValidatedProductCall, HandedBackToTheRuntimePath) {
  Transport t;
  auto call = AdmitProductCall(t.host, 7, "main", {kURL, true, false},
                               Call(0xC3020001, Wire(Envelope("desktop.bootstrap"))));
  ASSERT_TRUE(call);
  Release release = (*call)->HandBack();
  ASSERT_TRUE(release);
  EXPECT_FALSE((*call)->Consume());  // a copy the dispatcher kept can never consume it
  EXPECT_FALSE((*call)->HandBack());
  release();
  EXPECT_EQ(t.slots->CallsInFlight(11), 0);
}

}  // namespace
}  // namespace kiv::clients::nativeconnect
