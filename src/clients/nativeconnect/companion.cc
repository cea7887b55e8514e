#include "clients/nativeconnect/companion.h"

#include <utility>
#include <vector>

namespace kiv::clients::nativeconnect {
namespace {

Error Plain(const char* text) { return Error::New(text); }

}  // namespace

const Error& ErrInvalidCompanionReadiness() {
  static const Error err = Plain("invalid companion readiness");
  return err;
}
const Error& ErrIncompleteCompanion() {
  static const Error err = Plain("incomplete companion");
  return err;
}
const Error& ErrCompanionPublicationStarted() {
  static const Error err = Plain("companion publication already started");
  return err;
}
const Error& ErrDuplicateCompanion() {
  static const Error err = Plain("duplicate companion");
  return err;
}
const Error& ErrCompanionCollision() {
  static const Error err = Plain("companion collision");
  return err;
}
const Error& ErrCompanionNameCollision() {
  static const Error err = Plain("companion name collision");
  return err;
}

Status InstallCompanion(CompanionHost& host, const Companion& companion,
                        std::span<const std::function<bool()>> readiness) {
  if (readiness.size() > 1 || (readiness.size() == 1 && !readiness[0])) return Fail(ErrInvalidCompanionReadiness());
  if (host.CommandValidator == nullptr || !*host.CommandValidator || host.ReplyValidator == nullptr ||
      !*host.ReplyValidator || host.Dispatcher == nullptr ||
      companion.Name.empty() || companion.Catalog == nullptr || !companion.CommandValidator ||
      !companion.ReplyValidator || !companion.Dispatcher || companion.ReplyEntry.empty()) {
    return Fail(ErrIncompleteCompanion());
  }
  NativeCatalog* catalog = host.Catalog;
  if (catalog == nullptr || catalog->Version() != companion.Catalog->Version() || host.Started) {
    return Fail(ErrCompanionPublicationStarted());
  }
  if (catalog->companionDigests.contains(companion.Name)) return Fail(ErrDuplicateCompanion());

  // Against the catalogue as it stands before this installation.
  std::vector<Method> merged;
  for (const Method& row : companion.Catalog->methods_) {
    if (row.Command == "desktop.resync" && catalog->byCommand.contains(row.Command)) continue;
    if (catalog->byID.contains(row.ID) || catalog->directMethods.contains(row.ID) ||
        catalog->byCommand.contains(row.Command)) {
      return Fail(ErrCompanionCollision());
    }
    for (const Method& own : catalog->methods_) {
      if (own.Name == row.Name) return Fail(ErrCompanionNameCollision());
    }
    merged.push_back(row);
  }

  std::set<std::string, std::less<>> operations, commands;
  for (const Method& row : merged) {
    catalog->companionOwner[row.ID] = companion.Name;
    catalog->byID.emplace(row.ID, row);
    catalog->byCommand.emplace(row.Command, row);
    catalog->companionRows.push_back(row);
    operations.insert(row.Operation);
    commands.insert(row.Command);
  }
  catalog->companionDigests[companion.Name] = companion.Catalog->Digest();
  if (!readiness.empty()) catalog->companionReady[companion.Name] = readiness[0];

  const std::string command_entry = companion.Catalog->CommandEntry();
  *host.CommandValidator = [previous = *host.CommandValidator, own = companion.CommandValidator, command_entry,
                            operations](std::string_view operation, std::string_view entry, ByteView bytes,
                                        const NativeDocumentIdentity& identity) -> Status {
    if (operations.contains(operation)) return own(operation, command_entry, bytes, identity);
    return previous(operation, entry, bytes, identity);
  };
  *host.ReplyValidator = [previous = *host.ReplyValidator, own = companion.ReplyValidator,
                          reply_entry = companion.ReplyEntry,
                          operations](std::string_view operation, std::string_view entry, ByteView bytes,
                                      const NativeDocumentIdentity& identity) -> Status {
    if (operations.contains(operation)) return own(operation, reply_entry, bytes, identity);
    return previous(operation, entry, bytes, identity);
  };
  *host.Dispatcher = [previous = *host.Dispatcher, own = companion.Dispatcher, commands](
                         const ProductDispatchRoute& route, ValidatedProductCall* call) -> Result<ProductDispatchOutcome> {
    if (commands.contains(route.Command)) return own(route, call);
    if (!previous) return ProductDispatchOutcome{};
    return previous(route, call);
  };
  return Ok();
}

}  // namespace kiv::clients::nativeconnect
