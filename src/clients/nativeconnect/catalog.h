// The native method catalogue: the product methods one web document may call by numeric id, the
// command and operation each id stands for, the read methods, the direct methods that bypass the
// command contract, the schema entry commands are checked at, and the digest naming the table.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "clients/contract/desktopconnectv2/reply_selection.h"
#include "clients/nativeconnect/route.h"

namespace kiv::clients::nativeconnect {

const Error& ErrInvalidNativeCatalog();             // "invalid native catalog"
const Error& ErrWorkspaceCatalogNeedsSelection();   // "workspace catalog requires native selection"
const Error& ErrInvalidNativeCatalogMethod();       // "invalid native catalog method"
const Error& ErrNativeCatalogReadMethodMissing();   // "native catalog read method missing"
const Error& ErrNativeCatalogVariantRequired();     // "native catalog variant required"
const Error& ErrInvalidNativeDirectMethod();        // "invalid native direct method"
const Error& ErrNativeCatalogUnavailable();         // "native catalog unavailable"

// SHA-256 over the catalogue framing of the rows in their own order, with the low 16 bits of the
// version, and the variant appended when it is not empty.
std::string nativeCatalogDigest(std::uint64_t version, const std::vector<Method>& rows, std::string_view variant);

// The contract family that selects a catalogue's entries per command; none uses the catalogue's
// one command entry.
enum class WorkspaceFamily : std::uint8_t { kNone = 0, kClientConnectV3 = 1, kDesktopConnectV3 = 2 };

// The entry selection a call keeps for its reply, with the family that made it.
struct KeptEntrySelection {
  WorkspaceFamily family = WorkspaceFamily::kNone;
  contract::desktopconnectv2::CommandEntrySelection selection;
};

// The schema entry of one command and what the call keeps for its reply (nothing for family none).
struct WorkspaceEntry {
  std::string entry;
  std::optional<KeptEntrySelection> kept;
};

// The reply's entry: the kept selection's family selects it; without one, `default_entry`. The
// selections' own refusals are returned unchanged.
Result<std::string> selectWorkspaceReply(std::string_view reply, const std::optional<KeptEntrySelection>& kept,
                                         std::string_view default_entry);

struct CompanionHost;
struct Companion;

class NativeCatalog {
 public:
  std::vector<Method> Methods() const { return methods_; }
  const std::string& Digest() const { return digest_; }
  std::uint64_t Version() const { return version_; }
  const std::string& CommandEntry() const { return commandEntry; }
  const std::vector<std::uint32_t>& ReadMethods() const { return readMethods; }
  std::vector<Method> DirectMethods() const;

  // One row of the allowed direct methods, all four fields equal; "invalid native direct method"
  // otherwise, the catalogue unchanged.
  Status SetDirectMethod(std::string_view command, std::string_view name, std::uint32_t id, std::string_view operation);

  // The AI catalogue: the workspace AI flag, or the AI command entry with the AI catalogue digest.
  bool isAI() const;

  std::optional<Method> MethodByID(std::uint32_t id) const;
  std::optional<Method> MethodByCommand(std::string_view command) const;
  std::optional<Method> DirectMethod(std::uint32_t id) const;
  // The row with that id exists and carries that command.
  bool AllowsCommand(std::uint32_t id, std::string_view command) const;

  // The workspace family's value (0 none, 1 client-connect v3, 2 desktop-connect v3).
  std::uint8_t workspace_family() const { return workspaceFamily; }

  // Companions: the merged rows in installation order, the owner of a merged row, and the digest
  // of every installed companion whose readiness test (if it has one) holds now.
  std::vector<Method> CompanionRows() const { return companionRows; }
  std::optional<std::string> CompanionOwner(std::uint32_t id) const;
  std::map<std::string, std::string> ReadyCompanionDigests() const;

  // The schema entry of a command under `operation`: with family none the command entry; a
  // client-connect v3 catalogue selects with its variant, a desktop-connect v3 one with its AI
  // flag, and the selection is kept for the reply.
  Result<WorkspaceEntry> selectWorkspaceEntry(std::string_view operation, std::string_view command) const;

 private:
  friend Result<std::unique_ptr<NativeCatalog>> newNativeCatalog(std::uint64_t, std::string,
                                                                 const std::vector<Method>&, bool,
                                                                 std::vector<std::uint32_t>);
  friend Result<std::unique_ptr<NativeCatalog>> NewWorkspaceNativeCatalog(std::uint64_t, std::string, WorkspaceFamily,
                                                                          bool, std::string, const std::vector<Method>&,
                                                                          std::vector<std::uint32_t>);
  friend Result<std::unique_ptr<NativeCatalog>> NewVariantNativeCatalog(std::uint64_t, std::string, std::string_view,
                                                                        const std::vector<Method>&,
                                                                        std::vector<std::uint32_t>);
  friend Status InstallCompanion(CompanionHost&, const Companion&, std::span<const std::function<bool()>>);
  bool workspaceAI = false;
  std::uint8_t workspaceFamily = 0;
  std::string workspaceVariant;
  std::vector<Method> companionRows;
  std::map<std::string, std::string> companionDigests;
  std::map<std::string, std::function<bool()>> companionReady;
  std::map<std::uint32_t, std::string> companionOwner;
  std::uint64_t version_ = 0;
  std::string commandEntry;
  std::vector<Method> methods_;
  std::map<std::uint32_t, Method> byID;
  std::map<std::string, Method, std::less<>> byCommand;
  std::string digest_;
  std::vector<std::uint32_t> readMethods;
  std::map<std::uint32_t, Method> directMethods;
};

Result<std::unique_ptr<NativeCatalog>> newNativeCatalog(std::uint64_t version, std::string command_entry,
                                                        const std::vector<Method>& rows, bool native_selection,
                                                        std::vector<std::uint32_t> read_methods);
Result<std::unique_ptr<NativeCatalog>> NewNativeCatalog(std::uint64_t version, std::string command_entry,
                                                        const std::vector<Method>& rows,
                                                        std::vector<std::uint32_t> read_methods = {});
Result<std::unique_ptr<NativeCatalog>> NewVariantNativeCatalog(std::uint64_t version, std::string command_entry,
                                                               std::string_view variant, const std::vector<Method>& rows,
                                                               std::vector<std::uint32_t> read_methods = {});

// A catalogue with native selection whose entries a workspace family selects (no product
// document builds one; the workspace entry selection is reached through it).
Result<std::unique_ptr<NativeCatalog>> NewWorkspaceNativeCatalog(std::uint64_t version, std::string command_entry,
                                                                 WorkspaceFamily family, bool ai, std::string variant,
                                                                 const std::vector<Method>& rows,
                                                                 std::vector<std::uint32_t> read_methods = {});

// The command check over a catalogue: its version, its rows' commands and its AI test.
Result<Route> ValidateRouteCommandWithCatalog(const NativeCatalog* catalog, Route route);

}  // namespace kiv::clients::nativeconnect
