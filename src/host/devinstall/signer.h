// Signing with a development code-signing hierarchy (scripts/dev-signing): detached CMS
// signatures over a program's bytes, made by the hierarchy's signer, carrying the signer's whole
// chain and an RFC 3161 timestamp of the hierarchy's timestamp authority over the signature
// value, as the publisher check (platform/authenticode) takes them.
#pragma once

#include <memory>
#include <string>

#include "base/bytes/bytes.h"
#include "base/error/error.h"
#include "platform/authenticode/authenticode.h"

namespace kiv::host::devinstall {

class DevSigner {
 public:
  // Reads signer.pem/.key, chain.pem, tsa.pem/.key and tsa-root.pem from the hierarchy's folder.
  static Result<std::unique_ptr<DevSigner>> Load(const std::string& folder);
  ~DevSigner();

  // The detached DER signature ("<file>.p7s") over content.
  Result<Bytes> SignDetached(ByteView content) const;

  // The timestamp authority's root certificate (PEM): the machine must trust it.
  const std::string& timestamp_root_pem() const { return tsa_root_pem_; }

  // The profile that pins this hierarchy (its publisher, signer usage and the three digests),
  // trusting its timestamp authority's root.
  Result<platform::PublisherProfile> Profile() const;

 private:
  struct Keys;
  explicit DevSigner(std::unique_ptr<Keys> keys, std::string tsa_root_pem);
  std::unique_ptr<Keys> keys_;
  std::string tsa_root_pem_;
};

}  // namespace kiv::host::devinstall
