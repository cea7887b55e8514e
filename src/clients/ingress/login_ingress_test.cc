#include "clients/ingress/login_ingress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clients/contract/desktopconnectaiv3/catalog.h"
#include "base/encoding/encoding.h"
#include "clients/contract/desktopconnectv3/catalog.h"
#include "clients/contract/desktopconnectv3/selection.h"
#include "clients/contract/desktopconnectv3/validate.h"
#include "clients/nativeconnect/native_window_testing.h"
#include "clients/nativeconnect/transport.h"
#include "clients/ingress/ingress_testing.h"
#include "clients/ingress/sync_records.h"
#include "contract/contract.h"

namespace kiv::clients::ingress {
namespace {

namespace dc3 = contract::desktopconnectv3;

class FakeLoginOwner : public LoginIntentOwner {
 public:
  Result<LoginProjection> AccountSignIn(const Context&, LoginCallContext c) override { return Answer("signIn", c); }
  Result<LoginProjection> AccountSignOut(const Context&, LoginCallContext c) override { return Answer("signOut", c); }
  Result<LoginProjection> AccountStatus(const Context&, LoginCallContext c) override { return Answer("status", c); }
  Result<LoginProjection> Answer(const std::string& op, const LoginCallContext& c) {
    calls.push_back(op + ":" + c.RequestNonce() + ":" + c.IntentID());
    return projection;
  }
  Result<LoginProjection> projection = LoginProjection{"signedIn", 4, "Ada"};
  std::vector<std::string> calls;
};

nativeconnect::NativeDocumentIdentity Identity() {
  nativeconnect::NativeDocumentIdentity id;
  id.WindowID = 2;
  id.Name = "login";
  id.DocumentURL = WindowsDocumentURL();
  id.ContextID = "ctx-1";
  id.ContextGeneration = 3;
  return id;
}

std::string Command(const std::string& command, const std::string& nonce, const std::string& intent,
                    std::uint64_t generation = 3) {
  std::string request = R"({"contextGeneration":)" + std::to_string(generation) + R"(,"requestNonce":")" + nonce + "\"";
  if (!intent.empty()) request += R"(,"intentId":")" + intent + "\"";
  return R"({"v":3,"messageType":"command","opId":"op-1","command":")" + command + R"(","request":)" + request + "}}";
}

class LoginIngressTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(kiv::contract::InitializeContracts()); }
  LoginIngressTest() : calls(Identity()) {
    owner = std::make_shared<FakeLoginOwner>();
    auto made = NewLoginIngress(owner, "windows", WindowsDocumentURL(), "ctx-1", 3);
    EXPECT_TRUE(made);
    ingress = *made;
  }
  Result<LoginProjection> Send(const std::string& command, const std::string& nonce, const std::string& intent = "") {
    auto call = calls.Call(dc3::MethodForCommand(command)->ID, command, Command(command, nonce, intent));
    return ingress->DispatchAdmitted(Context::Background(), *call, dc3::CatalogDigestForQualification(false));
  }
  static bool Refused(const Result<LoginProjection>& r) {
    return !r && Is(r.error(), ErrInvalidLoginProjection()) && r.error().Text() == "invalid login projection";
  }
  AdmittedCalls calls;
  std::shared_ptr<FakeLoginOwner> owner;
  std::shared_ptr<LoginIngress> ingress;
};

TEST(LoginCatalog, Variants) {
  auto two = LoginProductCatalog({"desktop-ssh-v3", "desktop-vnc-v3"});
  ASSERT_FALSE(two);
  EXPECT_TRUE(Is(two.error(), ErrLoginOnlyVariantMismatch()));
  auto plain = LoginProductCatalog({});
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ((*plain)->Digest(), dc3::CatalogDigestForQualification(false));
  EXPECT_EQ((*plain)->CommandEntry(), dc3::CommandEntryID());
  EXPECT_EQ((*plain)->ReadMethods(), std::vector<std::uint32_t>{dc3::MethodForCommand("account.status")->ID});
  EXPECT_FALSE((*plain)->isAI());
  auto ai = LoginProductCatalog({"desktop-vnc-ai-v3"});
  ASSERT_TRUE(ai) << ai.error().Text();
  EXPECT_TRUE((*ai)->isAI());
}

