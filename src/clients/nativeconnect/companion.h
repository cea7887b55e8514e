// Companion catalogues: a separately contracted workflow sharing the product document, whose rows
// are merged into the transport's catalogue under the companion's name while its commands, replies
// and dispatch go to the companion's own validators and dispatcher.
//
// This is the part that needs no window shell: merging the rows into the catalogue and wrapping
// the validators and the dispatcher. The transport calls InstallCompanion under its write lock with
// its own members (CompanionHost) and whether it has started or holds a document.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes/bytes.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "clients/nativeconnect/catalog.h"

namespace kiv::clients::nativeconnect {

const Error& ErrInvalidCompanionReadiness();    // "invalid companion readiness"
const Error& ErrIncompleteCompanion();          // "incomplete companion"
const Error& ErrCompanionPublicationStarted();  // "companion publication already started"
const Error& ErrDuplicateCompanion();           // "duplicate companion"
const Error& ErrCompanionCollision();           // "companion collision"
const Error& ErrCompanionNameCollision();       // "companion name collision"

// One web document.
struct NativeDocumentIdentity {
  std::uint64_t WindowID = 0;
  std::string Name;
  std::string DocumentURL;
  std::string ContextID;
  std::uint64_t ProcessGeneration = 0;
  std::uint64_t ContextGeneration = 0;
  std::uint64_t SubscriptionGeneration = 0;
  bool operator==(const NativeDocumentIdentity&) const = default;
};

// (operation, entry, command or reply bytes, document) → error.
using NativeCommandValidator = std::function<Status(std::string_view operation, std::string_view entry, ByteView bytes,
                                                    const NativeDocumentIdentity&)>;
using NativeReplyValidator = NativeCommandValidator;

struct ProductDispatchRoute {
  std::string Command;
  std::string Method;
  std::string RequestNonce;
  Bytes CommandBytes;
};

struct ProductDispatchOutcome {
  std::string reply;
  bool handled = false;
};

// The admitted call a dispatcher may consume (the transport's; opaque here).
class ValidatedProductCall;

// (the call's context, its route, the product call) → the reply text and whether it was handled.
using ProductDispatcher = std::function<Result<ProductDispatchOutcome>(const Context&, const ProductDispatchRoute&,
                                                                      ValidatedProductCall*)>;

// The members of a transport a companion's installation changes; its validators must be set.
struct CompanionHost {
  NativeCatalog* catalog = nullptr;
  NativeCommandValidator* command_validator = nullptr;
  NativeReplyValidator* reply_validator = nullptr;
  ProductDispatcher* dispatcher = nullptr;
  bool started = false;  // a document registered or the message processor made
};

struct Companion {
  std::string name;
  const NativeCatalog* catalog = nullptr;
  std::string reply_entry;
  NativeCommandValidator command_validator;
  NativeReplyValidator reply_validator;
  ProductDispatcher dispatcher;
};

// Merges the companion's rows into the host's catalogue (a "desktop.resync" row is skipped when
// the catalogue has one) and wraps the host's validators and dispatcher so that the merged rows'
// operations and commands reach the companion's; at most one readiness test, asked each time a
// bootstrap is generated. A failed installation changes nothing.
Status InstallCompanion(CompanionHost& host, const Companion& companion,
                        std::span<const std::function<bool()>> readiness = {});

}  // namespace kiv::clients::nativeconnect
