#include "host/streamtarget/dumppolicy.h"

#include <cstring>

#include "host/streamtarget/secretpolicy.h"
#include "p2p/streamcredentialv1/streamcredential.h"
#include "platform/winerror/winerror.h"

namespace kiv::host::streamtarget {

namespace {

namespace sc = p2p::streamcredentialv1;

constexpr std::string_view kLocalSystem = "S-1-5-18";
constexpr std::string_view kAdministrators = "S-1-5-32-544";
constexpr size_t kExclusionTextLimit = 16384;

constexpr uint8_t kAceInheritOnly = 0x08;
constexpr uint8_t kTrustedInstallerInherited = 0x10;
constexpr uint32_t kKeyAllAccess = 0xF003F;
constexpr uint8_t kTrustedInstallerInheritedTemplate = 0x1A;
// Generic write and all, write owner and DAC, delete, create link, create subkey, set value.
constexpr uint32_t kRegistryWriteRights = 0x500D0026;

Error Custody() { return sc::CodeError(sc::Code::kCustody); }

std::string Sub(std::string_view key, std::string_view program) {
  return std::string(key) + "\\" + std::string(program);
}

bool NotFound(const Error& err) { return platform::IsWinError(err, platform::kErrorFileNotFound); }

// Opens one of the two exclusion keys (they must exist) and runs the writer check on it.
Result<platform::RegistryKey> OpenExclusions(const platform::Registry& registry, platform::RegistryView view,
                                             std::string_view path) {
  Result<platform::RegistryKey> key = registry.Open(path, view);
  if (!key) return Fail(Custody());
  Result<platform::SecurityDescriptor> sd = key->Security();
  if (!sd) return Fail(Custody());
  if (Status s = verifyMachineRegistryReaders(*sd, path); !s) return Fail(s.error());
  return key;
}

}  // namespace

Result<DumpPolicyFacts> serviceCapturePolicyFacts(const KeyProbe& probe) {
  DumpPolicyFacts facts;
  if (!probe) return Fail(Custody());
  for (std::string_view key : {kLocalDumpsKey, kSilentProcessExitKey}) {
    Result<KeyPresence> top = probe(key);
    if (!top) return Fail(Custody());
    if (top->has_values) facts.machine_capture = true;
    for (size_t i = 0; i < kProtectedPrograms.size(); ++i) {
      Result<KeyPresence> sub = probe(Sub(key, kProtectedPrograms[i]));
      if (!sub) return Fail(Custody());
      if (sub->exists) facts.captured[i] = true;
    }
  }
  for (size_t i = 0; i < kProtectedPrograms.size(); ++i) {
    Result<KeyPresence> ifeo = probe(Sub(kImageOptionsKey, kProtectedPrograms[i]));
    if (!ifeo) return Fail(Custody());
    if (ifeo->exists) facts.captured[i] = true;
  }
  return facts;
}

Status verifyMachineRegistryReaders(const platform::SecurityDescriptor& sd, std::string_view path) {
  if (sd.owner != kLocalSystem && sd.owner != kAdministrators) return Fail(Custody());
  if (!sd.dacl_present || sd.dacl.empty()) return Fail(Custody());
  const bool debugger_key = path == kDebuggerExcludedKey;
  for (const platform::AccessEntry& e : sd.dacl) {
    const size_t sid_length = platform::SidLength(e.sid);
    if (e.type != platform::kAceAccessAllowed || e.size < 16 || sid_length == 0 || 8 + sid_length > e.size) {
      return Fail(Custody());
    }
    if (e.sid == kTrustedInstallerSID) {
      const bool inherited_all = e.flags == kTrustedInstallerInherited && e.mask == kKeyAllAccess;
      const bool inherited_template =
          e.flags == kTrustedInstallerInheritedTemplate && e.mask == platform::kAccessGenericAll;
      if (debugger_key && (inherited_all || inherited_template)) continue;
      return Fail(Custody());
    }
    if ((e.flags & kAceInheritOnly) != 0 || e.sid == kLocalSystem || e.sid == kAdministrators ||
        (e.mask & kRegistryWriteRights) == 0) {
      continue;
    }
    return Fail(Custody());
  }
  return Ok();
}

Result<DumpPolicyFacts> serviceDumpPolicyView(const platform::Registry& registry, platform::RegistryView view) {
  Result<platform::RegistryKey> wer = OpenExclusions(registry, view, kWERExcludedKey);
  if (!wer) return Fail(wer.error());
  std::array<bool, kProtectedPrograms.size()> wer_excluded{};
  for (size_t i = 0; i < kProtectedPrograms.size(); ++i) {
    Result<platform::RegistryValue> v = wer->Query(kProtectedPrograms[i]);
    if (!v) {
      if (NotFound(v.error())) continue;
      return Fail(Custody());
    }
    wer_excluded[i] = v->type == platform::kRegSz && v->data.size() <= kExclusionTextLimit;
  }
  Result<platform::RegistryKey> debugger = OpenExclusions(registry, view, kDebuggerExcludedKey);
  if (!debugger) return Fail(debugger.error());
  std::array<bool, kProtectedPrograms.size()> debugger_excluded{};
  for (size_t i = 0; i < kProtectedPrograms.size(); ++i) {
    Result<platform::RegistryValue> v = debugger->Query(kProtectedPrograms[i]);
    if (!v) {
      if (NotFound(v.error())) continue;
      return Fail(Custody());
    }
    uint32_t word = 0;
    if (v->type == platform::kRegDword && v->data.size() == sizeof(word)) {
      std::memcpy(&word, v->data.data(), sizeof(word));  // little-endian, as the registry keeps it
      debugger_excluded[i] = word == 1;
    }
  }
  Result<DumpPolicyFacts> facts = serviceCapturePolicyFacts([&](std::string_view path) -> Result<KeyPresence> {
    Result<platform::RegistryKey> key = registry.Open(path, view);
    if (!key) {
      if (NotFound(key.error())) return KeyPresence{};
      return Fail(key.error());
    }
    Result<std::vector<std::string>> names = key->ValueNames();
    if (!names) return Fail(names.error());
    return KeyPresence{true, !names->empty()};
  });
  if (!facts) return Fail(facts.error());
  facts->wer_excluded = wer_excluded;
  facts->debugger_excluded = debugger_excluded;
  return facts;
}

bool serviceDumpWarning(const DumpPolicyView& view) {
  if (!view) return true;
  bool exposed = false;
  for (platform::RegistryView v : {platform::RegistryView::k64, platform::RegistryView::k32}) {
    Result<DumpPolicyFacts> facts = view(v);
    if (!facts) {
      exposed = true;
      continue;
    }
    if (facts->machine_capture) exposed = true;
    for (size_t i = 0; i < kProtectedPrograms.size(); ++i) {
      if (!(facts->wer_excluded[i] && facts->debugger_excluded[i] && !facts->captured[i])) exposed = true;
    }
  }
  return exposed;
}

void sanitizeServiceLoggingEnvironment(const std::vector<std::string>& entries,
                                       const std::function<void(const std::string& name)>& remove) {
  for (const std::string& entry : entries) {
    const std::string name = entry.substr(0, entry.find('='));
    if (name.empty() || !ScrubbedVariable(name)) continue;
    remove(name);
  }
}

}  // namespace kiv::host::streamtarget
