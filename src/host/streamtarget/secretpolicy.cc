#include "host/streamtarget/secretpolicy.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <utility>
#include <vector>

#include "host/streamtarget/dumppolicy.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "platform/roots/roots.h"

extern char** environ;

namespace kiv::host::streamtarget {

namespace {

struct ScrubState {
  std::mutex mu;
  bool done = false;
  std::map<std::string, std::string, std::less<>> removed;
};

ScrubState& State() {
  static auto* state = new ScrubState();
  return *state;
}

// The process's original environment block, [start, end): the strings the kernel laid out at
// exec, which /proc/<pid>/environ shows whatever the environment pointers say later. Empty when
// /proc/self/stat cannot be read.
std::pair<uintptr_t, uintptr_t> OriginalEnvironmentBlock() {
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return {0, 0};
  // The fields after the command's name start with the third; env_start and env_end are the
  // 50th and 51st.
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  uintptr_t start = 0, end = 0;
  for (int n = 3; n <= 51 && (fields >> field); ++n) {
    if (n == 50) start = static_cast<uintptr_t>(std::strtoull(field.c_str(), nullptr, 10));
    if (n == 51) end = static_cast<uintptr_t>(std::strtoull(field.c_str(), nullptr, 10));
  }
  if (start == 0 || end <= start) return {0, 0};
  return {start, end};
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

bool ScrubbedVariable(std::string_view name) {
  const std::string up = Upper(name);
  if (up == "SSLKEYLOGFILE") return true;
  for (std::string_view prefix : {"WLOG_", "WINPR_", "FREERDP_", "OPENSSL_", "KIV_"}) {
    if (std::string_view(up).substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

DumpPolicy ReadDumpPolicy() {
  DumpPolicy p;
  const Result<bool> dumpable = platform::SelfDumpable();
  std::ifstream yama("/proc/sys/kernel/yama/ptrace_scope");
  int scope = -1;
  if (!(yama >> scope)) scope = -1;
  p.readable = dumpable.has_value() && scope >= 0;
  p.exposed = !p.readable || *dumpable || scope < 1;
  return p;
}

Status CheckServiceSecretPolicy(const std::function<void(std::string_view)>& log) {
  ScrubState& s = State();
  bool withheld = false;
  {
    std::lock_guard lock(s.mu);
    if (s.done) return Ok();
    s.done = true;
    // Before any secret exists: no core file, and no process of the account may read this one.
    withheld = static_cast<bool>(platform::WithholdProcessMemory());
    std::vector<std::string> entries;
    std::vector<char*> raw;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      entries.emplace_back(*e);
      raw.push_back(*e);
    }
    std::vector<std::string> names;
    std::vector<char*> wipe;
    sanitizeServiceLoggingEnvironment(entries, [&](const std::string& name) {
      names.push_back(name);
      for (size_t i = 0; i < entries.size(); ++i) {
        const std::string& entry = entries[i];
        if (entry.compare(0, name.size(), name) != 0) continue;
        if (entry.size() == name.size()) {
          s.removed.emplace(name, "");
        } else if (entry[name.size()] == '=') {
          s.removed.emplace(name, entry.substr(name.size() + 1));
        } else {
          continue;
        }
        wipe.push_back(raw[i]);
      }
    });
    for (const std::string& name : names) platform::RemoveEnvironmentVariable(name);
    // The removed strings that the kernel laid out at exec stay where they were, readable in
    // /proc/<pid>/environ: they are overwritten with NULs (no pointer of the environment leads to
    // them any more).
    const auto [start, end] = OriginalEnvironmentBlock();
    for (char* entry : wipe) {
      const uintptr_t at = reinterpret_cast<uintptr_t>(entry);
      if (at < start || at >= end) continue;
      const size_t length = std::min<size_t>(std::strlen(entry), end - at);
      std::memset(entry, 0, length);
    }
  }
  const Result<platform::Roots>& roots = platform::ProcessRoots();
  bool exposed = !withheld || !roots.has_value();
  if (roots.has_value()) {
    const platform::Registry registry(roots->RegistryStore());
    if (serviceDumpWarning([&](platform::RegistryView view) { return serviceDumpPolicyView(registry, view); })) {
      exposed = true;
    }
  }
  if (exposed) {
    if (log) {
      log(kDumpExposureLine);
    } else {
      // The standard logger's form: the local date and time, then the line.
      const std::time_t now = std::time(nullptr);
      std::tm local{};
      char stamp[32] = "";
      if (::localtime_r(&now, &local) != nullptr) std::strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S ", &local);
      std::fprintf(stderr, "%s%.*s\n", stamp, static_cast<int>(kDumpExposureLine.size()), kDumpExposureLine.data());
    }
  }
  return Ok();
}

std::optional<std::string> StartupValue(std::string_view name) {
  ScrubState& s = State();
  std::lock_guard lock(s.mu);
  if (s.done) {
    auto it = s.removed.find(name);
    if (it != s.removed.end()) return it->second;
  }
  if (const char* v = std::getenv(std::string(name).c_str())) return std::string(v);
  return std::nullopt;
}

}  // namespace kiv::host::streamtarget
