#include "clients/rfbproxy/owner.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>

#include "base/clock/clock.h"
#include "clients/rfbproxy/conn_testing.h"
#include "clients/rfbproxy/fdconn.h"
#include "clients/rfbproxy/scripted_testing.h"

namespace kiv::clients::rfbproxy {
namespace {

using testing::Msg;
using testing::ScriptedServer;

constexpr unsigned kW = 8, kH = 4;

Msg InitOf(unsigned w, unsigned h, ByteView format) {
  return std::move(Msg().U16(w).U16(h).Append(format).U32(4).Text("desk"));
}

// What the owner writes to the server once it owns the remote.
constexpr std::size_t kOwnerSetup = 20 + 16;

// A server that completes the handshake and reads the owner's SetPixelFormat and SetEncodings.
void Greet(ScriptedServer& s, unsigned w = kW, unsigned h = kH) {
  s.Send(Msg().Text("RFB 003.008\n").U8(1).U8(1).bytes()).Read(13).Send(Msg().U32(0).bytes()).Read(1);
  s.Send(InitOf(w, h, kRelayPixelFormat).bytes()).Read(kOwnerSetup);
}

// A viewer that completes the local handshake (ServerInit of w × h), asks for the cursor and
// desktop size, and for an update.
void Attach(ScriptedServer& v, unsigned w = kW, unsigned h = kH) {
  v.Read(12).Send(Msg().Text("RFB 003.008\n").bytes()).Read(2).Send(Msg().U8(1).bytes()).Read(4);
  v.Send(Msg().U8(1).bytes()).Read(24 + 4);
  v.Send(Msg().U8(2).U8(0).U16(3).S32(0).S32(kEncodingCursor).S32(kEncodingDesktopSize).bytes());
  v.Send(Msg().U8(3).U8(0).U16(0).U16(0).U16(w).U16(h).bytes());
  (void)w;
}

Msg Pixels(unsigned x, unsigned y, unsigned w, unsigned h, unsigned seed) {
  Msg m;
  for (unsigned r = y; r < y + h; r++)
    for (unsigned c = x; c < x + w; c++) m.U8((c + seed) & 0xff).U8((r + seed) & 0xff).U8(seed).U8(0);
  return m;
}

Msg Request(bool incremental, unsigned w = kW, unsigned h = kH) {
  return std::move(Msg().U8(3).U8(incremental ? 1 : 0).U16(0).U16(0).U16(w).U16(h));
}

struct Rig {
  ScriptedServer server, viewer;
  std::shared_ptr<Remote> remote;
  std::shared_ptr<ViewerOwner> owner;
  std::shared_ptr<ViewerAttachment> attachment;
  std::thread serving;
  Status served = Ok();
  std::atomic<bool> current{true};

