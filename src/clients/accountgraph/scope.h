// Scope contexts: which managed graph vault a library lives in. One vault holds the signed-out
// library of the installation (kind "local"), one vault each signed-in account (kind "account").
// A context carries the vault's scope key, the path of its file, its kind, its lifecycle epoch
// and, for an account, the account principal. The scope key is an HMAC of the install-scope
// secret, so account identities never appear in file names.
//
// Files under the data root:
//   <data root>/store-v2/local.vault
//   <data root>/store-v2/accounts/<scope key>.vault
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes/bytes.h"
#include "base/error/error.h"

namespace kiv::clients::accountgraph {

// "local", "account", and "retained", which only the vault recognises.
using ScopeKind = std::string;
inline constexpr std::string_view kScopeLocal = "local";
inline constexpr std::string_view kScopeAccount = "account";
inline constexpr std::string_view kScopeRetained = "retained";

const Error& ErrInvalidScopeContext();     // "invalid managed scope context"
const Error& ErrInvalidAccountNamespace(); // "invalid account storage namespace"

struct scopeContext {
  ScopeKind kind;
  std::string scopeKey;
  std::string path;
  std::string archiveID;
  std::string graphDigest;
  std::string accountPrincipal;
  std::uint64_t epoch = 0;
  bool operator==(const scopeContext&) const = default;
};

// Implemented only by LocalContext and AccountContext (the private marker keeps it closed).
class ScopeContext {
 public:
  virtual ~ScopeContext() = default;
  std::string ArchiveID() const { return context_.archiveID; }
  std::string GraphDigest() const { return context_.graphDigest; }
  ScopeKind Kind() const { return context_.kind; }
  std::uint64_t LifecycleEpoch() const { return context_.epoch; }
  std::string Path() const { return context_.path; }
  std::string ScopeKey() const { return context_.scopeKey; }
  const scopeContext& fields() const { return context_; }

 protected:
  explicit ScopeContext(scopeContext context) : context_(std::move(context)) {}
  scopeContext context_;

 private:
  friend class LocalContext;
  friend class AccountContext;
  virtual void sealedScopeContext() const = 0;
};

class LocalContext final : public ScopeContext {
 public:
  LocalContext() : ScopeContext({}) {}
  explicit LocalContext(scopeContext context) : ScopeContext(std::move(context)) {}

 private:
  void sealedScopeContext() const override {}
};

class AccountContext final : public ScopeContext {
 public:
  AccountContext() : ScopeContext({}) {}
  explicit AccountContext(scopeContext context) : ScopeContext(std::move(context)) {}
  std::string AccountPrincipal() const { return context_.accountPrincipal; }

 private:
  void sealedScopeContext() const override {}
};

Result<LocalContext> NewLocalContext(std::string_view data_root, ByteView install_secret);
Result<AccountContext> NewAccountContext(std::string_view data_root, ByteView install_secret,
                                         std::string_view tenant_id, std::string_view object_id,
                                         std::uint64_t lifecycle_epoch);
Result<std::string> AccountPath(std::string_view store_root, std::string_view scope_key);

// Lower-cased code point by code point (the Unicode simple lower-case mapping).
std::string UnicodeLower(std::string_view text);

}  // namespace kiv::clients::accountgraph
