// The Stream road a user takes, end to end: the desktop client's link endpoint (the owned
// endpoint kiv-link-client opens) to a development install of the attended stream scope, its
// broker, link program, worker and agent serving the console user's Stream, and xfreerdp on the
// endpoint's port.
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "clients/profile/target.h"
#include "clients/rfbproxy/xvnc_testing.h"
#include "clients/ruri/authority_testing.h"
#include "clients/ruri/custody_testing.h"
#include "clients/ruri/gate.h"
#include "clients/ruri/owned.h"
#include "cmd/e2e/device_vault_testing.h"
#include "cmd/e2e/window_image_testing.h"
#include "host/broker/e2e/sharing_e2e_testing.h"
#include "host/broker/e2e/stream_device_testing.h"
#include "host/broker/e2e/stream_mode_testing.h"
#include "host/shadow/client_testing.h"
#include "p2p/outbound/outbound_testing.h"
#include "p2p/ruriclient/prelude.h"
#include "p2p/signal/fixture_testing.h"
#include "p2p/streamcredentialv1/streamcredential.h"

namespace kiv::cmd {
namespace {

using namespace std::chrono_literals;
using host::broker::testing::ColonFingerprint;
using host::broker::testing::DeviceExchange;
using host::broker::testing::Eventually;
using host::broker::testing::kStoppedState;
using host::broker::testing::OfferedCredential;
using host::broker::testing::Ran;
using platform::ServiceStatus;
using testing::DeviceVault;
namespace sc = p2p::streamcredentialv1;

class LinkClientStreamE2E : public host::broker::testing::StreamModeE2E {};

// The road a user takes to the host's Stream: the desktop client's owned endpoint (the one
// kiv-link-client opens), resolved by its gate from the device's vault, reaches the installed
// link program through the signalling service; on the stream's data channel the device runs the
// credential exchange, for which the link's delivery reserves a connection at the installed
// worker; xfreerdp, given the offered password and fingerprint, completes NLA over the endpoint's
// port. Its window shows the pattern drawn on the console's screen, and keys typed into its
// window reach a client of the console's display.
TEST_F(LinkClientStreamE2E, TheLinkClientsStreamEndpointShowsTheConsoleInXfreerdpAndTypesOnIt) {
  namespace fx = p2p::signal::fixture;
  namespace ruri = clients::ruri;
  DeviceVault vault{std::string(fx::kSessionPrincipal)};
  ASSERT_NO_FATAL_FAILURE(vault.Open());
  struct Closing {
    DeviceVault& vault;
    ~Closing() { vault.Close(); }
  } close_vault{vault};
  ASSERT_NO_FATAL_FAILURE(AddPeerLink());
  ASSERT_NO_FATAL_FAILURE(StartStream(vault.Enrolment()));
  (void)AwaitRegistration();
  ASSERT_FALSE(HasFailure());

  // The endpoint's diagnostics, for what a failure says.
  auto diagnostics = std::make_shared<std::pair<std::mutex, std::vector<std::string>>>();
  ruri::Environment env;
  env.Diagnostic = [diagnostics](const ruri::EndpointDiagnostic& d) {
    std::lock_guard lock(diagnostics->first);
    diagnostics->second.push_back(d.Kind + "/" + d.Side + "/" + d.Operation + ": " + d.Reason);
  };
  env.SignalURL = signal_->URL();
  env.OutboundPolicy = fx::Trusting(*signal_);
  env.StunURLs = std::vector<std::string>{};
  env.Lease = {host::broker::testing::kSignalIssuer, fx::Service::kLeaseKID, signal_->LeasePublicKey(), std::nullopt};
  auto tokens = std::make_shared<ruri::testing::ScriptedTokens>();
  auto lease = std::make_shared<ruri::testing::CountingLease>(std::string(fx::kSessionPrincipal),
                                                              SystemClock().Now() + std::chrono::hours(1));
  tokens->next = lease;
  Result<std::shared_ptr<ruri::Gate>> gate = ruri::Gate::NewGate(env, tokens, vault.Custody(), vault.Fences());
  ASSERT_TRUE(gate) << gate.error().Text();
  clients::profile::RuriTarget target;
  target.KindValue = "ruri";
  target.DeviceID = vault.RuriRef();
  target.Tag = "stream";
  auto [ctx, cancel] = WithCancel(Context::Background());
  ruri::Gate::Resolution resolved = (*gate)->Resolve(ctx, fx::kSessionPrincipal, target);
  ASSERT_TRUE(resolved.status) << resolved.status.error().Text();
  ASSERT_EQ(resolved.peer.hostID, host_id_);
  ASSERT_TRUE(resolved.peer.StreamCredentialEligible());

  auto offered = std::make_shared<OfferedCredential>();
  ruri::StreamPreludeBuilder builder = [offered](const std::shared_ptr<ruri::OwnedEndpoint>&) {
    ruri::StreamPreludeParts parts;
    parts.prelude = [offered](const Context& c, sc::ByteStream& channel,
                              const p2p::ruriclient::VerifiedClientStream& verified) {
      return DeviceExchange(c, channel, verified, offered);
    };
    parts.retire = [] {};
    parts.cleanup = [] {};
    return parts;
  };
  // The endpoint starts the link session as it opens. Under load (three runs of the stream tests
  // at once) the host has been seen to refuse that session's credential prelude
  // ("kind=refused code=STREAM_CREDENTIAL_CUSTODY", the device's offer "STREAM_NOT_READY") when it
  // comes as the badge's lock state restarts for the new session, rather than wait for it; the
  // endpoint then ends before its port is dialled and the step below says so.
  Result<std::shared_ptr<ruri::OwnedEndpoint>> opened =
      ruri::OwnedEndpoint::OpenStream(ctx, *gate, vault.Authority(), resolved.peer, lease, builder, {});
  ASSERT_TRUE(opened) << opened.error().Text() << "\n" << AllLogs();
  std::shared_ptr<ruri::OwnedEndpoint> endpoint = *opened;
  struct Ending {
    std::shared_ptr<ruri::OwnedEndpoint> endpoint;
    ~Ending() {
      endpoint->Close();
      (void)Eventually([] { return ruri::OwnedEndpoint::RunningTasks() == 0; });
    }
  } ending{endpoint};
  const auto seen = [&] {
    std::lock_guard held(offered->mu);
    const std::optional<Error> lost = endpoint->NetworkError();
    std::lock_guard listed(diagnostics->first);
    return "exchange " + offered->failure.value_or("-") + " network " + (lost ? lost->Text() : "-") +
           " endpoint diagnostics " + ::testing::PrintToString(diagnostics->second) + "\n" + AllLogs();
  };

  // A pattern on the console's screen, the one xfreerdp's window must show.
  clients::rfbproxy::testing::XScreen console(session_display_->display());
  ASSERT_TRUE(console.ok());
  const platform::desktop::testing::Screenshot before = platform::desktop::testing::ReadScreenWithXwd(session_display_->display());
  ASSERT_TRUE(before.ok);
  console.PaintRandom(4217, 0, 0, before.width, before.height);
  const platform::desktop::testing::Screenshot pattern = platform::desktop::testing::ReadScreenWithXwd(session_display_->display());
  ASSERT_TRUE(pattern.ok);
  ASSERT_NE(pattern.pixels, before.pixels) << "the pattern did not reach the console's screen";

  platform::desktop::testing::Xvfb display({.width = 800, .height = 600});
  ASSERT_TRUE(display.ok()) << display.failure();
  // The consumer's connection to the endpoint's port starts the session; the exchange runs first.
  const p2p::outbound::TCPAddress at = endpoint->DialAddress();
  ASSERT_EQ(at.ip, "127.0.0.1") << "the endpoint ended before its port was dialled: " << seen();
  const int local = host::shadow::testing::Connect(static_cast<uint16_t>(at.port));
  const int connect_error = errno;
  ASSERT_GE(local, 0) << "connecting to the endpoint's port " << at.port << ": errno " << connect_error << "\n"
                      << seen();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(offered->mu);
    return offered->done || offered->failure.has_value();
  }, 60s)) << seen();
  std::string password, fingerprint;
  {
    std::lock_guard lock(offered->mu);
    ASSERT_TRUE(offered->done) << offered->failure.value_or("") << "\n" << AllLogs();
    password = offered->password;
    fingerprint = ColonFingerprint(offered->cert_sha256);
  }
  ASSERT_FALSE(password.empty());

  host::shadow::testing::Relay relay(local);
  const std::string home = root_->path() + "/client-home";
  ::mkdir(home.c_str(), 0700);
  p2p::outbound::testing::Process xfreerdp(std::vector<std::string>{
      "env", "DISPLAY=" + display.display(), "HOME=" + home, "XDG_CONFIG_HOME=" + home, "xfreerdp",
      "/v:127.0.0.1:" + std::to_string(relay.port()), "/sec:nla", "/u:kivshadow", "/p:" + password,
      "/cert:fingerprint:sha256:" + fingerprint, "/bpp:32", "-grab-keyboard"});
  ASSERT_TRUE(xfreerdp.started());
  // The window shows the console as it is (the badge's notice of the connection drawn over the
  // pattern), and the pattern with it: every pixel the notice leaves.
  std::string why;
  std::string window;
  host::shadow::testing::WindowImage shown_image;
  const bool shown = Eventually([&] {
    window = host::shadow::testing::ClientWindow(display.display());
    shown_image = testing::CaptureWindow(display.display(), window);
    why = host::shadow::testing::Differs(
        shown_image, platform::desktop::testing::ReadScreenWithXwd(session_display_->display()));
    return why.empty();
  }, 60s);
  ASSERT_TRUE(shown) << why << "\n" << xfreerdp.Output() << "\n" << seen();
  size_t as_drawn = 0;
  for (size_t i = 0; i < shown_image.pixels.size(); ++i) as_drawn += shown_image.pixels[i] == (pattern.pixels[i] & 0xffffff);
  EXPECT_GE(as_drawn, shown_image.pixels.size() * 9 / 10)
      << "of " << shown_image.pixels.size() << " pixels, " << as_drawn << " show the pattern drawn on the console";

  // Keys typed into xfreerdp's window reach the window of the console's that has the focus.
  console.Record(before.width, before.height);
  const Ran typed = host::broker::testing::RunProgram({"/usr/bin/env", "DISPLAY=" + display.display(), "/usr/bin/xdotool", "windowfocus",
                                "--sync", window, "key", "--delay", "40", "k", "i", "v"}, {});
  ASSERT_EQ(typed.status, 0) << typed.out;
  const std::vector<std::string> keys = console.Events(6, 20'000);
  EXPECT_EQ(keys, (std::vector<std::string>{"key+ k", "key- k", "key+ i", "key- i", "key+ v", "key- v"}))
      << xfreerdp.Output() << "\n" << seen();
  EXPECT_EQ(Log("RUZOzar").find("kind=refused"), std::string::npos) << seen();

  ::kill(xfreerdp.pid(), SIGKILL);
  endpoint->Close();
  Ran stop = Manager({"control", "--control", control_, "KIVHostBroker", "1"});
  ASSERT_EQ(stop.status, 0) << stop.out;
  const ServiceStatus broker_done = WaitFor("KIVHostBroker", [](const ServiceStatus& s) { return s.state == kStoppedState; });
  EXPECT_EQ(broker_done.exit_code, 0) << AllLogs();
}

}  // namespace
}  // namespace kiv::cmd