  void Start(const Context& ctx, ViewerAuthority authority = {}) {
    Options o;
    o.Policy = "none";
    auto r = Connect(Context::Background(), server.Start(), std::move(o));
    ASSERT_TRUE(r) << r.error().Text();
    remote = *r;
    auto made = NewViewerOwner(remote, ctx);
    ASSERT_TRUE(made) << made.error().Text();
    owner = *made;
    if (!authority.Current) authority.Current = [this] { return current.load(); };
    auto reserved = owner->Reserve(std::move(authority));
    ASSERT_TRUE(reserved) << reserved.error().Text();
    attachment = *reserved;
    auto local = viewer.Start();
    serving = std::thread([this, ctx, l = std::shared_ptr<Conn>(std::move(local))] {
      served = attachment->Serve(ctx, l);
    });
  }
  std::string End() {
    if (owner) owner->Close();
    if (serving.joinable()) serving.join();
    auto outcome = remote ? remote->Done()->Receive(Context::Background()) : Fail(Error::New("none"));
    return outcome ? outcome->Code : "none";
  }
};

// The viewer's first frame comes only once every pixel has arrived in its epoch: a half-covering
// update is asked again, and the frame then carries the whole screen and the stored cursor.
TEST(RFBOwner, FirstFrameOnlyAtFullCoverage) {
  Rig rig;
  Msg left = Msg().U8(0).U8(0).U16(2).Rect(0, 0, 4, 2, 0).Append(Pixels(0, 0, 4, 2, 1).bytes());
  left.Rect(0, 2, 4, 2, 0).Append(Pixels(0, 2, 4, 2, 1).bytes());
  Msg cursor = Msg().Rect(1, 1, 2, 2, kEncodingCursor).Fill(2 * 2 * 4 + 2, 0x5a);
  Msg right = Msg().U8(0).U8(0).U16(2).Rect(4, 0, 4, 4, 0).Append(Pixels(4, 0, 4, 4, 2).bytes()).Append(cursor.bytes());
  Greet(rig.server);
  rig.server.Read(10).Send(left.bytes()).Read(10).Send(right.bytes()).Stall();
  Msg frame = Msg().U8(0).U8(0).U16(2).Rect(0, 0, kW, kH, 0);
  for (unsigned y = 0; y < kH; y++) {
    frame.Append(Pixels(0, y, 4, 1, 1).bytes()).Append(Pixels(4, y, 4, 1, 2).bytes());
  }
  frame.Append(cursor.bytes());
  Attach(rig.viewer);
  rig.viewer.Read(frame.size()).Stall();
  rig.Start(Context::Background());
  ASSERT_TRUE(rig.attachment);
  for (int i = 0; i < 10000 && !rig.attachment->Ready(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(rig.attachment->Ready());
  EXPECT_EQ(rig.End(), "closed");
  Bytes want = Msg().Text("RFB 003.008\n").U8(1).U8(1).U32(0).Append(InitOf(kW, kH, kRelayPixelFormat).bytes()).take();
  want.insert(want.end(), frame.bytes().begin(), frame.bytes().end());
  EXPECT_EQ(rig.viewer.Received(), want);
  Bytes asked = rig.server.Received();
  ASSERT_GE(asked.size(), 13 + 1 + kOwnerSetup + 20);
  // Two non-incremental requests of the whole screen: the second because the first was partial.
  EXPECT_EQ(Bytes(asked.end() - 20, asked.end()), Msg().Append(Request(false).bytes()).Append(Request(false).bytes()).bytes());
}

TEST(RFBOwner, UnsolicitedUpdateEndsTheSession) {
  Rig rig;
  Greet(rig.server);
  rig.server.Send(Msg().U8(0).U8(0).U16(0).bytes()).Stall();
  rig.viewer.Stall();
  Options o;
  o.Policy = "none";
  auto remote = Connect(Context::Background(), rig.server.Start(), std::move(o));
  ASSERT_TRUE(remote);
  auto owner = NewViewerOwner(*remote, Context::Background());
  ASSERT_TRUE(owner);
  ASSERT_TRUE((*owner)->Done().Wait(Context::Background()));
  auto outcome = (*remote)->Done()->Receive(Context::Background());
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->Code, "failed");
}

TEST(RFBOwner, SecondClaimRefused) {
  ScriptedServer server;
  Greet(server);
  server.Stall();
  Options o;
  o.Policy = "none";
  auto remote = Connect(Context::Background(), server.Start(), std::move(o));
  ASSERT_TRUE(remote);
  auto owner = NewViewerOwner(*remote, Context::Background());
  ASSERT_TRUE(owner);
  auto second = NewViewerOwner(*remote, Context::Background());
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), ErrInvalidProtocol()));
  ScriptedServer viewer;
  Status relayed = (*remote)->Serve(Context::Background(), viewer.Start(), RelayPolicy{});
  EXPECT_FALSE(relayed);
  EXPECT_TRUE((*owner)->Close());
}

// Whoever saw Done may tear down at once what the owner refers to (an attach server drops its
// hold and its state), so by then the owner's clean-up task may no longer hold it: its last
// reference would be let go late, on that task's thread.
TEST(RFBOwner, ADoneOwnerIsNoLongerHeldByItsCleanUp) {
  for (int round = 0; round < 300; ++round) {
    ScriptedServer server;
    Greet(server);
    server.Stall();
    Options o;
    o.Policy = "none";
    auto remote = Connect(Context::Background(), server.Start(), std::move(o));
    ASSERT_TRUE(remote) << remote.error().Text();
    auto owner = NewViewerOwner(*remote, Context::Background());
    ASSERT_TRUE(owner) << owner.error().Text();
    EXPECT_TRUE((*owner)->Close());
    ASSERT_TRUE((*owner)->Done().Wait(Context::Background()));
    ASSERT_EQ(owner->use_count(), 1) << "round " << round;
  }
}

