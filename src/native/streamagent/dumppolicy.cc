#include "native/streamagent/dumppolicy.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "platform/winerror/winerror.h"

namespace kiv::native::streamagent {

namespace {

using platform::Hive;

constexpr std::string_view kWer = "Software\\Microsoft\\Windows\\Windows Error Reporting";
constexpr std::string_view kCurrentVersion = "Software\\Microsoft\\Windows NT\\CurrentVersion";

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// True when the key is absent (not found), false on any other outcome.
bool Absent(const platform::Registry& registry, const std::string& path) {
  auto key = registry.Open(Hive::LocalMachine(), path);
  return !key && platform::IsWinError(key.error(), platform::kErrorFileNotFound);
}

}  // namespace

bool DumpPolicyClean(const platform::Registry& registry, std::string_view program) {
  auto excluded = registry.Open(Hive::LocalMachine(), std::string(kWer) + "\\ExcludedApplications");
  if (!excluded) return false;
  auto value = excluded->Query(program);
  // Windows counts a string's size with its terminator in UTF-16 (2 to 32,768 bytes); the
  // stand-in keeps UTF-8 without one, so the bound is 32,766 bytes and an empty text passes.
  if (!value || value->type != platform::kRegSz || value->data.size() > 32766) return false;
  auto dumps = registry.Open(Hive::LocalMachine(), std::string(kWer) + "\\LocalDumps");
  if (!dumps) return platform::IsWinError(dumps.error(), platform::kErrorFileNotFound);
  auto values = dumps->ValueNames();
  auto subkeys = dumps->SubkeyNames();
  if (!values || !subkeys || !values->empty()) return false;
  for (const auto& name : *subkeys) {
    if (Lower(name) == Lower(program)) return false;
  }
  return true;
}

bool NoticeDebuggerPolicyClean(const platform::Registry& registry, std::string_view program) {
  auto list = registry.Open(Hive::LocalMachine(), std::string(kCurrentVersion) + "\\AeDebug\\AutoExclusionList");
  if (!list) return false;
  auto value = list->Query(program);
  if (!value || value->type != platform::kRegDword || value->data.size() != 4) return false;
  auto one = list->QueryDword(program);
  if (!one || *one != 1) return false;
  std::string name(program);
  return Absent(registry, std::string(kCurrentVersion) + "\\Image File Execution Options\\" + name) &&
         Absent(registry, std::string(kCurrentVersion) + "\\SilentProcessExit\\" + name);
}

}  // namespace kiv::native::streamagent
