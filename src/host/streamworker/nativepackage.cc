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

}  // namespace kiv::host::streamworker