// A transport over the login-only catalogue, its commands checked by the desktop-connect v3
// contract under the entry the transport names, admits the page's "account.status".
TEST(LoginCatalog, ATransportBuiltOnItAdmitsTheCommandsOfTheContract) {
  ASSERT_TRUE(kiv::contract::InitializeContracts());
  auto catalog = LoginProductCatalog({});
  ASSERT_TRUE(catalog) << catalog.error().Text();
  auto contract_check = [](std::string_view operation, std::string_view entry, ByteView bytes,
                           const nativeconnect::NativeDocumentIdentity& id) -> Status {
    kiv::contract::boundary::AuthenticatedInputContext context{"login", id.ContextID, id.DocumentURL,
                                                               std::to_string(id.ContextGeneration), "document"};
    dc3::TransportMessage out;
    return dc3::validate(bytes, entry, operation, context, context, out);
  };
  auto any_reply = [](std::string_view, std::string_view, ByteView, const nativeconnect::NativeDocumentIdentity&) {
    return Ok();
  };
  auto transport = nativeconnect::NewCatalogDravoTransport(std::move(*catalog), dc3::ReplyEntryID(), contract_check,
                                                           any_reply);
  ASSERT_TRUE(transport) << transport.error().Text();
  nativeconnect::QuietNativeWindow window(2, "login");
  nativeconnect::NativeWindow* const windows[] = {&window};
  auto signer = [](const nativeconnect::NativeReplyFields&, ByteView reply) -> Result<std::string> {
    return std::string(AsText(reply));
  };
  nativeconnect::NativeDocumentIdentity identity = Identity();
  identity.ProcessGeneration = 1;
  identity.SubscriptionGeneration = 1;
  auto registered = (*transport)->registerNativeDocumentRecord(signer, windows, identity);
  ASSERT_TRUE(registered) << registered.error().Text();

  const std::uint32_t status = dc3::MethodForCommand("account.status")->ID;
  const std::string wire = encoding::Base64Encode(AsBytes(Command("account.status", "n-1", "")));
  const std::string message = R"({"object":0,"method":0,"args":{"call-id":"c-1","methodID":)" +
                              std::to_string(status) + R"(,"args":[")" + wire + R"("]}})";
  auto admitted = (*transport)->AdmitProductCall(2, "login", {WindowsDocumentURL(), true, false}, message);
  ASSERT_TRUE(admitted) << admitted.error().Text();
  ASSERT_TRUE(*admitted);

  // The admitted call reaches the ingress and its owner.
  auto owner = std::make_shared<FakeLoginOwner>();
  auto ingress = NewLoginIngress(owner, "windows", WindowsDocumentURL(), "ctx-1", 3);
  ASSERT_TRUE(ingress);
  auto answered = (*ingress)->DispatchAdmitted(Context::Background(), **admitted,
                                               dc3::CatalogDigestForQualification(false));
  ASSERT_TRUE(answered) << answered.error().Text();
  EXPECT_EQ(owner->calls, std::vector<std::string>{"status:n-1:"});
}

