#include "platform/pipe/pipe.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/winerror/winerror.h"

namespace kiv::platform {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kUnusedUid = 54321;

class PipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kpXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string Path(const std::string& role) { return *PipePath(root_, "\\\\.\\pipe\\KIVHost.Service." + role + ".v1"); }

  PipeServerOptions Options(const std::string& role, int max = 1) {
    PipeServerOptions o;
    o.path = Path(role);
    o.access = PipeAccess{0, 0, {0}, {}};
    o.max_instances = max;
    return o;
  }

  // An instance of `o` with a client connected and accepted.
  void Connected(const PipeServerOptions& o, std::unique_ptr<PipeInstance>& inst, std::unique_ptr<PipeHandle>& client) {
    auto made = PipeInstance::Create(o);
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    inst = std::move(*made);
    auto connected = ConnectPipe(inst->path(), bg_);
    ASSERT_TRUE(connected.has_value()) << connected.error().Text();
    client = std::move(*connected);
    ASSERT_TRUE(inst->Accept(bg_, std::chrono::seconds(1)).has_value());
  }

  std::string root_;
  Context bg_ = Context::Background();
};

TEST(PipePathTest, Names) {
  const struct {
    const char* name;
    const char* path;  // nullptr: refused
  } rows[] = {
      {"\\\\.\\pipe\\KIVHost.Service.Status.v1", "/r/KIVHost.Service.Status.v1"},
      {"\\\\.\\pipe\\KIVHost.Service.Ruri.Management.v1", "/r/KIVHost.Service.Ruri.Management.v1"},
      {"\\\\.\\pipe\\KIVHost.Service.Bootstrap.0123456789abcdef0123456789abcdef.v1",
       "/r/KIVHost.Service.Bootstrap.0123456789abcdef0123456789abcdef.v1"},
      {"\\\\.\\pipe\\KIVHost.Service.Stream_Agent-2.v1", "/r/KIVHost.Service.Stream_Agent-2.v1"},
      {"\\\\.\\pipe\\KIVHost.Service.Desktop.0123456789abcdef0123456789abcdef",
       "/r/KIVHost.Service.Desktop.0123456789abcdef0123456789abcdef"},
      {"\\\\.\\pipe\\KIVHost.Service.Stream.Agent.0123456789abcdef0123456789abcdef",
       "/r/KIVHost.Service.Stream.Agent.0123456789abcdef0123456789abcdef"},
      {"\\\\.\\pipe\\KIVHost.Service.Stream.Agent.", nullptr},
      {"\\\\.\\pipe\\KIVHost.Service.Notice.0123456789abcdef0123456789abcdef",
       "/r/KIVHost.Service.Notice.0123456789abcdef0123456789abcdef"},
      {"\\\\.\\pipe\\KIVHost.Service.Stream.Ingress.v1.0123456789abcdef0123456789abcdef",
       "/r/KIVHost.Service.Stream.Ingress.v1.0123456789abcdef0123456789abcdef"},
      {"\\\\.\\pipe\\KIVHost.Service.Stream.Ingress.v1.", nullptr},
      {"\\\\.\\pipe\\KIVHost.Service.Notice", nullptr},
      {"\\\\.\\pipe\\KIVHost.Service.Stream.Agent..x", nullptr},
      {"\\\\.\\pipe\\KIVHost.Service.Desktop.", nullptr},
      {"\\\\.\\pipe\\KIVHost.Service.Desktop", nullptr},
      {"\\\\.\\pipe\\KIVHost.Service.Desktop..x", nullptr},
      {"\\\\.\\pipe\\KIVHost.Service.Desktop.a/b", nullptr},
      {"\\\\.\\pipe\\KIVHost.Service.Desktop.../x", nullptr},
      {"\\\\.\\pipe\\KIVHost.Service.Other.0123", nullptr},
      {"\\\\.\\pipe\\KIVHost.Service.v1", nullptr},
      {"\\\\.\\pipe\\KIVHost.Service..v1", nullptr},
      {"\\\\.\\pipe\\KIVHost.Service.A..B.v1", nullptr},
      {"\\\\.\\pipe\\KIVHost.Service.Status.v2", nullptr},
      {"\\\\.\\pipe\\KIVHost.Service.Status", nullptr},
      {"\\\\.\\pipe\\KIVHost.Service.../x.v1", nullptr},
      {"\\\\.\\pipe\\KIVHost.Service.a/b.v1", nullptr},
      {"\\\\.\\pipe\\KIVHost.Service.a\\b.v1", nullptr},
      {"\\\\.\\pipe\\KIVHost.Service.a b.v1", nullptr},
      {"\\\\.\\pipe\\Other.Status.v1", nullptr},
      {"\\\\.\\pipe\\kivhost.service.Status.v1", nullptr},
      {"KIVHost.Service.Status.v1", nullptr},
      {"\\\\server\\pipe\\KIVHost.Service.Status.v1", nullptr},
      {"", nullptr},
  };
  for (const auto& r : rows) {
    auto p = PipePath("/r", r.name);
    if (r.path) {
      ASSERT_TRUE(p.has_value()) << r.name;
      EXPECT_EQ(*p, r.path);
    } else {
      ASSERT_FALSE(p.has_value()) << r.name;
      EXPECT_TRUE(IsWinError(p.error(), kErrorInvalidParameter)) << r.name;
    }
  }
  std::string root(107 - std::string("/KIVHost.Service.Status.v1").size(), 'x');
  root[0] = '/';
  EXPECT_TRUE(PipePath(root, "\\\\.\\pipe\\KIVHost.Service.Status.v1").has_value());
  EXPECT_EQ(*PipePath(root, "\\\\.\\pipe\\KIVHost.Service.Status.v1"), root + "/KIVHost.Service.Status.v1");
  // One byte more and the direct path would not fit a socket address: the name's SHA-256 stands
  // for it.
  auto digested = PipePath(root + "x", "\\\\.\\pipe\\KIVHost.Service.Status.v1");
  ASSERT_TRUE(digested.has_value());
  EXPECT_EQ(*digested, root + "x/KIVHost.Service.~95f1d2e4a28e2abeeddec5cb54b8cf96eb6d4a7ea2141b004e12f1e4c03e1999");
  EXPECT_FALSE(PipePath("relative", "\\\\.\\pipe\\KIVHost.Service.Status.v1").has_value());
}

