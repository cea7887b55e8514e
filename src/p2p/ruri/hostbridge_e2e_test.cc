// The Stream bridge across a real peer connection: two of the project's agents on loopback, the
// client end's credential prelude on its data channel, then the client's own stream control
// channel and byte bridge, and on the host the Stream bridge over the agent to the stream
// server's socket.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/sync/signal.h"
#include "p2p/bridge/bridge.h"
#include "p2p/bridge/bridge_testing.h"
#include "p2p/ruri/hostbridge.h"
#include "p2p/ruri/streambootstrap_testing.h"
#include "p2p/ruri/streambridge_testing.h"
#include "p2p/ruri/streamcontrol.h"
#include "p2p/streamcredentialv1/streamcredential.h"
#include "p2p/transport/agent_testing.h"

namespace kiv::p2p::ruri {
namespace {

namespace sc = streamcredentialv1;
using namespace std::chrono_literals;

TEST(BridgeHostStreamEndToEnd, StatusSecureAttentionAndBytesCrossARealPeerConnection) {
  transport::testing::Pair pair(transport::testing::LoopbackConfig(testing::kStreamSid),
                                transport::testing::LoopbackConfig(testing::kStreamSid));
  ASSERT_NO_FATAL_FAILURE(pair.Negotiate(transport::testing::Trickle::kAtOnce, "ruzozar-stream-control/2"));
  ASSERT_TRUE(transport::testing::WaitReady(*pair.offerer));
  ASSERT_TRUE(transport::testing::WaitReady(*pair.answerer));
  transport::Agent& client = *pair.offerer;
  transport::Agent& host = *pair.answerer;
  auto auth = bridge::testing::AuthorizeSession(client, client.LocalDescription()->sdp, host,
                                                host.LocalDescription()->sdp, SystemClock().Now());
  ASSERT_TRUE(auth) << auth.error().Text();
  Result<std::string> host_fp = host.LocalCertFingerprint(), client_fp = host.RemoteCertFingerprint();
  ASSERT_TRUE(host_fp && client_fp);

  testing::StreamHost f;
  ASSERT_TRUE(f.Make(static_cast<std::uint64_t>(host.Gen())));
  f.delivery->keep_server_end = true;
  testing::StatusBroker broker;
  broker.valid_for_ms = 250;
  broker.sas_ms = 250;
  f.c.StreamControl = broker.Fn();
  AgentStreamPeer host_peer(host, SystemClock());
  HostStreamBridgeResult r;
  std::thread serving([&] { r = f.RunOver(host_peer, auth->host); });
  // On a failed assertion the agents close, which ends both ends' tasks.
  struct Join {
    std::thread& t;
    transport::testing::Pair& p;
    ~Join() {
      if (!t.joinable()) return;
      (void)p.offerer->Close();
      (void)p.answerer->Close();
      t.join();
    }
  } join_serving{serving, pair};

  // The client end: the prelude, then the control channel under its byte bridge.
  Result<transport::ChannelFaces> faces = client.Channel();
  ASSERT_TRUE(faces);
  std::unique_ptr<StreamDataChannel> prelude = NewChannelStream(faces->rwc);
  ASSERT_EQ(ruri::testing::RunController(*prelude, f.BindingFor(*host_fp, *client_fp), {}).ready_kind, sc::kKindReady);
  const Context ctx = Context::Background();
  StreamControlSlot slot;
  sync::Signal capabilities;
  std::vector<StreamControlFrame> seen;
  std::mutex seen_mu;
  std::shared_ptr<streamControlChannel> control = withClientStreamControl(
      ctx, faces->rwc, "stream",
      [&](const StreamControlFrame& fr) {
        std::lock_guard lock(seen_mu);
        seen.push_back(fr);
        if (fr.Kind == "stream-capabilities") capabilities.Fire();
      },
      slot, 2);
  ASSERT_TRUE(control);
  auto [bridge_fd, app] = bridge::testing::LoopbackPair();
  bridge::TCPConn client_conn(bridge_fd);
  Result<bridge::BridgeStats> client_stats = Fail(Error::New("not run"));
  std::thread client_bridge([&, dc = faces->dc] {
    client_stats = bridge::Bridge(client, auth->client, dc.get(), control.get(), &client_conn, {});
  });
  Join join_client{client_bridge, pair};

  auto [wait_ctx, cancel] = WithTimeout(ctx, 20s);
  ASSERT_TRUE(capabilities.Wait(wait_ctx)) << "no capabilities reached the client";
  // The status, then at once (while it allows one) a secure attention request.
  auto [status, status_err] = slot.RequestStreamStatus(ctx);
  ASSERT_TRUE(status_err) << status_err.error().Text();
  EXPECT_EQ(status.Kind, "stream-status");
  EXPECT_EQ(status.Sequence, 1U);
  EXPECT_EQ(status.Epoch, testing::kEpoch);
  EXPECT_EQ(status.State, "default");
  auto [sas, sas_err] = slot.RequestStreamSAS(ctx);
  ASSERT_TRUE(sas_err) << sas_err.error().Text();
  EXPECT_EQ(sas.Kind, "sas-result");
  EXPECT_EQ(sas.Outcome, "accepted");
  EXPECT_TRUE(sas.Accepted);

  // The RDP bytes: to the stream server's socket and back, reversed.
  const int server = f.delivery->server_end.load();
  ASSERT_GE(server, 0);
  const std::string hello = "stream-bytes";
  ASSERT_EQ(::send(app, hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));
  std::string served(hello.size(), '\0');
  ASSERT_EQ(::recv(server, served.data(), served.size(), MSG_WAITALL), static_cast<ssize_t>(served.size()));
  EXPECT_EQ(served, hello);
  std::string back = served;
  std::reverse(back.begin(), back.end());
  ASSERT_EQ(::send(server, back.data(), back.size(), MSG_NOSIGNAL), static_cast<ssize_t>(back.size()));
  std::string echoed(back.size(), '\0');
  ASSERT_EQ(::recv(app, echoed.data(), echoed.size(), MSG_WAITALL), static_cast<ssize_t>(echoed.size()));
  EXPECT_EQ(echoed, "setyb-maerts");

  // The client ends its stream; the server sees the end and closes; both bridges end.
  ::shutdown(app, SHUT_WR);
  char c;
  EXPECT_EQ(::recv(server, &c, 1, 0), 0) << "the stream server did not see the client's end";
  ::shutdown(server, SHUT_WR);
  EXPECT_EQ(::recv(app, &c, 1, 0), 0);
  serving.join();
  client_bridge.join();
  ::close(app);
  ASSERT_TRUE(r.status) << r.status.error().Text();
  ASSERT_TRUE(r.stats);
  EXPECT_EQ(r.stats->ChanToConnBytes, hello.size()) << "control frames were counted as the stream's bytes";
  EXPECT_EQ(r.stats->ConnToChanBytes, back.size());
  ASSERT_TRUE(client_stats) << client_stats.error().Text();
  std::lock_guard lock(broker.mu);
  EXPECT_EQ(broker.status_calls, 2);
  EXPECT_EQ(broker.sas_calls, 1);
}

}  // namespace
}  // namespace kiv::p2p::ruri
