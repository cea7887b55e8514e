#include "clients/presentation/manager_sample.h"

#include <fmt/format.h>

#include "clients/presentation/chrome_owner.h"

namespace kiv::clients::presentation {

ManagerRenderingSamples::ManagerRenderingSamples(Clock& clock, std::int64_t pid,
                                                 std::function<void(const std::string&)> emit)
    : clock_(clock), pid_(pid), start_(clock.Monotonic()), emit_(std::move(emit)) {}

void ManagerRenderingSamples::managerRenderingSample(workspaceChromeOwner* owner, std::uint64_t sequence, bool ready) {
  if (!owner) return;
  if (written_.fetch_add(1) >= kManagerSampleBudget) return;
  auto [sample, err] = owner->lease().Sample();
  const bool sampled = !err;
  if (!sampled) sample = {};
  const bool map_current = sampled && owner->lease().ManagerMapMatches(sample.ChromeRevision);
  const auto flag = [](bool b) { return b ? "true" : "false"; };
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Monotonic() - start_).count();
  const auto& b = sample.Bounds;
  const auto& c = sample.ClientBounds;
  std::string line = fmt::format(
      "KIV_MANAGER_SAMPLE pid={} elapsed-ms={} sequence={} ready={} reason={} original-current={} "
      "controller-visible={} bounds={},{},{},{} client-bounds={},{},{},{} scale={} dpi={} map-current={} "
      "revision={}\n",
      pid_, elapsed, sequence, flag(ready), sampled ? "none" : "lease-sample", flag(sampled),
      flag(sample.ControllerVisible), b.Left, b.Top, b.Right, b.Bottom, c.Left, c.Top, c.Right, c.Bottom,
      sample.RasterizationScale, sample.DPI, flag(map_current), sample.ChromeRevision);
  if (emit_) emit_(line);
}

}  // namespace kiv::clients::presentation
