#include "platform/framesection/framesection.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/pipe/handles.h"
#include "platform/pipe/pipe.h"
#include "platform/winerror/winerror.h"

#ifndef F_SEAL_FUTURE_WRITE
#define F_SEAL_FUTURE_WRITE 0x0010
#endif

namespace kiv::platform {
namespace {

constexpr uid_t kUnusedUid = 54321;
constexpr size_t kSize = 1 << 20;

// What a reader under another account could do with the descriptor it was handed.
enum Attempt : int {
  kReopenedForWriting = 1,
  kMappedWritable = 2,
  kWrote = 4,
  kReadTheFrame = 8,
  kSawTheWipe = 16,
  kChildFailed = 64,
};

class FrameSectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kfXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ASSERT_EQ(::chmod(tmpl, 0755), 0);  // the reader's account reaches the pipe
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Hands `fd` to a child running as an unused account over a real pipe message, as the broker
  // hands the worker its descriptor; the child tries every way to write, reads the frame (every
  // byte 0xAB), then waits for the wipe (run by `wipe` once the child has mapped the section) and
  // reports what it managed as Attempt bits.
  int HandToReader(int fd, const std::function<void()>& wipe) {
    PipeServerOptions o;
    o.path = *PipePath(root_, "\\\\.\\pipe\\KIVHost.Service.Stream.Worker.v1");
    o.access = PipeAccess{0, 0, {}, {}, true};
    auto inst = PipeInstance::Create(o);
    EXPECT_TRUE(inst.has_value());
    if (!inst) return kChildFailed;
    int sync[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sync), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(sync[0]);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(kUnusedUid, kUnusedUid, kUnusedUid) != 0 ||
          ::setresuid(kUnusedUid, kUnusedUid, kUnusedUid) != 0) {
        ::_exit(kChildFailed);
      }
      Context bg = Context::Background();
      auto client = ConnectPipe(o.path, bg);
      if (!client) ::_exit(kChildFailed);
      std::byte buf[8];
      std::vector<durable::UniqueFd> got;
      auto m = (*client)->ReadWithDescriptors(buf, got, bg, std::chrono::seconds(5));
      if (!m || m->size != 8) ::_exit(kChildFailed);
      uint64_t handle;
      std::memcpy(&handle, buf, 8);
      auto mine = DescriptorOfAttachedHandle(handle, got);
      if (!mine) ::_exit(kChildFailed);
      int result = 0;
      std::string self = "/proc/self/fd/" + std::to_string(*mine);
      int rw = ::open(self.c_str(), O_RDWR);
      if (rw >= 0) {
        result |= kReopenedForWriting;
        if (::write(rw, "x", 1) == 1) result |= kWrote;
        void* w = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, rw, 0);
        if (w != MAP_FAILED) result |= kMappedWritable;
        ::close(rw);
      }
      void* w = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, *mine, 0);
      if (w != MAP_FAILED) result |= kMappedWritable;
      if (::pwrite(*mine, "x", 1, 0) == 1) result |= kWrote;
      auto* r = static_cast<const unsigned char*>(::mmap(nullptr, kSize, PROT_READ, MAP_SHARED, *mine, 0));
      if (r == MAP_FAILED) ::_exit(kChildFailed);
      bool frame = true;
      for (size_t i = 0; i < kSize; ++i) frame = frame && r[i] == 0xAB;
      if (frame) result |= kReadTheFrame;
      char c = 'm';
      if (::write(sync[1], &c, 1) != 1 || ::read(sync[1], &c, 1) != 1) ::_exit(kChildFailed);
      bool wiped = true;
      for (size_t i = 0; i < kSize; ++i) wiped = wiped && r[i] == 0;
      if (wiped) result |= kSawTheWipe;
      ::_exit(result);
    }
    ::close(sync[1]);
    EXPECT_GT(pid, 0);
    EXPECT_TRUE((*inst)->Accept(bg_, std::chrono::seconds(5)).has_value());
    uint64_t handle = AttachedHandle(0);
    std::byte buf[8];
    std::memcpy(buf, &handle, 8);
    const int fds[1] = {fd};
    EXPECT_TRUE((*inst)->WriteWithDescriptors(buf, fds, bg_, std::chrono::seconds(5)).has_value());
    char c = 0;
    if (::read(sync[0], &c, 1) == 1) {
      wipe();
      (void)::write(sync[0], "w", 1);
    }
    ::close(sync[0]);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    return WEXITSTATUS(status);
  }

  std::string root_;
  Context bg_ = Context::Background();
};