// Without a ready viewer for 30 s after a detach, the session ends "cancelled".
TEST(RFBOwner, AttachGapOnTheClock) {
  FakeClock clock;
  Rig rig;
  Msg full = Msg().U8(0).U8(0).U16(1).Rect(0, 0, kW, kH, 0).Append(Pixels(0, 0, kW, kH, 3).bytes());
  Greet(rig.server);
  rig.server.Read(10).Send(full.bytes()).Stall();
  Attach(rig.viewer);
  rig.viewer.Read(4 + 12 + kW * kH * 4).CloseWrite();
  rig.Start(Context::Background(clock));
  ASSERT_TRUE(rig.attachment);
  ASSERT_TRUE(rig.attachment->Drained().Wait(Context::Background()));  // the viewer went away
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(std::chrono::seconds(29));
  EXPECT_FALSE(rig.owner->Done().Fired());
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(rig.owner->Done().Wait(Context::Background()));
  EXPECT_EQ(rig.End(), "cancelled");
}

Msg Key(bool down, uint32_t keysym) { return std::move(Msg().U8(4).U8(down ? 1 : 0).U16(0).U32(keysym)); }

// A viewer the test drives by hand over a socketpair.
class HandViewer {
 public:
  HandViewer() {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    fd_ = fds[0];
    conn_ = NewFdConn(fds[1]);
  }
  ~HandViewer() { ::close(fd_); }
  std::shared_ptr<Conn> conn() { return conn_; }
  void Send(ByteView b) { ASSERT_EQ(::send(fd_, b.data(), b.size(), MSG_NOSIGNAL), ssize_t(b.size())); }
  Bytes Read(std::size_t n) {
    Bytes out(n);
    std::size_t got = 0;
    while (got < n) {
      ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
      if (r <= 0) break;
      got += std::size_t(r);
    }
    out.resize(got);
    return out;
  }

 private:
  int fd_ = -1;
  std::shared_ptr<Conn> conn_;
};