// A server's temporary address names the path it is published under; nothing else is taken
// for one.
TEST(PublishedPipePathTest, NamesThePublishedPathOfATemporaryAddress) {
  const struct {
    const char* bound;
    const char* published;
  } cases[] = {
      {"/r/run/kiv/pipe/.KIVHost.Service.Status.v1", "/r/run/kiv/pipe/KIVHost.Service.Status.v1"},
      {"/r/.x", "/r/x"},
      {"/r/KIVHost.Service.Status.v1", "/r/KIVHost.Service.Status.v1"},
      {"/r/..x", "/r/..x"},
      {"/r/.", "/r/."},
      {"/r/..", "/r/.."},
      {"relative", "relative"},
  };
  for (const auto& c : cases) EXPECT_EQ(PublishedPipePath(c.bound), c.published) << c.bound;
}

// A connection accepted on a server is bound to the server's temporary address, which names the
// published path.
TEST_F(PipeTest, AnAcceptedConnectionNamesItsPublishedPipe) {
  PipeServerOptions o = Options("Named");
  std::unique_ptr<PipeInstance> inst;
  std::unique_ptr<PipeHandle> client;
  ASSERT_NO_FATAL_FAILURE(Connected(o, inst, client));
  Result<int> accepted = inst->DuplicateClient();
  ASSERT_TRUE(accepted) << accepted.error().Text();
  sockaddr_un a{};
  socklen_t size = sizeof(a);
  ASSERT_EQ(::getsockname(*accepted, reinterpret_cast<sockaddr*>(&a), &size), 0);
  const std::string bound(a.sun_path, ::strnlen(a.sun_path, size - offsetof(sockaddr_un, sun_path)));
  EXPECT_NE(bound, o.path);
  EXPECT_EQ(PublishedPipePath(bound), o.path);
  ::close(*accepted);
}

TEST_F(PipeTest, AccessListIsAppliedAndReadBack) {
  PipeServerOptions o = Options("Acl");
  o.access = PipeAccess{0, 0, {1001, kUnusedUid}, {54322}};  // in the order the file system keeps
  auto inst = PipeInstance::Create(o);
  ASSERT_TRUE(inst.has_value()) << inst.error().Text();
  auto back = ReadPipeAccess(o.path);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_TRUE(back->exact);
  EXPECT_EQ(back->access, o.access);
  // Open to everyone: others get read and write.
  PipeServerOptions open = Options("AclOpen");
  open.access = PipeAccess{0, 0, {}, {54322}, true};
  auto open_inst = PipeInstance::Create(open);
  ASSERT_TRUE(open_inst.has_value()) << open_inst.error().Text();
  auto open_back = ReadPipeAccess(open.path);
  ASSERT_TRUE(open_back.has_value());
  EXPECT_TRUE(open_back->exact);
  EXPECT_EQ(open_back->access, open.access);
  open_inst->reset();
  // A changed mode shows up: opened to others, or as inexact.
  ASSERT_EQ(::chmod(o.path.c_str(), 0666), 0);
  back = ReadPipeAccess(o.path);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->access.others);
  EXPECT_NE(back->access, o.access);
  for (mode_t m : {0700, 0640, 0604}) {
    ASSERT_EQ(::chmod(o.path.c_str(), m), 0);
    back = ReadPipeAccess(o.path);
    ASSERT_TRUE(back.has_value());
    EXPECT_FALSE(back->exact) << std::oct << m;
  }
  // No temporary names are left in the namespace.
  int entries = 0;
  for (auto& e : fs::directory_iterator(root_)) {
    ++entries;
    const std::string file = e.path().filename().string();
    EXPECT_NE(file.front(), '.') << e.path();
  }
  EXPECT_EQ(entries, 3);  // the open socket and the two names' lock files
}

TEST_F(PipeTest, MessagesCredentialsAndMoreData) {
  auto inst = PipeInstance::Create(Options("Msg"));
  ASSERT_TRUE(inst.has_value()) << inst.error().Text();
  auto client = ConnectPipe((*inst)->path(), bg_);
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  ASSERT_TRUE((*inst)->Accept(bg_, std::chrono::seconds(1)).has_value());
  EXPECT_TRUE((*inst)->Connected());
  ASSERT_TRUE((*inst)->Peer().has_value());
  EXPECT_EQ((*inst)->Peer()->pid, ::getpid());
  ASSERT_TRUE((*client)->Peer().has_value());
  EXPECT_EQ((*client)->Peer()->pid, ::getpid());

  Bytes big(200, std::byte{7});
  ASSERT_TRUE((*client)->Write(big, bg_, std::chrono::seconds(1)).has_value());
  ASSERT_TRUE((*client)->Write(ToBytes("hello"), bg_, std::chrono::seconds(1)).has_value());
  std::byte buf[128];
  auto m = (*inst)->Read(buf, bg_, std::chrono::seconds(1));
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(IsWinError(m.error(), kErrorMoreData));
  // The long message was consumed; the next one reads whole, with its sender.
  m = (*inst)->Read(buf, bg_, std::chrono::seconds(1));
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_EQ(AsText(ByteView(buf, m->size)), "hello");
  ASSERT_TRUE(m->sender.has_value());
  EXPECT_EQ(m->sender->pid, ::getpid());
  EXPECT_EQ(m->sender->uid, ::geteuid());

  // Server to client, then end of stream after the server drops the client.
  ASSERT_TRUE((*inst)->Write(ToBytes("reply"), bg_, std::chrono::seconds(1)).has_value());
  m = (*client)->Read(buf, bg_, std::chrono::seconds(1));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(AsText(ByteView(buf, m->size)), "reply");
  (*inst)->Disconnect();
  EXPECT_FALSE((*inst)->Connected());
  m = (*client)->Read(buf, bg_, std::chrono::seconds(1));
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(IsWinError(m.error(), kErrorBrokenPipe));
  auto r = (*inst)->Read(buf, bg_, std::chrono::seconds(1));
  EXPECT_TRUE(IsWinError(r.error(), kErrorPipeNotConnected));
}

