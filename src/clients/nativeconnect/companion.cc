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
  if (host.command_validator == nullptr || !*host.command_validator || host.reply_validator == nullptr ||
      !*host.reply_validator || host.dispatcher == nullptr || companion.name.empty() || companion.catalog == nullptr ||
      !companion.command_validator || !companion.reply_validator || !companion.dispatcher ||
      companion.reply_entry.empty()) {
    return Fail(ErrIncompleteCompanion());
  }
  NativeCatalog* catalog = host.catalog;
  if (catalog == nullptr || catalog->Version() != companion.catalog->Version() || host.started) {
    return Fail(ErrCompanionPublicationStarted());
  }
  if (catalog->companionDigests.contains(companion.name)) return Fail(ErrDuplicateCompanion());

  // Against the catalogue as it stands before this installation.
  std::vector<Method> merged;
  for (const Method& row : companion.catalog->methods_) {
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
    catalog->companionOwner[row.ID] = companion.name;
    catalog->byID.emplace(row.ID, row);
    catalog->byCommand.emplace(row.Command, row);
    catalog->companionRows.push_back(row);
    operations.insert(row.Operation);
    commands.insert(row.Command);
  }
  catalog->companionDigests[companion.name] = companion.catalog->Digest();
  if (!readiness.empty()) catalog->companionReady[companion.name] = readiness[0];

  const std::string command_entry = companion.catalog->CommandEntry();
  *host.command_validator = [previous = *host.command_validator, own = companion.command_validator, command_entry,
                             operations](std::string_view operation, std::string_view entry, ByteView bytes,
                                         const NativeDocumentIdentity& identity) -> Status {
    if (operations.contains(operation)) return own(operation, command_entry, bytes, identity);
    return previous(operation, entry, bytes, identity);
  };
  *host.reply_validator = [previous = *host.reply_validator, own = companion.reply_validator,
                           reply_entry = companion.reply_entry,
                           operations](std::string_view operation, std::string_view entry, ByteView bytes,
                                       const NativeDocumentIdentity& identity) -> Status {
    if (operations.contains(operation)) return own(operation, reply_entry, bytes, identity);
    return previous(operation, entry, bytes, identity);
  };
  *host.dispatcher = [previous = *host.dispatcher, own = companion.dispatcher, commands](
                         const Context& ctx, const ProductDispatchRoute& route,
                         ValidatedProductCall* call) -> Result<ProductDispatchOutcome> {
    if (commands.contains(route.Command)) return own(ctx, route, call);
    if (!previous) return ProductDispatchOutcome{};
    return previous(ctx, route, call);
  };
  return Ok();
}

}  // namespace kiv::clients::nativeconnect
