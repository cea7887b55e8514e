#include "cmd/desktop/task_local.h"

#include <utility>

#include "base/json/record.h"

namespace kiv::cmd::desktop {

namespace {

namespace aiv3 = clients::contract::desktopconnectaiv3;
namespace ig = clients::ingress;

// The request read as the contract's task request, the operation run with it, and its result as
// the contract's JSON record.
template <typename Operation>
Result<json::Value> Typed(const ig::TaskRequest& request, const Operation& operation) {
  Result<aiv3::TaskRequest> typed = TaskRequestOf(request.object);
  if (!typed) return Fail(typed.error());
  auto result = operation(*typed);
  if (!result) return Fail(result.error());
  return json::ToValue(*result);
}

class PermitAdapter final : public ig::TaskLocalPermit {
 public:
  explicit PermitAdapter(std::shared_ptr<clients::aitasks::TaskLocalPermit> permit) : permit_(std::move(permit)) {}

  Status Current(const Context& ctx) override { return permit_->Current(ctx); }
  const std::shared_ptr<clients::aitasks::TaskLocalPermit>& held() const { return permit_; }

  Result<json::Value> List(const Context& ctx) override {
    Result<aiv3::TaskList> list = permit_->List(ctx);
    if (!list) return Fail(list.error());
    return json::ToValue(*list);
  }

  Result<json::Value> Save(const Context& ctx, const ig::TaskRequest& request) override {
    return Typed(request, [&](const aiv3::TaskRequest& typed) { return permit_->Save(ctx, typed); });
  }

  Result<json::Value> Delete(const Context& ctx, const ig::TaskRequest& request) override {
    return Typed(request, [&](const aiv3::TaskRequest& typed) { return permit_->Delete(ctx, typed); });
  }

 private:
  std::shared_ptr<clients::aitasks::TaskLocalPermit> permit_;
};

class OwnerAdapter final : public ig::TaskLocalOwner {
 public:
  explicit OwnerAdapter(std::shared_ptr<clients::aitasks::TaskLocalProduct> product) : product_(std::move(product)) {}

  Result<std::shared_ptr<ig::TaskLocalPermit>> PrepareTaskLocal(const Context& ctx) override {
    Result<std::shared_ptr<clients::aitasks::TaskLocalPermit>> permit = product_->PrepareTaskLocal(ctx);
    if (!permit) return Fail(permit.error());
    if (!*permit) return Fail(clients::aitasks::ErrTaskLocalUnavailable());
    return std::shared_ptr<ig::TaskLocalPermit>(std::make_shared<PermitAdapter>(std::move(*permit)));
  }

 private:
  std::shared_ptr<clients::aitasks::TaskLocalProduct> product_;
};

}  // namespace

std::shared_ptr<ig::TaskLocalOwner> NewTaskLocalOwner(std::shared_ptr<clients::aitasks::TaskLocalProduct> product) {
  if (!product) return nullptr;
  return std::make_shared<OwnerAdapter>(std::move(product));
}

std::shared_ptr<clients::aitasks::TaskLocalPermit> TaskLocalPermitOf(const std::shared_ptr<ig::TaskLocalPermit>& permit) {
  auto* adapted = dynamic_cast<PermitAdapter*>(permit.get());
  return adapted ? adapted->held() : nullptr;
}

Result<aiv3::TaskRequest> TaskRequestOf(const json::Value& request) { return json::FromValue<aiv3::TaskRequest>(request); }

}  // namespace kiv::cmd::desktop