// An empty message is a message, in both directions: it reads as 0 bytes and the connection
// stays up. Only the peer's end of the connection reads as the end of the stream.
TEST_F(PipeTest, AnEmptyMessageIsNotTheEndOfTheStream) {
  std::unique_ptr<PipeInstance> inst;
  std::unique_ptr<PipeHandle> client;
  ASSERT_NO_FATAL_FAILURE(Connected(Options("Empty"), inst, client));
  std::byte buf[16];
  for (auto [writer, reader] : {std::pair<PipeHandle*, PipeHandle*>{client.get(), inst.get()},
                                std::pair<PipeHandle*, PipeHandle*>{inst.get(), client.get()}}) {
    ASSERT_TRUE(writer->Write(ByteView(), bg_, std::chrono::seconds(1)).has_value());
    ASSERT_TRUE(writer->Write(ToBytes("after"), bg_, std::chrono::seconds(1)).has_value());
    auto empty = reader->Read(buf, bg_, std::chrono::seconds(1));
    ASSERT_TRUE(empty.has_value()) << empty.error().Text();
    EXPECT_EQ(empty->size, 0u);
    ASSERT_TRUE(empty->sender.has_value());
    EXPECT_EQ(empty->sender->pid, ::getpid());
    auto next = reader->Read(buf, bg_, std::chrono::seconds(1));
    ASSERT_TRUE(next.has_value()) << next.error().Text();
    EXPECT_EQ(AsText(ByteView(buf, next->size)), "after");
  }
  // An empty message just before the peer goes still reads as a message, then the end.
  ASSERT_TRUE(client->Write(ByteView(), bg_, std::chrono::seconds(1)).has_value());
  ASSERT_TRUE(client->Close().has_value());
  auto last = inst->Read(buf, bg_, std::chrono::seconds(1));
  ASSERT_TRUE(last.has_value()) << last.error().Text();
  EXPECT_EQ(last->size, 0u);
  auto end = inst->Read(buf, bg_, std::chrono::seconds(1));
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(IsWinError(end.error(), kErrorBrokenPipe));
}

// A message written just before its writer went away reads whole, then the end of the stream,
// even when the writer left a message of the reader's unread (the socket then reports the
// connection reset ahead of what is still queued). Both directions.
TEST_F(PipeTest, AMessageWrittenBeforeThePeerLeftWithUnreadDataIsDelivered) {
  for (bool client_leaves : {true, false}) {
    SCOPED_TRACE(client_leaves ? "the client leaves" : "the server leaves");
    std::unique_ptr<PipeInstance> inst;
    std::unique_ptr<PipeHandle> client;
    ASSERT_NO_FATAL_FAILURE(Connected(Options(client_leaves ? "LeftClient" : "LeftServer"), inst, client));
    PipeHandle* leaving = client_leaves ? static_cast<PipeHandle*>(client.get()) : inst.get();
    PipeHandle* staying = client_leaves ? static_cast<PipeHandle*>(inst.get()) : client.get();
    ASSERT_TRUE(staying->Write(ToBytes("never read"), bg_, std::chrono::seconds(1)).has_value());
    ASSERT_TRUE(leaving->Write(ToBytes("last words"), bg_, std::chrono::seconds(1)).has_value());
    if (client_leaves) {
      ASSERT_TRUE(client->Close().has_value());
    } else {
      inst->Disconnect();
    }
    std::byte buf[32];
    auto last = staying->Read(buf, bg_, std::chrono::seconds(1));
    ASSERT_TRUE(last.has_value()) << last.error().Text();
    EXPECT_EQ(AsText(ByteView(buf, last->size)), "last words");
    auto end = staying->Read(buf, bg_, std::chrono::seconds(1));
    ASSERT_FALSE(end.has_value());
    EXPECT_TRUE(IsWinError(end.error(), kErrorBrokenPipe)) << end.error().Text();
  }
}

// What one end may leave unread is the buffer size the instance was created with: the next
// write waits (within its limit, on the context's clock) until the reader takes what sits
// there, and a reader that takes nothing makes it time out. Both directions: the client learns
// the instance's in-buffer size when it connects.
TEST_F(PipeTest, WritesWaitWhileTheirReaderLeavesTheBufferFull) {
  PipeServerOptions o = Options("Bounded");
  o.in_buffer_size = 128;
  o.out_buffer_size = 128;
  std::unique_ptr<PipeInstance> inst;
  std::unique_ptr<PipeHandle> client;
  ASSERT_NO_FATAL_FAILURE(Connected(o, inst, client));
  FakeClock clock;
  Context fake = Context::Background(clock);
  const Bytes frame(128, std::byte{1});
  std::byte buf[256];
  for (auto ends : {std::pair<PipeHandle*, PipeHandle*>{inst.get(), client.get()},
                    std::pair<PipeHandle*, PipeHandle*>{client.get(), inst.get()}}) {
    PipeHandle* writer = ends.first;
    PipeHandle* reader = ends.second;
    // Small messages share the buffer; one that would overflow it waits.
    ASSERT_TRUE(writer->Write(Bytes(64, std::byte{2}), fake, std::chrono::seconds(2)).has_value());
    ASSERT_TRUE(writer->Write(Bytes(64, std::byte{3}), fake, std::chrono::seconds(2)).has_value());
    std::thread stall([&] {
      clock.WaitForTimers(1);
      clock.Advance(std::chrono::seconds(2));
    });
    auto w = writer->Write(frame, fake, std::chrono::seconds(2));
    stall.join();
    ASSERT_FALSE(w.has_value());
    EXPECT_TRUE(IsWinError(w.error(), kErrorTimeout)) << w.error().Text();
    // A write that waits goes on as soon as the reader takes what sat unread, with no time
    // passing on the clock.
    std::thread drain([&] {
      clock.WaitForTimers(1);
      for (int i = 0; i < 2; ++i) EXPECT_TRUE(reader->Read(buf, bg_, std::chrono::seconds(1)).has_value());
    });
    EXPECT_TRUE(writer->Write(frame, fake, std::chrono::seconds(2)).has_value());
    drain.join();
    // A message larger than the buffer goes when nothing sits unread, and holds up the next.
    auto first = reader->Read(buf, bg_, std::chrono::seconds(1));
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->size, 128u);
    ASSERT_TRUE(writer->Write(Bytes(200, std::byte{4}), fake, std::chrono::seconds(2)).has_value());
    std::thread stall_again([&] {
      clock.WaitForTimers(1);
      clock.Advance(std::chrono::seconds(2));
    });
    w = writer->Write(Bytes(1, std::byte{5}), fake, std::chrono::seconds(2));
    stall_again.join();
    EXPECT_FALSE(w.has_value());
    auto big = reader->Read(buf, bg_, std::chrono::seconds(1));
    ASSERT_TRUE(big.has_value());
    EXPECT_EQ(big->size, 200u);
  }
  // Without sizes, as before: the socket's own buffer takes many messages.
  std::unique_ptr<PipeInstance> open;
  std::unique_ptr<PipeHandle> c;
  ASSERT_NO_FATAL_FAILURE(Connected(Options("Unbounded"), open, c));
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(open->Write(frame, fake, std::chrono::seconds(2)).has_value()) << i;
}

