#include "cmd/kiv-connect/machine_connector.h"

#include <utility>

#include "host/hostmanager/child.h"
#include "host/hostmanager/connector.h"
#include "host/hostpackage/privatestore.h"

namespace kiv::cmd::kivconnect {
namespace {

namespace hm = host::hostmanager;
namespace mm = host::machinemanager;

class MachineConnector final : public mm::ConnectorChild {
 public:
  explicit MachineConnector(std::shared_ptr<hm::Child> child) : child_(std::move(child)) {}
  // A pairing that outlives its attempt is stopped with it.
  ~MachineConnector() override {
    auto bounded = WithTimeout(Context::Background(), mm::kConnectorStopLimit);
    (void)child_->Stop(bounded.first);
  }

  std::optional<mm::ConnectorExit> Wait(const Context& ctx) override {
    Result<hm::Exit> exit = child_->Done().Wait(ctx);
    if (!exit) return std::nullopt;
    return mm::ConnectorExit{static_cast<int>(exit->Code), exit->Err};
  }
  Status Stop(const Context& ctx) override { return child_->Stop(ctx); }

 private:
  std::shared_ptr<hm::Child> child_;
};

}  // namespace

Result<std::unique_ptr<mm::ConnectorChild>> StartMachineConnector(const Context& ctx, const mm::ConnectorStart& start) {
  if (auto err = ctx.Err()) return Fail(*err);
  if (start.runtime == nullptr) return Fail(Error::New("machine pairing without a runtime"));
  hm::storage prepared;
  prepared.bundle = start.bundle;
  prepared.executable = start.program;
  // The runtime is the pairing attempt's, which stops the child before it lets the runtime go.
  prepared.preview = std::shared_ptr<hm::PreviewRuntime>(std::shared_ptr<void>(), const_cast<hm::PreviewRuntime*>(start.runtime));
  prepared.clock = &ctx.clock();
  prepared.cgroup_parent = hm::ConnectorCgroupParent();
  Result<std::shared_ptr<hm::Child>> child = hm::startPreviewConnector(prepared, start.args, true);
  if (!child) return Fail(child.error());
  return std::unique_ptr<mm::ConnectorChild>(std::make_unique<MachineConnector>(std::move(*child)));
}

mm::MachinePairing ProgramMachinePairing() {
  mm::MachinePairing p;
  p.user_sid = []() -> Result<std::string> { return host::hostpackage::userSID(); };
  p.start = StartMachineConnector;
  return p;
}

}  // namespace kiv::cmd::kivconnect
