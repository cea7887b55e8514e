#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "clients/rfbproxy/client.h"
#include "clients/rfbproxy/conn_testing.h"
#include "clients/rfbproxy/framebuffer.h"
#include "clients/rfbproxy/scripted_testing.h"

namespace kiv::clients::rfbproxy {
namespace {

using testing::Msg;
using testing::ScriptedServer;

constexpr unsigned kW = 64, kH = 48;

Msg ServerInitOf(unsigned w, unsigned h, ByteView format, std::string_view name) {
  Msg m;
  m.U16(w).U16(h).Append(format).U32(static_cast<uint32_t>(name.size())).Text(name);
  return m;
}

// A server pixel format other than the relay's (blue first), so the relay's own shows.
const Bytes kServerFormat = Msg().U8(32).U8(24).U8(0).U8(1).U16(255).U16(255).U16(255).U8(16).U8(8).U8(0).Fill(3, 0).take();

// What the viewer receives in the local handshake.
Bytes LocalHandshake(unsigned w = kW, unsigned h = kH) {
  return Msg().Text("RFB 003.008\n").U8(1).U8(1).U32(0).Append(ServerInitOf(w, h, kRelayPixelFormat, "relay desk").bytes()).take();
}
// What the server receives before anything the viewer sends.
Bytes ServerPrefix() {
  return Msg().Text("RFB 003.008\n").U8(1).U8(0).U8(0).Fill(3, 0).Append(kRelayPixelFormat).take();
}

// A server that completes the handshake and reads the SetPixelFormat, then plays `then`.
void ScriptServer(ScriptedServer& s, const std::function<void(ScriptedServer&)>& then) {
  s.Send(Msg().Text("RFB 003.008\n").U8(1).U8(1).bytes()).Read(13).Send(Msg().U32(0).bytes()).Read(1);
  s.Send(ServerInitOf(kW, kH, kServerFormat, "relay desk").bytes()).Read(20);
  then(s);
}
// A viewer that completes the local handshake, then plays `then`.
void ScriptViewer(ScriptedServer& v, const std::function<void(ScriptedServer&)>& then) {
  v.Read(12).Send(Msg().Text("RFB 003.008\n").bytes()).Read(2).Send(Msg().U8(1).bytes()).Read(4);
  v.Send(Msg().U8(0).bytes()).Read(24 + 10);
  then(v);
}

Msg SetEncodings(std::initializer_list<int32_t> list) {
  Msg m;
  m.U8(2).U8(0).U16(static_cast<unsigned>(list.size()));
  for (int32_t e : list) m.S32(e);
  return m;
}

struct Relayed {
  Status serve;
  std::string outcome;
  Bytes server;  // what the server received
  Bytes viewer;  // what the viewer received
};

Relayed RunRelay(const std::function<void(ScriptedServer&)>& server_then,
                 const std::function<void(ScriptedServer&)>& viewer_then, const RelayPolicy& policy,
                 const Context& ctx = Context::Background()) {
  ScriptedServer server;
  ScriptServer(server, server_then);
  ScriptedServer viewer;
  ScriptViewer(viewer, viewer_then);
  Options o;
  o.Policy = "none";
  auto remote = Connect(ctx, server.Start(), std::move(o));
  EXPECT_TRUE(remote) << remote.error().Text();
  if (!remote) return {Fail(remote.error()), "", {}, {}};
  Status served = (*remote)->Serve(ctx, viewer.Start(), policy);
  auto outcome = (*remote)->Done()->Receive(Context::Background());
  return {served, outcome ? outcome->Code : "none", server.Received(), viewer.Received()};
}

TEST(RFBRelay, RewritesEncodings) {
  struct Row {
    std::vector<int32_t> preferred, viewer, want;
  };
  const Row rows[] = {
      {{}, {5, 16, 0, -239, -224}, {16, 0, -239}},
      {{}, {7}, {0}},
      {{1, 0}, {0, 1, 16, -223}, {1, 0, -223}},
      {{}, {0, 1, 6, 16, -223, -239}, {16, 6, 1, 0, -239, -223}},
      {{16}, {16, 6}, {16, 0}},
  };
  for (const auto& row : rows) EXPECT_EQ(RewriteEncodings(row.preferred, row.viewer), row.want);
}

TEST(RFBRelay, InvalidPolicyIsUnavailable) {
  const std::vector<int32_t> policies[] = {{0, 1, 6, 16, 0}, {0, 1, 6, 16, 6}, {16, 16}, {5}, {-239}};
  for (const auto& list : policies) {
    ScriptedServer server;
    ScriptServer(server, [](ScriptedServer&) {});
    Options o;
    o.Policy = "none";
    auto remote = Connect(Context::Background(), server.Start(), std::move(o));
    ASSERT_TRUE(remote);
    ScriptedServer viewer;
    RelayPolicy policy;
    policy.PreferredEncodings = list;
    Status served = (*remote)->Serve(Context::Background(), viewer.Start(), policy);
    ASSERT_FALSE(served);
    EXPECT_TRUE(Is(served.error(), ErrAuthenticationUnsupported()));
    auto outcome = (*remote)->Done()->Receive(Context::Background());
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->Code, "unavailable");
    EXPECT_TRUE(viewer.Received().empty());  // closed before any handshake byte
    server.Received();
  }
}

// Server messages that pass, forwarded to the viewer exactly; the viewer closes once it has them.
TEST(RFBRelay, ForwardsValidServerMessages) {
  struct Row {
    const char* name;
    Bytes server_sends;
    std::initializer_list<int32_t> viewer_encodings;
  };
  Msg raw = Msg().U8(0).U8(0).U16(1).Rect(1, 2, 3, 4, 0).Fill(3 * 4 * 4, 0x42);
  Msg none = Msg().U8(0).U8(0).U16(0);
  Msg resize = Msg().U8(0).U8(0).U16(2).Rect(0, 0, 1920, 1080, kEncodingDesktopSize).Rect(1900, 0, 20, 1, 0).Fill(80, 9);
  Msg cursor = Msg().U8(0).U8(0).U16(1).Rect(31, 31, 32, 32, kEncodingCursor).Fill(4224, 3);
  Msg zrle = Msg().U8(0).U8(0).U16(1).Rect(0, 0, 8, 8, 16).U32(5).Fill(5, 0x77);
  Msg copy = Msg().U8(0).U8(0).U16(1).Rect(0, 0, 8, 8, 1).U16(56).U16(40);
  Msg bell = Msg().U8(2);
  const Row rows[] = {
      {"raw", raw.bytes(), {0}},
      {"no rectangles", none.bytes(), {0}},
      {"desktop size then raw at the new edge", resize.bytes(), {0, -223}},
      {"cursor 32x32 at (31, 31)", cursor.bytes(), {0, -239}},
      {"zrle once negotiated", zrle.bytes(), {16, 0}},
      {"copyrect inside", copy.bytes(), {1, 0}},
      {"bell", bell.bytes(), {0}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Msg encodings = SetEncodings(row.viewer_encodings);
    const std::size_t rewritten = 4 + 4 * RewriteEncodings({}, std::vector<int32_t>(row.viewer_encodings)).size();
    auto run = RunRelay([&](ScriptedServer& s) { s.Read(rewritten).Send(row.server_sends); },
                        [&](ScriptedServer& v) { v.Send(encodings.bytes()).Read(row.server_sends.size()).CloseWrite(); },
                        RelayPolicy{});
    ASSERT_FALSE(run.serve);
    EXPECT_TRUE(Is(run.serve.error(), ErrEndOfStream())) << run.serve.error().Text();
    EXPECT_EQ(run.outcome, "closed");
    Bytes want_viewer = LocalHandshake();
    want_viewer.insert(want_viewer.end(), row.server_sends.begin(), row.server_sends.end());
    EXPECT_EQ(run.viewer, want_viewer);
  }
}

TEST(RFBRelay, RefusesServerFaults) {
  struct Row {
    const char* name;
    Bytes server_sends;
    const Error* want;
  };
  const Row rows[] = {
      {"4097 rectangles", Msg().U8(0).U8(0).U16(4097).take(), &ErrInvalidProtocol()},
      {"raw one past the right edge", Msg().U8(0).U8(0).U16(1).Rect(1, 0, 64, 1, 0).take(), &ErrInvalidProtocol()},
      {"raw width 0", Msg().U8(0).U8(0).U16(1).Rect(0, 0, 0, 1, 0).take(), &ErrInvalidProtocol()},
      {"zrle before negotiation", Msg().U8(0).U8(0).U16(1).Rect(0, 0, 8, 8, 16).take(), &ErrAuthenticationUnsupported()},
      {"cursor before negotiation", Msg().U8(0).U8(0).U16(1).Rect(0, 0, 0, 0, kEncodingCursor).take(),
       &ErrAuthenticationUnsupported()},
      {"colour map entries", Msg().U8(1).take(), &ErrAuthenticationUnsupported()},
      {"unknown type", Msg().U8(150).take(), &ErrAuthenticationUnsupported()},
      {"cut text 65537", Msg().U8(3).Fill(3, 0).U32(65537).take(), &ErrInvalidProtocol()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto run = RunRelay([&](ScriptedServer& s) { s.Send(row.server_sends).CloseWrite(); },
                        [](ScriptedServer& v) { v.Stall(); }, RelayPolicy{});
    ASSERT_FALSE(run.serve);
    EXPECT_TRUE(Is(run.serve.error(), *row.want)) << run.serve.error().Text();
    EXPECT_EQ(run.serve.error().Text(), row.want->Text());  // a violation reads as the fixed text
    EXPECT_EQ(run.outcome, "failed");
  }
}

// The transport stalling or ending inside an update is still "vnc invalid protocol" to whoever
// maps the error, but the error names the transport's reason and keeps it in its chain: a
// stalled relay path does not read as a server that broke the protocol.
TEST(RFBRelay, TransportFaultsInsideAnUpdateNameTheTransport) {
  const Bytes half_rect = Msg().U8(0).U8(0).U16(1).Rect(0, 0, kW, kH, 0).Fill(kW * kH * 2, 0x42).take();
  struct Row {
    const char* name;
    std::function<void(ScriptedServer&)> after_half;
    std::string want_text;
    const Error* want_cause;
  };
  const Row rows[] = {
      {"stalled", [](ScriptedServer& s) { s.Stall(); }, "vnc invalid protocol: context deadline exceeded",
       &DeadlineExceeded()},
      {"ended", [](ScriptedServer& s) { s.CloseWrite(); }, "vnc invalid protocol: unexpected end of stream",
       &ErrUnexpectedEndOfStream()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeClock clock;
    const Context ctx = Context::Background(clock);
    ScriptedServer server;
    ScriptServer(server, [&](ScriptedServer& s) { row.after_half(s.Send(half_rect)); });
    ScriptedServer viewer;
    ScriptViewer(viewer, [](ScriptedServer& v) { v.Stall(); });
    Options o;
    o.Policy = "none";
    auto remote = Connect(ctx, server.Start(), std::move(o));
    ASSERT_TRUE(remote) << remote.error().Text();
    std::atomic<bool> finished = false;
    Status served = Ok();
    std::thread relay([&] {
      served = (*remote)->Serve(ctx, viewer.Start(), RelayPolicy{});
      finished = true;
    });
    // Once the viewer has all the server sent, the relay waits for the rest of the rectangle;
    // each read of it may wait 30 s on the clock, and the waiting read's deadline passes.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!finished && viewer.ReceivedSoFar() < LocalHandshake().size() + half_rect.size() &&
           std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    while (!finished) {
      if (clock.WaitForTimerDueIn(kBodyTimeout, std::chrono::milliseconds(50))) clock.Advance(kBodyTimeout);
    }
    relay.join();
    auto outcome = (*remote)->Done()->Receive(Context::Background());
    ASSERT_FALSE(served);
    const Error& err = served.error();
    EXPECT_TRUE(Is(err, ErrInvalidProtocol())) << err.Text();
    EXPECT_TRUE(Is(err, *row.want_cause)) << err.Text();
    EXPECT_EQ(err.Text(), row.want_text);
    EXPECT_EQ(outcome ? outcome->Code : "none", "failed");
    EXPECT_EQ(viewer.Received().size(), LocalHandshake().size() + half_rect.size());
  }
}

TEST(RFBRelay, ServerFaultsAfterNegotiation) {
  struct Row {
    const char* name;
    std::initializer_list<int32_t> encodings;
    Bytes server_sends;
    const Error* want;
  };
  const Row rows[] = {
      {"raw at x 1900 width 21 after 1920x1080",
       {0, -223},
       Msg().U8(0).U8(0).U16(2).Rect(0, 0, 1920, 1080, kEncodingDesktopSize).Rect(1900, 0, 21, 1, 0).take(),
       &ErrInvalidProtocol()},
      {"cursor hot spot (32, 0)", {0, -239}, Msg().U8(0).U8(0).U16(1).Rect(32, 0, 32, 32, kEncodingCursor).take(),
       &ErrInvalidProtocol()},
      {"zrle longer than 64 MiB", {16}, Msg().U8(0).U8(0).U16(1).Rect(0, 0, 8, 8, 16).U32(67'108'865).take(),
       &ErrInvalidProtocol()},
      {"copyrect source outside", {1}, Msg().U8(0).U8(0).U16(1).Rect(0, 0, 8, 8, 1).U16(57).U16(0).take(),
       &ErrInvalidProtocol()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Msg encodings = SetEncodings(row.encodings);
    const std::size_t rewritten = 4 + 4 * RewriteEncodings({}, std::vector<int32_t>(row.encodings)).size();
    auto run = RunRelay([&](ScriptedServer& s) { s.Read(rewritten).Send(row.server_sends).CloseWrite(); },
                        [&](ScriptedServer& v) { v.Send(encodings.bytes()).Stall(); }, RelayPolicy{});
    ASSERT_FALSE(run.serve);
    EXPECT_TRUE(Is(run.serve.error(), *row.want)) << run.serve.error().Text();
    EXPECT_EQ(run.outcome, "failed");
  }
}

TEST(RFBRelay, ServerCutTextGoesToTheBridgeOnly) {
  std::vector<Bytes> texts;
  RelayPolicy policy;
  policy.Clipboard = ClipboardBridge{[&](ByteView t) {
                                       texts.emplace_back(t.begin(), t.end());
                                       return Ok();
                                     },
                                     nullptr};
  Msg cut = Msg().U8(3).Fill(3, 0).U32(65536).Fill(65536, 'c');
  auto run = RunRelay([&](ScriptedServer& s) { s.Send(cut.bytes()).Send(Msg().U8(2).bytes()); },
                      [](ScriptedServer& v) { v.Read(1).CloseWrite(); }, policy);
  EXPECT_EQ(run.outcome, "closed");
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], Bytes(65536, std::byte{'c'}));
  Bytes want = LocalHandshake();
  want.push_back(std::byte{2});  // the bell only: the text is not forwarded
  EXPECT_EQ(run.viewer, want);
}

TEST(RFBRelay, ViewerMessages) {
  struct Row {
    const char* name;
    Bytes viewer_sends;
    bool view_only;
    Bytes server_gets;   // after the prefix
    const Error* want;   // null: the viewer's close ends it
  };
  Msg relay_format = Msg().U8(0).Fill(3, 0).Append(kRelayPixelFormat);
  Msg sixteen = Msg().U8(0).Fill(3, 0).U8(16).U8(16).U8(0).U8(1).U16(31).U16(63).U16(31).U8(11).U8(5).U8(0).Fill(3, 0);
  Msg request = Msg().U8(3).U8(1).U16(0).U16(0).U16(64).U16(48);
  Msg key = Msg().U8(4).U8(1).U16(0).U32(0x61);
  Msg pointer = Msg().U8(5).U8(1).U16(10).U16(20);
  Msg cut = Msg().U8(6).Fill(3, 0).U32(5).Text("hello");
  const Row rows[] = {
      {"relay pixel format forwarded", relay_format.bytes(), false, relay_format.bytes(), nullptr},
      {"16 bpp refused", sixteen.bytes(), false, {}, &ErrAuthenticationUnsupported()},
      {"update request forwarded", request.bytes(), false, request.bytes(), nullptr},
      {"update request incremental 2", Msg().U8(3).U8(2).Fill(8, 0).take(), false, {}, &ErrInvalidProtocol()},
      {"key and pointer forwarded", Msg().Append(key.bytes()).Append(pointer.bytes()).take(), false,
       Msg().Append(key.bytes()).Append(pointer.bytes()).take(), nullptr},
      {"view only drops input", Msg().Append(key.bytes()).Append(pointer.bytes()).Append(request.bytes()).take(), true,
       request.bytes(), nullptr},
      {"key down 2", Msg().U8(4).U8(2).U16(0).U32(0x61).take(), false, {}, &ErrInvalidProtocol()},
      {"client cut text dropped", Msg().Append(cut.bytes()).Append(request.bytes()).take(), false, request.bytes(),
       nullptr},
      {"client cut text 65537", Msg().U8(6).Fill(3, 0).U32(65537).take(), false, {}, &ErrInvalidProtocol()},
      {"257 encodings", Msg().U8(2).U8(0).U16(257).take(), false, {}, &ErrInvalidProtocol()},
      {"unknown type", Msg().U8(7).take(), false, {}, &ErrAuthenticationUnsupported()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RelayPolicy policy;
    policy.ViewOnly = row.view_only;
    policy.AuthorizeInput = [](const std::function<bool()>& send) { return send(); };
    auto run = RunRelay(
        [&](ScriptedServer& s) {
          if (row.want) {
            s.Stall();  // the viewer's fault ends it
          } else {
            s.Read(row.server_gets.size()).CloseWrite();
          }
        },
                        [&](ScriptedServer& v) {
                          v.Send(row.viewer_sends);
                          if (!row.want) v.Stall();
                        },
                        policy);
    ASSERT_FALSE(run.serve);
    if (row.want) {
      EXPECT_TRUE(Is(run.serve.error(), *row.want)) << run.serve.error().Text();
      EXPECT_EQ(run.outcome, "failed");
    } else {
      EXPECT_TRUE(Is(run.serve.error(), ErrEndOfStream())) << run.serve.error().Text();
      EXPECT_EQ(run.outcome, "closed");
    }
    if (row.want == nullptr) {
      Bytes want = ServerPrefix();
      want.insert(want.end(), row.server_gets.begin(), row.server_gets.end());
      EXPECT_EQ(run.server, want);
    }
  }
}

TEST(RFBRelay, UnauthorizedInputIsDropped) {
  RelayPolicy policy;
  int asked = 0;
  policy.AuthorizeInput = [&](const std::function<bool()>&) {
    asked++;
    return false;
  };
  Msg key = Msg().U8(4).U8(1).U16(0).U32(0x61);
  Msg request = Msg().U8(3).U8(1).U16(0).U16(0).U16(64).U16(48);
  auto run = RunRelay([&](ScriptedServer& s) { s.Read(request.size()).CloseWrite(); },
                      [&](ScriptedServer& v) { v.Send(Msg().Append(key.bytes()).Append(request.bytes()).bytes()).Stall(); },
                      policy);
  EXPECT_EQ(asked, 1);
  Bytes want = ServerPrefix();
  want.insert(want.end(), request.bytes().begin(), request.bytes().end());
  EXPECT_EQ(run.server, want);
}

TEST(RFBRelay, ClipboardOutbound) {
  struct Row {
    const char* name;
    Bytes text;
    bool ok;
  };
  const Row rows[] = {{"text", ToBytes("copied"), true},
                      {"empty", {}, false},
                      {"zero byte", ToBytes(std::string("a\0b", 3)), false},
                      {"65537 bytes", Bytes(65537, std::byte{'x'}), false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto outbound = std::make_shared<sync::BoundedQueue<Bytes>>(4);
    outbound->TrySend(row.text);
    if (row.ok) outbound->Close();
    RelayPolicy policy;
    policy.Clipboard = ClipboardBridge{nullptr, outbound};
    auto run = RunRelay([](ScriptedServer& s) { s.Stall(); }, [](ScriptedServer& v) { v.Stall(); }, policy);
    ASSERT_FALSE(run.serve);
    if (row.ok) {
      EXPECT_TRUE(Is(run.serve.error(), ErrEndOfStream()));
      EXPECT_EQ(run.outcome, "closed");
      Bytes want = ServerPrefix();
      Msg cut = Msg().U8(6).Fill(3, 0).U32(6).Text("copied");
      want.insert(want.end(), cut.bytes().begin(), cut.bytes().end());
      EXPECT_EQ(run.server, want);
    } else {
      EXPECT_TRUE(Is(run.serve.error(), ErrInvalidProtocol()));
      EXPECT_EQ(run.outcome, "failed");
      EXPECT_EQ(run.server, ServerPrefix());
    }
  }
}

TEST(RFBRelay, SecondServeAndCancel) {
  ScriptedServer server;
  ScriptServer(server, [](ScriptedServer& s) { s.Stall(); });
  Options o;
  o.Policy = "none";
  auto remote = Connect(Context::Background(), server.Start(), std::move(o));
  ASSERT_TRUE(remote);
  ScriptedServer viewer;
  ScriptViewer(viewer, [](ScriptedServer& v) { v.Stall(); });
  auto [ctx, cancel] = WithCancel(Context::Background());
  Status first = Ok();
  std::thread relay([&, c = ctx] { first = (*remote)->Serve(c, viewer.Start(), RelayPolicy{}); });
  while (viewer.ReceivedSoFar() < LocalHandshake().size()) std::this_thread::yield();

  ScriptedServer second_viewer;
  Status second = (*remote)->Serve(Context::Background(), second_viewer.Start(), RelayPolicy{});
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), ErrInvalidProtocol()));
  EXPECT_TRUE(second_viewer.Received().empty());
  EXPECT_FALSE((*remote)->Closed().Fired());  // the first relay goes on

  cancel();
  relay.join();
  ASSERT_FALSE(first);
  EXPECT_TRUE(Is(first.error(), Canceled()));
  auto outcome = (*remote)->Done()->Receive(Context::Background());
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->Code, "cancelled");
  EXPECT_EQ(viewer.Received(), LocalHandshake());
}

// Close of the Remote while the pumps run: the outcome Close records stays, and Serve ends.
TEST(RFBRelay, CloseDuringTheRelay) {
  ScriptedServer server;
  ScriptServer(server, [](ScriptedServer& s) { s.Stall(); });
  Options o;
  o.Policy = "none";
  auto remote = Connect(Context::Background(), server.Start(), std::move(o));
  ASSERT_TRUE(remote);
  ScriptedServer viewer;
  ScriptViewer(viewer, [](ScriptedServer& v) { v.Stall(); });
  Status served = Ok();
  std::thread relay([&] { served = (*remote)->Serve(Context::Background(), viewer.Start(), RelayPolicy{}); });
  while (viewer.ReceivedSoFar() < LocalHandshake().size() || server.ReceivedSoFar() < ServerPrefix().size()) {
    std::this_thread::yield();  // the pumps run once both have been greeted
  }
  EXPECT_TRUE((*remote)->Close());
  relay.join();
  EXPECT_FALSE(served);
  auto outcome = (*remote)->Done()->Receive(Context::Background());
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->Code, "closed");
  EXPECT_EQ(viewer.Received(), LocalHandshake());
  EXPECT_EQ(server.Received(), ServerPrefix());
}