// A request and its body, each a message, the body larger than what may sit unread: the body's
// write waits until the reader has taken the request, which it does at once, many times over,
// on real time; no write or read ever waits out its limit.
TEST_F(PipeTest, ABodyLargerThanTheBufferGoesOnceItsRequestIsRead) {
  PipeServerOptions o = Options("Exchanges");
  o.in_buffer_size = 128;
  o.out_buffer_size = 128;
  std::unique_ptr<PipeInstance> inst;
  std::unique_ptr<PipeHandle> client;
  ASSERT_NO_FATAL_FAILURE(Connected(o, inst, client));
  constexpr int kExchanges = 20000;
  std::atomic<int> failures{0};
  std::thread server([&] {
    std::byte buf[512];
    for (int i = 0; i < kExchanges; ++i) {
      auto frame = inst->Read(buf, bg_, std::chrono::seconds(2));
      auto body = frame ? inst->Read(buf, bg_, std::chrono::seconds(2)) : frame;
      if (!body || !inst->Write(Bytes(100, std::byte{7}), bg_, std::chrono::seconds(2))) {
        ADD_FAILURE() << "server, exchange " << i << ": " << (body ? "reply write" : body.error().Text());
        failures++;
        return;
      }
    }
  });
  std::byte buf[512];
  for (int i = 0; i < kExchanges && failures.load() == 0; ++i) {
    Status frame = client->Write(Bytes(100, std::byte{1}), bg_, std::chrono::seconds(2));
    Status body = frame ? client->Write(Bytes(300, std::byte{2}), bg_, std::chrono::seconds(2)) : frame;
    auto reply = body ? client->Read(buf, bg_, std::chrono::seconds(2)) : Result<PipeMessage>(Fail(body.error()));
    if (!reply) {
      ADD_FAILURE() << "client, exchange " << i << ": " << reply.error().Text();
      break;
    }
  }
  server.join();
}

// A read and a write may wait on one handle at once (a reader task and a writer task): the
// write ends by its own time limit while the read goes on waiting, and the read then ends by
// its own context.
TEST_F(PipeTest, AReadAndAWriteWaitingAtOnceEachEndByTheirOwnLimit) {
  PipeServerOptions o = Options("Both");
  o.out_buffer_size = 128;
  std::unique_ptr<PipeInstance> inst;
  std::unique_ptr<PipeHandle> client;
  ASSERT_NO_FATAL_FAILURE(Connected(o, inst, client));
  FakeClock clock;
  Context fake = Context::Background(clock);
  const Bytes frame(128, std::byte{1});
  ASSERT_TRUE(inst->Write(frame, fake, std::chrono::seconds(2)).has_value());  // the buffer is full
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    std::byte buf[16];
    auto [reading, stop_reading] = WithCancel(fake);
    Result<PipeMessage> read = Fail(Error::New("not run"));
    std::thread reader([&, &reading = reading] { read = inst->Read(buf, reading, std::chrono::hours(1)); });
    std::thread stall([&] {
      clock.WaitForTimers(2);  // both wait: the read's limit and the write's
      clock.Advance(std::chrono::seconds(2));
    });
    auto w = inst->Write(frame, fake, std::chrono::seconds(2));
    stall.join();
    ASSERT_FALSE(w.has_value());
    EXPECT_TRUE(IsWinError(w.error(), kErrorTimeout)) << w.error().Text();
    stop_reading();
    reader.join();
    ASSERT_FALSE(read.has_value());
    EXPECT_TRUE(Is(read.error(), Canceled())) << read.error().Text();
  }
}