TEST(LoginIngressConstruction, Checks) {
  auto owner = std::make_shared<FakeLoginOwner>();
  const std::string url = WindowsDocumentURL();
  struct Case {
    std::string name;
    std::shared_ptr<LoginIntentOwner> owner;
    std::string target, url, id;
    std::uint64_t generation;
    std::optional<std::string> digest;
    bool ok;
  } cases[] = {
      {"valid", owner, "windows", url, "ctx", 1, std::nullopt, true},
      {"AI digest", owner, "windows", url, "ctx", 1, contract::desktopconnectaiv3::CatalogDigest(), true},
      {"other digest", owner, "windows", url, "ctx", 1, std::string(64, 'a'), false},
      {"generation 2^53-1", owner, "windows", url, "ctx", kMaxSafeInteger, std::nullopt, true},
      {"generation 2^53", owner, "windows", url, "ctx", kMaxSafeInteger + 1, std::nullopt, false},
      {"generation 0", owner, "windows", url, "ctx", 0, std::nullopt, false},
      {"URL without its trailing slash", owner, "windows", url.substr(0, url.size() - 1), "ctx", 1, std::nullopt,
       false},
      {"URL with a second slash", owner, "windows", url + "/", "ctx", 1, std::nullopt, false},
      {"URL of another target", owner, "linux", url, "ctx", 1, std::nullopt, false},
      {"unknown target", owner, "plan9", url, "ctx", 1, std::nullopt, false},
      {"no owner", nullptr, "windows", url, "ctx", 1, std::nullopt, false},
      {"empty context id", owner, "windows", url, "", 1, std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto made = NewLoginIngress(c.owner, c.target, c.url, c.id, c.generation, c.digest);
    EXPECT_EQ(bool(made), c.ok) << c.name;
    if (!made) {
      EXPECT_TRUE(Is(made.error(), ErrInvalidLoginProjection())) << c.name;
    }
  }
}

TEST_F(LoginIngressTest, IntentsArePreparedAndConsumedOnce) {
  EXPECT_FALSE(ingress->PrepareIntent("account.status", "i-0"));
  EXPECT_FALSE(ingress->PrepareIntent("account.signIn", ""));
  ASSERT_TRUE(ingress->PrepareIntent("account.signIn", "i-1"));
  EXPECT_FALSE(ingress->PrepareIntent("account.signIn", "i-1"));
  EXPECT_FALSE(ingress->PrepareIntent("account.signOut", "i-1"));
  ASSERT_TRUE(Send("account.signIn", "n-1", "i-1"));
  EXPECT_FALSE(ingress->PrepareIntent("account.signIn", "i-1"));  // retired
  EXPECT_TRUE(Refused(Send("account.signIn", "n-2", "i-1")));
  // A sign-in naming an intent prepared for sign-out is refused; the sign-out intent stays usable.
  ASSERT_TRUE(ingress->PrepareIntent("account.signOut", "i-2"));
  EXPECT_TRUE(Refused(Send("account.signIn", "n-3", "i-2")));
  EXPECT_TRUE(Send("account.signOut", "n-4", "i-2"));
  EXPECT_TRUE(Refused(Send("account.signIn", "n-5", "never-prepared")));
  EXPECT_EQ(owner->calls, (std::vector<std::string>{"signIn:n-1:i-1", "signOut:n-4:i-2"}));
  EXPECT_EQ(calls.Released(), calls.Admitted());
}

TEST_F(LoginIngressTest, NoncesAreSpentOnce) {
  // A status carrying an intent id is refused and its nonce stays unspent.
  EXPECT_TRUE(Refused(Send("account.status", "s-1", "i-9")));
  ASSERT_TRUE(Send("account.status", "s-1"));
  EXPECT_TRUE(Refused(Send("account.status", "s-1")));
  // Spent even when the owner fails; the owner's error passes through unchanged.
  const Error owner_error = Error::New("identity busy");
  owner->projection = Fail(owner_error);
  auto failed = Send("account.status", "s-2");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().SameAs(owner_error));
  owner->projection = LoginProjection{"signedOut", 0, ""};
  EXPECT_TRUE(Refused(Send("account.status", "s-2")));
  // A refused intent still spends nothing: the nonce is accepted with a matching intent after.
  EXPECT_TRUE(Refused(Send("account.signOut", "s-3", "missing")));
  ASSERT_TRUE(ingress->PrepareIntent("account.signOut", "i-3"));
  EXPECT_TRUE(Send("account.signOut", "s-3", "i-3"));
  EXPECT_EQ(owner->calls, (std::vector<std::string>{"status:s-1:", "status:s-2:", "signOut:s-3:i-3"}));
}

