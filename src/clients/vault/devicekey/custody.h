// The custody root of the link device seed: the 32-byte wrapping root that the device key
// protection (devicekey.h) wraps the seed under, kept sealed in one root record.
//
// The root function made by NewRuzOzarRootProtection works through ten operations
// (RuzOzarRootOps) so that one algorithm serves every data root:
//   - on first use it creates the root (or carries over the raw root kept by an earlier version),
//     seals it with a new TPM key, or with the data protection ("windows-dpapi") when the TPM seal
//     fails, and publishes the record once;
//   - on every use it reads the record, refuses it unless its bytes are exactly the compact
//     encoding {"version":1,"scope":...,"mechanism":...,"ref":...,"sealed":<base64>} with this
//     scope, a valid reference and 1 to 8,192 sealed bytes, and unseals it;
//   - it never rewrites or deletes the record, and once a root was returned in this process a
//     record that is gone is refused rather than made again.
//
// The state of the custody is a RuzOzarCustodyDiagnostic, published through a RuzOzarDiagnostic
// that writes one "KIV_RURI_CUSTODY state=..." line on standard error for each change. Every
// failure is a custody failure error (text "KIV Ruri device protection unavailable") that matches
// ErrUnavailable and carries the diagnostic; no root bytes go with an error, and every copy of a
// root is wiped on every path.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes/bytes.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/secret/secret.h"
#include "clients/vault/devicekey/devicekey.h"

namespace kiv::clients::vault::devicekey {

inline constexpr std::string_view kMechanismTPM = "windows-tpm";
inline constexpr std::string_view kMechanismDPAPI = "windows-dpapi";

struct RuzOzarCustodyDiagnostic {
  std::string State;      // "ready", "unavailable" or empty (nothing recorded yet)
  std::string Mechanism;  // "windows-tpm", "windows-dpapi" or "none"
  std::string Reason;
  std::string Stage;
  std::string Status;  // empty, or eight upper-case hex digits
  bool operator==(const RuzOzarCustodyDiagnostic&) const = default;
};

// The line logRuzOzarCustody writes (with its newline).
std::string RuzOzarCustodyLine(std::string_view cleanup, const RuzOzarCustodyDiagnostic& d);
// Writes that line to standard error.
void LogRuzOzarCustody(std::string_view cleanup, const RuzOzarCustodyDiagnostic& d);

// The published diagnostic of one protection; readers never wait for a root call.
class RuzOzarDiagnostic {
 public:
  // Stores and logs d with its cleanup unless both equal what is published.
  void Set(std::string_view cleanup, const RuzOzarCustodyDiagnostic& d);
  RuzOzarCustodyDiagnostic AccessDeviceProtection() const;
  std::string Cleanup() const;

 private:
  mutable std::mutex mu_;
  RuzOzarCustodyDiagnostic value_;
  std::string cleanup_;
};

// The custody failure error carrying d; it matches ErrUnavailable().
Error RuzOzarCustodyFailureError(const RuzOzarCustodyDiagnostic& d);
// The diagnostic carried anywhere in err's chain; for an error without one the "initialization"
// diagnostic, which is logged with the cleanup "none".
RuzOzarCustodyDiagnostic RuzOzarCustodyFailure(const Error& err);

// A TPM failure's (reason, stage, status, cleanup), or ("tpm-verification-refused",
// "verification", "", "none") for an error that holds none.
struct RuzOzarTPMTexts {
  std::string reason, stage, status, cleanup;
};
RuzOzarTPMTexts RuzOzarTPMDiagnostic(const Error& err);

// A new TPM key with the root sealed under it; Finish(true) keeps the key, Finish(false) deletes
// it; only the first call acts. Both give the cleanup text ("none" for later calls).
class RuzOzarTPMAttempt {
 public:
  virtual ~RuzOzarTPMAttempt() = default;
  virtual std::string Finish(bool keep) = 0;
};

struct RuzOzarSealedTPM {
  Bytes sealed;
  std::unique_ptr<RuzOzarTPMAttempt> attempt;
};

struct RuzOzarRootOps {
  // The caller is the user the protection was built for.
  std::function<bool()> admit;
  // The cross-process lease around a whole call; the returned function releases it.
  std::function<Result<std::function<void()>>()> lease;
  // The record's bytes; a missing record is privatefile::ErrNotFound().
  std::function<Result<Secret>()> read;
  std::function<Status(ByteView record)> publish;
  // The earlier version's raw root, or nullopt when there is none.
  std::function<Result<std::optional<Secret>>()> legacyRead;
  // Removes that root; a missing one is no error.
  std::function<Status()> legacyRemove;
  std::function<Result<Bytes>(const Secret& root)> sealDPAPI;
  std::function<Result<Secret>(ByteView sealed)> unsealDPAPI;
  std::function<Result<RuzOzarSealedTPM>(const std::string& name, const Secret& root)> sealTPM;
  std::function<Result<Secret>(const std::string& name, ByteView sealed)> unsealTPM;
};

// `ref` is `base`, or `base`, "-" and 32 lower-case hex digits.
bool ValidRuzOzarTPMRef(std::string_view ref, std::string_view base);

// The compact record.
std::string EncodeRuzOzarRecord(std::string_view scope, std::string_view mechanism, std::string_view ref,
                                ByteView sealed);

// The device key protection handed to callers: the seed wrap over the root function, with the
// custody diagnostic beside it.
class DiagnosedRuzOzarProtection final : public DeviceKeyProtection {
 public:
  DiagnosedRuzOzarProtection(std::unique_ptr<DeviceKeyProtection> inner, std::shared_ptr<RuzOzarDiagnostic> diagnostic)
      : inner_(std::move(inner)), diagnostic_(std::move(diagnostic)) {}
  Inspection Inspect(const Context& ctx) override { return inner_->Inspect(ctx); }
  Result<Secret> Unwrap(const Context& ctx, ByteView wrapped, ByteView binding) override {
    return inner_->Unwrap(ctx, wrapped, binding);
  }
  Result<Bytes> Wrap(const Context& ctx, const Secret& seed, ByteView binding) override {
    return inner_->Wrap(ctx, seed, binding);
  }
  RuzOzarCustodyDiagnostic AccessDeviceProtection() const { return diagnostic_->AccessDeviceProtection(); }

 private:
  std::unique_ptr<DeviceKeyProtection> inner_;
  std::shared_ptr<RuzOzarDiagnostic> diagnostic_;
};

// Builds the root function over `ops` and calls it once with create set, so the root exists (or
// its failure is known) before this returns. Its failure is returned as it is (a custody failure).
Result<std::unique_ptr<DiagnosedRuzOzarProtection>> NewRuzOzarRootProtection(std::string scope, std::string ref_base,
                                                                             RuzOzarRootOps ops);

}  // namespace kiv::clients::vault::devicekey
