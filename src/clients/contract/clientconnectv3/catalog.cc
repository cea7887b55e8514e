#include "clients/contract/clientconnectv3/catalog.h"

#include <algorithm>
#include <array>

namespace kiv::clients::contract::clientconnectv3 {
namespace {

// The base variants.
enum class Base { kDesktopRdp, kDesktopRdpVnc, kDesktopSsh, kDesktopVnc, kMobileManager, kMobileRdp, kMobileRdpVnc,
                  kMobileVnc };

struct VariantRow {
  std::string_view name;
  std::string_view ai_name;
  Base base;
};

constexpr std::array<VariantRow, 8> kVariants{{
    {"desktop-rdp-v3", "desktop-rdp-ai-v3", Base::kDesktopRdp},
    {"desktop-rdp-vnc-v3", "desktop-rdp-vnc-ai-v3", Base::kDesktopRdpVnc},
    {"desktop-ssh-v3", "desktop-ssh-ai-v3", Base::kDesktopSsh},
    {"desktop-vnc-v3", "desktop-vnc-ai-v3", Base::kDesktopVnc},
    {"mobile-manager-v3", "mobile-manager-ai-v3", Base::kMobileManager},
    {"mobile-rdp-v3", "mobile-rdp-ai-v3", Base::kMobileRdp},
    {"mobile-rdp-vnc-v3", "mobile-rdp-vnc-ai-v3", Base::kMobileRdpVnc},
    {"mobile-vnc-v3", "mobile-vnc-ai-v3", Base::kMobileVnc},
}};

const VariantRow* FindVariant(std::string_view variant, bool* ai) {
  for (const VariantRow& row : kVariants) {
    if (row.name == variant || row.ai_name == variant) {
      if (ai != nullptr) *ai = row.ai_name == variant;
      return &row;
    }
  }
  return nullptr;
}

bool InRange(std::uint16_t low, std::uint16_t first, std::uint16_t last) { return low >= first && low <= last; }

// The membership rule, per low id: the secure-attention entry to the RDP variants, the VNC and
// RDP saves and the credential delete to all, and each base variant's own ranges otherwise.
bool Carries(Base base, std::uint16_t low) {
  if (low == 0x0017) {
    return base == Base::kDesktopRdp || base == Base::kDesktopRdpVnc || base == Base::kMobileRdp ||
           base == Base::kMobileRdpVnc;
  }
  if (low == 0x0011 || low == 0x0012 || low == 0x0016) return true;
  const bool manager = InRange(low, 0x0001, 0x000F) || low == 0x0015;
  switch (base) {
    case Base::kDesktopRdp:
      return InRange(low, 0x0001, 0x0010) || low == 0x0013 || low == 0x0014 || low == 0x0015;
    case Base::kDesktopRdpVnc:
      return InRange(low, 0x0001, 0x0015);
    case Base::kDesktopSsh:
      return InRange(low, 0x0001, 0x0010) || low == 0x0015;
    case Base::kDesktopVnc:
      return InRange(low, 0x0001, 0x0011) || low == 0x0014 || low == 0x0015;
    case Base::kMobileManager:
      return manager;
    case Base::kMobileRdp:
      return manager || low == 0x0013 || low == 0x0014;
    case Base::kMobileVnc:
      return manager || low == 0x0014;
    case Base::kMobileRdpVnc:
      return manager || InRange(low, 0x0011, 0x0014);
  }
  return false;
}

std::vector<Method> CatalogueOf(Base base) {
  std::vector<Method> out;
  for (const desktopconnectv2::SharedRow& row : desktopconnectv2::SharedRows()) {
    if (row.low_id <= 0x0017 && Carries(base, row.low_id)) {
      out.push_back(desktopconnectv2::MethodFromRow(row, kIDPrefix, kOperationPrefix));
    }
  }
  return out;  // the shared rows are in ascending id order
}

// Each base variant's catalogue, built once: the look-up of a command runs for every command.
const std::vector<Method>& Catalogue(Base base) {
  static const std::array<std::vector<Method>, kVariants.size()> kCatalogues = [] {
    std::array<std::vector<Method>, kVariants.size()> out;
    for (const VariantRow& row : kVariants) out[static_cast<size_t>(row.base)] = CatalogueOf(row.base);
    return out;
  }();
  return kCatalogues[static_cast<size_t>(base)];
}

const DirectBinding& TerminalAttach() {
  static const DirectBinding b{0xC3030101, "TerminalAttach", "terminal.attach", "native.terminal-attach"};
  return b;
}
const DirectBinding& VncAttach() {
  static const DirectBinding b{0xC3030102, "VncAttach", "vnc.attach", "native.vnc-attach"};
  return b;
}
const DirectBinding& AutomationReadinessBinding() {
  static const DirectBinding b{0xC3030103, "AutomationReadiness", "tasks.automation.readiness",
                               "native.automation-readiness"};
  return b;
}

// The generated workspace profile's entries: the profile holds none.
std::vector<Method> WorkspaceProfileMethods() { return {}; }

}  // namespace

const Error& ErrUnknownVariant() {
  static const Error err = Error::New("unknown client-connect v3 variant");
  return err;
}

std::string BaseVariant(std::string_view variant) {
  bool ai = false;
  const VariantRow* row = FindVariant(variant, &ai);
  return ai ? std::string(row->name) : std::string(variant);
}

bool IsAI(std::string_view variant) { return BaseVariant(variant) != variant; }

Result<std::vector<Method>> Methods(std::string_view variant) {
  const VariantRow* row = FindVariant(variant, nullptr);
  if (row == nullptr) return Fail(ErrUnknownVariant());
  return Catalogue(row->base);
}

std::optional<Method> MethodForCommand(std::string_view variant, std::string_view command) {
  const VariantRow* row = FindVariant(variant, nullptr);
  if (row == nullptr) return std::nullopt;
  return desktopconnectv2::FindByCommand(Catalogue(row->base), command);
}

Result<std::vector<Method>> MethodsForQualification(std::string_view variant, bool workspace) {
  auto methods = Methods(variant);
  if (!methods) return methods;
  if (workspace) {
    std::vector<Method> extra = WorkspaceProfileMethods();
    methods->insert(methods->end(), extra.begin(), extra.end());
  }
  return methods;
}

std::vector<Method> MethodsForWorkspace(std::string_view variant, bool workspace) {
  auto methods = MethodsForQualification(variant, workspace);
  return methods ? std::move(*methods) : std::vector<Method>{};
}

std::optional<Method> WorkspaceMethodForCommand(std::string_view variant, std::string_view command) {
  // The variant's catalogue first, then the workspace profile's rows, as MethodsForQualification
  // lists them, without copying either.
  const VariantRow* row = FindVariant(variant, nullptr);
  if (row == nullptr) return std::nullopt;
  if (auto method = desktopconnectv2::FindByCommand(Catalogue(row->base), command)) return method;
  return desktopconnectv2::FindByCommand(WorkspaceProfileMethods(), command);
}

std::string Digest(std::string_view variant) {
  return desktopconnectv2::SortedCatalogDigest(MethodsForWorkspace(variant, false), 3, variant);
}

std::string CommandDigest(const std::vector<Method>& methods) {
  return desktopconnectv2::SortedCatalogDigest(methods, 3, "");
}

Result<std::vector<DirectBinding>> DirectBindings(std::string_view variant) {
  bool ai = false;
  const VariantRow* row = FindVariant(variant, &ai);
  if (row == nullptr) return Fail(ErrUnknownVariant());
  std::vector<DirectBinding> out;
  const Base b = row->base;
  if (b == Base::kDesktopRdp || b == Base::kDesktopRdpVnc || b == Base::kDesktopSsh || b == Base::kDesktopVnc) {
    out.push_back(TerminalAttach());
  }
  if (b == Base::kDesktopVnc || b == Base::kDesktopRdpVnc || b == Base::kMobileVnc || b == Base::kMobileRdpVnc) {
    out.push_back(VncAttach());
  }
  if (ai) out.push_back(AutomationReadinessBinding());
  return out;
}

bool AutomationReadiness::Valid() const {
  if (Protocol != "rdp" && Protocol != "vnc") return false;
  if (Generation < 1 || Generation > 9007199254740991u) return false;
  if (Ready) return Reason.empty();
  static constexpr std::array<std::string_view, 4> kReasons{"notConnected", "tasksUnavailable", "sessionUnavailable",
                                                            "protocolUnsupported"};
  return std::find(kReasons.begin(), kReasons.end(), Reason) != kReasons.end();
}

}  // namespace kiv::clients::contract::clientconnectv3
