// The shadow library as the worker drives it, loaded from its built file: a raw socket with a
// wrong ticket is bracketed and refused; xfreerdp, behind a loopback relay that presents the
// preface, authenticates by NLA against the SAM file over TLS with the given certificate, and the
// worker hears consume, authenticated with the consumed id, and closed while the descriptor is
// still open. A whole session shows the pixel section's frames in the client's window exactly,
// as xwd reads that window from the client's display.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "host/shadow/client_testing.h"
#include "host/shadow/frames_testing.h"
#include "p2p/outbound/outbound_testing.h"
#include "platform/module/module.h"
#include "platform/module/packagecopy.h"
#include "p2p/streamhost/provider_testing.h"
#include "p2p/streamhost/shadow_testing.h"

// FreeRDP 2's server keeps each connection's certificate and key, read in its TLS accept, and
// parts of its NLA state after the peer is freed; those are its own, not this library's. The
// package's copies are gone from disk when the leaks are read, so their frames have no names: the
// whole FreeRDP copy is excused there (the test on the system's libraries checks the peer's own
// life by the narrower rule).
// OpenSSL is built without frame pointers: only the slow unwinder reaches FreeRDP's frames.
extern "C" const char* __lsan_default_suppressions() { return "leak:tls_accept\nleak:libwinpr2.so\nleak:winpr3.dll\nleak:freerdp-server3.dll\n"; }
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace {

namespace fs = std::filesystem;
using kiv::host::shadow::testing::Connect;
using kiv::host::shadow::testing::Material;
using kiv::host::shadow::testing::Output;
using kiv::host::shadow::testing::Relay;
using kiv::host::shadow::testing::WindowImage;
using kiv::p2p::outbound::testing::Process;

constexpr const char* kTicketMagic = "KIVSI001";
constexpr uint16_t kPort = 3391;

struct Event {
  std::string what;
  int fd;
  std::string id;
  bool fd_open;
};

std::mutex g_mu;
std::vector<Event> g_events;  // under g_mu
std::string g_ticket;         // the 32 bytes consume admits
const std::string kID(16, '\x5a');

void Record(const std::string& what, uintptr_t fd, const std::string& id = {}) {
  std::lock_guard lock(g_mu);
  g_events.push_back({what, static_cast<int>(fd), id, ::fcntl(static_cast<int>(fd), F_GETFD) >= 0});
}

uintptr_t OnBegin(uintptr_t fd) {
  Record("begin", fd);
  return 1;
}
uintptr_t OnEnd(uintptr_t fd) {
  Record("end", fd);
  return 0;
}
uintptr_t OnConsume(uintptr_t fd, uintptr_t preface, uintptr_t out) {
  std::string p(reinterpret_cast<const char*>(preface), 40);
  std::string ticket;
  {
    std::lock_guard lock(g_mu);
    ticket = g_ticket;
  }
  const bool ok = p.compare(0, 8, kTicketMagic) == 0 && p.substr(8) == ticket;
  Record(ok ? "consume" : "consume-refused", fd);
  if (!ok) return 0;
  std::memcpy(reinterpret_cast<void*>(out), kID.data(), 16);
  return 1;
}
uintptr_t OnAuthenticated(uintptr_t fd, uintptr_t id) {
  Record("authenticated", fd, std::string(reinterpret_cast<const char*>(id), 16));
  return 1;
}
uintptr_t OnClosed(uintptr_t fd, uintptr_t id) {
  Record("closed", fd, std::string(reinterpret_cast<const char*>(id), 16));
  return 0;
}
// view answers as g_view says and counts its calls.
std::atomic<bool> g_view{true};
std::atomic<int> g_views{0};
uintptr_t OnView(uintptr_t id) {
  g_views++;
  if (std::string(reinterpret_cast<const char*>(id), 16) != kID) return 0;
  return g_view.load() ? 1 : 0;
}
uintptr_t OnInput(uintptr_t id, uintptr_t kind, uintptr_t p1, uintptr_t p2, uintptr_t) {
  std::lock_guard lock(g_mu);
  g_events.push_back({"input " + std::to_string(kind) + " " + std::to_string(p1) + " " + std::to_string(p2), -1,
                      std::string(reinterpret_cast<const char*>(id), 16), false});
  return 1;
}
uintptr_t OnCurrent() { return 1; }

std::vector<Event> Events() {
  std::lock_guard lock(g_mu);
  return g_events;
}

std::string Names(const std::vector<Event>& events) {
  std::string out;
  for (const Event& e : events) out += (out.empty() ? "" : " ") + e.what;
  return out;
}

// The pixel section the library reads, written as the agent writes it.
kiv::host::shadow::testing::SectionWriter* g_section = nullptr;

// The 152-byte block with the callbacks above, for a 640 x 480 desktop.
std::vector<std::byte> Block(uint32_t size = 152, uint32_t version = 1) {
  std::vector<std::byte> b(152);
  auto put32 = [&](size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); };
  auto put64 = [&](size_t at, uint64_t v) { std::memcpy(b.data() + at, &v, 8); };
  put32(0, size);
  put32(4, version);
  put32(8, 640);
  put32(12, 480);
  put64(16, static_cast<uint64_t>(g_section->reader()));
  const void* cbs[8] = {reinterpret_cast<void*>(OnBegin),         reinterpret_cast<void*>(OnEnd),
                        reinterpret_cast<void*>(OnConsume),       reinterpret_cast<void*>(OnAuthenticated),
                        reinterpret_cast<void*>(OnClosed),        reinterpret_cast<void*>(OnView),
                        reinterpret_cast<void*>(OnInput),         reinterpret_cast<void*>(OnCurrent)};
  for (size_t i = 0; i < 8; ++i) put64(88 + 8 * i, reinterpret_cast<uint64_t>(cbs[i]));
  return b;
}

