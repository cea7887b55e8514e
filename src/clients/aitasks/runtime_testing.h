// Test support of the task runtime: a sign-in over the permits' fake coordinator, its task-local
// authorizer, and an account's task records in memory behind a router.
#pragma once

#include <memory>
#include <mutex>

#include "clients/accountgraph/tasks.h"
#include "clients/aitasks/product.h"
#include "clients/aitasks/run.h"
#include "clients/identity/owner.h"
#include "clients/identity/permits_testing.h"
#include "clients/identity/tasks.h"

namespace kiv::clients::aitasks::testing {

using accountgraph::AITaskSnapshot;
using accountgraph::HistorySnapshot;
using identity::permits_testing::FakeCoordinator;

class SignIn final : public identity::LoginIdentity, public identity::TaskSessionDispatcher {
 public:
  explicit SignIn(std::shared_ptr<FakeCoordinator> owner) : owner_(std::move(owner)) {}
  kiv::Status AcquireSilent(const Context&) override { return Fail(ErrExecutionUnavailable()); }
  kiv::Status BeginInteractive(const Context&) override { return Fail(ErrExecutionUnavailable()); }
  kiv::Status Close(const Context&) override { return Ok(); }
  kiv::Status DispatchBackend(const Context&, identity::BackendDispatcher*) override {
    return Fail(ErrExecutionUnavailable());
  }
  kiv::Status SignOut(const Context&) override { return Fail(ErrExecutionUnavailable()); }
  identity::LoginStatus Status() override {
    identity::LoginStatus s;
    owner_->Locked([&](auto& st) { s = st.status; });
    return s;
  }
  kiv::Status DispatchTask(const Context& ctx, uint64_t generation, const identity::TaskBody& body) override {
    return identity::DispatchTask(owner_, ctx, generation, body);
  }

 private:
  std::shared_ptr<FakeCoordinator> owner_;
};

class Authorizer final : public identity::TaskLocalAuthorizer {
 public:
  explicit Authorizer(std::shared_ptr<FakeCoordinator> owner) : owner_(std::move(owner)) {}
  Result<identity::AccountWritePermit> PrepareTaskLocal(const Context& ctx) override {
    return identity::PrepareTaskLocal(owner_, ctx);
  }

 private:
  std::shared_ptr<FakeCoordinator> owner_;
};

class MemoryStore : public accountgraph::TaskLocalStore, public accountgraph::TaskHistoryStore {
 public:
  Status EditTasks(const Context&, uint64_t, const std::function<Status(AITaskSnapshot&)>&) override {
    return Fail(ErrExecutionUnavailable());
  }
  Result<AITaskSnapshot> ReadTasks(const Context&) override {
    std::lock_guard hold(mu);
    return tasks;
  }
  Status EditHistory(const Context&, const std::function<Status(HistorySnapshot&)>& edit) override {
    std::lock_guard hold(mu);
    HistorySnapshot next = history;
    if (Status s = edit(next); !s) return s;
    next.Revision++;
    if (Status s = taskdata::ValidateHistory(next.Revision, &next.Rows); !s) return s;
    history = next;
    return Ok();
  }
  Result<HistorySnapshot> ReadHistory(const Context&) override {
    std::lock_guard hold(mu);
    return history;
  }
  std::mutex mu;
  AITaskSnapshot tasks;
  HistorySnapshot history;
};

class Router final : public TaskLocalRouter {
 public:
  Status WithTaskLocal(const Context&, uint64_t, const std::function<Status(accountgraph::TaskLocalStore&)>& fn) override {
    return fn(*store);
  }
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
};

}  // namespace kiv::clients::aitasks::testing
