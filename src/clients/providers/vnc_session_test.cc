// A direct VNC session the way the client composes one: the router checks the provider, the
// gateway authorizes the attempt once, the session manager opens the VNC engine, and the
// engine's opener runs over a connection the router dialled to a listener of the test's own.
#include <unistd.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "clients/providers/listener_testing.h"
#include "clients/providers/providers.h"
#include "clients/providers/vnc.h"
#include "clients/sessions/sessions_testing.h"

namespace kiv::clients::providers {
namespace {

namespace outbound = p2p::outbound;
using sessions::Eventually;

// The remote of the scripted handshake: the session's handle, holding the dialled connection.
// Its first close closes the connection and records the outcome "closed".
class DialledRemote final : public engine::Handle {
 public:
  explicit DialledRemote(std::unique_ptr<outbound::Conn> conn) : conn_(std::move(conn)) {}
  engine::Capabilities Capabilities() override { return {false, true, false, false, false}; }
  Status Close() override {
    Status st = Ok();
    std::call_once(once_, [&] {
      st = conn_->Close();
      (void)done_->TrySend(engine::Outcome{std::string(engine::kClosed), {}});
      done_->Close();
    });
    return st;
  }
  std::shared_ptr<engine::OutcomeQueue> Done() override { return done_; }
  engine::Surface Surface() override { return std::string(engine::kSurfaceCanvas); }

 private:
  std::once_flag once_;
  std::unique_ptr<outbound::Conn> conn_;
  std::shared_ptr<engine::OutcomeQueue> done_ = std::make_shared<engine::OutcomeQueue>(1);
};

struct SessionCase {
  const char* name;
  std::optional<Error> handshake;  // none: the handshake succeeds
  const char* state;
  const char* outcome;
};

TEST(VNCSession, ComposedOverTheRouterAndTheGateway) {
  const SessionCase cases[] = {
      {"connected", std::nullopt, "connected", ""},
      {"certificate refused", rfbproxy::ErrCertificateInvalid(), "failed", "certificateInvalid"},
      {"server refused the types", rfbproxy::NegotiationRefusal(rfbproxy::ErrAuthenticationUnsupported()), "failed",
       "unavailable"},
      {"broken handshake", rfbproxy::ErrInvalidProtocol(), "failed", "failed"},
  };
  for (const SessionCase& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackListener listener;
    auto set = NewProviderSet("linux", true, true, true);
    ASSERT_TRUE(set);
    Router base;
    const Router router = base.WithProviderSet(*set);
    auto token = NewCustodyToken();
    CustodyGateway gateway(*set, token);
    const CustodyAuthority authority{token};
    profile::Target target;
    target.Direct.emplace(profile::DirectTarget{"direct", "127.0.0.1", listener.port()});

    ASSERT_TRUE(router.Check("vnc"));
    auto manager = sessions::Manager::NewManager(0, 0, 0);
    sessions::TestOwner owner{"doc-1"};
    int authorized = 0;
    sessions::Factory factory = [&](const Context&) -> Result<std::shared_ptr<engine::SessionEngine>> {
      if (Status st = gateway.AuthorizeDirect(authority, "vnc", "session/1"); !st) return Fail(st.error());
      ++authorized;
      VNCConfig config;
      config.Open = [&](const Context& ctx) -> Result<std::shared_ptr<engine::Handle>> {
        auto conn = router.Dial(ctx, "vnc", target);
        if (!conn) return Fail(conn.error());
        if (c.handshake) {
          (void)(*conn)->Close();  // a failed handshake closes the connection it ran on
          return Fail(*c.handshake);
        }
        return std::shared_ptr<engine::Handle>(std::make_shared<DialledRemote>(std::move(*conn)));
      };
      return std::shared_ptr<engine::SessionEngine>(std::make_shared<VNC>(std::move(config)));
    };
    auto connected = manager->Connect(Context::Background(), sessions::ConnectRequest{owner.Get(), "op-1", factory});
    ASSERT_TRUE(connected) << connected.error().Text();
    ASSERT_TRUE(Eventually([&] {
      auto snap = manager->Snapshot(connected->ID);
      return snap && snap->State != "connecting";
    }));
    auto snap = manager->Snapshot(connected->ID);
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->State, c.state);
    EXPECT_EQ(snap->Outcome.Code, c.outcome);
    EXPECT_EQ(authorized, 1);
    // The router really dialled the listener.
    int server = listener.Accept();
    EXPECT_GE(server, 0);
    if (server >= 0) ::close(server);
    // The attempt was used: the same key is not authorized again.
    Status again = gateway.AuthorizeDirect(authority, "vnc", "session/1");
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().SameAs(ErrAttemptConsumed()));
  }
}

}  // namespace
}  // namespace kiv::clients::providers