using Export1 = uintptr_t (*)(uintptr_t);
using StartExport = uintptr_t (*)(uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t);

class ShadowLibrary : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Port 3391 is the library's own: the test takes a network namespace of its own for it.
    ASSERT_TRUE(kiv::p2p::streamhost::testing::EnterOwnNetworkNamespace());
    g_section = new kiv::host::shadow::testing::SectionWriter();
    ASSERT_TRUE(g_section->valid());
    handle = ::dlopen(KIV_SHADOW_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << ::dlerror();
  }
  Export1 Sym(const char* name) { return reinterpret_cast<Export1>(::dlsym(handle, name)); }

  void SetUp() override {
    char tmpl[] = "/tmp/kivshadow-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    std::string why;
    auto material = Material::Make(dir, password, &why);
    ASSERT_TRUE(material.has_value()) << why;
    fingerprint = material->fingerprint;
    {
      std::lock_guard lock(g_mu);
      g_events.clear();
      g_ticket = std::string(32, '\x07');
    }
  }
  void TearDown() override { fs::remove_all(dir); }

  // xfreerdp +auth-only through a relay presenting the preface; its exit status text, "0" on
  // success.
  std::string AuthOnly(const std::string& display, const std::string& pass, const std::string& preface) {
    Relay relay(preface, kPort);
    Process client({"env", "DISPLAY=:" + display, "HOME=" + dir, "XDG_CONFIG_HOME=" + dir + "/client", "xfreerdp",
                    "+auth-only", "/v:127.0.0.1:" + std::to_string(relay.port()), "/sec:nla", "/u:kivshadow",
                    "/p:" + pass, "/cert:fingerprint:sha256:" + fingerprint});
    const std::string marker = "Authentication only, exit status ";
    if (!client.started() || !client.WaitForOutput(marker, 30'000)) return "no verdict:\n" + client.Output();
    const std::string out = client.Output();
    const size_t at = out.find(marker);
    return out.substr(at + marker.size(), out.find('\n', at) - at - marker.size());
  }

  // The start export's answer for the test's root, SAM file, certificate and key.
  uintptr_t StartWithMaterial(StartExport start, uintptr_t owner) const {
    const std::string root = dir, sam = dir + "/shadow-auth.sam", cert = dir + "/shadow.crt", key = dir + "/shadow.key";
    auto addr = [](const std::string& s) { return reinterpret_cast<uintptr_t>(s.c_str()); };
    return start(owner, addr(root), addr(sam), addr(cert), addr(key));
  }

  static inline void* handle = nullptr;
  std::string dir, fingerprint;
  const std::string password = "Correct-Horse-7";
};

TEST_F(ShadowLibrary, ServesNLAForAnAdmittedSocketAndBracketsEverySocket) {
  auto prepare = Sym("kiv_stream_worker_prepare");
  auto start = reinterpret_cast<StartExport>(::dlsym(handle, "kiv_stream_worker_start"));
  auto alive = Sym("kiv_stream_worker_alive");
  auto fence = Sym("kiv_stream_worker_fence");
  auto destroy = Sym("kiv_stream_worker_destroy");
  auto quiesce = Sym("kiv_stream_worker_quiesce");
  auto failure = Sym("kiv_stream_worker_failure");
  ASSERT_TRUE(prepare && start && alive && fence && destroy && quiesce && failure);

  // Blocks of another size or version, or none, are refused; the first good one is the owner.
  EXPECT_EQ(prepare(0), 0U);
  EXPECT_EQ(prepare(reinterpret_cast<uintptr_t>(Block(151).data())), 0U);
  EXPECT_EQ(prepare(reinterpret_cast<uintptr_t>(Block(152, 2).data())), 0U);
  const uintptr_t owner = prepare(reinterpret_cast<uintptr_t>(Block().data()));
  ASSERT_NE(owner, 0U);
  EXPECT_EQ(prepare(reinterpret_cast<uintptr_t>(Block().data())), 0U);  // prepare comes once
  EXPECT_EQ(alive(owner), 0U);
  const std::string root = dir, sam = dir + "/shadow-auth.sam", cert = dir + "/shadow.crt", key = dir + "/shadow.key";
  auto addr = [](const std::string& s) { return reinterpret_cast<uintptr_t>(s.c_str()); };
  ASSERT_EQ(start(owner, addr(root), addr(sam), addr(cert), addr(key)), 1U);
  EXPECT_EQ(alive(owner), 1U);
  EXPECT_EQ(failure(owner), 0U);
  EXPECT_EQ(start(owner, addr(root), addr(sam), addr(cert), addr(key)), 0U);  // already listening

  // A raw socket with a wrong ticket: begin, the refused consume, end; never closed; the
  // library closes the socket.
  int raw = Connect(kPort);
  ASSERT_GE(raw, 0);
  const std::string wrong = std::string(kTicketMagic) + std::string(32, '\x08');
  ASSERT_EQ(::send(raw, wrong.data(), wrong.size(), MSG_NOSIGNAL), 40);
  char c;
  pollfd p{raw, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10'000), 1);
  EXPECT_EQ(::recv(raw, &c, 1, 0), 0);
  ::close(raw);
  ASSERT_TRUE(kiv::p2p::streamhost::testing::Eventually([] { return Events().size() >= 3; }));
  EXPECT_EQ(Names(Events()), "begin consume-refused end");

  // A socket that ends inside its preface: begin and end, no consume.
  {
    std::lock_guard lock(g_mu);
    g_events.clear();
  }
  int half = Connect(kPort);
  ASSERT_GE(half, 0);
  ASSERT_EQ(::send(half, "KIVSI001", 8, MSG_NOSIGNAL), 8);
  ::shutdown(half, SHUT_WR);
  ASSERT_TRUE(kiv::p2p::streamhost::testing::Eventually([] { return Events().size() >= 2; }));
  ::close(half);
  EXPECT_EQ(Names(Events()), "begin end");

  // xfreerdp with the right ticket and password.
  std::string display;
  auto xvfb = kiv::p2p::streamhost::testing::StartXvfb(&display);
  ASSERT_FALSE(display.empty()) << (xvfb ? xvfb->Output() : "");
  const std::string preface = std::string(kTicketMagic) + std::string(32, '\x07');
  {
    std::lock_guard lock(g_mu);
    g_events.clear();
  }
  EXPECT_EQ(AuthOnly(display, password, preface), "0");
  ASSERT_TRUE(kiv::p2p::streamhost::testing::Eventually([] { return Events().size() >= 5; })) << Names(Events());
  auto events = Events();
  EXPECT_EQ(Names(events), "begin consume end authenticated closed");
  if (events.size() == 5) {
    for (const Event& e : events) EXPECT_EQ(e.fd, events[0].fd);
    EXPECT_EQ(events[3].id, kID);
    EXPECT_EQ(events[4].id, kID);
    EXPECT_TRUE(events[4].fd_open) << "closed came after the descriptor was closed";
  }

  // A wrong password: no authenticated, still closed.
  {
    std::lock_guard lock(g_mu);
    g_events.clear();
  }
  EXPECT_NE(AuthOnly(display, "Wrong-Horse-7", preface), "0");
  ASSERT_TRUE(kiv::p2p::streamhost::testing::Eventually([] { return Events().size() >= 4; })) << Names(Events());
  EXPECT_EQ(Names(Events()), "begin consume end closed");
  EXPECT_EQ(quiesce(owner), 1U);

  // A whole session: a key typed into the client's window reaches the input callback as its
  // scan code, down and up, with the connection's id.
  {
    std::lock_guard lock(g_mu);
    g_events.clear();
  }
  {
    Relay relay(preface, kPort);
    Process client({"env", "DISPLAY=:" + display, "HOME=" + dir, "XDG_CONFIG_HOME=" + dir + "/client", "xfreerdp",
                    "/v:127.0.0.1:" + std::to_string(relay.port()), "/sec:nla", "/u:kivshadow", "/p:" + password,
                    "/cert:fingerprint:sha256:" + fingerprint, "/size:640x480", "-grab-keyboard"});
    ASSERT_TRUE(kiv::p2p::streamhost::testing::Eventually([] { return Names(Events()).find("authenticated") != std::string::npos; }))
        << client.Output();
    const std::string typed = "env DISPLAY=:" + display +
                              " sh -c 'for i in 1 2 3 4 5 6 7 8 9 10; do w=$(xdotool search --name FreeRDP | head -1); "
                              "[ -n \"$w\" ] && break; sleep 1; done; xdotool windowfocus --sync $w; xdotool key a'";
    EXPECT_EQ(std::system(typed.c_str()), 0);
    const bool typed_seen = kiv::p2p::streamhost::testing::Eventually([] {
      auto names = Names(Events());
      return names.find("input 1 30 0") != std::string::npos && names.find("input 1 30 1") != std::string::npos;
    });
    EXPECT_TRUE(typed_seen) << Names(Events()) << "\n" << client.Output();
    for (const Event& e : Events()) {
      if (e.what.rfind("input", 0) == 0) {
        EXPECT_EQ(e.id, kID);
      }
    }
  }
  ASSERT_TRUE(kiv::p2p::streamhost::testing::Eventually([] { return Names(Events()).find("closed") != std::string::npos; }));

  // A socket still silent when the fence comes is ended and closed at once.
  {
    std::lock_guard lock(g_mu);
    g_events.clear();
  }
  int silent = Connect(kPort);
  ASSERT_GE(silent, 0);
  ASSERT_TRUE(kiv::p2p::streamhost::testing::Eventually([] { return Events().size() >= 1; }));

  // Fenced: not alive, nothing accepted; destroyed, the port is free again.
  fence(owner);
  ASSERT_TRUE(kiv::p2p::streamhost::testing::Eventually([] { return Events().size() >= 2; }));
  EXPECT_EQ(Names(Events()), "begin end");
  pollfd s{silent, POLLIN, 0};
  ASSERT_EQ(::poll(&s, 1, 10'000), 1);
  EXPECT_EQ(::recv(silent, &c, 1, 0), 0);
  ::close(silent);
  fence(owner);
  EXPECT_EQ(alive(owner), 0U);
  ASSERT_TRUE(kiv::p2p::streamhost::testing::Eventually([&] { return destroy(owner) == 1; }));
  EXPECT_EQ(Connect(kPort), -1);
}

// With every descriptor of the process taken, a waiting connection cannot be accepted: the
// acceptor waits for descriptors to come back instead of spinning on the readable listener, and
// takes the connection once they do.
TEST_F(ShadowLibrary, OutOfDescriptorsTheAcceptorWaitsAndThenTakesTheConnection) {
  // A server is prepared once per process: this test runs a copy of the library of its own.
  const std::string copy = dir + "/descriptors-shadow3.dll";
  fs::copy_file(KIV_SHADOW_LIBRARY, copy);
  void* own = ::dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(own, nullptr) << ::dlerror();
  auto prepare = reinterpret_cast<Export1>(::dlsym(own, "kiv_stream_worker_prepare"));
  auto start = reinterpret_cast<StartExport>(::dlsym(own, "kiv_stream_worker_start"));
  auto fence = reinterpret_cast<Export1>(::dlsym(own, "kiv_stream_worker_fence"));
  auto destroy = reinterpret_cast<Export1>(::dlsym(own, "kiv_stream_worker_destroy"));
  ASSERT_TRUE(prepare && start && fence && destroy);
  g_section->Clear();
  const uintptr_t owner = prepare(reinterpret_cast<uintptr_t>(Block().data()));
  ASSERT_NE(owner, 0U);
  ASSERT_EQ(StartWithMaterial(start, owner), 1U);

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 512;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (;;) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    fillers.push_back(fd);
  }
  ASSERT_EQ(errno, EMFILE);
  ASSERT_FALSE(fillers.empty());
  ::close(fillers.back());  // the one the client's socket takes
  fillers.pop_back();
  int client = Connect(kPort);
  ASSERT_GE(client, 0);

  timespec cpu0{}, cpu1{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu0);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu1);
  const double cpu_ms = (cpu1.tv_sec - cpu0.tv_sec) * 1e3 + (cpu1.tv_nsec - cpu0.tv_nsec) / 1e6;
  const bool begun_early = !Events().empty();

  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_FALSE(begun_early);
  EXPECT_LT(cpu_ms, 150.0) << "the process burnt " << cpu_ms << " ms of CPU in 600 ms while out of descriptors";
  ASSERT_TRUE(kiv::p2p::streamhost::testing::Eventually([] { return !Events().empty(); }));
  EXPECT_EQ(Events().front().what, "begin");
  ::close(client);
  fence(owner);
  ASSERT_TRUE(kiv::p2p::streamhost::testing::Eventually([&] { return destroy(owner) == 1; }));
}

// Polls cond, which runs programs and so takes a while each time, for up to 30 s of real time.
bool WaitFor(const std::function<bool()>& cond) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

// The client's window as xwd reads it from the client's display, named here by its number.
WindowImage ReadClientWindow(const std::string& display) {
  return kiv::host::shadow::testing::ReadClientWindow(":" + display);
}

// Empty when the window shows exactly the frame of this pattern, else what differs.
std::string Differs(const WindowImage& img, uint32_t width, uint32_t height, const std::vector<uint8_t>& frame) {
  if (!img.error.empty()) return img.error;
  if (img.width != width || img.height != height) {
    return "window " + std::to_string(img.width) + "x" + std::to_string(img.height);
  }
  size_t wrong = 0, first = 0;
  for (size_t i = 0; i < img.pixels.size(); ++i) {
    uint32_t v;
    std::memcpy(&v, frame.data() + i * 4, 4);
    if ((v & 0xffffff) != img.pixels[i] && wrong++ == 0) first = i;
  }
  if (wrong == 0) return {};
  uint32_t want;
  std::memcpy(&want, frame.data() + first * 4, 4);
  char shown[64];
  std::snprintf(shown, sizeof(shown), ": 0x%06x, not 0x%06x", img.pixels[first], want & 0xffffff);
  return std::to_string(wrong) + " pixels differ, the first at (" + std::to_string(first % width) + ", " +
         std::to_string(first / width) + ")" + shown;
}

// A whole session shows the section's frames: the client's window holds exactly the published
// pixels (the client asked for another size and gets the frames'); a frame `view` refuses is
// not sent; a cleared header sends nothing; a frame changing only in part, and one of a new
// size, are shown exactly; a complete publication that is no frame header is the library's
// header failure.
TEST_F(ShadowLibrary, TheClientShowsThePublishedFramesExactly) {
  using kiv::host::shadow::testing::Pattern;
  auto prepare = Sym("kiv_stream_worker_prepare");
  auto start = reinterpret_cast<StartExport>(::dlsym(handle, "kiv_stream_worker_start"));
  auto alive = Sym("kiv_stream_worker_alive");
  auto failure = Sym("kiv_stream_worker_failure");
  auto destroy = Sym("kiv_stream_worker_destroy");
  // The first test's server is destroyed; a new one is prepared only in a new process, so this
  // test runs the library as a package copy of its own.
  const std::string copy = dir + "/frames-shadow3.dll";
  fs::copy_file(KIV_SHADOW_LIBRARY, copy);
  void* own = ::dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(own, nullptr) << ::dlerror();
  prepare = reinterpret_cast<Export1>(::dlsym(own, "kiv_stream_worker_prepare"));
  start = reinterpret_cast<StartExport>(::dlsym(own, "kiv_stream_worker_start"));
  alive = reinterpret_cast<Export1>(::dlsym(own, "kiv_stream_worker_alive"));
  failure = reinterpret_cast<Export1>(::dlsym(own, "kiv_stream_worker_failure"));
  destroy = reinterpret_cast<Export1>(::dlsym(own, "kiv_stream_worker_destroy"));
  ASSERT_TRUE(prepare && start && alive && failure && destroy);

  g_section->Clear();
  const auto a = Pattern(640, 480, 1);
  g_section->Publish(2, 640, 480, a);
  g_view = true;
  const uintptr_t owner = prepare(reinterpret_cast<uintptr_t>(Block().data()));
  ASSERT_NE(owner, 0U);
  ASSERT_EQ(StartWithMaterial(start, owner), 1U);

  std::string display;
  auto xvfb = kiv::p2p::streamhost::testing::StartXvfb(&display);
  ASSERT_FALSE(display.empty()) << (xvfb ? xvfb->Output() : "");
  using kiv::p2p::streamhost::testing::Eventually;
  {
    Relay relay(std::string(kTicketMagic) + std::string(32, '\x07'), kPort);
    Process client({"env", "DISPLAY=:" + display, "HOME=" + dir, "XDG_CONFIG_HOME=" + dir + "/client", "xfreerdp",
                    "/v:127.0.0.1:" + std::to_string(relay.port()), "/sec:nla", "/u:kivshadow", "/p:" + password,
                    "/cert:fingerprint:sha256:" + fingerprint, "/size:600x400", "/bpp:32"});
    std::string why;
    const bool shown_a = WaitFor([&] { return (why = Differs(ReadClientWindow(display), 640, 480, a)).empty(); });
    if (!shown_a) client.WaitForOutput("\x01", 2000);
    ASSERT_TRUE(shown_a) << why << "\n" << client.Output();

    // view refuses: the next frame is asked about again and again, and never sent.
    g_view = false;
    const auto b = Pattern(640, 480, 2);
    const int before_b = g_views.load();
    g_section->Publish(4, 640, 480, b);
    ASSERT_TRUE(Eventually([&] { return g_views.load() >= before_b + 3; }));
    EXPECT_EQ(Differs(ReadClientWindow(display), 640, 480, a), "");

    // Withdrawn while refused: once allowed, nothing is asked about or sent.
    g_section->Clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a step that read b has asked by now
    const int after_clear = g_views.load();
    g_view = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // a window for a send that must not come
    EXPECT_EQ(g_views.load(), after_clear);
    EXPECT_EQ(Differs(ReadClientWindow(display), 640, 480, a), "");

    // The next frame is shown; then one that changes only a small block of it.
    const auto c = Pattern(640, 480, 3);
    g_section->Publish(6, 640, 480, c);
    ASSERT_TRUE(WaitFor([&] { return (why = Differs(ReadClientWindow(display), 640, 480, c)).empty(); })) << why;
    auto d = c;
    for (uint32_t y = 300; y < 310; ++y) {
      for (uint32_t x = 500; x < 517; ++x) std::memset(d.data() + (size_t{y} * 640 + x) * 4, 0x5a, 4);
    }
    g_section->Publish(8, 640, 480, d);
    ASSERT_TRUE(WaitFor([&] { return (why = Differs(ReadClientWindow(display), 640, 480, d)).empty(); })) << why;

    // The desktop changes size: the client takes the new size and shows the frame exactly.
    const auto e = Pattern(320, 240, 5);
    g_section->Publish(10, 320, 240, e);
    ASSERT_TRUE(WaitFor([&] { return (why = Differs(ReadClientWindow(display), 320, 240, e)).empty(); })) << why;

    // A complete publication with a wrong magic: the header failure, and nothing more is sent.
    EXPECT_EQ(failure(owner), 0U);
    g_section->Publish(12, 320, 240, Pattern(320, 240, 6), [] { g_section->Poke(88, "KIVPX001", 8); });
    ASSERT_TRUE(Eventually([&] { return failure(owner) == 1; }));
    EXPECT_EQ(alive(owner), 0U);
    EXPECT_EQ(Differs(ReadClientWindow(display), 320, 240, e), "");
  }
  ASSERT_TRUE(Eventually([&] { return destroy(owner) == 1; }));
}

// A client of the frames' own size takes the first frame without a change of size, and may
// find it waiting behind the end of the connection sequence, before its drawing is set up. The
// frame never changes afterwards: what the client shows must still come to equal it.
TEST_F(ShadowLibrary, AClientThatFindsTheFirstFrameWaitingWithTheActivationShowsItWhole) {
  const std::string copy = dir + "/first-shadow3.dll";
  fs::copy_file(KIV_SHADOW_LIBRARY, copy);
  void* own = ::dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(own, nullptr) << ::dlerror();
  auto prepare = reinterpret_cast<Export1>(::dlsym(own, "kiv_stream_worker_prepare"));
  auto start = reinterpret_cast<StartExport>(::dlsym(own, "kiv_stream_worker_start"));
  auto destroy = reinterpret_cast<Export1>(::dlsym(own, "kiv_stream_worker_destroy"));
  ASSERT_TRUE(prepare && start && destroy);
  using kiv::host::shadow::testing::Pattern;
  g_section->Clear();
  const auto a = Pattern(640, 480, 7);
  g_section->Publish(2, 640, 480, a);
  g_view = true;
  const uintptr_t owner = prepare(reinterpret_cast<uintptr_t>(Block().data()));
  ASSERT_NE(owner, 0U);
  ASSERT_EQ(StartWithMaterial(start, owner), 1U);
  std::string display;
  auto xvfb = kiv::p2p::streamhost::testing::StartXvfb(&display);
  ASSERT_FALSE(display.empty()) << (xvfb ? xvfb->Output() : "");
  {
    Relay relay(std::string(kTicketMagic) + std::string(32, '\x07'), kPort, 80);
    Process client({"env", "DISPLAY=:" + display, "HOME=" + dir, "XDG_CONFIG_HOME=" + dir + "/client", "xfreerdp",
                    "/v:127.0.0.1:" + std::to_string(relay.port()), "/sec:nla", "/u:kivshadow", "/p:" + password,
                    "/cert:fingerprint:sha256:" + fingerprint, "/size:640x480", "/bpp:32"});
    std::string why;
    const bool shown = WaitFor([&] { return (why = Differs(ReadClientWindow(display), 640, 480, a)).empty(); });
    ASSERT_TRUE(shown) << why << "\n" << client.Output();
  }
  ASSERT_TRUE(kiv::p2p::streamhost::testing::Eventually([&] { return destroy(owner) == 1; }));
}

// The shadow library as the package carries it: beside it in its folder, copies of Debian's
// FreeRDP, WinPR and OpenSSL under the package's member names and version names, loaded through
// the package loader into a program that uses the system's OpenSSL itself. It completes an NLA
// handshake with every FreeRDP, WinPR and OpenSSL call in the package's copies.
TEST_F(ShadowLibrary, TheLibraryAndItsPackageClosureServeNLA) {
  const std::string shadow = dir + "/pkg/shadow";
  fs::create_directories(shadow);
  const std::string sys = "/usr/lib/x86_64-linux-gnu/";
  const std::vector<std::pair<std::string, std::string>> versions = {
      {kiv::platform::kSystemOpenSSLVersionPrefix, kiv::platform::kPackageOpenSSLVersionPrefix}};
  const std::vector<std::pair<std::string, std::string>> openssl = {{"libssl.so.3", "libssl-3-x64.dll"},
                                                                    {"libcrypto.so.3", "libcrypto-3-x64.dll"}};
  auto with = [](std::vector<std::pair<std::string, std::string>> a, std::vector<std::pair<std::string, std::string>> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const kiv::platform::PackageCopy copies[] = {
      {sys + "libcrypto.so.3", shadow + "/libcrypto-3-x64.dll", false, {}, versions},
      {sys + "libssl.so.3", shadow + "/libssl-3-x64.dll", false, {{"libcrypto.so.3", "libcrypto-3-x64.dll"}}, versions},
      {sys + "libwinpr2.so.2", shadow + "/winpr3.dll", false, openssl, versions},
      {sys + "libfreerdp2.so.2", shadow + "/freerdp-server3.dll", false, with(openssl, {{"libwinpr2.so.2", "winpr3.dll"}}), versions},
      {KIV_SHADOW_LIBRARY, shadow + "/freerdp-shadow3.dll", false,
       {{"libfreerdp2.so.2", "freerdp-server3.dll"}, {"libwinpr2.so.2", "winpr3.dll"}}, {}},
  };
  for (const auto& copy : copies) {
    const auto made = kiv::platform::MakePackageCopy(copy);
    ASSERT_TRUE(made) << copy.to << ": " << made.error().Text();
  }

  // The program's own OpenSSL is in use first.
  EVP_MD_free(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  auto library = kiv::platform::LoadPackageModule(shadow + "/freerdp-shadow3.dll");
  ASSERT_TRUE(library.has_value()) << library.error().Text();
  for (const char* member : {"libcrypto-3-x64.dll", "libssl-3-x64.dll", "winpr3.dll", "freerdp-server3.dll"}) {
    EXPECT_TRUE(kiv::platform::PackageModuleLoaded(shadow + "/" + member)) << member;
  }
  // FreeRDP's TLS is the package's libssl, whose crypto is the package's libcrypto.
  Dl_info info{};
  void* tls_new = ::dlvsym(RTLD_DEFAULT, "SSL_new", "KIVSHDW_3.0.0");
  EXPECT_EQ(tls_new, nullptr);  // nothing of the global scope defines the package's versions
  void* ssl_new = kiv::platform::PackageModuleSymbol(*library, "SSL_new");
  ASSERT_NE(ssl_new, nullptr);
  ASSERT_NE(::dladdr(ssl_new, &info), 0);
  EXPECT_EQ(std::string(info.dli_fname), shadow + "/libssl-3-x64.dll");

  auto sym = [&](const char* name) { return reinterpret_cast<Export1>(kiv::platform::PackageModuleSymbol(*library, name)); };
  auto start = reinterpret_cast<StartExport>(kiv::platform::PackageModuleSymbol(*library, "kiv_stream_worker_start"));
  ASSERT_TRUE(sym("kiv_stream_worker_prepare") && start && sym("kiv_stream_worker_destroy"));
  const uintptr_t owner = sym("kiv_stream_worker_prepare")(reinterpret_cast<uintptr_t>(Block().data()));
  ASSERT_NE(owner, 0U);
  ASSERT_EQ(StartWithMaterial(start, owner), 1U);

  std::string display;
  auto xvfb = kiv::p2p::streamhost::testing::StartXvfb(&display);
  ASSERT_FALSE(display.empty()) << (xvfb ? xvfb->Output() : "");
  EXPECT_EQ(AuthOnly(display, password, std::string(kTicketMagic) + std::string(32, '\x07')), "0");
  ASSERT_TRUE(kiv::p2p::streamhost::testing::Eventually([] { return Names(Events()).find("closed") != std::string::npos; }));
  EXPECT_EQ(Names(Events()).substr(0, 36), "begin consume end authenticated clos");
  EXPECT_NE(AuthOnly(display, "Wrong-Horse-7", std::string(kTicketMagic) + std::string(32, '\x07')), "0");
  ASSERT_TRUE(kiv::p2p::streamhost::testing::Eventually([&] { return sym("kiv_stream_worker_destroy")(owner) == 1; }));
}

}  // namespace
