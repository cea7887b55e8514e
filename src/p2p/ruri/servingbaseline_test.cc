#include "p2p/ruri/servingbaseline.h"

#include <gtest/gtest.h>

namespace kiv::p2p::ruri {
namespace {

struct Want {
  std::string code;  // empty: accepted
  std::string reason;
  ServingBaseline baseline = ServingBaseline::kUnspecified;
};

void ExpectResult(const Result<ServingBaseline>& got, const Want& want, const std::string& what) {
  if (want.code.empty()) {
    ASSERT_TRUE(got) << what << ": " << got.error().Text();
    EXPECT_EQ(*got, want.baseline) << what;
    return;
  }
  ASSERT_FALSE(got) << what << " gave baseline " << String(*got);
  const ServingBaselineRefusal* r = As<ServingBaselineRefusal>(got.error());
  ASSERT_NE(r, nullptr) << what << ": " << got.error().Text();
  EXPECT_EQ(r->Code, want.code) << what;
  EXPECT_EQ(r->Reason, want.reason) << what;
  EXPECT_EQ(got.error().Text(), "ruri: serving baseline refused: " + want.code + " (" + want.reason + ")") << what;
}

TEST(ServingBaseline, ResolutionTable) {
  struct Row {
    ServingBaselineRequest request;
    std::string host;
    ReleaseComposition release;
    ServingActivationObservation activation;
    bool complete;
    Want want;
  };
  const Want legacy{"", "", ServingBaseline::kLegacyM1C};
  const Want v3{"", "", ServingBaseline::kV3};
  const Want untrusted{"activation-evidence-invalid", "activation evidence is not trustworthy"};
  const Row rows[] = {
      {0, "h", 1, 1, false, {"baseline-config-invalid", "malformed or unknown servingBaseline"}},
      {4, "h", 1, 1, false, {"baseline-config-invalid", "malformed or unknown servingBaseline"}},
      {1, "h", 1, 4, false, untrusted},
      {3, "", 2, 8, true, untrusted},  // before the host id is checked
      {1, "h", 1, 9, false, untrusted},
      {1, "h", 1, 0, false, {"activation-evidence-invalid", "activation evidence is unknown"}},
      {1, "h", 1, 10, false, {"activation-evidence-invalid", "activation evidence is unknown"}},
      {1, "", 1, 1, false, {"activation-evidence-invalid", "host identity is absent"}},
      {1, "h", 0, 1, false, {"baseline-config-invalid", "unknown release composition"}},
      {1, "h", 3, 1, false, {"baseline-config-invalid", "unknown release composition"}},
      {1, "h", 1, 1, false, legacy},
      {2, "h", 2, 1, true, legacy},
      {1, "h", 1, 2, false, {"baseline-downgrade-forbidden", "v3 activation evidence forbids legacy serving"}},
      {2, "h", 2, 3, true, {"baseline-downgrade-forbidden", "v3 activation evidence forbids legacy serving"}},
      {3, "h", 1, 3, true, {"v3-activation-unavailable", "this release has no durable v3 activation path"}},
      {3, "h", 2, 1, true, {"v3-activation-transaction-required", "durable activation must complete before v3 serving"}},
      {3, "h", 2, 2, true, {"v3-activation-transaction-required", "durable activation must complete before v3 serving"}},
      {3, "h", 2, 3, true, v3},
      {3, "h", 2, 3, false, {"v3-composition-incomplete", "v3 dependencies are incomplete"}},
  };
  for (const Row& r : rows) {
    std::string what = "request " + std::to_string(r.request) + " host '" + r.host + "' release " +
                       std::to_string(r.release) + " activation " + std::to_string(r.activation) +
                       (r.complete ? " complete" : "");
    ExpectResult(ResolveServingBaseline(r.request, r.host, r.release, r.activation, r.complete), r.want, what);
  }
}

TEST(ServingBaseline, V3AdmissionNeedsV3) {
  auto ok = ResolveServingV3Admission(3, "host-1", 2, 3, true);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->hostID, "host-1");
  auto legacy = ResolveServingV3Admission(2, "host-1", 1, 1, false);
  ASSERT_FALSE(legacy);
  EXPECT_EQ(legacy.error().Text(),
            "ruri: serving baseline refused: v3-activation-unavailable (resolution did not select v3)");
  auto refused = ResolveServingV3Admission(3, "host-1", 2, 2, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(As<ServingBaselineRefusal>(refused.error())->Code, "v3-activation-transaction-required");
  EXPECT_EQ(String(ServingBaseline::kLegacyM1C), "legacy-m1c");
  EXPECT_EQ(String(ServingBaseline::kV3), "v3");
  EXPECT_EQ(String(static_cast<ServingBaseline>(7)), "unspecified");
}

std::string Raw(int v, const std::string& type, const std::string& sid) {
  std::string out = "{\"v\":" + std::to_string(v) + ",\"type\":\"" + type + "\"";
  if (!sid.empty()) out += ",\"sid\":\"" + sid + "\"";
  return out + "}";
}

TEST(ServingBaseline, ClassificationTable) {
  struct Row {
    int v;
    std::string type;
    InboundSort want;
  };
  const Row rows[] = {
      {1, "lease", {1, InboundClass::kSession}},
      {1, "offer", {1, InboundClass::kSession}},
      {1, "candidate", {1, InboundClass::kSession}},
      {1, "approval-response", {1, InboundClass::kSession}},
      {1, "session-terminate", {1, InboundClass::kSession}},
      {1, "connect-err", {1, InboundClass::kConnection}},
      {1, "register-ok", {1, InboundClass::kConnection}},
      {1, "register-err", {1, InboundClass::kConnection}},
      {1, "access-device-management-proof", {1, InboundClass::kConnection}},
      {1, "access-device-management-start", {1, InboundClass::kConnection}},
      {1, "session-open", {1, InboundClass::kSessionOpen}},
      {3, "offer-v3", {2, InboundClass::kSession}},
      {3, "candidate-v3", {2, InboundClass::kSession}},
      {3, "session-open-v3", {2, InboundClass::kSessionOpen}},
      {3, "offer", {}},
      {1, "offer-v3", {}},
      {2, "offer", {}},
      {1, "answer", {}},
      {1, "Offer", {}},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(classifyHostInboundRaw(Raw(r.v, r.type, "s1"), r.v, r.type, "s1"), r.want) << r.v << " " << r.type;
  }
  // The raw bytes must read as exactly the envelope given.
  EXPECT_EQ(classifyHostInboundRaw(Raw(1, "offer", "s1"), 1, "offer", "s2"), InboundSort{});
  EXPECT_EQ(classifyHostInboundRaw(Raw(1, "offer", "s1"), 3, "offer", "s1"), InboundSort{});
  EXPECT_EQ(classifyHostInboundRaw(Raw(1, "lease", "s1"), 1, "offer", "s1"), InboundSort{});
  EXPECT_EQ(classifyHostInboundRaw("{\"v\":1,\"type\":\"offer\",\"type\":\"offer\"}", 1, "offer", ""), InboundSort{});
  EXPECT_EQ(classifyHostInboundRaw("not json", 1, "offer", ""), InboundSort{});
}

TEST(ServingBaseline, DispatchTable) {
  constexpr auto L = ServingBaseline::kLegacyM1C;
  constexpr auto V = ServingBaseline::kV3;
  constexpr auto D = DispatchDecision::kDispatch;
  constexpr auto X = DispatchDecision::kDrop;
  constexpr auto R = DispatchDecision::kRefuse;
  struct Row {
    SessionWireFamily family;
    InboundClass cls;
    std::string type;
    ServingBaseline baseline;
    SessionWireFamily existing;
    DispatchDecision want;
  };
  const Row rows[] = {
      {0, InboundClass::kUnknown, "x", L, 0, X},
      {1, InboundClass::kSession, "offer", static_cast<ServingBaseline>(0), 1, X},
      {1, InboundClass::kSession, "offer", static_cast<ServingBaseline>(3), 1, X},
      {1, InboundClass::kConnection, "register-ok", L, 0, D},
      {1, InboundClass::kConnection, "register-ok", V, 0, X},
      {1, InboundClass::kConnection, "register-err", V, 0, X},
      {1, InboundClass::kConnection, "access-device-management-start", V, 0, X},
      {1, InboundClass::kSessionOpen, "session-open", L, 0, D},
      {1, InboundClass::kSessionOpen, "session-open", L, 1, X},
      {1, InboundClass::kSessionOpen, "session-open", V, 0, R},
      {2, InboundClass::kSessionOpen, "session-open-v3", L, 0, R},
      {2, InboundClass::kSessionOpen, "session-open-v3", V, 0, D},
      {2, InboundClass::kSessionOpen, "session-open-v3", V, 2, X},
      {1, InboundClass::kSession, "offer", L, 1, D},
      {1, InboundClass::kSession, "offer", L, 0, X},  // no session
      {1, InboundClass::kSession, "offer", L, 2, X},
      {1, InboundClass::kSession, "session-terminate", L, 0, D},
      {1, InboundClass::kSession, "session-terminate", V, 0, X},
      {2, InboundClass::kSession, "offer-v3", V, 2, D},
      {2, InboundClass::kSession, "offer-v3", V, 1, X},
      {2, InboundClass::kSession, "offer-v3", L, 2, X},
      {2, InboundClass::kSession, "candidate-v3", V, 0, X},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(decideHostDispatch(r.family, r.cls, r.type, r.baseline, r.existing), r.want)
        << r.type << " family " << int(r.family) << " baseline " << int(r.baseline) << " existing "
        << int(r.existing);
  }
}

}  // namespace
}  // namespace kiv::p2p::ruri
