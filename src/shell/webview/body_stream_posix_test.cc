// A scheme request's body over a GIO stream: bounded reads on the reader's thread, let go on the
// thread that owns the main context (no display is needed).
#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixinputstream.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "shell/webview/runtime_posix.h"

namespace kiv::shell::webview {
namespace {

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