size_t OpenFds() {
  size_t n = 0;
  for (auto& e : fs::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

// A process that has run out of descriptors still reads and writes on the connections it has,
// one operation at a time on each end, whether the message is there or has to be waited for.
TEST_F(PipeTest, ConnectionsGoOnAtTheDescriptorLimit) {
  PipeServerOptions o = Options("AtTheLimit");
  o.in_buffer_size = 128;
  o.out_buffer_size = 128;
  std::unique_ptr<PipeInstance> inst;
  std::unique_ptr<PipeHandle> client;
  ASSERT_NO_FATAL_FAILURE(Connected(o, inst, client));
  // Waits longer than a moment arm their time limit on this clock, which never moves.
  FakeClock clock;
  Context fake = Context::Background(clock);
  std::byte buf[256];
  const auto round_trip = [&](const char* when) {
    // A message that is there when the read starts, each way.
    ASSERT_TRUE(inst->Write(Bytes(128, std::byte{1}), fake, std::chrono::seconds(5)).has_value()) << when;
    auto m = client->Read(buf, fake, std::chrono::seconds(5));
    ASSERT_TRUE(m.has_value()) << when << ": " << m.error().Text();
    ASSERT_TRUE(client->Write(Bytes(128, std::byte{2}), fake, std::chrono::seconds(5)).has_value()) << when;
    m = inst->Read(buf, fake, std::chrono::seconds(5));
    ASSERT_TRUE(m.has_value()) << when << ": " << m.error().Text();
    // A read that waits for its message, and a write that waits for its reader.
    std::optional<Result<PipeMessage>> waited;
    std::thread reader([&] { waited = client->Read(buf, fake, std::chrono::seconds(5)); });
    ASSERT_TRUE(inst->Write(Bytes(100, std::byte{3}), fake, std::chrono::seconds(5)).has_value()) << when;
    reader.join();
    ASSERT_TRUE(waited->has_value()) << when << ": " << waited->error().Text();
    ASSERT_TRUE(inst->Write(Bytes(100, std::byte{4}), fake, std::chrono::seconds(5)).has_value()) << when;
    std::thread late([&] {
      clock.WaitForTimers(1);  // the write waits for its reader
      waited = client->Read(buf, fake, std::chrono::seconds(5));
    });
    Status w = inst->Write(Bytes(100, std::byte{5}), fake, std::chrono::seconds(5));
    late.join();
    ASSERT_TRUE(w.has_value()) << when << ": " << w.error().Text();
    ASSERT_TRUE(waited->has_value()) << when;
    m = client->Read(buf, fake, std::chrono::seconds(5));
    ASSERT_TRUE(m.has_value()) << when;
    EXPECT_EQ(m->size, 100u) << when;
  };
  ASSERT_NO_FATAL_FAILURE(round_trip("below the limit"));
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, OpenFds() + 64);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int f; (f = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(f);
  const int exhausted = errno;
  round_trip("at the limit");
  for (int f : filler) ::close(f);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_EQ(exhausted, EMFILE);
}

TEST_F(PipeTest, DescriptorsPassedByAPeerAreClosed) {
  auto inst = PipeInstance::Create(Options("Fds"));
  ASSERT_TRUE(inst.has_value());
  auto path = (*inst)->path();
  // A raw peer that sends a message carrying two descriptors.
  int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  char greeting;
  ASSERT_EQ(::recv(s, &greeting, 1, 0), 1);
  ASSERT_TRUE((*inst)->Accept(bg_, std::chrono::seconds(1)).has_value());
  int carried[2];
  ASSERT_EQ(::pipe2(carried, O_CLOEXEC), 0);
  char data[4] = {'d', 'a', 't', 'a'};
  iovec iov{data, sizeof(data)};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 2)] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int) * 2);
  std::memcpy(CMSG_DATA(c), carried, sizeof(carried));
  ASSERT_EQ(::sendmsg(s, &msg, 0), 4);
  ::close(carried[0]);
  ::close(carried[1]);
  const size_t before = OpenFds();
  std::byte buf[16];
  auto m = (*inst)->Read(buf, bg_, std::chrono::seconds(1));
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_EQ(m->size, 4u);
  EXPECT_EQ(OpenFds(), before);  // nothing the peer passed stays open here
  ::close(s);
}

