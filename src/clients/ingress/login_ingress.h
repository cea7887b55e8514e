// The login ingress: the per-document gate through which the sign-in window's page reaches the
// account service. It takes a call only from the document, generation and catalogue it was made
// for, checks the command against the desktop-connect v3 contract, accepts each request nonce
// once, consumes each sign-in or sign-out intent once, calls the owner and checks the projection
// the owner answers. Every refusal is the one error "invalid login projection".
//
// Its nonce and intent sets live as long as the ingress, that is as long as the one document
// registration it was made for; a new registration gets a new ingress.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "clients/nativeconnect/call_admission.h"
#include "clients/nativeconnect/catalog.h"
#include "clients/uiprocessor/signin.h"

namespace kiv::clients::ingress {

const Error& ErrInvalidLoginProjection();           // "invalid login projection"
const Error& ErrLoginOnlyVariantMismatch();         // "login-only desktop IPC variant mismatch"
const Error& ErrLoginOnlyCatalogMismatch();         // "login-only desktop IPC catalog mismatch"

using uiprocessor::LoginProjection;

struct LoginCallContext {
  std::string documentID;
  std::uint64_t contextGeneration = 0;
  std::string requestNonce;
  std::string intentID;
  const std::string& DocumentID() const { return documentID; }
  std::uint64_t ContextGeneration() const { return contextGeneration; }
  const std::string& RequestNonce() const { return requestNonce; }
  const std::string& IntentID() const { return intentID; }
};

class LoginIntentOwner {
 public:
  virtual ~LoginIntentOwner() = default;
  virtual Result<LoginProjection> AccountSignIn(const Context& ctx, LoginCallContext call) = 0;
  virtual Result<LoginProjection> AccountSignOut(const Context& ctx, LoginCallContext call) = 0;
  virtual Result<LoginProjection> AccountStatus(const Context& ctx, LoginCallContext call) = 0;
};

struct preparedLoginIntent {
  std::string command;
  std::string id;
};

// The native catalogue of the sign-in window's transport: at most one variant, none meaning
// "desktop-ssh-v3"; an AI variant gets the AI product catalogue.
Result<std::unique_ptr<nativeconnect::NativeCatalog>> LoginProductCatalog(const std::vector<std::string>& variants);

// The projection rules the ingress enforces.
Status ValidLoginProjection(const LoginProjection& projection);

class LoginIngress {
 public:
  struct Key {};
  LoginIngress(Key, std::shared_ptr<LoginIntentOwner> owner, std::string catalog_digest, std::string document_url,
               std::string document_id, std::uint64_t context_generation);

  // Records an intent of "account.signIn" or "account.signOut" before its command is dispatched.
  Status PrepareIntent(std::string_view command, std::string_view intent_id);
  Result<LoginProjection> DispatchAdmitted(const Context& ctx, nativeconnect::ValidatedProductCall& call,
                                           std::string_view catalog_digest);

 private:
  std::mutex mu;
  std::shared_ptr<LoginIntentOwner> owner;
  std::string catalogDigest;
  std::string documentURL;
  std::string documentID;
  std::uint64_t contextGeneration = 0;
  std::map<std::string, preparedLoginIntent, std::less<>> intents;
  std::set<std::string, std::less<>> retiredIntents;
  std::set<std::string, std::less<>> seenNonces;
};

// `target` names the product origin ("windows", ...); the digest, when given, must be the
// desktop-connect v3 qualification digest or the desktop-connect AI v3 digest.
Result<std::shared_ptr<LoginIngress>> NewLoginIngress(std::shared_ptr<LoginIntentOwner> owner, std::string_view target,
                                                      std::string document_url, std::string document_id,
                                                      std::uint64_t context_generation,
                                                      std::optional<std::string> catalog_digest = std::nullopt);

}  // namespace kiv::clients::ingress
