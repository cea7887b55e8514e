#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/sync/ranked_mutex.h"
#include "clients/automation/automation.h"
#include "clients/rfbproxy/conn_testing.h"
#include "clients/rfbproxy/fdconn.h"
#include "clients/rfbproxy/owner.h"
#include "clients/rfbproxy/xvnc_testing.h"

namespace kiv::clients::rfbproxy {
namespace {

using automation::Generation;
using automation::Point;
using testing::Msg;

// One end of a socketpair the test reads and writes by hand.
class Hand {
 public:
  explicit Hand(int buffer = 0) {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    if (buffer > 0) {
      ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
      ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    }
    fd_ = fds[0];
    conn_ = NewFdConn(fds[1]);
  }
  ~Hand() { ::close(fd_); }
  std::unique_ptr<Conn> conn() { return std::move(conn_); }
  void Send(ByteView b) {
    for (std::size_t at = 0; at < b.size();) {
      ssize_t n = ::send(fd_, b.data() + at, b.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += std::size_t(n);
    }
  }
  // n bytes, waiting at most 10 s in all (fewer on a timeout or an end).
  Bytes Read(std::size_t n) {
    Bytes out(n);
    std::size_t got = 0;
    while (got < n) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10'000) != 1) break;
      ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
      if (r <= 0) break;
      got += std::size_t(r);
    }
    out.resize(got);
    return out;
  }
  bool Readable(int ms) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::unique_ptr<Conn> conn_;
};

constexpr unsigned kW = 16, kH = 8;

Msg Pixels(unsigned w, unsigned h, unsigned seed) {
  Msg m;
  for (unsigned i = 0; i < w * h; i++) m.U8((i * 7 + seed) & 0xff).U8((i * 13 + seed) & 0xff).U8(seed).U8(0);
  return m;
}
Msg FullUpdate(unsigned w, unsigned h, unsigned seed) {
  return std::move(Msg().U8(0).U8(0).U16(1).Rect(0, 0, w, h, 0).Append(Pixels(w, h, seed).bytes()));
}

// A session owned end to end: the server and the viewer are played by hand, the owner has
// published a first frame to the viewer, and an automation session is open on it.
struct Desk {
  Hand server;
  Hand viewer;
  std::shared_ptr<Remote> remote;
  std::shared_ptr<ViewerOwner> owner;
  std::shared_ptr<ViewerAttachment> attachment;
  std::shared_ptr<automation::Session> session;
  std::thread serving, draining;
  std::atomic<bool> current{true};
  // When set, the authority's currentness takes this lock, as a document's lifecycle check does.
  sync::RankedMutex* authority_lock = nullptr;
  unsigned w, h;

  explicit Desk(unsigned width = kW, unsigned height = kH, int server_buffer = 0)
      : server(server_buffer), w(width), h(height) {}