// Held keys are released when the input moves away; the viewer's input is then swallowed until
// it has let go of everything it held.
TEST(RFBOwner, HeldKeysReleasedAndViewerSwallowedUntilNeutral) {
  ScriptedServer server;
  Msg full = Msg().U8(0).U8(0).U16(1).Rect(0, 0, kW, kH, 0).Append(Pixels(0, 0, kW, kH, 4).bytes());
  Greet(server);
  server.Read(10).Send(full.bytes()).Stall();
  Options o;
  o.Policy = "none";
  auto remote = Connect(Context::Background(), server.Start(), std::move(o));
  ASSERT_TRUE(remote);
  auto owner = NewViewerOwner(*remote, Context::Background());
  ASSERT_TRUE(owner);
  ViewerAuthority authority;
  authority.Current = [] { return true; };
  authority.AuthorizeInput = [](const std::function<bool()>& step) { return step(); };
  auto attachment = (*owner)->Reserve(authority);
  ASSERT_TRUE(attachment);
  HandViewer viewer;
  std::thread serving([&] { (void)(*attachment)->Serve(Context::Background(), viewer.conn()); });
  viewer.Read(12);
  viewer.Send(Msg().Text("RFB 003.008\n").bytes());
  viewer.Read(2);
  viewer.Send(Msg().U8(1).bytes());
  viewer.Read(4);
  viewer.Send(Msg().U8(1).bytes());
  viewer.Read(24 + 4);
  viewer.Send(Request(false).bytes());
  ASSERT_EQ(viewer.Read(4 + 12 + kW * kH * 4).size(), 4 + 12 + kW * kH * 4);
  for (int i = 0; i < 10000 && !(*attachment)->Ready(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE((*attachment)->Ready());

  const std::size_t before = 13 + 1 + kOwnerSetup + 10;
  auto sent_to_server = [&](std::size_t n) {
    for (int i = 0; i < 10000 && server.ReceivedSoFar() < before + n; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return server.ReceivedSoFar() - before;
  };
  viewer.Send(Key(true, 0x61).bytes());          // a down: forwarded
  viewer.Send(Msg().U8(5).U8(1).U16(3).U16(2).bytes());  // left button at (3, 2): forwarded
  ASSERT_EQ(sent_to_server(8 + 6), 8u + 6u);
  EXPECT_TRUE((*attachment)->ReleaseObservedInput());  // the lease moves away
  ASSERT_EQ(sent_to_server(14 + 8 + 6), 28u);
  viewer.Send(Key(true, 0x62).bytes());                  // b down: swallowed
  viewer.Send(Key(false, 0x61).bytes());                 // a up: swallowed, b still held
  viewer.Send(Msg().U8(5).U8(0).U16(3).U16(2).bytes());  // button up: swallowed
  viewer.Send(Key(false, 0x62).bytes());                 // b up: neutral again, swallowed too
  viewer.Send(Key(true, 0x63).bytes());                  // c down: forwarded
  sent_to_server(28 + 8);
  EXPECT_TRUE((*owner)->Close());
  serving.join();
  Bytes got = server.Received();
  Bytes want = Msg()
                   .Append(Key(true, 0x61).bytes())
                   .U8(5).U8(1).U16(3).U16(2)
                   .Append(Key(false, 0x61).bytes())
                   .U8(5).U8(0).U16(3).U16(2)
                   .Append(Key(true, 0x63).bytes())
                   .take();
  ASSERT_EQ(got.size(), before + want.size());
  EXPECT_EQ(Bytes(got.begin() + before, got.end()), want);
}

// A resize inside an update restarts coverage; the next complete frame tells the viewer the new
// size first.
TEST(RFBOwner, ResizeThenFullFrame) {
  Rig rig;
  Msg resized = Msg().U8(0).U8(0).U16(2).Rect(0, 0, 10, 6, kEncodingDesktopSize).Rect(0, 0, 10, 6, 0);
  resized.Append(Pixels(0, 0, 10, 6, 5).bytes());
  Msg again = Msg().U8(0).U8(0).U16(1).Rect(0, 0, 10, 6, 0).Append(Pixels(0, 0, 10, 6, 6).bytes());
  Greet(rig.server);
  rig.server.Read(10).Send(resized.bytes()).Read(10).Send(again.bytes()).Stall();
  Msg frame = Msg().U8(0).U8(0).U16(2).Rect(0, 0, 10, 6, kEncodingDesktopSize).Rect(0, 0, 10, 6, 0);
  frame.Append(Pixels(0, 0, 10, 6, 6).bytes());
  Attach(rig.viewer);
  rig.viewer.Read(frame.size()).Stall();
  rig.Start(Context::Background());
  ASSERT_TRUE(rig.attachment);
  for (int i = 0; i < 10000 && !rig.attachment->Ready(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(rig.attachment->Ready());
  EXPECT_EQ(rig.End(), "closed");
  Bytes got = rig.viewer.Received();
  ASSERT_GE(got.size(), frame.size());
  EXPECT_EQ(Bytes(got.end() - frame.size(), got.end()), frame.bytes());
  Bytes asked = rig.server.Received();
  EXPECT_EQ(Bytes(asked.end() - 10, asked.end()), Request(false, 10, 6).bytes());
}

TEST(RFBOwner, TwoHundredFiftySeventhKeyRefused) {
  Rig rig;
  Greet(rig.server);
  rig.server.Stall();
  Msg keys;
  for (uint32_t k = 1; k <= 257; k++) keys.Append(Key(true, 0x1000 + k).bytes());
  rig.viewer.Read(12).Send(Msg().Text("RFB 003.008\n").bytes()).Read(2).Send(Msg().U8(1).bytes()).Read(4);
  rig.viewer.Send(Msg().U8(1).bytes()).Read(24 + 4).Send(keys.bytes()).Stall();
  rig.Start(Context::Background());
  ASSERT_TRUE(rig.attachment);
  rig.serving.join();
  EXPECT_TRUE(Is(rig.served.error(), ErrInvalidProtocol())) << rig.served.error().Text();
  EXPECT_EQ(rig.End(), "closed");
}


// Seeded random runs of reserve, serve, detach, viewer hang-ups and viewer faults: whatever the
// order, a detached or gone viewer drains within its bound, the next reservation then succeeds,
// a reservation over an undrained attachment is refused, and the owner still closes "closed".
TEST(RFBOwner, RandomAttachmentSequencesNeverStick) {
  constexpr auto kBound = std::chrono::seconds(10);
  for (unsigned seed = 1; seed <= 4; seed++) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    ScriptedServer server;
    Greet(server);
    server.Stall();
    Options o;
    o.Policy = "none";
    auto remote = Connect(Context::Background(), server.Start(), std::move(o));
    ASSERT_TRUE(remote);
    auto owner = NewViewerOwner(*remote, Context::Background());
    ASSERT_TRUE(owner);
    struct Live {
      std::shared_ptr<ViewerAttachment> attachment;
      int fd = -1;
      std::thread serving;
    };
    std::vector<Live> all;
    auto drained = [&](Live& l) {
      auto [ctx, cancel] = WithTimeout(Context::Background(), kBound);
      return bool(l.attachment->Drained().Wait(ctx));
    };
    for (int step = 0; step < 40; step++) {
      Live* last = all.empty() ? nullptr : &all.back();
      const bool free = last == nullptr || last->attachment->Drained().Fired();
      switch (rng() % 5) {
        case 0: {  // reserve, then detach before serving or serve a viewer through its handshake
          ViewerAuthority authority;
          authority.Current = [] { return true; };
          auto reserved = (*owner)->Reserve(authority);
          ASSERT_EQ(bool(reserved), free) << "step " << step;
          if (!reserved) break;
          Live l;
          l.attachment = *reserved;
          if (rng() % 4 == 0) {
            EXPECT_TRUE(l.attachment->BeginDetach().Fired());  // never served: drained at once
            int fds[2];
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
            ::close(fds[0]);
            EXPECT_FALSE(l.attachment->Serve(Context::Background(), std::shared_ptr<Conn>(NewFdConn(fds[1]))));
            all.push_back(std::move(l));
            break;
          }
          int fds[2];
          ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
          timeval limit{10, 0};
          ::setsockopt(fds[0], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
          l.fd = fds[0];
          std::shared_ptr<Conn> local(NewFdConn(fds[1]));
          l.serving = std::thread([a = l.attachment, local] { (void)a->Serve(Context::Background(), local); });
          auto read = [&](std::size_t n) {
            Bytes got(n);
            std::size_t have = 0;
            while (have < n) {
              ssize_t r = ::recv(l.fd, got.data() + have, n - have, 0);
              if (r <= 0) break;
              have += std::size_t(r);
            }
            return have;
          };
          auto send = [&](ByteView b) { (void)::send(l.fd, b.data(), b.size(), MSG_NOSIGNAL); };
          EXPECT_EQ(read(12), 12u);
          send(Msg().Text("RFB 003.008\n").bytes());
          EXPECT_EQ(read(2), 2u);
          send(Msg().U8(1).bytes());
          EXPECT_EQ(read(4), 4u);
          send(Msg().U8(1).bytes());
          EXPECT_EQ(read(24 + 4), 28u) << "step " << step;
          all.push_back(std::move(l));
          break;
        }
        case 1:  // the viewer hangs up
          if (last == nullptr || last->fd < 0) break;
          ::shutdown(last->fd, SHUT_RDWR);
          EXPECT_TRUE(drained(*last)) << "step " << step;
          break;
        case 2:  // the attachment is detached
          if (last == nullptr) break;
          last->attachment->BeginDetach();
          EXPECT_TRUE(drained(*last)) << "step " << step;
          break;
        case 3:  // the viewer sends a message type nobody knows
          if (last == nullptr || last->fd < 0) break;
          (void)::send(last->fd, Msg().U8(200).bytes().data(), 1, MSG_NOSIGNAL);
          EXPECT_TRUE(drained(*last)) << "step " << step;
          break;
        case 4:  // the viewer asks for an update: it stays attached
          if (last == nullptr || last->fd < 0) break;
          (void)::send(last->fd, Request(true).bytes().data(), 10, MSG_NOSIGNAL);
          break;
      }
    }
    EXPECT_TRUE((*owner)->Close());
    for (auto& l : all) {
      if (l.serving.joinable()) l.serving.join();
      EXPECT_TRUE(l.attachment->Drained().Fired());
      if (l.fd >= 0) ::close(l.fd);
    }
    auto outcome = (*remote)->Done()->Receive(Context::Background());
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->Code, "closed");
  }
}

}  // namespace
}  // namespace kiv::clients::rfbproxy