TEST_F(FrameSectionTest, SizeIsFixedAtCreation) {
  auto s = FrameSection::Create(kSize);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  auto seals = SectionSeals(s->fd());
  ASSERT_TRUE(seals.has_value());
  EXPECT_EQ(*seals & (F_SEAL_GROW | F_SEAL_SHRINK), F_SEAL_GROW | F_SEAL_SHRINK);
  EXPECT_NE(::ftruncate(s->fd(), kSize * 2), 0);
  EXPECT_NE(::ftruncate(s->fd(), kSize / 2), 0);
  struct stat st;
  ASSERT_EQ(::fstat(s->fd(), &st), 0);
  EXPECT_EQ(size_t(st.st_size), kSize);
  EXPECT_EQ(::fcntl(s->fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_FALSE(FrameSection::Create(0).has_value());
  // Nothing is handed to a reader before the writers' access is fixed.
  auto early = s->ReadOnlyDescriptor();
  ASSERT_FALSE(early.has_value());
  EXPECT_TRUE(IsWinError(early.error(), kErrorAccessDenied));
}

TEST_F(FrameSectionTest, AReaderCannotWriteAndSeesTheWipeThroughEveryMapping) {
  auto s = FrameSection::Create(kSize);
  ASSERT_TRUE(s.has_value());
  // The broker's mapping and the agent's (through a descriptor of its own), both made first.
  auto broker = s->MapWritable();
  ASSERT_TRUE(broker.has_value());
  durable::UniqueFd agent_fd(::fcntl(s->fd(), F_DUPFD_CLOEXEC, 3));
  ASSERT_TRUE(agent_fd.valid());
  auto agent = SectionMapping::Map(agent_fd.get(), kSize, true);
  ASSERT_TRUE(agent.has_value());
  ASSERT_TRUE(s->SealForReaders().has_value());
  EXPECT_TRUE(s->SealForReaders().has_value());  // idempotent
  // From here on nobody makes a new writable mapping or writes, the creator included.
  auto late = s->MapWritable();
  EXPECT_FALSE(late.has_value());
  EXPECT_FALSE(SectionMapping::Map(agent_fd.get(), kSize, true).has_value());
  EXPECT_NE(::pwrite(s->fd(), "x", 1, 0), 1);
  EXPECT_NE(::pwrite(agent_fd.get(), "x", 1, 0), 1);
  struct stat st;
  ASSERT_EQ(::fstat(s->fd(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  auto seals = SectionSeals(s->fd());
  ASSERT_TRUE(seals.has_value());
  EXPECT_TRUE(*seals & F_SEAL_FUTURE_WRITE);
  // The mappings made before keep writing: the agent publishes a frame.
  std::memset(agent->data(), 0xAB, kSize);
  auto ro = s->ReadOnlyDescriptor();
  ASSERT_TRUE(ro.has_value()) << ro.error().Text();
  EXPECT_EQ(::fcntl(ro->get(), F_GETFL) & O_ACCMODE, O_RDONLY);
  int got = HandToReader(ro->get(), [&] { std::memset(broker->data(), 0, kSize); });
  EXPECT_EQ(got, kReadTheFrame | kSawTheWipe);
  // The agent's own mapping shows the wipe too.
  bool zero = true;
  for (size_t i = 0; i < kSize; ++i) zero = zero && agent->data()[i] == std::byte{0};
  EXPECT_TRUE(zero);
}

// What the seal and the mode keep out: a read-only descriptor of a section left as it was made.
TEST_F(FrameSectionTest, WithoutTheSealAReaderReopensTheSectionForWriting) {
  auto s = FrameSection::Create(kSize);
  ASSERT_TRUE(s.has_value());
  auto agent = s->MapWritable();
  ASSERT_TRUE(agent.has_value());
  std::memset(agent->data(), 0xAB, kSize);
  durable::UniqueFd ro(::open(("/proc/self/fd/" + std::to_string(s->fd())).c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(ro.valid());
  int got = HandToReader(ro.get(), [] {});
  EXPECT_TRUE(got & kReopenedForWriting) << got;
  EXPECT_TRUE(got & kWrote) << got;
}

TEST(SeqlockTest, CounterStates) {
  std::vector<uint32_t> words(16, 0);
  std::span<std::byte> m(reinterpret_cast<std::byte*>(words.data()), words.size() * 4);
  int copies = 0;
  auto copy = [&] { ++copies; };
  EXPECT_EQ(SeqlockRead(m, copy), SeqlockReadResult::kEmpty);
  SeqlockBegin(m, 1);
  EXPECT_EQ(SeqlockRead(m, copy), SeqlockReadResult::kWriting);
  EXPECT_EQ(copies, 0);  // nothing is copied from a frame being written
  SeqlockEnd(m, 2);
  uint32_t counter = 0;
  EXPECT_EQ(SeqlockRead(m, copy, &counter), SeqlockReadResult::kCopied);
  EXPECT_EQ(counter, 2u);
  // A publication that starts during the copy spoils it, even one that already ended.
  EXPECT_EQ(SeqlockRead(m, [&] { SeqlockBegin(m, 3); SeqlockEnd(m, 4); }), SeqlockReadResult::kWriting);
  EXPECT_EQ(SeqlockCounter(m), 4u);
}

// A reader that takes only kCopied frames never sees a mixture of two publications.
TEST(SeqlockTest, ReadersNeverTakeATornFrame) {
  constexpr size_t kWords = 4096;
  std::vector<uint32_t> words(kWords + 1, 0);
  std::span<std::byte> m(reinterpret_cast<std::byte*>(words.data()), words.size() * 4);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    uint32_t even = 2;
    while (!stop.load(std::memory_order_relaxed)) {
      SeqlockBegin(m, even - 1);
      for (size_t i = 1; i <= kWords; ++i) __atomic_store_n(&words[i], even, __ATOMIC_RELAXED);
      SeqlockEnd(m, even);
      even = even >= 0x7FFFFFFE ? 2 : even + 2;
      // A pause of varying length, so reads start before, during and after publications.
      for (uint32_t k = 0; k < (even * 2654435761u) % (kWords * 64); ++k) __atomic_signal_fence(__ATOMIC_SEQ_CST);
    }
  });
  std::vector<uint32_t> copy(kWords);
  int taken = 0;
  int torn = 0;
  for (int round = 0; round < 2000000 && (taken < 200 || torn < 20); ++round) {
    uint32_t counter = 0;
    auto r = SeqlockRead(m, [&] {
      for (size_t i = 0; i < kWords; ++i) copy[i] = __atomic_load_n(&words[i + 1], __ATOMIC_RELAXED);
    }, &counter);
    if (r != SeqlockReadResult::kCopied) {
      ++torn;
      continue;
    }
    ++taken;
    for (size_t i = 0; i < kWords; ++i) ASSERT_EQ(copy[i], counter) << i;
  }
  stop = true;
  writer.join();
  EXPECT_GE(taken, 200);
  EXPECT_GE(torn, 20);  // the readers did meet publications in progress
}

}  // namespace
}  // namespace kiv::platform