  void Start(const Context& ctx = Context::Background()) {
    server.Send(Msg().Text("RFB 003.008\n").U8(1).U8(1).U32(0).bytes());
    server.Send(Msg().U16(w).U16(h).Append(kRelayPixelFormat).U32(4).Text("desk").bytes());
    Options o;
    o.Policy = "none";
    auto r = Connect(Context::Background(), server.conn(), std::move(o));
    ASSERT_TRUE(r) << r.error().Text();
    remote = *r;
    auto made = NewViewerOwner(remote, ctx);
    ASSERT_TRUE(made) << made.error().Text();
    owner = *made;
    ViewerAuthority authority;
    authority.Current = [this] {
      if (authority_lock != nullptr) std::lock_guard hold(*authority_lock);
      return current.load();
    };
    authority.AuthorizeInput = [](const std::function<bool()>& step) { return step(); };
    auto reserved = owner->Reserve(authority);
    ASSERT_TRUE(reserved);
    attachment = *reserved;
    serving = std::thread([this, ctx, local = std::shared_ptr<Conn>(viewer.conn())] {
      (void)attachment->Serve(ctx, local);
    });
    viewer.Read(12);
    viewer.Send(Msg().Text("RFB 003.008\n").bytes());
    viewer.Read(2);
    viewer.Send(Msg().U8(1).bytes());
    viewer.Read(4);
    viewer.Send(Msg().U8(1).bytes());
    viewer.Read(24 + 4);
    viewer.Send(Msg().U8(2).U8(0).U16(3).S32(0).S32(kEncodingDesktopSize).S32(kEncodingCursor).bytes());
    viewer.Send(Msg().U8(3).U8(0).U16(0).U16(0).U16(w).U16(h).bytes());
    draining = std::thread([this] {
      std::byte sink[65536];
      while (::recv(viewer.fd(), sink, sizeof sink, 0) > 0) {
      }
    });
    ASSERT_EQ(server.Read(13 + 1 + 20 + 16).size(), 13u + 1 + 20 + 16);
    ASSERT_TRUE(AnswerRequest(FullUpdate(w, h, 1)));
    for (int i = 0; i < 10000 && !attachment->Ready(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(attachment->Ready());
    auto opened = attachment->AutomationTarget()->Open(Context::Background(), 7);
    ASSERT_TRUE(opened) << opened.error().Text();
    session = *opened;
    session->SetAdmission([](const std::function<Status()>& enqueue) { return enqueue(); });
  }

  // Reads the next request from the owner (skipping input) and answers it.
  bool AnswerRequest(const Msg& update) {
    for (;;) {
      auto m = NextMessage();
      if (m.empty()) return false;
      if (m[0] == std::byte{3}) break;
    }
    server.Send(update.bytes());
    return true;
  }

  // The next message the owner sent the server: a request (10 bytes), a key (8) or a pointer (6).
  Bytes NextMessage() {
    Bytes type = server.Read(1);
    if (type.empty()) return {};
    std::size_t n = type[0] == std::byte{3} ? 9 : type[0] == std::byte{4} ? 7 : type[0] == std::byte{5} ? 5 : 0;
    Bytes rest = server.Read(n);
    type.insert(type.end(), rest.begin(), rest.end());
    return type;
  }
  // The next n input messages, requests skipped.
  std::vector<Bytes> Inputs(std::size_t n) {
    std::vector<Bytes> out;
    while (out.size() < n) {
      auto m = NextMessage();
      if (m.empty()) break;
      if (m[0] != std::byte{3}) out.push_back(std::move(m));
    }
    return out;
  }

  Generation Current() {
    auto frame = session->Capture(Context::Background(), 0);
    EXPECT_TRUE(frame) << frame.error().Text();
    return frame ? frame->Generation : Generation{};
  }

  ~Desk() {
    if (session) session->Revoke();
    if (session) (void)session->Release(Context::Background());
    if (owner) owner->Close();
    if (serving.joinable()) serving.join();
    ::shutdown(viewer.fd(), SHUT_RDWR);
    if (draining.joinable()) draining.join();
  }
};

Bytes KeyMsg(bool down, uint32_t keysym) { return Msg().U8(4).U8(down ? 1 : 0).U16(0).U32(keysym).take(); }
Bytes PointerMsg(unsigned mask, unsigned x, unsigned y) { return Msg().U8(5).U8(mask).U16(x).U16(y).take(); }

TEST(RFBAutomation, ActionsBecomeExactEvents) {
  Desk desk;
  desk.Start();
  ASSERT_TRUE(desk.session);
  Generation g = desk.Current();
  using S = automation::Session;
  struct Row {
    const char* name;
    std::function<Status(S&)> act;
    std::vector<Bytes> want;
  };
  const Context bg = Context::Background();
  const Row rows[] = {
      {"right press", [&](S& s) { return s.Pointer(bg, 3, 2, automation::kButtonRight, true, g); }, {PointerMsg(4, 3, 2)}},
      {"middle press keeps right", [&](S& s) { return s.Pointer(bg, 4, 2, automation::kButtonMiddle, true, g); },
       {PointerMsg(6, 4, 2)}},
      {"move keeps both", [&](S& s) { return s.Move(bg, 5, 6, g); }, {PointerMsg(6, 5, 6)}},
      {"right release", [&](S& s) { return s.Pointer(bg, 5, 6, automation::kButtonRight, false, g); },
       {PointerMsg(2, 5, 6)}},
      {"middle release", [&](S& s) { return s.Pointer(bg, 5, 6, automation::kButtonMiddle, false, g); },
       {PointerMsg(0, 5, 6)}},
      {"double click", [&](S& s) { return s.DoubleClick(bg, 1, 1, g); },
       {PointerMsg(1, 1, 1), PointerMsg(0, 1, 1), PointerMsg(1, 1, 1), PointerMsg(0, 1, 1)}},
      {"drag", [&](S& s) { return s.Drag(bg, {{1, 1}, {8, 4}, {15, 7}}, g); },
       {PointerMsg(1, 1, 1), PointerMsg(1, 8, 4), PointerMsg(1, 15, 7), PointerMsg(0, 15, 7)}},
      {"scroll up 121", [&](S& s) { return s.Scroll(bg, 2, 3, 0, -121, g); },
       {PointerMsg(8, 2, 3), PointerMsg(0, 2, 3), PointerMsg(8, 2, 3), PointerMsg(0, 2, 3)}},
      {"scroll down 120 then right 1", [&](S& s) { return s.Scroll(bg, 2, 3, 1, 120, g); },
       {PointerMsg(16, 2, 3), PointerMsg(0, 2, 3), PointerMsg(64, 2, 3), PointerMsg(0, 2, 3)}},
      {"scroll left 240", [&](S& s) { return s.Scroll(bg, 2, 3, -240, 0, g); },
       {PointerMsg(32, 2, 3), PointerMsg(0, 2, 3), PointerMsg(32, 2, 3), PointerMsg(0, 2, 3)}},
      {"text a, line break, b", [&](S& s) { return s.Text(bg, "a\nb", g); },
       {KeyMsg(true, 0x61), KeyMsg(false, 0x61), KeyMsg(true, 0xFF0D), KeyMsg(false, 0xFF0D), KeyMsg(true, 0x62),
        KeyMsg(false, 0x62)}},
      {"text e acute, euro, tab, cr", [&](S& s) { return s.Text(bg, "\xC3\xA9\xE2\x82\xAC\t\r", g); },
       {KeyMsg(true, 0xE9), KeyMsg(false, 0xE9), KeyMsg(true, 0x10020AC), KeyMsg(false, 0x10020AC),
        KeyMsg(true, 0xFF09), KeyMsg(false, 0xFF09), KeyMsg(true, 0xFF0D), KeyMsg(false, 0xFF0D)}},
      {"chord ctrl shift t", [&](S& s) { return s.Chord(bg, {2, 3, 63}, g); },
       {KeyMsg(true, 0xFFE3), KeyMsg(true, 0xFFE1), KeyMsg(true, 0x74), KeyMsg(false, 0x74), KeyMsg(false, 0xFFE1),
        KeyMsg(false, 0xFFE3)}},
      {"chord f12, 9, backslash, rmeta", [&](S& s) { return s.Chord(bg, {43, 79, 85, 12}, g); },
       {KeyMsg(true, 0xFFC9), KeyMsg(true, 0x39), KeyMsg(true, 0x5C), KeyMsg(true, 0xFFEC), KeyMsg(false, 0xFFEC),
        KeyMsg(false, 0x5C), KeyMsg(false, 0x39), KeyMsg(false, 0xFFC9)}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Status acted = row.act(*desk.session);
    ASSERT_TRUE(acted) << acted.error().Text();
    EXPECT_EQ(desk.Inputs(row.want.size()), row.want);
  }
  EXPECT_TRUE(desk.session->Fence(bg));
}

TEST(RFBAutomation, InvalidActionsSendNothing) {
  Desk desk;
  desk.Start();
  ASSERT_TRUE(desk.session);
  Generation g = desk.Current();
  const Context bg = Context::Background();
  using S = automation::Session;
  std::vector<Point> long_drag(257, Point{1, 1});
  std::vector<automation::model::Key> many(17);
  for (std::size_t i = 0; i < many.size(); i++) many[i] = static_cast<automation::model::Key>(44 + i);
  const std::pair<const char*, std::function<Status(S&)>> rows[] = {
      {"button 4", [&](S& s) { return s.Pointer(bg, 1, 1, 4, true, g); }},
      {"button 0", [&](S& s) { return s.Pointer(bg, 1, 1, 0, true, g); }},
      {"point right of the frame", [&](S& s) { return s.Move(bg, kW, 0, g); }},
      {"point below the frame", [&](S& s) { return s.DoubleClick(bg, 0, kH, g); }},
      {"negative point", [&](S& s) { return s.Pointer(bg, -1, 0, 1, true, g); }},
      {"drag of one point", [&](S& s) { return s.Drag(bg, {{1, 1}}, g); }},
      {"drag of 257 points", [&](S& s) { return s.Drag(bg, long_drag, g); }},
      {"drag to x 4096", [&](S& s) { return s.Drag(bg, {{1, 1}, {4096, 1}}, g); }},
      {"drag leaving the frame", [&](S& s) { return s.Drag(bg, {{1, 1}, {kW, 1}}, g); }},
      {"scroll 32768", [&](S& s) { return s.Scroll(bg, 1, 1, 0, 32'768, g); }},
      {"scroll -32768", [&](S& s) { return s.Scroll(bg, 1, 1, -32'768, 0, g); }},
      {"empty text", [&](S& s) { return s.Text(bg, "", g); }},
      {"text of 4097 bytes", [&](S& s) { return s.Text(bg, std::string(4097, 'a'), g); }},
      {"control character", [&](S& s) { return s.Text(bg, "a\x01", g); }},
      {"delete character", [&](S& s) { return s.Text(bg, "\x7f", g); }},
      {"C1 control", [&](S& s) { return s.Text(bg, "\xC2\x85", g); }},
      {"broken UTF-8", [&](S& s) { return s.Text(bg, "a\xff", g); }},
      {"empty chord", [&](S& s) { return s.Chord(bg, {}, g); }},
      {"chord of 17", [&](S& s) { return s.Chord(bg, many, g); }},
      {"key 0", [&](S& s) { return s.Chord(bg, {0}, g); }},
      {"key 91", [&](S& s) { return s.Chord(bg, {91}, g); }},
      {"ctrl with lctrl", [&](S& s) { return s.Chord(bg, {2, 7}, g); }},
  };
  for (const auto& [name, act] : rows) {
    SCOPED_TRACE(name);
    Status acted = act(*desk.session);
    ASSERT_FALSE(acted);
    EXPECT_TRUE(Is(acted.error(), automation::ErrActionInvalid())) << acted.error().Text();
  }
  // Nothing reached the server: the next event there is this move.
  ASSERT_TRUE(desk.session->Move(bg, 2, 2, g));
  EXPECT_EQ(desk.Inputs(1), std::vector<Bytes>{PointerMsg(0, 2, 2)});
  // The largest allowed text and scroll pass: 8,192 key events, and 274 clicks each way.
  Status text = Ok(), scroll = Ok();
  std::thread acting([&] {
    text = desk.session->Text(bg, std::string(4096, 'z'), g);
    scroll = desk.session->Scroll(bg, 1, 1, -32'767, 32'767, g);
  });
  auto events = desk.Inputs(8192 + 4 * 274);
  acting.join();
  EXPECT_TRUE(text);
  EXPECT_TRUE(scroll);
  ASSERT_EQ(events.size(), 8192u + 4 * 274);
  EXPECT_EQ(events[8191], KeyMsg(false, 0x7a));
  EXPECT_EQ(events[8192], PointerMsg(16, 1, 1));
  EXPECT_EQ(events[8192 + 2 * 274], PointerMsg(32, 1, 1));
}

// Opening, admission and generations: each refusal is its own error, and a frame from before a
// resize is retired.
TEST(RFBAutomation, OpeningAdmissionAndGenerations) {
  Desk desk;
  desk.Start();
  ASSERT_TRUE(desk.session);
  const Context bg = Context::Background();
  auto target = desk.attachment->AutomationTarget();
  EXPECT_EQ(target->Protocol(), "vnc");
  auto second = target->Open(bg, 7);
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), automation::ErrUnavailable()));

  Generation g = desk.Current();
  EXPECT_EQ(g.Connection, 7u);
  EXPECT_EQ(g.Canvas, desk.attachment->identity());
  EXPECT_EQ(g.CanvasID, desk.attachment->identity());
  for (auto stale : {Generation{8, g.Canvas, g.Source, g.CanvasID}, Generation{7, g.Canvas + 1, g.Source, g.CanvasID},
                     Generation{7, g.Canvas, g.Source + 1, g.CanvasID}, Generation{7, g.Canvas, g.Source, 0}}) {
    Status moved = desk.session->Move(bg, 1, 1, stale);
    ASSERT_FALSE(moved);
    EXPECT_TRUE(Is(moved.error(), automation::ErrGenerationRetired())) << moved.error().Text();
  }
  const Error refusal = Error::New("no input lease");
  desk.session->SetAdmission([&](const std::function<Status()>&) -> Status { return Fail(refusal); });
  Status refused = desk.session->Move(bg, 1, 1, g);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().SameAs(refusal));
  desk.session->SetAdmission(nullptr);
  Status unadmitted = desk.session->Move(bg, 1, 1, g);
  ASSERT_FALSE(unadmitted);
  EXPECT_TRUE(Is(unadmitted.error(), automation::ErrUnavailable()));
  desk.session->SetAdmission([](const std::function<Status()>& enqueue) { return enqueue(); });

  // The server resizes: the old generation is retired, and once the new size is published a
  // fresh capture's generation acts.
  auto resized = Msg().U8(0).U8(0).U16(2).Rect(0, 0, 20, 10, kEncodingDesktopSize).Rect(0, 0, 20, 10, 0);
  resized.Append(Pixels(20, 10, 2).bytes());
  ASSERT_TRUE(desk.session->Move(bg, 1, 1, g));  // a capture asked for an update; answer it resized
  ASSERT_TRUE(desk.AnswerRequest(resized));
  ASSERT_TRUE(desk.AnswerRequest(FullUpdate(20, 10, 3)));
  Generation fresh = g;
  for (int i = 0; i < 1000 && fresh.Source == g.Source; i++) fresh = desk.Current();
  ASSERT_NE(fresh.Source, g.Source);
  Status old = desk.session->Move(bg, 1, 1, g);
  ASSERT_FALSE(old);
  EXPECT_TRUE(Is(old.error(), automation::ErrGenerationRetired())) << old.error().Text();
  EXPECT_TRUE(desk.session->Move(bg, 19, 9, fresh));

  // The viewer's authority lapses: the attachment is no longer current.
  desk.current = false;
  Status lapsed = desk.session->Move(bg, 1, 1, fresh);
  ASSERT_FALSE(lapsed);
  EXPECT_TRUE(Is(lapsed.error(), automation::ErrGenerationRetired()));
  auto unavailable = target->Open(bg, 9);
  EXPECT_FALSE(unavailable);
  desk.session->Revoke();
  Status after = desk.session->Move(bg, 1, 1, fresh);
  EXPECT_FALSE(after);
}

// The caller's admission may run the enqueue step under a lock ranked after the one the viewer's
// authority takes (a task's sign-in lock, and the document lifecycle): the step does not ask the
// authority, and the automation task still asks it before it writes: an authority that lapses
// inside the admission sends nothing.
TEST(RFBAutomation, TheEnqueueStepDoesNotAskTheAuthorityUnderTheAdmissionsLock) {
  sync::RankedMutex lifecycle(700, "lifecycle"), signin(1200, "signin");
  Desk desk;
  desk.authority_lock = &lifecycle;
  desk.Start();
  ASSERT_TRUE(desk.session);
  const Context bg = Context::Background();
  Generation g = desk.Current();
  std::atomic<bool> lapse_inside{false};
  desk.session->SetAdmission([&](const std::function<Status()>& enqueue) {
    std::lock_guard hold(signin);
    if (lapse_inside.load()) desk.current = false;
    return enqueue();
  });
  ASSERT_TRUE(desk.session->Move(bg, 3, 4, g));
  EXPECT_EQ(desk.Inputs(1), std::vector<Bytes>{PointerMsg(0, 3, 4)});

  lapse_inside = true;
  Status lapsed = desk.session->Move(bg, 5, 6, g);
  ASSERT_FALSE(lapsed);
  EXPECT_TRUE(Is(lapsed.error(), automation::ErrGenerationRetired())) << lapsed.error().Text();
  lapse_inside = false;
  desk.current = true;
  ASSERT_TRUE(desk.session->Move(bg, 7, 2, g));
  EXPECT_EQ(desk.Inputs(1), std::vector<Bytes>{PointerMsg(0, 7, 2)}) << "the lapsed move reached the server";
}

TEST(RFBAutomation, OpenRefusals) {
  Desk desk;
  desk.Start();
  ASSERT_TRUE(desk.session);
  auto target = desk.attachment->AutomationTarget();
  auto zero = target->Open(Context::Background(), 0);
  ASSERT_FALSE(zero);
  EXPECT_TRUE(Is(zero.error(), automation::ErrUnavailable()));
  auto [ended, cancel] = WithCancel(Context::Background());
  cancel();
  auto cancelled = target->Open(ended, 3);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(Is(cancelled.error(), automation::ErrUnavailable()));
  // Once the session has ended, its slot is free again.
  ASSERT_TRUE(desk.session->Release(Context::Background()));
  auto again = target->Open(Context::Background(), 3);
  ASSERT_TRUE(again) << again.error().Text();
  (*again)->Revoke();
  EXPECT_TRUE((*again)->Release(Context::Background()));
}

// Whoever saw Release return may tear down at once what the session refers to, so by then the
// session's own task may no longer hold it: its last reference would be let go late, on that
// task's thread.
TEST(RFBAutomation, AReleasedSessionIsNoLongerHeldByItsTask) {
  Desk desk;
  desk.Start();
  ASSERT_TRUE(desk.session);
  desk.session->Revoke();
  ASSERT_TRUE(desk.session->Release(Context::Background()));
  auto target = desk.attachment->AutomationTarget();
  for (int round = 0; round < 1000; ++round) {
    auto opened = target->Open(Context::Background(), 3);
    ASSERT_TRUE(opened) << "round " << round << ": " << opened.error().Text();
    (*opened)->Revoke();
    ASSERT_TRUE((*opened)->Release(Context::Background()));
    ASSERT_EQ(opened->use_count(), 1) << "round " << round;
  }
}

// Revoking releases what the automation holds at the server, and the viewer's own input is then
// swallowed until it lets go of what it holds.
TEST(RFBAutomation, RevokeReleasesHeldInput) {
  Desk desk;
  desk.Start();
  ASSERT_TRUE(desk.session);
  Generation g = desk.Current();
  const Context bg = Context::Background();
  ASSERT_TRUE(desk.session->Pointer(bg, 9, 3, automation::kButtonLeft, true, g));
  ASSERT_TRUE(desk.session->Pointer(bg, 9, 3, automation::kButtonMiddle, true, g));
  EXPECT_EQ(desk.Inputs(2), (std::vector<Bytes>{PointerMsg(1, 9, 3), PointerMsg(3, 9, 3)}));
  desk.viewer.Send(KeyMsg(true, 0x71));  // the viewer's own input still passes while it is authorized
  EXPECT_EQ(desk.Inputs(1), std::vector<Bytes>{KeyMsg(true, 0x71)});
  ASSERT_TRUE(desk.session->Release(bg));
  EXPECT_EQ(desk.Inputs(1), std::vector<Bytes>{PointerMsg(0, 9, 3)});
  desk.viewer.Send(KeyMsg(true, 0x77));   // swallowed: q is still held
  desk.viewer.Send(KeyMsg(false, 0x71));  // swallowed: w is still held
  desk.viewer.Send(KeyMsg(false, 0x77));  // neutral again, swallowed too
  desk.viewer.Send(KeyMsg(true, 0x65));   // forwarded
  EXPECT_EQ(desk.Inputs(1), std::vector<Bytes>{KeyMsg(true, 0x65)});
  // Released and revoked: actions are refused, and Fence answers as Release does.
  Status moved = desk.session->Move(bg, 1, 1, g);
  ASSERT_FALSE(moved);
  EXPECT_TRUE(Is(moved.error(), automation::ErrGenerationRetired()));
  EXPECT_TRUE(desk.session->Fence(bg));
}

// Screenshots: the PNG, decoded by an independent decoder, holds the committed pixels made
// opaque; capture sequences follow the floor; the owner keeps its encoding budget.
TEST(RFBAutomation, CaptureEncodesTheCommittedFrame) {
  Desk desk;
  desk.Start();
  ASSERT_TRUE(desk.session);
  const int64_t before = framebufferBudget::Reserved();
  auto first = desk.session->Capture(Context::Background(), 10);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->CaptureSeq, 11u);
  EXPECT_EQ(first->Width, kW);
  EXPECT_EQ(first->Height, kH);
  EXPECT_GE(first->PresentedSeq, 1u);
  EXPECT_EQ(framebufferBudget::Reserved() - before, 8 * int64_t{kW} * kH + 2'097'152);
  auto second = desk.session->Capture(Context::Background(), 0);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->CaptureSeq, 12u);
  EXPECT_EQ(framebufferBudget::Reserved() - before, 8 * int64_t{kW} * kH + 2'097'152);

  std::string decoded = testing::DecodePNG(first->PNG);
  Bytes want = Pixels(kW, kH, 1).take();
  for (std::size_t i = 3; i < want.size(); i += 4) want[i] = std::byte{255};
  ASSERT_EQ(decoded.size(), want.size());
  EXPECT_EQ(std::memcmp(decoded.data(), want.data(), want.size()), 0);

  // A cancelled capture returns the context's error.
  auto [ended, cancel] = WithCancel(Context::Background());
  cancel();
  auto cancelled = desk.session->Capture(ended, 0);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().SameAs(*ended.Err())) << cancelled.error().Text();
  desk.session->Revoke();
  auto revoked = desk.session->Capture(Context::Background(), 0);
  ASSERT_FALSE(revoked);
  EXPECT_TRUE(Is(revoked.error(), automation::ErrGenerationRetired()));
}

// At 1920×1080 a capture keeps 18,685,952 bytes for the owner and takes 10,391,552 more while
// it encodes: it passes with exactly that much left in the budget, and not with a byte less.
TEST(RFBAutomation, CaptureBudgetAtFullHD) {
  for (int64_t short_by : {int64_t{0}, int64_t{1}}) {
    SCOPED_TRACE(short_by);
    Desk desk(1920, 1080);
    desk.Start();
    ASSERT_TRUE(desk.session);
    const int64_t spare = framebufferBudget::kLimit - framebufferBudget::Reserved() - (18'685'952 + 10'391'552) + short_by;
    ASSERT_TRUE(framebufferBudget::Reserve(spare));
    auto frame = desk.session->Capture(Context::Background(), 0);
    if (short_by == 0) {
      EXPECT_TRUE(frame) << frame.error().Text();
    } else {
      ASSERT_FALSE(frame);
      EXPECT_TRUE(Is(frame.error(), ErrFramebufferBudgetExhausted())) << frame.error().Text();
    }
    framebufferBudget::Return(spare);
  }
}

// Waits until the bytes queued towards `fd` stop growing: the writer on the other side is then
// blocked on the full socket rather than still on its way there (a loaded machine can hold a
// writer back for a while before its buffer fills).
bool WriterStalled(int fd) {
  int last = -1;
  int same = 0;
  for (int i = 0; i < 1000; i++) {
    int queued = 0;
    if (::ioctl(fd, FIONREAD, &queued) != 0) return false;
    same = queued == last && queued > 0 ? same + 1 : 0;
    if (same >= 20) return true;
    last = queued;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The queue takes 32 batches and 1,048,576 accounted bytes while the automation task is stuck
// writing to a server that does not read; Release then gives up at its deadline.
TEST(RFBAutomation, QueueBoundsAndReleaseOnAStalledServer) {
  struct Row {
    const char* name;
    int texts;  // batches of 4,096 characters: 262,144 accounted bytes each
    int moves;  // batches of one move: 40 bytes each
  };
  for (const Row& row : {Row{"32 batches", 0, 32}, Row{"1,048,576 bytes", 4, 0}}) {
    SCOPED_TRACE(row.name);
    FakeClock clock;
    Desk desk(kW, kH, 4096);
    desk.Start();
    ASSERT_TRUE(desk.session);
    Generation g = desk.Current();
    // Each submission stops waiting as soon as its batch is queued.
    Status step = Ok();
    auto submit = [&](const std::function<Status(const Context&)>& act) {
      auto [ctx, cancel] = WithCancel(Context::Background());
      desk.session->SetAdmission([&, c = &cancel](const std::function<Status()>& enqueue) {
        step = enqueue();
        (*c)();
        return step;
      });
      (void)act(ctx);
      return step;
    };
    // The first long text is taken by the task, which is then stuck in a write.
    ASSERT_TRUE(submit([&](const Context& c) { return desk.session->Text(c, std::string(4096, 'x'), g); }));
    // A key event at the server means the task has taken the batch; the socket then stops it.
    ASSERT_EQ(desk.Inputs(1).size(), 1u);
    for (int i = 0; i < row.texts; i++) {
      Status queued = submit([&](const Context& c) { return desk.session->Text(c, std::string(4096, 'y'), g); });
      ASSERT_TRUE(queued) << i << ": " << queued.error().Text();
    }
    for (int i = 0; i < row.moves; i++) {
      Status queued = submit([&](const Context& c) { return desk.session->Move(c, 1, 1, g); });
      ASSERT_TRUE(queued) << i << ": " << queued.error().Text();
    }
    Status over = submit([&](const Context& c) { return desk.session->Move(c, 1, 1, g); });
    ASSERT_FALSE(over);
    EXPECT_TRUE(Is(over.error(), automation::ErrUnavailable())) << over.error().Text();
    if (row.moves == 32) {  // a fence finds no room either
      Status fence = desk.session->Fence(Context::Background());
      ASSERT_FALSE(fence);
      EXPECT_TRUE(Is(fence.error(), automation::ErrUnavailable()));
    }
    ASSERT_TRUE(WriterStalled(desk.server.fd()));
    auto [deadline, cancel] = WithTimeout(Context::Background(clock), std::chrono::seconds(1));
    std::thread advance([&] {
      clock.WaitForTimers(1);
      clock.Advance(std::chrono::seconds(1));
    });
    Status released = desk.session->Release(deadline);
    advance.join();
    ASSERT_FALSE(released);
    EXPECT_TRUE(Is(released.error(), automation::ErrInputDrainPending())) << released.error().Text();
    desk.owner->Close();  // ends the stuck write; the session then ends
    EXPECT_TRUE(desk.session->Release(Context::Background()));
  }
}

}  // namespace
}  // namespace kiv::clients::rfbproxy
