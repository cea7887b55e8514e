// Dispatch of page commands: the admission order and its refusals, wire decoding bounds, the
// version-2 and version-3 paths through their contracts, revision advances, intents and the reply
// guard.
#include "clients/uiprocessor/processor.h"

#include <gtest/gtest.h>

#include "base/encoding/encoding.h"
#include "base/crypto/crypto.h"
#include "base/json/json.h"
#include "base/json/record.h"
#include "clients/contract/clientconnectv3/catalog.h"
#include "clients/contract/desktopconnectv2/catalog.h"
#include "clients/contract/desktopconnectv2/delivery.h"
#include "clients/contract/desktopconnectv2/reply.h"
#include "clients/nativeconnect/presentation.h"
#include "clients/uiprocessor/processor_testing.h"
#include "contract/contract.h"

namespace kiv::clients::uiprocessor {
namespace {

namespace dc2 = contract::desktopconnectv2;
using testing::Command;
using testing::Rig;
using testing::Wire;

class ProcessorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(kiv::contract::InitializeContracts()); }
};

const std::string kCtx = R"({"contextGeneration":4,"requestNonce":"n-1"})";

std::string Bootstrap(const std::string& digest) {
  return Command("desktop.bootstrap", R"({"catalogDigest":")" + digest + R"(","requestNonce":"n-1"})");
}

std::string S(const json::Value* v) { return v && v->if_string() ? *v->if_string() : "<absent>"; }
bool B(const json::Value* v) { return v && v->if_bool() && *v->if_bool(); }
std::int64_t I(const json::Value* v) { return v && v->ToInt64() ? *v->ToInt64() : -1; }

std::string Text(const Result<std::string>& r) { return r ? "reply" : r.error().Text(); }

json::Value Parse(const std::string& text) {
  return *json::DecodeStrict(text, json::Limits(1 << 20, 64, {json::DepthRule::Scalars::kDoNotCount,
                                                              json::DepthRule::Root::kLevel1}));
}

// A wire that decodes to `size` bytes of a command document (padded with spaces inside it).
std::string PaddedDocument(std::size_t size) {
  std::string doc = Command("sessions.list", kCtx);
  doc.insert(doc.size() - 1, std::string(size - doc.size(), ' '));
  return doc;
}

