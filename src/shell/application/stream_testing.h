// A stream manager on a fake clock for tests, with handlers that hand their connections to the
// test, and page requests for the two stream endpoints.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/sync/worker_group.h"
#include "shell/application/page_request_testing.h"
#include "shell/application/stream_endpoints.h"
#include "shell/application/stream_manager.h"
#include "shell/application/stream_session.h"

namespace kiv::shell::application {

// Connections handed over by a handler that then holds them until their context ends.
class CapturedConns {
 public:
  StreamHandler Holder() {
    return [this](const std::shared_ptr<StreamConn>& c) {
      {
        std::lock_guard lock(mu_);
        conns_.push_back(c);
        cv_.notify_all();
      }
      std::unique_lock lock(mu_);
      (void)c->Ctx().Wait(lock, cv_, [] { return false; });
    };
  }
  // The n-th connection (from 0), waiting up to 10 s for it.
  std::shared_ptr<StreamConn> Get(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return conns_.size() > n; });
    return conns_.size() > n ? conns_[n] : nullptr;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::shared_ptr<StreamConn>> conns_;
};

struct StreamFixture {
  FakeClock clock;
  sync::WorkerGroup tasks;
  streamManager mgr{clock, [this](std::function<void()> task) { tasks.Go([task = std::move(task)](const Context&) { task(); }); }};
  CapturedConns captured;

  StreamFixture() { mgr.HandleStream("hold", captured.Holder()); }
  ~StreamFixture() {
    mgr.close();
    tasks.Close();
  }
};

// Closes the manager when the test's scope ends, before the tasks declared ahead of it are
// joined: a failed assertion then ends a waiting poll instead of hanging the test.
struct CloseAtExit {
  streamManager& mgr;
  ~CloseAtExit() { mgr.close(); }
};

inline webview::HeaderMap SessionHeaders(const std::string& session, const std::string& generation, uint64_t window = 0) {
  webview::HeaderMap h{{"X-Dravo-Stream-Session", {session}}, {"x-dravo-stream-generation", {generation}}};
  if (window != 0) h["x-dravo-window-id"] = {std::to_string(window)};
  return h;
}

// A send of one frame of `kind` on connection `conn`, with more headers as given.
inline std::unique_ptr<PageRequest> SendRequest(const webview::HeaderMap& session, uint32_t conn, int kind, std::string body,
                                                webview::HeaderMap extra = {}) {
  webview::HeaderMap h = session;
  h["x-dravo-stream-conn"] = {std::to_string(conn)};
  h["x-dravo-stream-kind"] = {std::to_string(kind)};
  if (!body.empty() && extra.count("Content-Length") == 0) h["Content-Length"] = {std::to_string(body.size())};
  for (auto& [k, v] : extra) h[k] = v;
  auto r = std::make_unique<PageRequest>("dravo://localhost/dravo/stream/send", h, std::move(body));
  r->method = "POST";
  return r;
}

inline std::unique_ptr<PageRequest> PollRequest(const webview::HeaderMap& session) {
  auto r = std::make_unique<PageRequest>("dravo://localhost/dravo/stream/poll", session, "");
  r->method = "GET";
  return r;
}

// A send batch body of these frames.
inline std::string BatchBody(const std::vector<std::string>& frames) {
  std::string out;
  auto u32 = [&](uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xff));
  };
  u32(static_cast<uint32_t>(frames.size()));
  for (const auto& f : frames) {
    u32(static_cast<uint32_t>(f.size()));
    out += f;
  }
  return out;
}

}  // namespace kiv::shell::application
