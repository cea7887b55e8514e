#include "cmd/desktop/task_local.h"

#include <utility>

#include "base/json/record.h"

namespace kiv::cmd::desktop {

namespace {

namespace aiv3 = clients::contract::desktopconnectaiv3;
namespace ig = clients::ingress;

class taskLocalPermit final : public ig::TaskLocalPermit {
 public:
  explicit taskLocalPermit(std::shared_ptr<clients::aitasks::TaskLocalPermit> permit) : permit_(std::move(permit)) {}

  Status Current(const Context& ctx) override { return permit_->Current(ctx); }

  Result<json::Value> List(const Context& ctx) override {
    Result<aiv3::TaskList> list = permit_->List(ctx);
    if (!list) return Fail(list.error());
    return json::ToValue(*list);
  }

  Result<json::Value> Save(const Context& ctx, const ig::TaskRequest& request) override {
    Result<aiv3::TaskRequest> typed = TaskRequestOf(request.object);
    if (!typed) return Fail(typed.error());
    Result<aiv3::SaveResult> saved = permit_->Save(ctx, *typed);
    if (!saved) return Fail(saved.error());
    return json::ToValue(*saved);
  }

  Result<json::Value> Delete(const Context& ctx, const ig::TaskRequest& request) override {
    Result<aiv3::TaskRequest> typed = TaskRequestOf(request.object);
    if (!typed) return Fail(typed.error());
    Result<aiv3::RevisionResult> deleted = permit_->Delete(ctx, *typed);
    if (!deleted) return Fail(deleted.error());
    return json::ToValue(*deleted);
  }

 private:
  std::shared_ptr<clients::aitasks::TaskLocalPermit> permit_;
};

class taskLocalOwner final : public ig::TaskLocalOwner {
 public:
  explicit taskLocalOwner(std::shared_ptr<clients::aitasks::TaskLocalProduct> product) : product_(std::move(product)) {}

  Result<std::shared_ptr<ig::TaskLocalPermit>> PrepareTaskLocal(const Context& ctx) override {
    Result<std::shared_ptr<clients::aitasks::TaskLocalPermit>> permit = product_->PrepareTaskLocal(ctx);
    if (!permit) return Fail(permit.error());
    if (!*permit) return Fail(clients::aitasks::ErrTaskLocalUnavailable());
    return std::shared_ptr<ig::TaskLocalPermit>(std::make_shared<taskLocalPermit>(std::move(*permit)));
  }

 private:
  std::shared_ptr<clients::aitasks::TaskLocalProduct> product_;
};

}  // namespace

std::shared_ptr<ig::TaskLocalOwner> NewTaskLocalOwner(std::shared_ptr<clients::aitasks::TaskLocalProduct> product) {
  if (!product) return nullptr;
  return std::make_shared<taskLocalOwner>(std::move(product));
}

Result<aiv3::TaskRequest> TaskRequestOf(const json::Value& request) { return json::FromValue<aiv3::TaskRequest>(request); }

}  // namespace kiv::cmd::desktop
