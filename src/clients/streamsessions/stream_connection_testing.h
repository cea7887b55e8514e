// Test doubles of a Stream session's control connection.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock/clock.h"
#include "clients/currentstate/frontier.h"
#include "clients/engine/engine_testing.h"
#include "clients/sessions/sessions_testing.h"
#include "clients/streamsessions/stream_connection.h"

namespace kiv::clients::streamsessions {

// A supplied authority whose answers the test sets.
struct FakeStreamControlAuthority final : StreamControlAuthority {
  Status CommitSAS(const Context&, const std::function<Status()>& commit) override {
    if (!allow.load()) return Fail(Error::New("authority says no"));
    return commit();
  }
  std::function<void()> OnRetired(std::function<void()> callback) override {
    if (already_retired) return nullptr;
    std::lock_guard lock(mu);
    retire = std::move(callback);
    return [this] { detached.store(true); };
  }
  bool StateCurrent(const StreamControlFrame&) override { return current.load(); }
  bool TransitionsSupported() override { return transitions.load(); }
  void Retire() {
    std::function<void()> cb;
    {
      std::lock_guard lock(mu);
      cb = retire;
    }
    if (cb) cb();
  }

  std::atomic<bool> allow{true};
  std::atomic<bool> current{true};
  std::atomic<bool> transitions{false};
  std::atomic<bool> detached{false};
  bool already_retired = false;
  std::mutex mu;
  std::function<void()> retire;
};

// A Runtime with a session manager and an eligible native engine.
inline std::unique_ptr<desktopstate::Runtime> EligibleRuntime() {
  auto runtime = std::make_unique<desktopstate::Runtime>(currentstate::NewFrontier(), currentstate::NewFrontier());
  runtime->Sessions = sessions::Manager::NewManager(0, 0, 0);
  runtime->SetNativeEngineEligibleForTesting(true);
  return runtime;
}

// Connects one session of the document through `handles`, waits until it is connected and
// registers its record (the provider given, profile "profile-1") with the Runtime; null when the
// session did not connect.
inline std::shared_ptr<desktopstate::sessionMeta> ConnectedRecord(desktopstate::Runtime& runtime,
                                                                  const std::shared_ptr<desktopstate::Document>& document,
                                                                  sessions::HandleFactory& handles,
                                                                  const std::string& op, const std::string& provider,
                                                                  std::uint64_t& generation) {
  sessions::Owner owner{document->ID, document->Epoch, [d = document] { return d->Current(); }};
  Result<sessions::ConnectResult> c = runtime.Sessions->Connect(Context::Background(), {owner, op, handles.Get()});
  if (!c) return nullptr;
  if (!sessions::Eventually([&] {
        auto s = runtime.Sessions->Snapshot(c->ID);
        return s && s->State == "connected";
      })) {
    return nullptr;
  }
  auto record = std::make_shared<desktopstate::sessionMeta>();
  record->id = c->ID;
  record->provider = provider;
  record->profile = "profile-1";
  record->document = document;
  generation = c->Generation;
  std::lock_guard source(runtime.mu);
  runtime.records[record->id] = record;
  return record;
}

// A Runtime with one connected Stream session of one document, its record registered and a
// control connection of the session's generation installed on it.
class StreamSessionBed {
 public:
  StreamSessionBed(std::shared_ptr<StreamControlAuthority> authority, Clock& clock)
      : scope(WithCancel(Context::Background(clock))) {
    runtime = std::make_unique<desktopstate::Runtime>(currentstate::NewFrontier(), currentstate::NewFrontier());
    runtime->Sessions = sessions::Manager::NewManager(0, 0, 0);
    owner = {document->ID, document->Epoch, [d = document] { return d->Current(); }};
    Result<sessions::ConnectResult> c =
        runtime->Sessions->Connect(Context::Background(), {owner, "op-1", handles.Get()});
    if (!c) return;
    generation = c->Generation;
    ready = sessions::Eventually([&] {
      auto s = runtime->Sessions->Snapshot(c->ID);
      return s && s->State == "connected";
    });
    record = std::make_shared<desktopstate::sessionMeta>();
    record->id = c->ID;
    record->provider = "stream";
    record->profile = "profile-1";
    record->document = document;
    connection = streamConnection::newStreamConnection(scope.first, generation, std::move(authority));
    record->stream = connection;
    std::lock_guard source(runtime->mu);
    runtime->records[record->id] = record;
  }
  ~StreamSessionBed() {
    scope.second();
    for (std::size_t i = 0; handles.At(i); ++i) handles.At(i)->Finish(std::nullopt);
  }
  std::optional<sessions::Snapshot> Snapshot() { return runtime->Sessions->Snapshot(record->id); }

  std::pair<Context, Canceler> scope;
  std::unique_ptr<desktopstate::Runtime> runtime;
  std::shared_ptr<desktopstate::Document> document = desktopstate::NewDocument("doc-1", 2, nullptr);
  sessions::Owner owner;
  sessions::HandleFactory handles;
  std::shared_ptr<desktopstate::sessionMeta> record;
  std::uint64_t generation = 0;
  bool ready = false;
  std::shared_ptr<streamConnection> connection;
};

}  // namespace kiv::clients::streamsessions