TEST_F(PipeTest, DescriptorsTravelWithTheirMessage) {
  auto inst = PipeInstance::Create(Options("FdsKept"));
  ASSERT_TRUE(inst.has_value());
  auto client = ConnectPipe((*inst)->path(), bg_);
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  ASSERT_TRUE((*inst)->Accept(bg_, std::chrono::seconds(1)).has_value());
  int carried[2];
  ASSERT_EQ(::pipe2(carried, O_CLOEXEC), 0);
  const std::byte data[3] = {std::byte{1}, std::byte{2}, std::byte{3}};
  const int fds[2] = {carried[0], carried[1]};
  ASSERT_TRUE((*client)->WriteWithDescriptors(data, fds, bg_, std::chrono::seconds(1)).has_value());
  ::close(carried[0]);
  ::close(carried[1]);
  std::vector<durable::UniqueFd> got;
  std::byte buf[16];
  auto m = (*inst)->ReadWithDescriptors(buf, got, bg_, std::chrono::seconds(1));
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_EQ(m->size, 3u);
  ASSERT_EQ(got.size(), 2u);
  // In order: what goes into the first arrives through the second.
  ASSERT_EQ(::write(got[1].get(), "x", 1), 1);
  char c = 0;
  ASSERT_EQ(::read(got[0].get(), &c, 1), 1);
  EXPECT_EQ(c, 'x');
  EXPECT_EQ(::fcntl(got[0].get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  // A message too long for the buffer leaves nothing open and nothing in the list.
  const std::byte big[32] = {};
  ASSERT_EQ(::pipe2(carried, O_CLOEXEC), 0);
  const int again[2] = {carried[0], carried[1]};
  ASSERT_TRUE((*client)->WriteWithDescriptors(big, again, bg_, std::chrono::seconds(1)).has_value());
  ::close(carried[0]);
  ::close(carried[1]);
  got.clear();
  const size_t before = OpenFds();
  auto more = (*inst)->ReadWithDescriptors(buf, got, bg_, std::chrono::seconds(1));
  ASSERT_FALSE(more.has_value());
  EXPECT_TRUE(IsWinError(more.error(), kErrorMoreData));
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(OpenFds(), before);
  // More descriptors than a message carries are refused before anything is sent.
  std::vector<int> many(kMaxPipeDescriptors + 1, carried[0]);
  auto refused = (*client)->WriteWithDescriptors(data, many, bg_, std::chrono::seconds(1));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(IsWinError(refused.error(), kErrorInvalidParameter));
}

// A connection handed on through a duplicate outlives the instance's close.
TEST_F(PipeTest, AClientsEndHandedOnOutlivesTheInstance) {
  auto inst = PipeInstance::Create(Options("Handover"));
  ASSERT_TRUE(inst.has_value());
  EXPECT_FALSE((*inst)->DuplicateClient().has_value());  // nobody connected yet
  auto client = ConnectPipe((*inst)->path(), bg_);
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE((*inst)->Accept(bg_, std::chrono::seconds(1)).has_value());
  auto copy = (*inst)->DuplicateClient();
  ASSERT_TRUE(copy.has_value()) << copy.error().Text();
  ASSERT_TRUE((*inst)->Close().has_value());
  ASSERT_EQ(::send(*copy, "still", 5, MSG_NOSIGNAL), 5);
  std::byte buf[8];
  auto r = (*client)->Read(buf, bg_, std::chrono::seconds(1));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->size, 5u);
  ::close(*copy);
  EXPECT_FALSE((*inst)->DuplicateClient().has_value());  // closed
}

// A connection handed on as a descriptor is a handle again in its receiver: messages, empty
// ones included, go both ways with their senders; anything but a connected pipe socket is
// refused.
TEST_F(PipeTest, AHandedOnConnectionIsAdoptedAsAHandle) {
  std::unique_ptr<PipeInstance> inst;
  std::unique_ptr<PipeHandle> client;
  Connected(Options("Adopt"), inst, client);
  auto copy = inst->DuplicateClient();
  ASSERT_TRUE(copy.has_value());
  ASSERT_TRUE(inst->Close().has_value());
  auto adopted = AdoptPipeConnection(durable::UniqueFd(*copy));
  ASSERT_TRUE(adopted.has_value()) << adopted.error().Text();
  ASSERT_TRUE((*adopted)->Write(AsBytes("to client"), bg_, std::chrono::seconds(1)).has_value());
  std::byte buf[16];
  auto r = client->Read(buf, bg_, std::chrono::seconds(1));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->size, 9u);
  ASSERT_TRUE(client->Write(ByteView(), bg_, std::chrono::seconds(1)).has_value());
  ASSERT_TRUE(client->Write(AsBytes("to server"), bg_, std::chrono::seconds(1)).has_value());
  auto waiting = (*adopted)->Pending();
  ASSERT_TRUE(waiting.has_value());
  EXPECT_TRUE(*waiting);
  auto empty = (*adopted)->Read(buf, bg_, std::chrono::seconds(1));
  ASSERT_TRUE(empty.has_value()) << empty.error().Text();
  EXPECT_EQ(empty->size, 0u);
  auto m = (*adopted)->Read(buf, bg_, std::chrono::seconds(1));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->size, 9u);
  ASSERT_TRUE(m->sender.has_value());
  EXPECT_EQ(m->sender->pid, ::getpid());
  auto drained = (*adopted)->Pending();
  ASSERT_TRUE(drained.has_value());
  EXPECT_FALSE(*drained) << "nothing left to read";
  ASSERT_TRUE((*adopted)->Peer().has_value());
  ASSERT_TRUE(client->Close().has_value());
  auto end = (*adopted)->Read(buf, bg_, std::chrono::seconds(1));
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(IsWinError(end.error(), kErrorBrokenPipe));

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  EXPECT_TRUE(IsWinError(AdoptPipeConnection(durable::UniqueFd(fds[0])).error(), kErrorInvalidHandle));
  int stream[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, stream), 0);
  ::close(stream[1]);
  EXPECT_TRUE(IsWinError(AdoptPipeConnection(durable::UniqueFd(stream[0])).error(), kErrorInvalidHandle));
  int lone = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
  ASSERT_GE(lone, 0);
  EXPECT_TRUE(IsWinError(AdoptPipeConnection(durable::UniqueFd(lone)).error(), kErrorInvalidHandle)) << "not connected";
  EXPECT_TRUE(IsWinError(AdoptPipeConnection(durable::UniqueFd()).error(), kErrorInvalidHandle));
}

TEST_F(PipeTest, InstanceLimitBusyAndReuseAfterDisconnect) {
  std::vector<std::unique_ptr<PipeInstance>> insts;
  for (int i = 0; i < 2; ++i) {
    auto inst = PipeInstance::Create(Options("Busy", 2));
    ASSERT_TRUE(inst.has_value()) << inst.error().Text();
    insts.push_back(std::move(*inst));
  }
  auto third = PipeInstance::Create(Options("Busy", 2));
  ASSERT_FALSE(third.has_value());
  EXPECT_TRUE(IsWinError(third.error(), kErrorPipeBusy));

  // Two clients connect before any Accept: each instance finds its client at once.
  auto c1 = ConnectPipe(insts[0]->path(), bg_);
  auto c2 = ConnectPipe(insts[0]->path(), bg_);
  ASSERT_TRUE(c1.has_value() && c2.has_value());
  auto c3 = ConnectPipe(insts[0]->path(), bg_);
  ASSERT_FALSE(c3.has_value());
  EXPECT_TRUE(IsWinError(c3.error(), kErrorPipeBusy));
  FakeClock clock;
  Context fake = Context::Background(clock);
  EXPECT_TRUE(insts[0]->Accept(fake, std::chrono::seconds(1)).has_value());
  EXPECT_TRUE(insts[1]->Accept(fake, std::chrono::seconds(1)).has_value());

  insts[1]->Disconnect();
  auto c4 = ConnectPipe(insts[0]->path(), bg_);
  ASSERT_TRUE(c4.has_value()) << c4.error().Text();
  EXPECT_TRUE(insts[1]->Accept(fake, std::chrono::seconds(1)).has_value());
  ASSERT_TRUE((*c4)->Write(ToBytes("4"), bg_, std::chrono::seconds(1)).has_value());
  std::byte b[8];
  auto m = insts[1]->Read(b, bg_, std::chrono::seconds(1));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(AsText(ByteView(b, m->size)), "4");
}