TEST_F(LoginIngressTest, CallsFromElsewhereAreRefused) {
  const std::uint32_t id = dc3::MethodForCommand("account.status")->ID;
  const std::string digest = dc3::CatalogDigestForQualification(false);
  struct Case {
    std::string name;
    nativeconnect::NativeDocumentIdentity identity;
    std::uint32_t method;
    std::string command, bytes, digest;
  };
  std::vector<Case> cases;
  auto other = Identity();
  other.DocumentURL = "dravo://localhost/";
  cases.push_back({"other document URL", other, id, "account.status", Command("account.status", "x1", ""), digest});
  other = Identity();
  other.ContextID = "ctx-2";
  cases.push_back({"other context id", other, id, "account.status", Command("account.status", "x2", ""), digest});
  other = Identity();
  other.ContextGeneration = 4;
  cases.push_back({"other context generation", other, id, "account.status", Command("account.status", "x3", ""),
                   digest});
  cases.push_back({"other catalogue", Identity(), id, "account.status", Command("account.status", "x4", ""),
                   contract::desktopconnectaiv3::CatalogDigest()});
  cases.push_back({"request of another generation", Identity(), id, "account.status",
                   Command("account.status", "x5", "", 4), digest});
  cases.push_back({"method id of another row", Identity(), dc3::MethodForCommand("account.signIn")->ID,
                   "account.status", Command("account.status", "x6", ""), digest});
  cases.push_back({"route names another command", Identity(), id, "account.signIn",
                   Command("account.status", "x7", ""), digest});
  cases.push_back({"not JSON", Identity(), id, "account.status", "{", digest});
  cases.push_back({"schema refusal", Identity(), id, "account.status",
                   R"({"v":3,"messageType":"command","opId":"o","command":"account.status","request":{"contextGeneration":3,"requestNonce":"n","extra":1}})",
                   digest});
  for (const auto& c : cases) {
    auto call = calls.CallAs(c.identity, c.method, c.command, c.bytes);
    EXPECT_TRUE(Refused(ingress->DispatchAdmitted(Context::Background(), *call, c.digest))) << c.name;
  }
  EXPECT_TRUE(owner->calls.empty());
  EXPECT_EQ(calls.Released(), calls.Admitted());
}

TEST_F(LoginIngressTest, ProjectionRules) {
  auto label = [](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += "\xC3\xA9";  // é, two bytes
    return s;
  };
  struct Case {
    std::string name;
    LoginProjection projection;
    bool ok;
  } cases[] = {
      {"signedIn", {"signedIn", 1, "Ada"}, true},
      {"refreshRequired", {"refreshRequired", 1, ""}, true},
      {"SignedIn", {"SignedIn", 1, "Ada"}, false},
      {"epoch 2^53-1", {"signedIn", kMaxSafeInteger, ""}, true},
      {"epoch 2^53", {"signedIn", kMaxSafeInteger + 1, ""}, false},
      {"label of 256 code points", {"signedIn", 1, label(256)}, true},
      {"label of 257 code points", {"signedIn", 1, label(257)}, false},
      {"255 code points and an invalid byte", {"signedIn", 1, label(255) + "\xFF"}, true},
      {"256 code points and an invalid byte", {"signedIn", 1, label(256) + "\xFF"}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    owner->projection = c.projection;
    auto got = Send("account.status", "p-" + std::to_string(n++));
    EXPECT_EQ(bool(got), c.ok) << c.name;
    if (!got) {
      EXPECT_TRUE(Refused(got)) << c.name;
    }
  }
}

}  // namespace
}  // namespace kiv::clients::ingress
