// The service-mode stream credentials: one stream provider at a time behind a lock taken only by
// polling, a gate that lets through only requests naming the current generation, and the
// replacement of a provider whose worker connection died while the Stream target is still
// current. Also the bring-up of a provider (open the ingress, read the retained identity, build
// the generation's custody, commit the ingress, start the worker's report reader) and the
// authority the provider consults before it publishes anything.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <ostream>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "base/context/context.h"
#include "base/sync/signal.h"
#include "p2p/streamhost/custody.h"
#include "p2p/streamhost/provider.h"
#include "p2p/streamhost/worker.h"

namespace kiv::p2p::streamhost {

inline constexpr Duration kDeliveryPoll = std::chrono::milliseconds(5);
inline constexpr Duration kRecreateBudget = std::chrono::seconds(5);
inline constexpr Duration kRecreatePause = std::chrono::milliseconds(50);

// What the ingress client gives the bring-up once the endpoint binding is read.
struct StreamIngressOpen {
  std::shared_ptr<IngressChannel> channel;
  uint64_t peer_instance = 0;  // the authenticated worker process
  uint32_t peer_pid = 0;
  // The generation the endpoint binding carries.
  ID16 WorkerID{};
  uint64_t PolicyRevision = 0;
  uint64_t DesktopEpoch = 0;
  std::function<Status(const Context&)> commit;
  std::shared_ptr<sync::Signal> lost;
};

// One listener of the worker's port.
struct ShadowListener {
  uint32_t address = 0;  // IPv4, host order
  uint32_t pid = 0;
};

// What the bring-up needs of the installation and the serving run beyond its arguments.
struct DeliveryHost {
  ProviderHost provider_host;
  std::function<Status()> ensure_identity;
  // Opens the ingress client with operation 1, mode 2, the lease's epoch, revision and
  // generation, and the boot id as its request id.
  std::function<Result<StreamIngressOpen>(const Context&, const LeaseFrame& lease, const ID16& boot_id)> open_ingress;
  std::function<Result<std::vector<ShadowListener>>()> shadow_listeners;
  std::function<Result<std::unique_ptr<AdmissionClient>>(const Context&)> open_admission;
  std::function<void(std::string_view check, const Error& cause)> report_failure;
};

using StageObserver = std::function<void(std::string_view stage, const std::optional<Error>& err)>;

// The provider's authority in service mode.
class serviceAuthority final : public Authority, public PublicationAuthority {
 public:
  serviceAuthority(std::shared_ptr<StreamAdmission> manager, std::function<bool()> current,
                   std::function<Status(const Context&, const Step&)> commit, std::function<void()> exposure_check)
      : manager_(std::move(manager)),
        current_(std::move(current)),
        commit_(std::move(commit)),
        exposure_check_(std::move(exposure_check)) {}
  Status WithCurrent(const Context& ctx, const Setup& setup, const Step& step) override;
  Status WithPublication(const Context& ctx, const Setup& setup, const Step& step) override;
  bool Paused() override { return manager_ && manager_->TargetsPaused(); }

 private:
  std::shared_ptr<StreamAdmission> manager_;
  std::function<bool()> current_;
  std::function<Status(const Context&, const Step&)> commit_;
  std::function<void()> exposure_check_;
};

class ServiceDelivery {
 public:
  using Create = std::function<Result<Provider>(const Context&)>;
  using Lost = std::function<bool(const Provider&)>;

  // A delivery over a provider already up; create brings up the next one, lost says whether a
  // provider has lost its worker.
  ServiceDelivery(Context life, Provider first, Create create, Lost lost);

  Result<Setup> Prepare(const Context& ctx, const Setup& setup);
  Result<std::shared_ptr<reservation>> Reserve(const Context& ctx, const Setup& setup);
  Status Publish(const Context& ctx, const Setup& setup, const std::shared_ptr<reservation>& r, bool ready,
                 const Step& step);
  Result<durable::UniqueFd> TakeSocket(const Context& ctx, const Setup& setup, const std::shared_ptr<reservation>& r);
  Status Retire(const Context& ctx);
  // Asks the current generation's worker to quiesce one presence for a device revoke. Without a
  // live worker nothing is serving the presence, and the answer is success.
  Status QuiesceForPresence(const Context& ctx, const ID16& presence);

  Result<std::string> MarshalJSON() const;
  Result<Bytes> GobEncode() const;

 private:
  Status lock(const Context& ctx);
  Result<Provider> gate(const Context& ctx, const Setup& setup);

  std::mutex mu_;  // taken only by polling
  Context life_;
  Provider provider_;
  Create create_;
  Lost lost_;
  std::atomic<bool> closed_{false};
};

// Opens the delivery with its first provider brought up under ctx, which becomes its life.
Result<std::shared_ptr<ServiceDelivery>> OpenServiceDelivery(
    const Context& ctx, std::shared_ptr<DeliveryHost> host, std::shared_ptr<StreamAdmission> manager,
    std::function<bool()> current, std::function<Status(const Context&, const Step&)> commit,
    std::function<Status(const Context&, uint32_t pid, uint64_t instance)> reap, std::function<Status(const Context&, const ID16&)> inputDrained,
    const LeaseFrame& lease, std::vector<StageObserver> observers = {});

std::ostream& operator<<(std::ostream& os, const ServiceDelivery& d);

}  // namespace kiv::p2p::streamhost

template <>
struct fmt::formatter<kiv::p2p::streamhost::ServiceDelivery> : fmt::formatter<std::string_view> {
  auto format(const kiv::p2p::streamhost::ServiceDelivery&, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format("[Stream service delivery]", ctx);
  }
};