TEST_F(PipeTest, FirstInstanceAndOtherProcesses) {
  auto first = PipeInstance::Create([&] {
    auto o = Options("First", 2);
    o.first = true;
    return o;
  }());
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  auto again = Options("First", 2);
  again.first = true;
  auto second_first = PipeInstance::Create(again);
  ASSERT_FALSE(second_first.has_value());
  EXPECT_TRUE(IsWinError(second_first.error(), kErrorAccessDenied));

  // Another process may not serve a name this process serves.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto o = Options("First", 2);
    auto r = PipeInstance::Create(o);
    _exit(!r.has_value() && IsWinError(r.error(), kErrorAccessDenied) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // Once every instance is closed the name is gone, and a new first instance may take it, even
  // while the closed instance's object still lives.
  ASSERT_TRUE((*first)->Close().has_value());
  {
    auto reopened = PipeInstance::Create(again);
    ASSERT_TRUE(reopened.has_value()) << reopened.error().Text();
    EXPECT_TRUE(ConnectPipe(Path("First"), bg_).has_value());
  }
  first->reset();
  auto c = ConnectPipe(Path("First"), bg_);
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(IsWinError(c.error(), kErrorFileNotFound));
  auto retaken = PipeInstance::Create(again);
  EXPECT_TRUE(retaken.has_value());
}


// A forked child that closes (or destroys) the instance it inherited leaves the parent's name
// alone: the socket file, the acceptor and the name lock are the parent's.
TEST_F(PipeTest, AChildClosingAnInheritedInstanceLeavesTheParentsName) {
  auto inst = PipeInstance::Create(Options("Inherited"));
  ASSERT_TRUE(inst.has_value());
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(10);  // a close that hangs fails the test instead of holding it
    (void)(*inst)->Close();
    inst->reset();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(fs::exists(Path("Inherited")));
  auto c = ConnectPipe(Path("Inherited"), bg_);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  ASSERT_TRUE((*inst)->Accept(bg_, std::chrono::seconds(1)).has_value());
  // Another process still cannot take the name.
  auto o = Options("Inherited");
  o.first = true;
  pid_t rival = ::fork();
  ASSERT_GE(rival, 0);
  if (rival == 0) {
    auto r = PipeInstance::Create(o);
    _exit(!r.has_value() && IsWinError(r.error(), kErrorAccessDenied) ? 0 : 1);
  }
  ASSERT_EQ(::waitpid(rival, &status, 0), rival);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(PipeTest, StaleSocketOfADeadServerIsReplaced) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto r = PipeInstance::Create(Options("Stale"));
    _exit(r.has_value() ? 0 : 1);  // exits without closing: the socket file stays behind
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(fs::exists(Path("Stale")));
  auto c = ConnectPipe(Path("Stale"), bg_);
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(IsWinError(c.error(), kErrorFileNotFound));
  auto o = Options("Stale");
  o.first = true;
  auto inst = PipeInstance::Create(o);
  ASSERT_TRUE(inst.has_value()) << inst.error().Text();
  EXPECT_TRUE(ConnectPipe(Path("Stale"), bg_).has_value());
}

TEST_F(PipeTest, AdmitRefusesAnotherUid) {
  auto o = Options("Admit");
  o.access = PipeAccess{0, 0, {kUnusedUid}, {}};  // the file lets the other uid in ...
  o.admit = [](const PeerCredentials& c) { return c.uid == 0; };  // ... the server's own check does not
  auto inst = PipeInstance::Create(o);
  ASSERT_TRUE(inst.has_value());
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setresgid(kUnusedUid, kUnusedUid, kUnusedUid) != 0 || ::setresuid(kUnusedUid, kUnusedUid, kUnusedUid) != 0) {
      _exit(3);
    }
    ::alarm(60);  // unbounded, as in LongNamesUnderADeepFolderServeAndConnect's children
    auto c = ConnectPipe(o.path, Context::Background(), kWaitForever);
    _exit(!c.has_value() && IsWinError(c.error(), kErrorAccessDenied) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(ConnectPipe(o.path, bg_).has_value());  // uid 0 is admitted
}

// A server under an account of its own (not root), in a namespace folder its group may add names
// to, makes a pipe it owns: the file keeps the server's own group (root's it may not give), whose
// entry grants nothing, and the access list is the one asked for. Root reaches it.
TEST_F(PipeTest, AServerUnderAnAccountOfItsOwnMakesItsPipe) {
  ASSERT_EQ(::chown(root_.c_str(), 0, kUnusedUid), 0);
  ASSERT_EQ(::chmod(root_.c_str(), 01775), 0);
  PipeServerOptions o = Options("Own");
  o.access = PipeAccess{kUnusedUid, 0, {0}, {}};
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kUnusedUid, kUnusedUid, kUnusedUid) != 0 ||
        ::setresuid(kUnusedUid, kUnusedUid, kUnusedUid) != 0) {
      _exit(3);
    }
    auto inst = PipeInstance::Create(o);
    const char made = inst.has_value() ? 'y' : 'n';
    if (!inst.has_value()) std::fprintf(stderr, "create: %s\n", inst.error().Text().c_str());
    (void)!::write(ready[1], &made, 1);
    if (inst.has_value() && !(*inst)->Accept(Context::Background(), std::chrono::seconds(10)).has_value()) _exit(4);
    char c;
    (void)!::read(done[0], &c, 1);
    _exit(inst.has_value() ? 0 : 1);
  }
  char made = 0;
  ASSERT_EQ(::read(ready[0], &made, 1), 1);
  EXPECT_EQ(made, 'y');
  if (made == 'y') {
    struct stat st {};
    ASSERT_EQ(::lstat(o.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kUnusedUid);
    EXPECT_EQ(st.st_gid, kUnusedUid);
    auto back = ReadPipeAccess(o.path);
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    EXPECT_TRUE(back->exact);
    EXPECT_EQ(back->access.users, std::vector<uid_t>{0});
    EXPECT_TRUE(back->access.groups.empty());
    EXPECT_FALSE(back->access.others);
    EXPECT_TRUE(ConnectPipe(o.path, bg_).has_value());
  }
  (void)!::write(done[1], "x", 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

// A namespace folder too deep for a socket address and names up to the 256 characters a pipe
// name may have: each name serves and connects (from another uid too, as a program in a user's
// session does), and names that differ only in their last character are different pipes.
TEST_F(PipeTest, LongNamesUnderADeepFolderServeAndConnect) {
  std::string root = root_;
  while (root.size() < 150) root += "/deep-folder";
  fs::create_directories(root);
  for (std::string d = root; d.size() >= root_.size(); d = fs::path(d).parent_path().string()) {
    ASSERT_EQ(::chmod(d.c_str(), 0755), 0) << d;
  }
  std::string base(kPipeNamePrefix);
  base += "KIVHost.Service.Desktop.";
  const std::string stem = base + std::string(256 - base.size() - 1, 'a');
  const std::string names[] = {stem + "1", stem + "2", "\\\\.\\pipe\\KIVHost.Service.Status.v1"};
  std::vector<std::string> paths;
  std::vector<std::unique_ptr<PipeInstance>> servers;
  for (const std::string& name : names) {
    auto path = PipePath(root, name);
    ASSERT_TRUE(path.has_value()) << path.error().Text();
    EXPECT_EQ(path->rfind(root + "/", 0), 0u) << *path;
    EXPECT_EQ(std::find(paths.begin(), paths.end(), *path), paths.end()) << *path;
    paths.push_back(*path);
    PipeServerOptions o;
    o.path = *path;
    o.access = PipeAccess{0, 0, {kUnusedUid}, {}};
    auto inst = PipeInstance::Create(o);
    ASSERT_TRUE(inst.has_value()) << inst.error().Text();
    servers.push_back(std::move(*inst));
  }
  ASSERT_EQ(names[0].size(), 256u);
  for (size_t i = 0; i < servers.size(); ++i) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (::setresgid(kUnusedUid, kUnusedUid, kUnusedUid) != 0 || ::setresuid(kUnusedUid, kUnusedUid, kUnusedUid) != 0) {
        _exit(3);
      }
      // The child of a process with threads may start none (a bounded wait that outlasts its
      // spin arms a clock timer, whose thread the thread sanitizer refuses after such a fork):
      // its waits are unbounded and the alarm ends a run that hangs.
      ::alarm(60);
      auto c = ConnectPipe(paths[i], Context::Background(), kWaitForever);
      if (!c.has_value()) _exit(1);
      const std::string text = "to " + std::to_string(i);
      _exit((*c)->Write(AsBytes(text), Context::Background(), kWaitForever).has_value() ? 0 : 2);
    }
    ASSERT_TRUE(servers[i]->Accept(bg_, std::chrono::seconds(30)).has_value()) << names[i];
    std::byte buf[16];
    auto m = servers[i]->Read(buf, bg_, std::chrono::seconds(30));
    ASSERT_TRUE(m.has_value()) << m.error().Text();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf), m->size), "to " + std::to_string(i));
    EXPECT_EQ(m->sender->uid, kUnusedUid);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << names[i];
  }
  // A second server of a long name is refused as for any name; closing the last instance
  // removes its socket file.
  PipeServerOptions again;
  again.path = paths[0];
  again.first = true;
  auto second = PipeInstance::Create(again);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(IsWinError(second.error(), kErrorAccessDenied));
  ASSERT_TRUE(servers[0]->Close().has_value());
  EXPECT_FALSE(fs::exists(paths[0]));
  auto gone = ConnectPipe(paths[0], bg_);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(IsWinError(gone.error(), kErrorFileNotFound)) << gone.error().Text();
}

