#include "clients/nativeconnect/catalog.h"

#include <algorithm>
#include <array>
#include <utility>

#include "clients/contract/clientconnectv3/selection.h"
#include "clients/contract/desktopconnectaiv3/catalog.h"
#include "clients/contract/desktopconnectv3/selection.h"

namespace kiv::clients::nativeconnect {
namespace {

constexpr std::array<std::string_view, 7> kWorkspaceCommands{"sessions.arrange", "sessions.dock", "sessions.focus",
                                                             "chrome.regions",   "workspace.accept", "workspace.ack",
                                                             "workspace.withdraw"};

// The only direct methods a catalogue may take.
const std::array<Method, 5>& AllowedDirectMethods() {
  static const std::array<Method, 5> rows{{
      {0xC3030103, "AutomationReadiness", "tasks.automation.readiness", "native.automation-readiness"},
      {0xC3020101, "TerminalAttach", "terminal.attach", "native.terminal-attach"},
      {0xC3020102, "VncAttach", "vnc.attach", "native.vnc-attach"},
      {0xC3030101, "TerminalAttach", "terminal.attach", "native.terminal-attach"},
      {0xC3030102, "VncAttach", "vnc.attach", "native.vnc-attach"},
  }};
  return rows;
}

bool ValidRow(const Method& m) { return m.ID != 0 && !m.Name.empty() && !m.Command.empty() && !m.Operation.empty(); }

Error Plain(const char* text) { return Error::New(text); }

}  // namespace

const Error& ErrInvalidNativeCatalog() {
  static const Error err = Plain("invalid native catalog");
  return err;
}
const Error& ErrWorkspaceCatalogNeedsSelection() {
  static const Error err = Plain("workspace catalog requires native selection");
  return err;
}
const Error& ErrInvalidNativeCatalogMethod() {
  static const Error err = Plain("invalid native catalog method");
  return err;
}
const Error& ErrNativeCatalogReadMethodMissing() {
  static const Error err = Plain("native catalog read method missing");
  return err;
}
const Error& ErrNativeCatalogVariantRequired() {
  static const Error err = Plain("native catalog variant required");
  return err;
}
const Error& ErrInvalidNativeDirectMethod() {
  static const Error err = Plain("invalid native direct method");
  return err;
}
const Error& ErrNativeCatalogUnavailable() {
  static const Error err = Plain("native catalog unavailable");
  return err;
}

std::string nativeCatalogDigest(std::uint64_t version, const std::vector<Method>& rows, std::string_view variant) {
  return contract::desktopconnectv2::CatalogOrderDigest(rows, static_cast<std::uint16_t>(version & 0xFFFF), variant);
}

Result<std::unique_ptr<NativeCatalog>> newNativeCatalog(std::uint64_t version, std::string command_entry,
                                                        const std::vector<Method>& rows, bool native_selection,
                                                        std::vector<std::uint32_t> read_methods) {
  if (version == 0 || command_entry.empty() || rows.empty()) return Fail(ErrInvalidNativeCatalog());
  auto c = std::make_unique<NativeCatalog>();
  c->version_ = version;
  c->commandEntry = std::move(command_entry);
  c->methods_ = rows;
  c->readMethods = std::move(read_methods);
  for (const Method& m : c->methods_) {
    if (!native_selection && std::find(kWorkspaceCommands.begin(), kWorkspaceCommands.end(), m.Command) !=
                                 kWorkspaceCommands.end()) {
      return Fail(ErrWorkspaceCatalogNeedsSelection());
    }
    if (!ValidRow(m) || c->byID.contains(m.ID) || c->byCommand.contains(m.Command)) {
      return Fail(ErrInvalidNativeCatalogMethod());
    }
    c->byID.emplace(m.ID, m);
    c->byCommand.emplace(m.Command, m);
  }
  for (std::uint32_t id : c->readMethods) {
    if (!c->byID.contains(id)) return Fail(ErrNativeCatalogReadMethodMissing());
  }
  c->digest_ = nativeCatalogDigest(version, c->methods_, "");
  return c;
}

Result<std::unique_ptr<NativeCatalog>> NewWorkspaceNativeCatalog(std::uint64_t version, std::string command_entry,
                                                                 WorkspaceFamily family, bool ai, std::string variant,
                                                                 const std::vector<Method>& rows,
                                                                 std::vector<std::uint32_t> read_methods) {
  auto c = newNativeCatalog(version, std::move(command_entry), rows, true, std::move(read_methods));
  if (!c) return c;
  (*c)->workspaceFamily = static_cast<std::uint8_t>(family);
  (*c)->workspaceAI = ai;
  (*c)->workspaceVariant = std::move(variant);
  return c;
}

Result<WorkspaceEntry> NativeCatalog::selectWorkspaceEntry(std::string_view operation, std::string_view command) const {
  switch (static_cast<WorkspaceFamily>(workspaceFamily)) {
    case WorkspaceFamily::kNone:
      return WorkspaceEntry{commandEntry, std::nullopt};
    case WorkspaceFamily::kClientConnectV3: {
      auto s = contract::clientconnectv3::SelectCommandEntry(command, operation, workspaceVariant);
      if (!s) return Fail(s.error());
      std::string entry = s->EntryURI();
      return WorkspaceEntry{std::move(entry), KeptEntrySelection{WorkspaceFamily::kClientConnectV3, std::move(*s)}};
    }
    case WorkspaceFamily::kDesktopConnectV3: {
      const bool ai[1] = {workspaceAI};
      auto s = contract::desktopconnectv3::SelectCommandEntry(command, operation, ai);
      if (!s) return Fail(s.error());
      std::string entry = s->EntryURI();
      return WorkspaceEntry{std::move(entry), KeptEntrySelection{WorkspaceFamily::kDesktopConnectV3, std::move(*s)}};
    }
  }
  return Fail(ErrNativeCatalogUnavailable());
}

Result<std::string> selectWorkspaceReply(std::string_view reply, const std::optional<KeptEntrySelection>& kept,
                                         std::string_view default_entry) {
  if (!kept) return std::string(default_entry);
  switch (kept->family) {
    case WorkspaceFamily::kClientConnectV3:
      return contract::clientconnectv3::SelectReplyEntry(reply, kept->selection);
    case WorkspaceFamily::kDesktopConnectV3:
      return contract::desktopconnectv3::SelectReplyEntry(reply, kept->selection);
    case WorkspaceFamily::kNone:
      break;
  }
  return std::string(default_entry);
}

Result<std::unique_ptr<NativeCatalog>> NewNativeCatalog(std::uint64_t version, std::string command_entry,
                                                        const std::vector<Method>& rows,
                                                        std::vector<std::uint32_t> read_methods) {
  return newNativeCatalog(version, std::move(command_entry), rows, false, std::move(read_methods));
}

Result<std::unique_ptr<NativeCatalog>> NewVariantNativeCatalog(std::uint64_t version, std::string command_entry,
                                                               std::string_view variant, const std::vector<Method>& rows,
                                                               std::vector<std::uint32_t> read_methods) {
  auto c = NewNativeCatalog(version, std::move(command_entry), rows, std::move(read_methods));
  if (!c) return c;
  if (variant.empty()) return Fail(ErrNativeCatalogVariantRequired());
  (*c)->digest_ = nativeCatalogDigest(version, (*c)->methods_, variant);
  return c;
}

std::vector<Method> NativeCatalog::DirectMethods() const {
  std::vector<Method> out;
  for (const auto& [id, m] : directMethods) out.push_back(m);
  return out;
}

Status NativeCatalog::SetDirectMethod(std::string_view command, std::string_view name, std::uint32_t id,
                                      std::string_view operation) {
  const auto& allowed = AllowedDirectMethods();
  const auto row = std::find_if(allowed.begin(), allowed.end(), [&](const Method& m) { return m.ID == id; });
  if (row == allowed.end() || row->Command != command || row->Name != name || row->Operation != operation) {
    return Fail(ErrInvalidNativeDirectMethod());
  }
  if (byID.contains(id)) return Fail(ErrInvalidNativeDirectMethod());
  for (const Method& m : methods_) {
    if (m.Name == name || m.Command == command) return Fail(ErrInvalidNativeDirectMethod());
  }
  if (directMethods.contains(id)) return Fail(ErrInvalidNativeDirectMethod());
  directMethods.emplace(id, *row);
  return Ok();
}

std::optional<std::string> NativeCatalog::CompanionOwner(std::uint32_t id) const {
  const auto it = companionOwner.find(id);
  if (it == companionOwner.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, std::string> NativeCatalog::ReadyCompanionDigests() const {
  std::map<std::string, std::string> out;
  for (const auto& [name, digest] : companionDigests) {
    const auto ready = companionReady.find(name);
    if (ready == companionReady.end() || ready->second()) out.emplace(name, digest);
  }
  return out;
}

bool NativeCatalog::isAI() const {
  if (workspaceAI) return true;
  return commandEntry == contract::desktopconnectv3::AICommandEntryID() &&
         digest_ == contract::desktopconnectaiv3::CatalogDigest();
}

std::optional<Method> NativeCatalog::MethodByID(std::uint32_t id) const {
  const auto it = byID.find(id);
  if (it == byID.end()) return std::nullopt;
  return it->second;
}

std::optional<Method> NativeCatalog::MethodByCommand(std::string_view command) const {
  const auto it = byCommand.find(command);
  if (it == byCommand.end()) return std::nullopt;
  return it->second;
}

std::optional<Method> NativeCatalog::DirectMethod(std::uint32_t id) const {
  const auto it = directMethods.find(id);
  if (it == directMethods.end()) return std::nullopt;
  return it->second;
}

bool NativeCatalog::AllowsCommand(std::uint32_t id, std::string_view command) const {
  const auto m = MethodByID(id);
  return m && m->Command == command;
}

Result<Route> ValidateRouteCommandWithCatalog(const NativeCatalog* catalog, Route route) {
  if (catalog == nullptr) return Fail(ErrNativeCatalogUnavailable());
  return validateRouteCommand(
      catalog->Version(),
      [catalog](std::uint32_t id, std::string_view command) { return catalog->AllowsCommand(id, command); },
      catalog->isAI(), std::move(route));
}

}  // namespace kiv::clients::nativeconnect