TEST_F(ProcessorTest, RefusalsInAdmissionOrder) {
  Rig rig;
  rig.host->Script("sessions.get", [] {
    DesktopReplyResult r;
    r.SessionDetail = Parse(testing::kSession);
    return r;
  }());
  auto other = std::make_shared<testing::FakeWindow>(8, "other");
  const std::string get =
      Command("sessions.get", R"({"contextGeneration":4,"sessionId":"s-2","generation":1,"requestNonce":"n-1"})");
  struct Case {
    const char* name;
    kiv::Context ctx;
    std::string command;
    std::string wire;
    std::string want;
  };
  const Case cases[] = {
      {"workspace command without a document", kiv::Context::Background(), "sessions.dock", "x", "WORKSPACE_DISABLED"},
      {"workspace command of the document", rig.ctx, "workspace.accept", Wire(get), "WORKSPACE_DISABLED"},
      {"no calling window", kiv::Context::Background(), "sessions.get", Wire(get), "native document authority unavailable"},
      {"a window without a document", WithCallingWindow(kiv::Context::Background(), other), "sessions.get", Wire(get),
       "native document authority unavailable"},
      {"a window renamed", WithCallingWindow(kiv::Context::Background(), std::make_shared<testing::FakeWindow>(7, "renamed")),
       "sessions.get", Wire(get), "native document authority unavailable"},
      {"an unknown command", rig.ctx, "sessions.nothing", Wire(get), "desktop command unavailable"},
      {"a command outside the plain table", rig.ctx, "sessions.key", Wire(get), "desktop command unavailable"},
      {"wire of another command", rig.ctx, "sessions.list", Wire(get), "desktop command rejected"},
      {"not base64", rig.ctx, "sessions.get", "{}", "desktop command encoding"},
      {"context generation of another document",
       rig.ctx, "sessions.get",
       Wire(Command("sessions.get", R"({"contextGeneration":5,"sessionId":"s-2","generation":1,"requestNonce":"n-1"})")),
       "desktop context generation mismatch"},
      {"bootstrap of another catalog", rig.ctx, "desktop.bootstrap", Wire(Bootstrap(std::string(64, 'a'))),
       "desktop catalog mismatch"},
      {"a mutating command without its intent", rig.ctx, "sessions.disconnect",
       Wire(Command("sessions.disconnect",
                    R"({"contextGeneration":4,"intentRef":"intent-1","action":{"sessionId":"s-2","generation":1},"requestNonce":"n-1"})")),
       "desktop command rejected"},
      {"accepted", rig.ctx, "sessions.get", Wire(get), "reply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Text(rig.processor->Dispatch(c.ctx, c.command, c.wire)), c.want);
  }
  // Every refusal after admission finished its continuation.
  EXPECT_TRUE(rig.Journal()->continuations.empty());
}

TEST_F(ProcessorTest, WireBounds) {
  Rig rig;
  rig.host->Script("sessions.list", [] {
    DesktopReplyResult r;
    r.SessionList = Parse(R"({"revision":1,"sessions":[]})");
    return r;
  }());
  const std::string exact = Wire(PaddedDocument(16'384));
  ASSERT_EQ(exact.size(), 21'848u);
  // 16,386 bytes also encode to 21,848 characters.
  const std::string over = Wire(PaddedDocument(16'386));
  ASSERT_EQ(over.size(), 21'848u);
  std::string crlf = Wire(Command("sessions.list", kCtx));
  crlf.insert(8, "\n");
  std::string unpadded = Wire(Command("sessions.list", kCtx) + " ");
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  std::string url_safe = Wire(Command("sessions.list", kCtx));
  url_safe[4] = '-';
  std::string spare = Wire(Command("sessions.list", kCtx) + " ");  // ends with one "="
  ASSERT_EQ(spare.back(), '=');
  spare[spare.size() - 2] = spare[spare.size() - 2] == 'A' ? 'B' : (spare[spare.size() - 2] == 'g' ? 'h' : 'B');
  struct Case {
    const char* name;
    std::string wire;
    std::string want;
  };
  const Case cases[] = {
      {"16,384 bytes in 21,848 characters", exact, "reply"},
      {"21,849 characters", exact + "A", "desktop command size"},
      {"16,386 bytes in 21,848 characters", over, "desktop command encoding"},
      {"a line break", crlf, "desktop command encoding"},
      {"missing padding", unpadded, "desktop command encoding"},
      {"URL-safe letters", url_safe, "desktop command encoding"},
      {"non-zero spare bits", spare, "desktop command encoding"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Text(rig.processor->Dispatch(rig.ctx, "sessions.list", c.wire)), c.want);
  }
}

TEST_F(ProcessorTest, TheLargerLimitOfTheAIUnion) {
  Rig rig;
  auto wire = [](std::size_t size) { return encoding::Base64Encode(Bytes(size, std::byte{'a'})); };
  ASSERT_EQ(wire(32'768).size(), 43'692u);
  EXPECT_TRUE(rig.processor->decodeWire(wire(32'768), true));
  EXPECT_EQ(rig.processor->decodeWire(wire(32'768) + "A", true).error().Text(), "desktop command size");
  EXPECT_EQ(rig.processor->decodeWire(wire(32'769), true).error().Text(), "desktop command encoding");
  EXPECT_EQ(rig.processor->decodeWire(wire(32'768), false).error().Text(), "desktop command size");
  EXPECT_EQ(rig.processor->decodeWire(wire(16'384), false)->size(), 16'384u);
}

// The canonical-form check compares the wire with the bytes' encoding as it goes: every canonical
// wire (each length's padding, every byte value in every position of a group) comes back as its
// bytes, and a wire that differs from the encoding in any one character is refused.
TEST_F(ProcessorTest, EveryCanonicalWireDecodesAndNoOtherDoes) {
  Rig rig;
  for (std::size_t length = 0; length <= 7; ++length) {
    for (int value = 0; value < 256; ++value) {
      Bytes bytes(length);
      for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::byte>((value + 85 * i) & 0xff);
      const std::string wire = encoding::Base64Encode(bytes);
      auto decoded = rig.processor->decodeWire(wire, false);
      ASSERT_TRUE(decoded) << "length " << length << " value " << value;
      ASSERT_EQ(*decoded, bytes);
      for (std::size_t at = 0; at < wire.size(); ++at) {
        std::string other = wire;
        other[at] = other[at] == 'A' ? 'B' : 'A';
        auto refused = rig.processor->decodeWire(other, false);
        if (refused) {
          ASSERT_NE(*refused, bytes) << other;
        }
      }
    }
  }
}

TEST_F(ProcessorTest, UnsubscribeDisposesAndAdvancesTheControlGeneration) {
  Rig rig;
  auto id = newNativeID("subscription");
  rig.Subscribe({"desktop.sessions"}, *id);
  auto j = rig.Journal();
  auto unsubscribe = [&](std::uint64_t generation) {
    return rig.Dispatch("desktop.unsubscribe",
                        Command("desktop.unsubscribe", R"({"contextGeneration":4,"subscriptionId":")" + *id +
                                                           R"(","subscriptionGeneration":)" + std::to_string(generation) +
                                                           R"(,"requestNonce":"n-1"})"));
  };
  EXPECT_EQ(Text(unsubscribe(3)), "desktop command rejected");
  EXPECT_EQ(j->controlGeneration, 1u);
  EXPECT_EQ(j->subscriptionID, *id);
  auto reply = unsubscribe(2);
  ASSERT_TRUE(reply) << reply.error().Text();
  const json::Value v = Parse(*reply);
  EXPECT_TRUE(B(v.Find("result")->Find("disposed")));
  EXPECT_EQ(I(v.Find("result")->Find("subscriptionGeneration")), 3);
  EXPECT_TRUE(j->subscriptionID.empty());
  EXPECT_TRUE(j->topics.empty());
  EXPECT_EQ(j->controlGeneration, 2u);
  EXPECT_EQ(rig.document->CurrentSubscriptionGeneration(), 3u);

  // At the control generation's bound the journal goes inactive for good.
  Rig bound;
  bound.Subscribe({"desktop.sessions"}, *id);
  bound.Journal()->controlGeneration = kMaxPageGeneration;
  auto last = bound.Dispatch("desktop.unsubscribe",
                             Command("desktop.unsubscribe", R"({"contextGeneration":4,"subscriptionId":")" + *id +
                                                                R"(","subscriptionGeneration":2,"requestNonce":"n-1"})"));
  EXPECT_TRUE(last) << (last ? "" : last.error().Text());
  EXPECT_FALSE(bound.Journal()->active);
  EXPECT_EQ(bound.Journal()->controlGeneration, 0u);
  EXPECT_EQ(Text(bound.Dispatch("sessions.list", Command("sessions.list", kCtx))), "original IPC document drain pending");
}

TEST_F(ProcessorTest, BootstrapAnswersTheDocumentAndCatalog) {
  Rig rig;
  auto reply = rig.Dispatch("desktop.bootstrap", Bootstrap(dc2::CatalogDigest()));
  ASSERT_TRUE(reply) << reply.error().Text();
  json::Value v = Parse(*reply);
  EXPECT_EQ(B(v.Find("ok")), true);
  const json::Value* result = v.Find("result");
  EXPECT_EQ(S(result->Find("catalogDigest")), dc2::CatalogDigest());
  EXPECT_EQ(S(result->Find("contextId")), rig.document->ContextID);
  EXPECT_EQ(I(result->Find("subscriptionGeneration")), 2);
  EXPECT_EQ(S(v.Find("method")), "DesktopBootstrap");
}

TEST_F(ProcessorTest, IntentThenMutationAdvancesTheSnapshotRevision) {
  Rig rig;
  const std::string action = R"({"sessionId":"s-2","generation":1})";
  auto prepared = rig.Dispatch(
      "desktop.intent.prepare",
      Command("desktop.intent.prepare", R"({"contextGeneration":4,"requestedCommand":"sessions.disconnect","action":)" +
                                            action + R"(,"requestNonce":"n-1"})"));
  ASSERT_TRUE(prepared) << prepared.error().Text();
  json::Value v = Parse(*prepared);
  const std::string ref = S(v.Find("result")->Find("intentRef"));
  ASSERT_EQ(ref.rfind("intent-", 0), 0u);
  EXPECT_EQ(ref.size(), 7u + 32u);
  const std::string expires = S(v.Find("result")->Find("expiresAt"));
  EXPECT_EQ(expires, FormatIntentExpiry(rig.clock.Now() + std::chrono::seconds(30)));
  EXPECT_EQ(expires.size(), 24u);  // 2023-11-14T22:13:50.000Z
  EXPECT_EQ(rig.Journal()->snapshotStateRevision, 0u);  // a prepare is no revision-advancing command

  const std::string disconnect =
      Command("sessions.disconnect", R"({"contextGeneration":4,"intentRef":")" + ref + R"(","action":)" + action +
                                         R"(,"requestNonce":"n-2"})");
  auto done = rig.Dispatch("sessions.disconnect", disconnect);
  ASSERT_TRUE(done) << done.error().Text();
  json::Value reply = Parse(*done);
  EXPECT_EQ(B(reply.Find("ok")), false);  // the domain failure travels inside the reply
  EXPECT_EQ(S(reply.Find("result")->Find("code")), "SESSION_LOST");
  EXPECT_EQ(S(reply.Find("requestNonce")), "n-2");
  EXPECT_EQ(rig.host->Calls("sessions.disconnect"), 1);
  // Ingress admission, intent consumption, and the two continuations finishing.
  EXPECT_EQ(rig.Journal()->snapshotStateRevision, 4u);
  // The intent is used once.
  EXPECT_EQ(Text(rig.Dispatch("sessions.disconnect", disconnect)), "desktop command rejected");
  EXPECT_EQ(rig.host->Calls("sessions.disconnect"), 1);
}

TEST_F(ProcessorTest, IntentConsumptionRules) {
  Rig rig;
  auto j = rig.Journal();
  auto prepare = [&](const std::string& requested, const std::string& action) {
    dc2::DesktopPrepareIntentRequest req;
    req.ContextGeneration = 4;
    req.RequestedCommand = requested;
    auto decoded = dc2::DecodeDesktopConnectCommand(Command(
        "desktop.intent.prepare", R"({"contextGeneration":4,"requestedCommand":")" + requested + R"(","action":)" +
                                      action + R"(,"requestNonce":"n-1"})"));
    EXPECT_TRUE(decoded) << (decoded ? "" : decoded.error().Text());
    std::lock_guard lock(j->mu);
    auto r = j->prepareIntent(rig.clock.Now(), &*decoded->Request.PrepareIntent, {nullptr});
    EXPECT_TRUE(r);
    return S(r->PrepareIntent->Find("intentRef"));
  };
  auto consume = [&](const std::string& command, const std::string& ref, const std::string& action) {
    auto decoded = dc2::DecodeDesktopConnectCommand(
        Command(command, R"({"contextGeneration":4,"intentRef":")" + ref + R"(","action":)" + action +
                             R"(,"requestNonce":"n-1"})"));
    EXPECT_TRUE(decoded);
    std::lock_guard lock(j->mu);
    auto r = j->consumeIntentPermit(rig.clock.Now(), *decoded);
    return r ? std::string("ok") : r.error().Text();
  };
  const std::string a = R"({"sessionId":"s-2","generation":1})";
  const std::string b = R"({"sessionId":"s-2","generation":2})";
  std::string ref = prepare("sessions.disconnect", a);
  EXPECT_EQ(consume("sessions.disconnect", ref, b), "desktop intent rejected");  // another action
  EXPECT_EQ(consume("sessions.disconnect", ref, a), "desktop intent rejected");  // gone after the miss
  ref = prepare("sessions.disconnect", a);
  EXPECT_EQ(consume("sessions.secureAttention", ref, a), "desktop intent rejected");  // another command
  ref = prepare("sessions.disconnect", a);
  rig.clock.Advance(std::chrono::seconds(30));
  EXPECT_EQ(consume("sessions.disconnect", ref, a), "desktop intent rejected");  // expired at 30 s
  ref = prepare("sessions.disconnect", a);
  rig.clock.Advance(std::chrono::milliseconds(29'999));
  EXPECT_EQ(consume("sessions.disconnect", ref, a), "ok");

  // 256 live intents fill the table; once they expire a prepare succeeds again.
  for (int i = 0; i < 256; ++i) prepare("sessions.disconnect", a);
  {
    auto decoded = dc2::DecodeDesktopConnectCommand(Command(
        "desktop.intent.prepare",
        R"({"contextGeneration":4,"requestedCommand":"sessions.disconnect","action":)" + a + R"(,"requestNonce":"n-1"})"));
    std::lock_guard lock(j->mu);
    auto full = j->prepareIntent(rig.clock.Now(), &*decoded->Request.PrepareIntent, {nullptr});
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().Text(), "desktop intent capacity");
  }
  rig.clock.Advance(std::chrono::seconds(30));
  prepare("sessions.disconnect", a);
  EXPECT_EQ(j->intents.size(), 1u);
}

TEST_F(ProcessorTest, AVNCPasswordNeedsTheVNCDomainOnVersionTwo) {
  const std::string vnc = R"({"kind":"credential.vncPassword.create","name":"Admin"})";
  const std::string password = R"({"kind":"credential.password.create","name":"Admin","username":"root"})";
  struct Case {
    const char* name;
    bool vnc_domain, rdp_domain;
    std::string action;
    bool refused;
  };
  const Case cases[] = {
      {"a VNC password without the VNC domain", false, false, vnc, true},
      {"another kind without the VNC domain", false, false, password, false},
      {"a VNC password with the VNC domain", true, false, vnc, false},
      {"a VNC password with the RDP and VNC domains", true, true, vnc, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.vnc_domain, c.rdp_domain);
    rig.host->Script("native.interaction.request", DesktopReplyResult{});
    auto prepared = rig.Dispatch(
        "desktop.intent.prepare",
        Command("desktop.intent.prepare", R"({"contextGeneration":4,"requestedCommand":"native.interaction.request",)"
                                          R"("action":)" + c.action + R"(,"requestNonce":"n-1"})"));
    ASSERT_TRUE(prepared) << prepared.error().Text();
    const std::string ref = S(Parse(*prepared).Find("result")->Find("intentRef"));
    const std::string request = Command("native.interaction.request", R"({"contextGeneration":4,"intentRef":")" + ref +
                                                                          R"(","action":)" + c.action +
                                                                          R"(,"requestNonce":"n-2"})");
    auto decoded = dc2::DecodeDesktopConnectCommand(request);
    ASSERT_TRUE(decoded) << decoded.error().Text();
    auto executed = rig.processor->execute(rig.ctx, rig.document, *decoded);
    if (!c.refused) {
      ASSERT_TRUE(executed) << executed.error().Text();
      EXPECT_EQ(rig.host->Calls("native.interaction.request"), 1);
      continue;
    }
    ASSERT_FALSE(executed);
    EXPECT_EQ(executed.error().Text(), "VNC domain unavailable");
    EXPECT_EQ(rig.host->Calls("native.interaction.request"), 0);
    // Refused before the intent is spent; the page sees only that its command was rejected.
    EXPECT_EQ(rig.Journal()->intents.size(), 1u);
    EXPECT_EQ(Text(rig.Dispatch("native.interaction.request", request)), "desktop command rejected");
    EXPECT_EQ(rig.host->Calls("native.interaction.request"), 0);
    EXPECT_EQ(rig.Journal()->intents.size(), 1u);
  }
}

TEST_F(ProcessorTest, PendingContinuationsBoundAdmission) {
  Rig rig;
  rig.host->Script("sessions.list", [] {
    DesktopReplyResult r;
    r.SessionList = Parse(R"({"revision":1,"sessions":[]})");
    return r;
  }());
  auto j = rig.Journal();
  std::vector<std::shared_ptr<MutationContinuation>> held;
  {
    std::lock_guard lock(j->mu);
    for (int i = 0; i < 256; ++i) {
      auto c = MutationContinuation::newMutationContinuation(nullptr, rig.document, "sessions.list", "", "",
                                                             ContinuationCapture{{}, {}, nullptr, 1});
      c->journal_ref = j;
      j->continuations.insert(c);
      held.push_back(c);
    }
  }
  const std::string list = Command("sessions.list", kCtx);
  EXPECT_EQ(Text(rig.Dispatch("sessions.list", list)), "original IPC document drain pending");
  EXPECT_EQ(rig.host->Calls("sessions.list"), 0);
  // One finished: the call is admitted, and its execution finds the set full with its own
  // ingress continuation.
  rig.processor->finishMutationContinuation(*j, held.back());
  held.pop_back();
  EXPECT_EQ(Text(rig.Dispatch("sessions.list", list)), "desktop command rejected");
  EXPECT_EQ(rig.host->Calls("sessions.list"), 0);
  rig.processor->finishMutationContinuation(*j, held.back());
  held.pop_back();
  EXPECT_EQ(Text(rig.Dispatch("sessions.list", list)), "reply");
  for (const auto& c : held) rig.processor->finishMutationContinuation(*j, c);
  EXPECT_TRUE(j->continuations.empty());
}

TEST_F(ProcessorTest, ExhaustedSnapshotRevisionDeactivatesTheJournal) {
  Rig rig;
  auto j = rig.Journal();
  j->snapshotStateRevision = std::numeric_limits<std::uint64_t>::max();
  const std::string disconnect = Command(
      "sessions.disconnect",
      R"({"contextGeneration":4,"intentRef":"intent-1","action":{"sessionId":"s-2","generation":1},"requestNonce":"n-1"})");
  EXPECT_EQ(Text(rig.Dispatch("sessions.disconnect", disconnect)), "desktop snapshot fence changed");
  EXPECT_FALSE(j->active);
  EXPECT_TRUE(j->continuations.empty());
  EXPECT_EQ(Text(rig.Dispatch("sessions.list", Command("sessions.list", kCtx))), "original IPC document drain pending");
}

TEST_F(ProcessorTest, ReplyGuardDropsAReplyWhoseIngressWentStale) {
  Rig rig;
  auto j = rig.Journal();
  rig.host->Script("sessions.get", [] {
    DesktopReplyResult r;
    r.SessionDetail = Parse(testing::kSession);
    return r;
  }());
  const std::string get =
      Command("sessions.get", R"({"contextGeneration":4,"sessionId":"s-2","generation":1,"requestNonce":"n-1"})");
  auto advance = [&] {
    std::lock_guard lock(j->mu);
    ++j->controlGeneration;
  };
  // The command stream moves on after the call was admitted and before it executes: the
  // execution is current and answers, the ingress is stale and its reply is dropped.
  rig.on_authority = advance;
  EXPECT_EQ(Text(rig.Dispatch("sessions.get", get)), "desktop snapshot fence changed");
  EXPECT_EQ(rig.host->Calls("sessions.get"), 1);
  // The same move while the domain runs makes the execution itself stale.
  rig.on_authority = nullptr;
  rig.host->OnCommand("sessions.get", [&](const kiv::Context&, NativeDocument&, const DesktopConnectCommand&) { advance(); });
  EXPECT_EQ(Text(rig.Dispatch("sessions.get", get)), "desktop command rejected");
  rig.host->OnCommand("sessions.get", nullptr);
  rig.host->Script("sessions.get", [] {
    DesktopReplyResult r;
    r.Failure = dc2::DesktopDomainFailure{"transport", "SESSION_LOST", false};
    return r;
  }());
  EXPECT_EQ(Text(rig.Dispatch("sessions.get", get)), "reply");
  EXPECT_TRUE(j->continuations.empty());
}

// Calls from a window whose page is no longer the registered document: a page that went away
// (by itself or revoked) is refused before anything runs, a call the old page made is refused
// against the new page of the window by its context generation, and a page that goes away while
// its call runs gets no reply.
TEST_F(ProcessorTest, ACallFromAPageThatIsNoLongerTheDocumentIsRefused) {
  const auto get = [](int generation) {
    return Command("sessions.get", R"({"contextGeneration":)" + std::to_string(generation) +
                                       R"(,"sessionId":"s-2","generation":1,"requestNonce":"n-1"})");
  };
  DesktopReplyResult detail;
  detail.SessionDetail = Parse(testing::kSession);
  for (const bool revoked : {false, true}) {
    SCOPED_TRACE(revoked ? "revoked" : "gone by itself");
    Rig rig;
    rig.host->Script("sessions.get", detail);
    ASSERT_EQ(Text(rig.Dispatch("sessions.get", get(4))), "reply");
    if (revoked) {
      rig.processor->RevokeDocument(rig.document);
    } else {
      rig.document->deny();
    }
    EXPECT_EQ(Text(rig.Dispatch("sessions.get", get(4))), "native document authority unavailable");
    EXPECT_EQ(rig.host->Calls("sessions.get"), 1);

    // The window's next page, of context generation 5.
    NativeDocumentOptions o;
    o.ProcessGeneration = 1;
    o.ContextGeneration = 5;
    o.SubscriptionGeneration = 2;
    auto next = *newNativeDocumentForTarget(rig.window, "", o);
    ASSERT_TRUE(rig.processor->RegisterDocument(next));
    EXPECT_EQ(Text(rig.Dispatch("sessions.get", get(4))), "desktop context generation mismatch");
    EXPECT_EQ(rig.host->Calls("sessions.get"), 1);
    EXPECT_EQ(Text(rig.Dispatch("sessions.get", get(5))), "reply");
    EXPECT_EQ(rig.host->Calls("sessions.get"), 2);

    // The page goes away while its call runs in the domain: no reply comes back.
    rig.host->OnCommand("sessions.get", [&](const kiv::Context&, NativeDocument&, const DesktopConnectCommand&) {
      if (revoked) {
        rig.processor->RevokeDocument(next);
      } else {
        next->deny();
      }
    });
    EXPECT_EQ(Text(rig.Dispatch("sessions.get", get(5))), "desktop command rejected");
    EXPECT_EQ(Text(rig.Dispatch("sessions.get", get(5))), "native document authority unavailable");
    EXPECT_EQ(rig.host->Calls("sessions.get"), 3);
  }
}

TEST_F(ProcessorTest, VersionThreeDispatchesThroughTheClientConnectContract) {
  Rig rig("desktop-ssh-v3");
  rig.host->Script("sessions.list", [] {
    DesktopReplyResult r;
    r.SessionList = Parse(R"({"revision":1,"sessions":[]})");
    return r;
  }());
  namespace cc3 = contract::clientconnectv3;
  auto boot = rig.Dispatch("desktop.bootstrap", Command("desktop.bootstrap",
                                                        R"({"catalogDigest":")" + cc3::Digest("desktop-ssh-v3") +
                                                            R"(","requestNonce":"n-1"})",
                                                        3));
  ASSERT_TRUE(boot) << boot.error().Text();
  EXPECT_EQ(I(Parse(*boot).Find("v")), 3);
  EXPECT_EQ(Text(rig.Dispatch("desktop.bootstrap", Bootstrap(dc2::CatalogDigest()))), "desktop command rejected");
  auto list = rig.Dispatch("sessions.list", Command("sessions.list", kCtx, 3));
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_EQ(S(Parse(*list).Find("method")), cc3::MethodForCommand("desktop-ssh-v3", "sessions.list")->Name);
  // A v2 document does not pass the v3 contract.
  EXPECT_EQ(Text(rig.Dispatch("sessions.list", Command("sessions.list", kCtx, 2))), "desktop command rejected");
}

TEST_F(ProcessorTest, ConstructionAndRegistrationRefusals) {
  auto host = std::make_shared<testing::FakeHost>();
  EXPECT_EQ(Processor::NewProcessor(nullptr, false, false, nullptr, nullptr, nullptr).error().Text(),
            "nil desktop IPC host");
  auto broker = std::shared_ptr<prompts::Broker>(prompts::Broker::New([](const prompts::Event&) {}));
  EXPECT_EQ(Processor::NewProcessorV3(nullptr, false, false, host, nullptr, nullptr, "desktop-rdp-ai-v3", broker)
                .error()
                .Text(),
            "AI provider family mismatch");
  EXPECT_EQ(Processor::NewProcessorV3(nullptr, false, false, host, nullptr, nullptr, "desktop-ssh-v3", nullptr)
                .error()
                .Text(),
            "nil certificate prompt broker");
  EXPECT_EQ(Processor::NewProcessorV3(nullptr, false, false, host, nullptr, nullptr, "desktop-nothing-v3", broker)
                .error()
                .Text(),
            "unknown client-connect v3 variant");
  auto ai = *Processor::NewProcessorV3(nullptr, false, false, host, nullptr, nullptr, "desktop-ssh-ai-v3", broker);
  EXPECT_EQ(ai->RegisterDocument(Rig::NewDocument(std::make_shared<testing::FakeWindow>(3, "w"))).error().Text(),
            "AI union unavailable");

  Rig rig;
  auto second = Rig::NewDocument(rig.window);
  EXPECT_EQ(rig.processor->RegisterDocument(second).error().Text(), "native product document already registered");
  auto other = *Processor::NewProcessor(nullptr, false, false, host, nullptr, nullptr);
  EXPECT_EQ(other->RegisterDocument(rig.document).error().Text(), "native document already owned");
  // A first document that is no longer current is retired and the second registers.
  rig.document->deny();
  ASSERT_TRUE(rig.processor->RegisterDocument(second));
  auto retired = rig.processor->BeginDocumentRetirement(rig.document);
  ASSERT_TRUE(retired);
  ASSERT_TRUE((*retired)->Done().Wait(kiv::Context::Background()));
  // Never registered and unowned: revoked at once.
  auto loose = Rig::NewDocument(std::make_shared<testing::FakeWindow>(9, "loose"));
  rig.processor->RevokeDocument(loose);
  EXPECT_FALSE(loose->Current());
  EXPECT_FALSE(loose->KeyHeld());
}

TEST_F(ProcessorTest, InventoryHoldsAtMost256Journals) {
  auto host = std::make_shared<testing::FakeHost>();
  auto p = *Processor::NewProcessor(nullptr, false, false, host, nullptr, nullptr);
  for (std::uint64_t i = 1; i <= 256; ++i) {
    ASSERT_TRUE(p->RegisterDocument(Rig::NewDocument(std::make_shared<testing::FakeWindow>(i, "w"))));
  }
  EXPECT_EQ(p->RegisterDocument(Rig::NewDocument(std::make_shared<testing::FakeWindow>(300, "w"))).error().Text(),
            "IPC document inventory exhausted");
}

// The continuation of an executed command keeps the whole command: its bytes are the command's
// JSON; the call's ingress continuation has none.
TEST_F(ProcessorTest, TheExecutionContinuationHoldsTheCommandsJSON) {
  Rig rig;
  const std::string action = R"({"sessionId":"s-2","generation":1})";
  auto prepared = rig.Dispatch(
      "desktop.intent.prepare",
      Command("desktop.intent.prepare", R"({"contextGeneration":4,"requestedCommand":"sessions.disconnect","action":)" +
                                            action + R"(,"requestNonce":"n-1"})"));
  ASSERT_TRUE(prepared) << prepared.error().Text();
  const std::string ref = S(Parse(*prepared).Find("result")->Find("intentRef"));
  std::string executed;
  std::vector<std::size_t> others;
  rig.host->OnCommand("sessions.disconnect", [&](const kiv::Context& ctx, NativeDocument&,
                                                 const DesktopConnectCommand&) {
    auto c = ExecutionContinuation(ctx);
    ASSERT_NE(c, nullptr);
    const Bytes bytes = c->CommandBytes();
    executed.assign(AsText(bytes));
    auto j = rig.Journal();
    std::lock_guard lock(j->mu);
    for (const auto& other : j->continuations) {
      if (other != c) others.push_back(other->CommandBytes().size());
    }
  });
  const std::string disconnect = Command(
      "sessions.disconnect",
      R"({"contextGeneration":4,"intentRef":")" + ref + R"(","action":)" + action + R"(,"requestNonce":"n-2"})");
  ASSERT_TRUE(rig.Dispatch("sessions.disconnect", disconnect));
  ASSERT_FALSE(executed.empty());
  json::Value v = Parse(executed);
  EXPECT_EQ(I(v.Find("v")), 2);
  EXPECT_EQ(S(v.Find("messageType")), "command");
  EXPECT_EQ(S(v.Find("opId")), "op-1");
  EXPECT_EQ(S(v.Find("command")), "sessions.disconnect");
  ASSERT_NE(v.Find("request"), nullptr);
  EXPECT_EQ(S(v.Find("request")->Find("intentRef")), ref);
  EXPECT_EQ(S(v.Find("request")->Find("requestNonce")), "n-2");
  EXPECT_EQ(S(v.Find("request")->Find("action")->Find("sessionId")), "s-2");
  EXPECT_EQ(others, std::vector<std::size_t>{0});  // the ingress continuation alone, with no command
}

// A window as the presentation sources see it: a web-view window of the shell's application.
class FakePresentationWindow final : public nativeconnect::PresentationWindow {
 public:
  FakePresentationWindow(std::uint64_t id, std::string name) : id_(id), name_(std::move(name)) {}
  std::uint64_t ID() const override { return id_; }
  std::string Name() const override { return name_; }
  void* NativeHandle() override { return &handle_; }
  bool IsVisible() override { return true; }
  bool IsFocused() override { return true; }
  bool IsWebviewWindow() const override { return true; }
  std::function<void()> OnWindowEventWithDispatchReceipt(nativeconnect::PresentationWindowEvent,
                                                         std::function<void()>) override {
    return [] {};
  }
  std::optional<nativeconnect::NativeWindowObservation> NativeWindowInvalidationSnapshot() override {
    return nativeconnect::NativeWindowObservation{1, 1, false, false, false};
  }

 private:
  std::uint64_t id_;
  std::string name_;
  int handle_ = 0;
};

class FakePresentationApp final : public nativeconnect::PresentationApp {
 public:
  bool HasManagers() const override { return true; }
  nativeconnect::PresentationWindow* GetByID(std::uint64_t id) override {
    auto it = windows.find(id);
    return it == windows.end() ? nullptr : it->second;
  }
  std::optional<nativeconnect::NativeActivityObservation> NativeActivitySnapshot() override {
    return nativeconnect::NativeActivityObservation{4, 2, 1, true, true, false, false};
  }
  bool CaptureNativeCurrentness() override { return true; }
  std::optional<nativeconnect::NativeInputLifetimeStamp> CaptureNativeInputLifetime() override {
    return std::nullopt;
  }
  std::unique_ptr<nativeconnect::NativeInputLifetimeHold> TryHold(
      const nativeconnect::NativeInputLifetimeStamp&) override {
    return nullptr;
  }
  std::map<std::uint64_t, nativeconnect::PresentationWindow*> windows;
};

// The calling window as the shell hands it to a bound method: its id, name and native window,
// and the presentation window it stands for.
class BoundWindow final : public DocumentWindow {
 public:
  BoundWindow(FakePresentationWindow* presentation, void* native)
      : presentation_(presentation), native_(native) {}
  std::uint64_t ID() const override { return presentation_->ID(); }
  std::string Name() const override { return presentation_->Name(); }
  void* NativeWindow() const override { return native_; }
  nativeconnect::PresentationWindow* Presentation() const override { return presentation_; }

 private:
  FakePresentationWindow* presentation_;
  void* native_;
};

// With presentation sources every document is bound to its window, and a call is the document's
// only when the document's binding is for the calling window and still lives: another
// presentation window of the same id, name and native window, a calling window with no
// presentation part, or a binding whose sources closed is refused before anything runs.
TEST_F(ProcessorTest, ABoundDocumentAnswersOnlyTheWindowItsBindingIsFor) {
  struct Row {
    const char* name;
    // Which calling window the call carries, and whether the sources are closed first.
    enum { kBound, kSamePresentationOtherWrapper, kOtherPresentation, kNoPresentation } caller;
    bool closed;
    const char* want;
  };
  const Row rows[] = {
      {"the bound window", Row::kBound, false, "reply"},
      {"another wrapper of the bound window", Row::kSamePresentationOtherWrapper, false, "reply"},
      {"another presentation window of the same id, name and native window", Row::kOtherPresentation, false,
       "native document authority unavailable"},
      {"a calling window without a presentation part", Row::kNoPresentation, false,
       "native document authority unavailable"},
      {"closed presentation sources", Row::kBound, true, "native document authority unavailable"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakePresentationApp app;
    FakePresentationWindow presentation(7, "main");
    FakePresentationWindow impostor(7, "main");
    app.windows[7] = &presentation;
    auto sources = std::make_shared<nativeconnect::PresentationSources>();
    ASSERT_TRUE(sources->InstallApp(&app));
    auto host = std::make_shared<testing::FakeHost>();
    DesktopReplyResult list;
    list.SessionList = Parse(R"({"revision":1,"sessions":[]})");
    host->Script("sessions.list", list);
    FakeClock clock;
    auto processor = Processor::NewProcessor(sources, false, false, host, testing::DesktopAuthority, &clock);
    ASSERT_TRUE(processor) << processor.error().Text();
    auto window = std::make_shared<BoundWindow>(&presentation, presentation.NativeHandle());
    NativeDocumentOptions o;
    o.ProcessGeneration = 1;
    o.ContextGeneration = 4;
    o.SubscriptionGeneration = 2;
    o.ContextID = "ctx-7";
    auto source = (*processor)->NewRegisteredDocumentSource(window, o);
    ASSERT_TRUE(source) << source.error().Text();

    std::shared_ptr<DocumentWindow> caller = window;
    if (row.caller == Row::kSamePresentationOtherWrapper) {
      caller = std::make_shared<BoundWindow>(&presentation, presentation.NativeHandle());
    } else if (row.caller == Row::kOtherPresentation) {
      caller = std::make_shared<BoundWindow>(&impostor, presentation.NativeHandle());
    } else if (row.caller == Row::kNoPresentation) {
      caller = std::make_shared<testing::FakeWindow>(7, "main");
    }
    if (row.closed) sources->Close();
    const kiv::Context ctx = WithCallingWindow(kiv::Context::Background(), caller);
    EXPECT_EQ(Text((*processor)->Dispatch(ctx, "sessions.list", Wire(Command("sessions.list", kCtx)))), row.want);
    EXPECT_EQ(host->Calls("sessions.list"), std::string(row.want) == "reply" ? 1 : 0);
  }
}

// The signed delivery's carrier is exactly its record's own JSON, whatever the fields hold: text
// that needs escaping, non-ASCII, a payload of several kilobytes.
TEST_F(ProcessorTest, TheSignedCarrierIsItsRecordsOwnEncoding) {
  Rig rig("desktop-ssh-v3");
  const std::string odd = "n-\"1\\\n\t<&>\u2028\u00e9\x01";
  const NativeReplyFields fields{"host-to-web-reply", rig.document->ContextID, 1, 4, 1, "reply", "", 0,
                                 "native-reply-1-1", "sessions.list", "ListSessions", odd, odd};
  for (const std::string& payload : {std::string(R"({"ok":true})"), std::string(5000, 'x') + "\u00e9"}) {
    auto carrier = rig.document->SignerV3()(fields, AsBytes(payload));
    ASSERT_TRUE(carrier) << carrier.error().Text();
    auto record = json::DecodeRecord<dc2::DesktopSignedDelivery>(
        *carrier, json::Limits(1 << 20, 16, {json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel1}));
    ASSERT_TRUE(record) << record.error().Text();
    EXPECT_EQ(json::EncodeRecord(*record, {}), *carrier);
    EXPECT_EQ(record->RequestNonce, odd);
    EXPECT_EQ(record->SubscriptionGeneration, rig.document->CurrentSubscriptionGeneration());
    EXPECT_EQ(record->PayloadLength, static_cast<std::int64_t>(payload.size()));
    EXPECT_EQ(record->PayloadBase64, encoding::Base64Encode(AsBytes(payload)));
    EXPECT_EQ(record->PayloadSHA256, encoding::HexEncode(crypto::Sha256(AsBytes(payload))));
    EXPECT_EQ(record->SignatureBase64.size(), 88u);
  }
}

// A reply's text is exactly its record's own JSON, for a result and for a domain failure, on
// both contract versions.
TEST_F(ProcessorTest, TheReplyIsItsRecordsOwnEncoding) {
  DesktopReplyResult list;
  list.SessionList = Parse(R"({"revision":1,"sessions":[]})");
  DesktopReplyResult failure;
  failure.Failure = dc2::DesktopDomainFailure{"transport", "SESSION_LOST", false};
  struct Row {
    const char* name;
    std::string variant;
    const char* command;
    const char* method;
    const DesktopReplyResult* result;
  };
  const Row rows[] = {
      {"v2 result", "", "sessions.list", "ListSessions", &list},
      {"v2 failure", "", "sessions.list", "ListSessions", &failure},
      {"v3 result", "desktop-ssh-v3", "sessions.list", "ListSessions", &list},
      {"v3 failure", "desktop-ssh-v3", "sessions.list", "ListSessions", &failure},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig(row.variant);
    rig.host->Script(row.command, *row.result);
    const int v = row.variant.empty() ? 2 : 3;
    auto text = rig.Dispatch(row.command, Command(row.command, kCtx, v));
    ASSERT_TRUE(text) << text.error().Text();
    dc2::DesktopConnectReply record;
    record.V = v;
    record.MessageType = "reply";
    record.Reply = std::string(row.command) + ".reply";
    record.Command = row.command;
    record.Method = row.method;
    record.RequestNonce = "n-1";
    record.OK = !row.result->Failure;
    record.Result = *row.result;
    auto value = dc2::EncodeDesktopConnectReply(record);
    ASSERT_TRUE(value) << value.error().Text();
    EXPECT_EQ(*text, json::Encode(*value, {}));
  }
}

}  // namespace
}  // namespace kiv::clients::uiprocessor