TEST_F(PipeTest, TimeoutOnTheContextClockAndCancellation) {
  auto inst = PipeInstance::Create(Options("Wait"));
  ASSERT_TRUE(inst.has_value());
  FakeClock clock;
  Context fake = Context::Background(clock);
  // Accept times out on the fake clock.
  std::thread t([&] { clock.WaitForTimers(1); clock.Advance(std::chrono::seconds(1)); });
  auto a = (*inst)->Accept(fake, std::chrono::seconds(1));
  t.join();
  ASSERT_FALSE(a.has_value());
  EXPECT_TRUE(IsWinError(a.error(), kErrorTimeout));

  auto client = ConnectPipe((*inst)->path(), bg_);
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE((*inst)->Accept(fake, std::chrono::seconds(1)).has_value());
  std::byte buf[16];
  // A read times out when the clock passes its limit, not before.
  std::thread t2([&] {
    clock.WaitForTimers(1);
    clock.Advance(std::chrono::milliseconds(1999));
    EXPECT_EQ(clock.PendingTimers(), 1u);
    clock.Advance(std::chrono::milliseconds(1));
  });
  auto r = (*inst)->Read(buf, fake, std::chrono::seconds(2));
  t2.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsWinError(r.error(), kErrorTimeout));

  // CancelPending from another thread aborts a waiting read; the handle stays usable.
  std::thread t3([&] { clock.WaitForTimers(1); (*inst)->CancelPending(); });
  r = (*inst)->Read(buf, fake, std::chrono::seconds(5));
  t3.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsWinError(r.error(), kErrorOperationAborted));
  ASSERT_TRUE((*client)->Write(ToBytes("x"), bg_, std::chrono::seconds(1)).has_value());
  EXPECT_TRUE((*inst)->Read(buf, fake, std::chrono::seconds(5)).has_value());

  // The context's cancellation ends a wait without end, with the context's error.
  auto [ctx, cancel] = WithCancel(fake);
  std::thread t4([&, &cancel = cancel] {
    while (clock.PendingTimers() != 0) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel();
  });
  r = (*inst)->Read(buf, ctx, kWaitForever);
  t4.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), Canceled()));

  // Close from another thread ends a waiting read; a second Close does nothing.
  std::thread t5([&] { clock.WaitForTimers(1); EXPECT_TRUE((*client)->Close().has_value()); });
  auto cr = (*client)->Read(buf, fake, std::chrono::seconds(5));
  t5.join();
  ASSERT_FALSE(cr.has_value());
  EXPECT_TRUE(IsWinError(cr.error(), kErrorOperationAborted) || IsWinError(cr.error(), kErrorInvalidHandle));
  EXPECT_TRUE((*client)->Closed());
  EXPECT_TRUE((*client)->Close().has_value());
  auto after = (*client)->Write(ToBytes("x"), bg_, std::chrono::seconds(1));
  EXPECT_TRUE(IsWinError(after.error(), kErrorInvalidHandle));
}

}  // namespace
}  // namespace kiv::platform
