#include "cmd/common/process_entry.h"

#include <array>
#include <cstddef>
#include <cstdint>

#include <fmt/format.h>

#include "base/crypto/crypto.h"

namespace kiv::cmd {

namespace {

constexpr size_t kMaxConnectValue = 512;

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

ConnectRequest parseStartupConnect(const std::vector<std::string>& args) {
  bool found = false;
  for (const std::string& a : args) {
    if (a == "--connect" || a.rfind("--connect=", 0) == 0) {
      found = true;
      break;
    }
  }
  if (!found) return {};
  std::string_view value;
  if (args.size() == 2 && args[0] == "--connect") {
    value = args[1];
  } else if (args.size() == 1 && args[0].rfind("--connect=", 0) == 0) {
    value = std::string_view(args[0]).substr(10);
  }
  value = Trim(value);
  if (value.empty() || value.rfind("--", 0) == 0 || value.size() > kMaxConnectValue ||
      value.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) {
    return {"", std::string(kConnectRefused)};
  }
  return {std::string(value), ""};
}

std::string NewUUID() {
  std::array<std::byte, 16> raw{};
  crypto::RandomFill(raw);
  std::array<uint8_t, 16> b{};
  for (size_t i = 0; i < raw.size(); ++i) b[i] = std::to_integer<uint8_t>(raw[i]);
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  std::string hex;
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
    hex += fmt::format("{:02x}", b[i]);
  }
  return hex;
}

int RunProcessEntry(ProcessEntryDeps deps) {
  LifecycleDiagnostics& lines = deps.diagnostics ? *deps.diagnostics : ProcessLifecycle();
  // lifecycleExit: the line, a bounded flush, and the code the process ends with.
  auto lifecycleExit = [&lines](uint32_t code, std::string_view reason) {
    lines.LifecycleBreadcrumb("final-error-exit", reason, code);
    lines.FlushLifecycle();
    return static_cast<int>(code);
  };
  auto normal_return = [&lines] {
    lines.LifecycleBreadcrumb("final-return", "normal-return", 0);
    lines.FlushLifecycle();
    return 0;
  };

  ConnectRequest request = parseStartupConnect(deps.args);
  SetStartupConnect({std::move(request.target), std::move(request.message), deps.nonce ? deps.nonce() : NewUUID()});
  lines.LifecycleBreadcrumb("main-enter", "process-start", 0);

  StartTaken update = deps.update_entry();
  if (update.handled) return update.error ? normal_return() : lifecycleExit(1, "update-local-check-failed");

  Result<AssetFolder> assets = deps.open_assets();
  if (!assets) {
    lines.LifecycleMessage("Build Tavrin host assets before starting KIV Remote\n");
    return lifecycleExit(1, "assets-unavailable");
  }
  if (!assets->Read("host-preview.html")) {
    lines.LifecycleMessage(
        "Tavrin host assets are missing host-preview.html: build the desktop host's web assets in clients/ui, "
        "then rebuild KIV Remote\n");
    return lifecycleExit(1, "assets-missing");
  }

  StartTaken manager = deps.host_manager(*assets);
  if (manager.handled) return manager.error ? normal_return() : lifecycleExit(1, "preview-run-failed");

  StartTaken desktop = deps.run_desktop(*assets);
  if (desktop.handled && !desktop.error) {
    lines.LifecycleMessage(fmt::format("KIV Remote failed to start: {}\n", desktop.error.error().Text()));
    return lifecycleExit(1, "desktop-run-failed");
  }
  return normal_return();
}

}  // namespace kiv::cmd
