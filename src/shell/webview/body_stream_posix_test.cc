// A scheme request's body over a GIO stream: bounded reads done on the thread that runs the main
// context for a reader on another thread, let go there (no display is needed).
#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixinputstream.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shell/webview/runtime_posix.h"

namespace kiv::shell::webview {
namespace {

// The tests' UI thread: a thread that runs the default main context until the end of its scope.
class UiLoop {
 public:
  UiLoop() {
    std::promise<void> running;
    thread_ = std::thread([this, &running] {
      g_idle_add([](gpointer p) -> gboolean {
        static_cast<std::promise<void>*>(p)->set_value();
        return G_SOURCE_REMOVE;
      }, &running);
      g_main_loop_run(loop_);
    });
    running.get_future().wait();
  }
  ~UiLoop() {
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
  }
  std::thread::id id() const { return thread_.get_id(); }

 private:
  GMainLoop* loop_ = g_main_loop_new(nullptr, FALSE);
  std::thread thread_;
};

// A temporary file holding `bytes`, open for reading; the caller owns the descriptor.
int FileWith(const std::vector<std::byte>& bytes) {
  char path[] = "/tmp/kiv-body-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  unlink(path);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  EXPECT_EQ(lseek(fd, 0, SEEK_SET), 0);
  return fd;
}

TEST(SchemeBodyStream, ReadsTakeAtMostOneChunkWhateverTheBufferAndEndWithTheEndMark) {
  UiLoop ui;
  struct Case {
    size_t size, buffer;
  };
  for (const Case& c : {Case{300'000, 1 << 20}, Case{kSchemeBodyChunk, kSchemeBodyChunk + 1}, Case{10, 4}, Case{0, 1024}}) {
    std::vector<std::byte> bytes(c.size);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::byte>(i * 7 + i / 251);
    auto body = NewSchemeBodyStream(g_unix_input_stream_new(FileWith(bytes), TRUE));
    std::vector<std::byte> got;
    std::vector<std::byte> buffer(c.buffer);
    HRESULT last = kSOk;
    for (int reads = 0; reads < 100 && last == kSOk; ++reads) {
      uint32_t n = 0;
      last = body->Read(buffer, &n);
      EXPECT_LE(n, kSchemeBodyChunk) << c.size;
      EXPECT_LE(n, c.buffer) << c.size;
      got.insert(got.end(), buffer.begin(), buffer.begin() + n);
    }
    EXPECT_EQ(last, kSFalse) << c.size;
    EXPECT_EQ(got, bytes) << c.size;
    (void)body->Release();
  }
}

TEST(SchemeBodyStream, NothingIsReadAtCreationAndAReadOnAnotherThreadTakesWhatHasArrived) {
  UiLoop ui;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string first = "first part of the body";
  ASSERT_EQ(write(fds[1], first.data(), first.size()), static_cast<ssize_t>(first.size()));
  // The writer stays open: a body copied whole where it is made would wait here for good.
  auto made = std::async(std::launch::async, [&] { return NewSchemeBodyStream(g_unix_input_stream_new(fds[0], TRUE)); });
  ASSERT_EQ(made.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the body was read when it was made";
  auto body = made.get();
  std::string got;
  std::thread reader([&] {
    std::vector<std::byte> buffer(1024);
    for (;;) {
      uint32_t n = 0;
      HRESULT r = body->Read(buffer, &n);
      got.append(reinterpret_cast<const char*>(buffer.data()), n);
      if (r != kSOk) {
        EXPECT_EQ(r, kSFalse);
        return;
      }
      if (got == first) {
        // What was there came while more is still to come; then the body ends.
        EXPECT_EQ(write(fds[1], "!", 1), 1);
        close(fds[1]);
      }
    }
  });
  reader.join();
  EXPECT_EQ(got, first + "!");
  (void)body->Release();
}

// On the thread that runs the main context a read never waits: a body with nothing there yet
// answers kEPending having read nothing (what comes later arrives through that thread's loop),
// and the next read takes what has come, then the end.
TEST(SchemeBodyStream, AReadOnTheMainContextsThreadTakesWhatIsThereWithoutWaiting) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto body = NewSchemeBodyStream(g_unix_input_stream_new(fds[0], TRUE));
  std::promise<void> first_read, wrote;
  std::vector<std::pair<HRESULT, std::string>> reads;
  auto ui = std::async(std::launch::async, [&] {
    EXPECT_TRUE(g_main_context_acquire(nullptr));
    auto read_once = [&] {
      std::vector<std::byte> buffer(64);
      uint32_t n = 0;
      HRESULT r = body->Read(buffer, &n);
      reads.emplace_back(r, std::string(reinterpret_cast<const char*>(buffer.data()), n));
    };
    read_once();
    first_read.set_value();
    wrote.get_future().wait();
    read_once();
    read_once();
    (void)body->Release();
    g_main_context_release(nullptr);
  });
  // Only a guard: a read that waits for data is let go by the data written next.
  bool waited = first_read.get_future().wait_for(std::chrono::seconds(30)) != std::future_status::ready;
  ASSERT_EQ(write(fds[1], "body", 4), 4);
  close(fds[1]);
  wrote.set_value();
  ui.get();
  EXPECT_FALSE(waited) << "the first read waited for data";
  ASSERT_EQ(reads.size(), 3u);
  EXPECT_EQ(reads[0], std::make_pair(kEPending, std::string()));
  EXPECT_EQ(reads[1], std::make_pair(kSOk, std::string("body")));
  EXPECT_EQ(reads[2], std::make_pair(kSFalse, std::string()));
}

// The stream is read only where the main context runs: a read waits until it runs, and a release
// while a read waits there fails that read at once.
TEST(SchemeBodyStream, AReadIsDoneWhereTheMainContextRunsAndAReleaseEndsAWaitingRead) {
  GInputStream* stream = g_memory_input_stream_new_from_data("abc", 3, nullptr);
  auto body = NewSchemeBodyStream(stream);
  auto read = std::async(std::launch::async, [&] {
    std::vector<std::byte> buffer(8);
    uint32_t n = 0;
    HRESULT r = body->Read(buffer, &n);
    return std::make_pair(r, std::string(reinterpret_cast<const char*>(buffer.data()), n));
  });
  EXPECT_EQ(read.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout) << "the stream was read off the main context";
  {
    UiLoop ui;
    ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(read.get(), std::make_pair(kSOk, std::string("abc")));

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    GInputStream* piped = g_unix_input_stream_new(fds[0], TRUE);
    gpointer alive = piped;
    g_object_add_weak_pointer(G_OBJECT(piped), &alive);
    auto waiting = NewSchemeBodyStream(piped);
    auto blocked = std::async(std::launch::async, [&] {
      std::vector<std::byte> buffer(8);
      uint32_t n = 0;
      return waiting->Read(buffer, &n);
    });
    EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout) << "a read of an empty pipe ended";
    (void)waiting->Release();
    ASSERT_EQ(blocked.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "a release left the read waiting";
    EXPECT_EQ(blocked.get(), kEFail);
    // The read started on the main context ends with the pipe, and the stream goes with it.
    close(fds[1]);
    bool gone = false;
    for (int i = 0; i < 1000 && !gone; ++i) {
      std::promise<bool> checked;
      g_idle_add([](gpointer p) -> gboolean {
        std::unique_ptr<std::pair<std::promise<bool>*, gpointer*>> c(static_cast<std::pair<std::promise<bool>*, gpointer*>*>(p));
        c->first->set_value(*c->second == nullptr);
        return G_SOURCE_REMOVE;
      }, new std::pair<std::promise<bool>*, gpointer*>(&checked, &alive));
      gone = checked.get_future().get();
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone) << "the released stream was never let go";
    (void)body->Release();
  }
}

// Once the UI loop has ended no read can be done there: a read waiting for it fails, and so
// does a later one, until the loop runs again.
TEST(SchemeBodyStream, AReadFailsOnceTheLoopHasEnded) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto body = NewSchemeBodyStream(g_unix_input_stream_new(fds[0], TRUE));
  auto read_once = [&] {
    std::vector<std::byte> buffer(8);
    uint32_t n = 0;
    return body->Read(buffer, &n);
  };
  {
    UiLoop ui;
    auto waiting = std::async(std::launch::async, read_once);
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout) << "a read of an empty pipe ended";
    ASSERT_EQ(write(fds[1], "a", 1), 1);
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(waiting.get(), kSOk);
  }
  // The loop thread is gone: nothing runs the read's idle source.
  auto stuck = std::async(std::launch::async, read_once);
  EXPECT_EQ(stuck.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  SetSchemeBodyLoopEnded(true);
  ASSERT_EQ(stuck.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the read waited for a loop that had ended";
  EXPECT_EQ(stuck.get(), kEFail);
  EXPECT_EQ(read_once(), kEFail) << "a read after the end waited or succeeded";
  SetSchemeBodyLoopEnded(false);
  {
    UiLoop ui;
    ASSERT_EQ(write(fds[1], "b", 1), 1);
    EXPECT_EQ(read_once(), kSOk) << "reads resume with the loop";
    (void)body->Release();
  }
  close(fds[1]);
}

// The main context's thread, waiting outside its loop, does the reads other threads wait for,
// except one of a stream with nothing to give yet, which waits for the loop as before.
TEST(SchemeBodyStream, TheMainContextsThreadWaitingOutsideItsLoopDoesTheWaitingReads) {
  ASSERT_TRUE(g_main_context_acquire(nullptr));
  struct ReleaseContext {
    ~ReleaseContext() { g_main_context_release(nullptr); }
  } release_context;
  EXPECT_FALSE(RunWaitingSchemeBodyReads()) << "no read waits";
  auto body = NewSchemeBodyStream(g_memory_input_stream_new_from_data("abc", 3, nullptr));
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto piped = NewSchemeBodyStream(g_unix_input_stream_new(fds[0], TRUE));
  auto read_of = [](std::shared_ptr<RuntimeStream> stream) {
    return std::async(std::launch::async, [stream] {
      std::vector<std::byte> buffer(8);
      uint32_t n = 0;
      HRESULT r = stream->Read(buffer, &n);
      return std::make_pair(r, std::string(reinterpret_cast<const char*>(buffer.data()), n));
    });
  };
  auto memory = read_of(body);
  auto pipe_read = read_of(piped);
  // Whatever fails, a read still waiting ends with the streams.
  struct ReleaseAtEnd {
    std::shared_ptr<RuntimeStream> a, b;
    ~ReleaseAtEnd() {
      (void)a->Release();
      (void)b->Release();
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
    }
  } release_at_end{body, piped};
  // Both reads have asked for the main context once this thread does the memory one.
  bool ran = false;
  for (int i = 0; i < 2000 && memory.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready; ++i) ran |= RunWaitingSchemeBodyReads();
  ASSERT_EQ(memory.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "the waiting read was left to the loop";
  EXPECT_TRUE(ran);
  EXPECT_EQ(memory.get(), std::make_pair(kSOk, std::string("abc")));
  EXPECT_FALSE(RunWaitingSchemeBodyReads()) << "the empty pipe's read was done without data";
  EXPECT_EQ(pipe_read.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  ASSERT_EQ(write(fds[1], "d", 1), 1);
  for (int i = 0; i < 2000 && pipe_read.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready; ++i) (void)RunWaitingSchemeBodyReads();
  ASSERT_EQ(pipe_read.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(pipe_read.get(), std::make_pair(kSOk, std::string("d")));
  // The idle sources the reads left behind find them done.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  close(fds[1]);
}

TEST(SchemeBodyStream, AReleaseOffTheMainContextsThreadLetsTheStreamGoOnlyThere) {
  ASSERT_TRUE(g_main_context_acquire(nullptr));
  for (bool on_owner : {false, true}) {
    GInputStream* stream = g_memory_input_stream_new_from_data("abc", 3, nullptr);
    gpointer alive = stream;
    g_object_add_weak_pointer(G_OBJECT(stream), &alive);
    auto body = NewSchemeBodyStream(stream);
    if (on_owner) {
      (void)body->Release();
      EXPECT_EQ(alive, nullptr) << "the owner's release waited for the loop";
    } else {
      std::thread([&] { (void)body->Release(); }).join();
      EXPECT_NE(alive, nullptr) << "the stream went on the releasing thread";
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      EXPECT_EQ(alive, nullptr) << "the stream was never let go";
    }
    // Released once: a read after it fails, and a second release does nothing.
    uint32_t n = 7;
    std::vector<std::byte> buffer(4);
    EXPECT_NE(body->Read(buffer, &n), kSOk);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(body->Release(), 0u);
  }
  g_main_context_release(nullptr);
}

}  // namespace
}  // namespace kiv::shell::webview
