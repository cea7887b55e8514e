// The real operations behind the controller in each setting.
#include "host/hostcontroller/controller.h"
#include "host/hostmanager/preferences.h"
#include "host/machinemanager/devices.h"
#include "p2p/rdpcapability/rdpcapability.h"

namespace kiv::host::hostcontroller {

void BindPreferences(ControllerSystem& system, const platform::Roots& roots) {
  system.preference = [roots] { return hostmanager::PreviewPreference(roots); };
  system.save_preference = [roots](std::string_view mode) { hostmanager::SavePreviewPreference(roots, mode); };
  system.stream_disclosure = [roots] { return hostmanager::PreviewStreamDisclosure(roots); };
  system.save_stream_disclosure = [roots](uint32_t version) {
    hostmanager::SavePreviewStreamDisclosure(roots, version);
  };
}

void BindPreview(ControllerSystem& system, const hostmanager::PreviewSetting& setting) {
  const hostmanager::PreviewSetting* s = &setting;
  if (setting.clock != nullptr) system.clock = setting.clock;
  BindPreferences(system, setting.package.roots);
  if (setting.rdp.registry != nullptr) {
    system.unsupported_edition = [s] { return p2p::rdpcapability::UnsupportedEdition(*s->rdp.registry); };
  }
  system.preview_preflight = [s](const Context& ctx, hostpackage::Mode mode,
                                 const std::shared_ptr<PreviewRuntime>& hooks) {
    return hostmanager::PreviewPreflight(ctx, *s, mode, hooks);
  };
  system.run_preview = [s](const Context& ctx, hostpackage::Mode mode, bool pair,
                           const std::shared_ptr<PreviewRuntime>& hooks) {
    return hostmanager::RunPreview(ctx, *s, mode, pair, hooks);
  };
  system.initial_pair = [s](hostpackage::Mode mode) { return hostmanager::PreviewInitialPair(*s, mode); };
  system.phones = [s](uint8_t mode, const std::string& principal, const std::string& fingerprint, bool remove) {
    return hostmanager::PreviewPhones(s->package, mode, principal, fingerprint, remove);
  };
}

void BindMachine(ControllerSystem& system, const machinemanager::MachineSystem& machine,
                 const machinemanager::MachinePairing& pairing, const machinemanager::UpdateService* updates) {
  const machinemanager::MachineSystem* m = &machine;
  const machinemanager::MachinePairing* p = &pairing;
  system.clock = &machine.clock();
  system.machine_preflight = [m](const Context& ctx, int mode, const PreviewRuntime& hooks) {
    return machinemanager::MachinePreflight(*m, ctx, mode, &hooks);
  };
  system.machine_run = [m, p](const Context& ctx, int mode, bool pair, const PreviewRuntime& hooks) {
    return machinemanager::MachineRun(*m, ctx, mode, pair, &hooks, machinemanager::PairFirst(*p));
  };
  system.machine_status = [m] { return machinemanager::MachineStatus(*m); };
  system.machine_observe = [m](const Context& ctx, const PreviewRuntime& hooks) {
    return machinemanager::MachineObserve(*m, ctx, hooks);
  };
  system.machine_pair_standby = [m, p](const Context& ctx, int mode, const PreviewRuntime& hooks) {
    return machinemanager::MachinePairStandby(*m, *p, ctx, mode, &hooks);
  };
  system.machine_stop = [m](const Context& ctx) { return machinemanager::MachineStopCurrentContext(*m, ctx); };
  system.machine_unattended = [m](const Context& ctx, uint32_t action) {
    return machinemanager::machineUnattendedAction(*m, ctx, action);
  };
  system.machine_set_native_rdp_preference = [m](bool enable) {
    return machinemanager::MachineSetNativeRDPPreference(*m, enable);
  };
  system.machine_devices = [m](const Context& ctx, DeviceCommand command) {
    return machinemanager::MachineDevices(*m, ctx, std::move(command));
  };
  if (updates != nullptr) {
    system.update_snapshot = [updates](const Context& ctx) { return updates->Snapshot(ctx); };
  }
}

}  // namespace kiv::host::hostcontroller
