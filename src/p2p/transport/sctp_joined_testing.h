// Two associations joined in memory for association tests: each packet one end sends goes to
// the other end's loop, and each end records what happened to it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "p2p/transport/sctp.h"
#include "p2p/transport/sctp_loop_testing.h"

namespace kiv::p2p::transport::sctp::testing {

// One end: its loop, its association and what happened to it.
struct End {
  Loop loop;
  std::shared_ptr<Association> assoc;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<Channel>> incoming;  // the channels the peer opened, in order
  std::optional<Error> failed;                     // the association ended or was aborted
  bool established = false;
  std::atomic<bool> frozen{false};        // packets this end sends are dropped
  std::atomic<bool> corrupting{false};    // packets this end sends arrive with their last bit flipped
  std::atomic<std::uint64_t> packets{0};  // packets this end sent
  std::atomic<std::size_t> largest{0};    // the largest of them, in bytes
  // Decides for each packet this end sends whether the path loses it (true: dropped). Runs on
  // the sending thread (SCTP's timer thread among them), under filter_mu.
  std::mutex filter_mu;
  std::function<bool(ByteView)> lose;

  // Waits (at most `ms`) until pred holds; pred runs under mu, which the hooks notify under.
  bool Wait(const std::function<bool()>& pred, int ms = 10'000) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::milliseconds(ms), pred);
  }
  bool WaitFailed(int ms = 10'000) {
    return Wait([&] { return failed.has_value(); }, ms);
  }
  bool WaitEstablished(int ms = 10'000) {
    return Wait([&] { return established; }, ms);
  }
  // The first channel the peer opened, or null when none came in time.
  std::shared_ptr<Channel> WaitIncoming(int ms = 10'000) {
    if (!Wait([&] { return !incoming.empty(); }, ms)) return nullptr;
    std::lock_guard lock(mu);
    return incoming.front();
  }
};

// a is the DTLS client, b the server; both connect at once and close when the pair goes.
struct Joined {
  End a, b;
  explicit Joined(std::chrono::milliseconds heartbeat = std::chrono::milliseconds(1000)) {
    Make(a, b, true, heartbeat);
    Make(b, a, false, heartbeat);
    a.loop.Run([&] { EXPECT_TRUE(a.assoc->Connect()); });
    b.loop.Run([&] { EXPECT_TRUE(b.assoc->Connect()); });
  }
  ~Joined() {
    a.loop.Run([&] { a.assoc->Close(); });
    b.loop.Run([&] { b.assoc->Close(); });
    // Both loops end before either association goes: a packet still on its way runs on neither.
    a.loop.Stop();
    b.loop.Stop();
  }
  static void Make(End& self, End& peer, bool client, std::chrono::milliseconds heartbeat) {
    Association::Hooks hooks;
    hooks.send = [&self, &peer](ByteView p) {
      if (self.frozen.load()) return;
      {
        std::lock_guard lock(self.filter_mu);
        if (self.lose && self.lose(p)) return;
      }
      self.packets.fetch_add(1);
      for (std::size_t was = self.largest.load(); p.size() > was && !self.largest.compare_exchange_weak(was, p.size());) {
      }
      Bytes copy(p.begin(), p.end());
      if (self.corrupting.load() && !copy.empty()) copy.back() ^= std::byte{1};
      peer.loop.Post([&peer, copy] {
        if (peer.assoc) peer.assoc->Input(copy);
      });
    };
    hooks.post = [&self](std::function<void()> fn) { self.loop.Post(std::move(fn)); };
    hooks.on_channel = [&self](std::shared_ptr<Channel> ch) {
      std::lock_guard lock(self.mu);
      self.incoming.push_back(ch);
      self.cv.notify_all();
    };
    hooks.on_established = [&self] {
      std::lock_guard lock(self.mu);
      self.established = true;
      self.cv.notify_all();
    };
    hooks.on_fail = [&self](const Error& e) {
      std::lock_guard lock(self.mu);
      self.failed = e;
      self.cv.notify_all();
    };
    auto assoc = Association::New(client, 5000, 5000, kMaxMessageBytes, heartbeat, hooks);
    ASSERT_TRUE(assoc);
    self.loop.Run([&] { self.assoc = *assoc; });
  }
};

}  // namespace kiv::p2p::transport::sctp::testing
