#include "clients/ingress/login_ingress.h"

#include <algorithm>
#include <utility>

#include "base/encoding/utf8.h"
#include "base/json/json.h"
#include "clients/contract/clientconnectv3/catalog.h"
#include "clients/contract/desktopconnectaiv3/catalog.h"
#include "clients/contract/desktopconnectv3/catalog.h"
#include "clients/contract/desktopconnectv3/selection.h"
#include "clients/contract/desktopconnectv3/validate.h"
#include "clients/ingress/sync_records.h"
#include "clients/nativeconnect/origins.h"
#include "clients/uiprocessor/catalogs.h"

namespace kiv::clients::ingress {

KIV_DEFINE_SENTINEL(ErrInvalidLoginProjection, "invalid login projection")
KIV_DEFINE_SENTINEL(ErrLoginOnlyVariantMismatch, "login-only desktop IPC variant mismatch")
KIV_DEFINE_SENTINEL(ErrLoginOnlyCatalogMismatch, "login-only desktop IPC catalog mismatch")

namespace {

namespace dc3 = contract::desktopconnectv3;

Error Refused() { return ErrInvalidLoginProjection(); }

struct ReleaseOnExit {
  nativeconnect::Release release;
  ~ReleaseOnExit() {
    if (release) release();
  }
};

bool IsAIVariant(std::string_view v) {
  static constexpr std::string_view kAI[] = {"desktop-ssh-ai-v3",     "desktop-rdp-ai-v3",    "desktop-vnc-ai-v3",
                                             "desktop-rdp-vnc-ai-v3", "mobile-rdp-ai-v3",     "mobile-vnc-ai-v3",
                                             "mobile-rdp-vnc-ai-v3",  "mobile-manager-ai-v3"};
  return std::find(std::begin(kAI), std::end(kAI), v) != std::end(kAI);
}

std::size_t CodePointsLenient(std::string_view s) {
  // Decodes UTF-8; every byte that does not start a well-formed sequence counts as one.
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    const std::size_t len =
        static_cast<unsigned char>(s[i]) < 0x80 ? 1 : encoding::Utf8SequenceLength(s, i);
    i += len ? len : 1;
  }
  return n;
}

}  // namespace

Result<std::unique_ptr<nativeconnect::NativeCatalog>> LoginProductCatalog(const std::vector<std::string>& variants) {
  if (variants.size() > 1) return Fail(ErrLoginOnlyVariantMismatch());
  const std::string variant = variants.empty() ? "desktop-ssh-v3" : variants.front();
  if (IsAIVariant(variant)) return uiprocessor::AIProductCatalog(variant);
  const auto status = dc3::MethodForCommand("account.status");
  if (!status) return Fail(ErrLoginOnlyCatalogMismatch());
  // The catalogue names its command entry by the contract set's id: the transport hands that id
  // to its command validator, and the contract knows its entries only by id.
  auto catalog = nativeconnect::NewNativeCatalog(3, dc3::CommandEntryID(), dc3::Methods(), {status->ID});
  if (!catalog) return catalog;
  if ((*catalog)->Digest() != dc3::CatalogDigestForQualification(false)) return Fail(ErrLoginOnlyCatalogMismatch());
  auto direct = contract::clientconnectv3::DirectBindings(variant);
  if (!direct) return Fail(direct.error());
  for (const auto& m : *direct) {
    if (auto s = (*catalog)->SetDirectMethod(m.Command, m.Name, m.ID, m.Operation); !s) return Fail(s.error());
  }
  return catalog;
}

Status ValidLoginProjection(const LoginProjection& p) {
  if (p.State != "signedOut" && p.State != "signedIn" && p.State != "refreshRequired") return Fail(Refused());
  if (p.AccountEpoch > kMaxSafeInteger) return Fail(Refused());
  if (!p.DisplayLabel.empty() && CodePointsLenient(p.DisplayLabel) > 256) return Fail(Refused());
  return Ok();
}

LoginIngress::LoginIngress(Key, std::shared_ptr<LoginIntentOwner> owner, std::string catalog_digest,
                           std::string document_url, std::string document_id, std::uint64_t context_generation)
    : owner(std::move(owner)),
      catalogDigest(std::move(catalog_digest)),
      documentURL(std::move(document_url)),
      documentID(std::move(document_id)),
      contextGeneration(context_generation) {}

