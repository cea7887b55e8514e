// The product bootstrap script: the text the web view runs in one product document before any of
// the page's own code. It pins the document's identity and its authority's Ed25519 key, publishes
// the catalogue's method table, installs the platform's carrier and a strict page transport, and
// verifies every signed reply and event. The generator is a pure function of the catalogue, the
// platform's origin row and the document's values; the script is embedded (bootstrap/).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes/bytes.h"
#include "base/error/error.h"
#include "clients/nativeconnect/catalog.h"
#include "clients/nativeconnect/origins.h"

namespace kiv::clients::nativeconnect {

const Error& ErrInvalidBootstrapPublicKey();            // "invalid bootstrap public key"
const Error& ErrInvalidProductBootstrapIdentity();      // "invalid product bootstrap identity"
const Error& ErrUnsupportedProductBootstrapCarrier();   // "unsupported product bootstrap carrier"
const Error& ErrInvalidProductCatalog();                // "invalid product catalog"
const Error& ErrUnsupportedWorkspaceBootstrapFamily();  // "unsupported workspace bootstrap family"
const Error& ErrWorkspaceBootstrapRouteUnavailable();   // "workspace bootstrap route unavailable"
const Error& ErrProductBootstrapSize();                 // "product bootstrap size"
const Error& ErrNativeDocumentCatalogMismatch();        // "native document catalog mismatch"

// The largest script.
inline constexpr std::size_t kMaxBootstrapBytes = 65536;

struct DocumentBootstrap {
  std::string ContextID;
  std::uint64_t ProcessGeneration = 0;
  std::uint64_t ContextGeneration = 0;
  std::uint64_t SubscriptionGeneration = 0;
  std::string PublicKeyBase64;  // canonical padded Base64 of a raw 32-byte Ed25519 key
  std::string DocumentURL;
  // Canonical padded Base64 of the key's 64-byte signature of KeyCheckMessage (the catalogue's
  // version): the page takes the key it imported only once it verifies this, so a key page code
  // slipped into the import's resolution is never used.
  std::string key_check_signature_base64;
};

// "KIV-C3-KEY-CHECK", a zero byte and the version in two bytes, big-endian: never the start of a
// signing message, so its signature verifies no carrier.
Bytes KeyCheckMessage(std::uint16_t version);

// The platform chosen by the document URL (the Linux URL never selects iOS).
Result<std::string> ProductBootstrapSource(const DocumentBootstrap& bootstrap, const NativeCatalog* catalog);
Result<std::string> ProductBootstrapSourceForTarget(std::string_view target, const NativeCatalog* catalog,
                                                    const DocumentBootstrap& bootstrap);
Result<std::string> productBootstrapSourceForOrigin(const ProductOrigin& origin, const NativeCatalog* catalog,
                                                    const DocumentBootstrap& bootstrap);

// The transport's entry for a document of its own catalogue: the expected digest must be the
// catalogue's; with a target name the bootstrap for that target, else the one the document URL
// selects. The transport calls it under its read lock.
Result<std::string> ProductDocumentBootstrap(const NativeCatalog* catalog, std::string_view target,
                                             std::string_view expected_digest, const DocumentBootstrap& bootstrap);

}  // namespace kiv::clients::nativeconnect