// A viewer that goes away while an update is reaching it leaves the connection reset under the
// relay's reads and writes: that is the viewer closing, an orderly end.
TEST(RFBRelay, ViewerGoneMidUpdateIsClosed) {
  Msg update = Msg().U8(0).U8(0).U16(1).Rect(0, 0, kW, kH, 0).Fill(kW * kH * 4, 0x42);
  auto relayed = RunRelay([&](ScriptedServer& s) { s.Read(10).Send(update.bytes()).Stall(); },
                          [](ScriptedServer& v) {
                            v.Send(Msg().U8(3).U8(0).U16(0).U16(0).U16(kW).U16(kH).bytes()).Read(4).Hangup();
                          },
                          RelayPolicy{});
  ASSERT_FALSE(relayed.serve);
  EXPECT_TRUE(Is(relayed.serve.error(), ErrEndOfStream())) << relayed.serve.error().Text();
  EXPECT_EQ(relayed.outcome, "closed");
}

TEST(RFBRelay, LocalHandshakeRefusals) {
  struct Row {
    const char* name;
    Bytes viewer_sends;
  };
  const Row rows[] = {{"3.7 viewer", Msg().Text("RFB 003.007\n").take()},
                      {"security type 2", Msg().Text("RFB 003.008\n").U8(2).take()},
                      {"ClientInit 2", Msg().Text("RFB 003.008\n").U8(1).U8(2).take()},
                      {"cut short", Msg().Text("RFB 003.0").take()}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedServer viewer;
    viewer.Send(row.viewer_sends).CloseWrite();
    auto conn = viewer.Start();
    ServerInit init;
    init.Width = 4;
    init.Height = 4;
    Status accepted = acceptLocal(Context::Background(), *conn, init);
    ASSERT_FALSE(accepted);
    EXPECT_TRUE(Is(accepted.error(), ErrInvalidProtocol()));
    conn->Close();
    viewer.Received();
  }
}

}  // namespace
}  // namespace kiv::clients::rfbproxy
