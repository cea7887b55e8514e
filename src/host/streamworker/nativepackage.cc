#include "host/streamworker/nativepackage.h"

#include <filesystem>
#include <string>

#include "p2p/streamcredentialv1/streamcredential.h"

namespace kiv::host::streamworker {

namespace {

Error Custody() { return p2p::streamcredentialv1::CodeError(p2p::streamcredentialv1::Code::kCustody); }

}  // namespace

Result<platform::PackageModule> loadWorkerMember(const machineservice::LaunchPackage& package, std::string_view member) {
  if (member.empty() || !package.RequireMember(member)) return Fail(Custody());
  const std::string path = package.Directory() + "/" + std::string(member);
  Result<platform::PackageModule> module = platform::LoadPackageModule(path);
  if (!module) return Fail(module.error());
  Result<std::string> name = platform::PackageModuleFileName(*module);
  if (!name || name->empty() || name->size() > kMaxModuleFileName) return Fail(Custody());
  const std::string cleaned = std::filesystem::path(*name).lexically_normal().string();
  if (cleaned != std::filesystem::path(path).lexically_normal().string()) return Fail(Custody());
  return module;
}

Result<std::function<bool()>> PrepareWorkerTrace(const machineservice::LaunchPackage& package) {
  Result<platform::PackageModule> winpr = loadWorkerMember(package, kWinPRMember);
  if (!winpr) return Fail(Custody());
  using GetRoot = void* (*)();
  using SetLevel = int (*)(void* log, uint32_t level);
  using GetLevel = uint32_t (*)(void* log);
  auto get_root = reinterpret_cast<GetRoot>(platform::PackageModuleSymbol(*winpr, "WLog_GetRoot"));
  auto set_level = reinterpret_cast<SetLevel>(platform::PackageModuleSymbol(*winpr, "WLog_SetLogLevel"));
  auto get_level = reinterpret_cast<GetLevel>(platform::PackageModuleSymbol(*winpr, "WLog_GetLogLevel"));
  if (get_root == nullptr || set_level == nullptr || get_level == nullptr) return Fail(Custody());
  void* root = get_root();
  if (root == nullptr || set_level(root, kWinPRLogOff) != 1 || get_level(root) != kWinPRLogOff) return Fail(Custody());
  // The module stays loaded for the life of the process, and with it the root logger.
  return std::function<bool()>([get_level, root] { return get_level(root) == kWinPRLogOff; });
}

}  // namespace kiv::host::streamworker