Result<std::shared_ptr<LoginIngress>> NewLoginIngress(std::shared_ptr<LoginIntentOwner> owner, std::string_view target,
                                                      std::string document_url, std::string document_id,
                                                      std::uint64_t context_generation,
                                                      std::optional<std::string> catalog_digest) {
  const std::string digest = catalog_digest.value_or(dc3::CatalogDigestForQualification(false));
  if (digest != dc3::CatalogDigestForQualification(false) && digest != contract::desktopconnectaiv3::CatalogDigest()) {
    return Fail(Refused());
  }
  if (!owner) return Fail(Refused());
  auto origin = nativeconnect::ProductOriginForTarget(target);
  if (!origin || origin->DocumentURL != document_url) return Fail(Refused());
  if (document_id.empty()) return Fail(Refused());
  if (context_generation < 1 || context_generation > kMaxSafeInteger) return Fail(Refused());
  return std::make_shared<LoginIngress>(LoginIngress::Key{}, std::move(owner), digest, std::move(document_url),
                                        std::move(document_id), context_generation);
}

Status LoginIngress::PrepareIntent(std::string_view command, std::string_view intent_id) {
  if (intent_id.empty()) return Fail(Refused());
  if (command != "account.signIn" && command != "account.signOut") return Fail(Refused());
  std::lock_guard lock(mu);
  if (intents.contains(intent_id) || retiredIntents.contains(intent_id)) return Fail(Refused());
  intents.emplace(std::string(intent_id), preparedLoginIntent{std::string(command), std::string(intent_id)});
  return Ok();
}

Result<LoginProjection> LoginIngress::DispatchAdmitted(const Context& ctx, nativeconnect::ValidatedProductCall& call,
                                                       std::string_view catalog_digest) {
  auto consumed = call.Consume();
  if (!consumed) return Fail(Refused());
  ReleaseOnExit release{std::move(consumed->release)};
  const auto& identity = consumed->identity;
  const auto& route = consumed->route;
  if (!owner || identity.DocumentURL != documentURL || identity.ContextID != documentID ||
      identity.ContextGeneration != contextGeneration || catalog_digest != catalogDigest) {
    return Fail(Refused());
  }
  const std::string_view bytes(reinterpret_cast<const char*>(route.CommandBytes.data()), route.CommandBytes.size());
  auto decoded = json::DecodeStrict(bytes, json::Limits(nativeconnect::kMaxNativeMessageBytes, 64,
                                                        {json::DepthRule::Scalars::kDoNotCount,
                                                         json::DepthRule::Root::kLevel0}));
  if (!decoded) return Fail(Refused());
  const json::Value* name_value = decoded->Find("command");
  if (!name_value || !name_value->is_string()) return Fail(Refused());
  const std::string name = *name_value->if_string();
  auto row = dc3::MethodForCommand(name);
  if (!row || row->ID != route.MethodID || route.Command != name) return Fail(Refused());

  kiv::contract::boundary::AuthenticatedInputContext authenticated{"login", documentID, documentURL,
                                                                   std::to_string(contextGeneration), "document"};
  dc3::TransportMessage validated;
  if (!dc3::validate(route.CommandBytes, dc3::CommandEntryID(), row->Operation, authenticated, authenticated,
                     validated) ||
      validated.Command != name) {
    return Fail(Refused());
  }
  const json::Value& request = validated.Request;
  if (!request.is_object()) return Fail(Refused());
  const json::Value* generation = request.Find("contextGeneration");
  const json::Value* nonce_value = request.Find("requestNonce");
  const json::Value* intent_value = request.Find("intentId");
  if (!generation || !generation->ToUint64() || *generation->ToUint64() != contextGeneration) return Fail(Refused());
  if (!nonce_value || !nonce_value->is_string() || (intent_value && !intent_value->is_string())) {
    return Fail(Refused());
  }
  const std::string nonce = *nonce_value->if_string();
  const std::string intent_id = intent_value ? *intent_value->if_string() : std::string();
  if (nonce.empty()) return Fail(Refused());
  const bool intent_command = name == "account.signIn" || name == "account.signOut";
  {
    std::lock_guard lock(mu);
    if (seenNonces.contains(nonce)) return Fail(Refused());
    if (intent_command) {
      auto it = intents.find(intent_id);
      if (it == intents.end() || it->second.command != name || it->second.id != intent_id) return Fail(Refused());
      intents.erase(it);
      retiredIntents.insert(intent_id);
    } else if (!intent_id.empty()) {
      return Fail(Refused());
    }
    seenNonces.insert(nonce);
  }
  LoginCallContext context{documentID, contextGeneration, nonce, intent_id};
  Result<LoginProjection> projection = Fail(Refused());
  if (name == "account.signIn") {
    projection = owner->AccountSignIn(ctx, std::move(context));
  } else if (name == "account.signOut") {
    projection = owner->AccountSignOut(ctx, std::move(context));
  } else if (name == "account.status") {
    projection = owner->AccountStatus(ctx, std::move(context));
  } else {
    return Fail(Refused());
  }
  if (!projection) return projection;
  if (!ValidLoginProjection(*projection)) return Fail(Refused());
  return projection;
}

}  // namespace kiv::clients::ingress
