#include "clients/vault/devicekey/custody.h"

#include <fmt/format.h>

#include <cstdio>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "clients/vault/autounlock/tpmkey.h"
#include "clients/vault/autounlock/userprotection.h"
#include "clients/vault/devicekey/userroot.h"
#include "clients/vault/privatefile/privatefile.h"

namespace kiv::clients::vault::devicekey {

namespace {

constexpr std::size_t kMaxSealed = 8192;

struct CustodyFailurePayload {
  RuzOzarCustodyDiagnostic diagnostic;
};

const Error& ErrCustodyFailure() {
  static const Error err = Error::WithCause("KIV Ruri device protection unavailable", ErrUnavailable());
  return err;
}

bool LowerHex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool Take(std::string_view& text, std::string_view literal) {
  if (text.substr(0, literal.size()) != literal) return false;
  text.remove_prefix(literal.size());
  return true;
}

// A quoted value up to the next '"'. A value with a backslash is refused: no valid record holds
// one, and an escaped form is never the compact encoding of its value.
std::optional<std::string_view> TakeText(std::string_view& text) {
  std::size_t end = text.find('"');
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view value = text.substr(0, end);
  if (value.find('\\') != std::string_view::npos) return std::nullopt;
  text.remove_prefix(end + 1);
  return value;
}

struct Record {
  long version = 0;
  std::string scope, mechanism, ref;
  Bytes sealed;
};

// The record's members in their one order and form; nullopt for anything else.
std::optional<Record> DecodeRecord(std::string_view file) {
  std::string_view rest = file;
  Record r;
  if (!Take(rest, "{\"version\":")) return std::nullopt;
  std::size_t digits = 0;
  while (digits < rest.size() && digits < 9 && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  if (digits == 0) return std::nullopt;
  for (std::size_t i = 0; i < digits; ++i) r.version = r.version * 10 + (rest[i] - '0');
  rest.remove_prefix(digits);
  std::optional<std::string_view> scope, mechanism, ref, sealed;
  if (!Take(rest, ",\"scope\":\"") || !(scope = TakeText(rest)) || !Take(rest, ",\"mechanism\":\"") ||
      !(mechanism = TakeText(rest)) || !Take(rest, ",\"ref\":\"") || !(ref = TakeText(rest)) ||
      !Take(rest, ",\"sealed\":\"") || !(sealed = TakeText(rest)) || rest != "}") {
    return std::nullopt;
  }
  Result<Bytes> bytes = encoding::Base64Decode(*sealed);
  if (!bytes) return std::nullopt;
  r.scope = std::string(*scope);
  r.mechanism = std::string(*mechanism);
  r.ref = std::string(*ref);
  r.sealed = std::move(*bytes);
  return r;
}

DeviceKeyProperties BaseProperties() {
  DeviceKeyProperties p;
  p.Purpose = std::string(kDeviceKeyPurpose);
  p.UserScoped = true;
  p.LocalOnly = true;
  p.NonSynchronizing = true;
  return p;
}

// Wipes a root on every way out of a scope.
struct WipeOnExit {
  Secret& secret;
  ~WipeOnExit() { secret.Wipe(); }
};

class RootFunction {
 public:
  RootFunction(std::string scope, std::string ref_base, RuzOzarRootOps ops,
               std::shared_ptr<RuzOzarDiagnostic> published)
      : scope_(std::move(scope)),
        ref_base_(std::move(ref_base)),
        ops_(std::move(ops)),
        published_(std::move(published)) {}

  RootReport Call(const Context& ctx, bool create) {
    std::lock_guard<std::mutex> hold(mu_);
    DeviceKeyProperties props = BaseProperties();
    if (ctx.Done()) return Failure(props, "cancelled", "admission");
    if (!ops_.admit()) return Failure(props, "wrong-user", "admission");
    Result<std::function<void()>> release = ops_.lease();
    if (!release) return Failure(props, "storage-unavailable", "lease");
    struct Release {
      std::function<void()>& fn;
      ~Release() {
        if (fn) fn();
      }
    } released{*release};

    Result<Secret> read = ops_.read();
    Secret bytes;
    if (read) {
      bytes = std::move(*read);
    } else if (Is(read.error(), privatefile::ErrNotFound()) && create && !verified_) {
      std::optional<RootReport> failed = Create(ctx, props, &bytes);
      if (failed) return std::move(*failed);
    } else {
      return Failure(props, "retained-root-invalid", "root-read");
    }
    return Open(ctx, create, props, bytes);
  }

 private:
  // Step by step creation; the record's encoded bytes in *encoded, or the failure's report.
  std::optional<RootReport> Create(const Context& ctx, DeviceKeyProperties& props, Secret* encoded) {
    Result<std::optional<Secret>> legacy = ops_.legacyRead();
    if (!legacy) return Failure(props, "retained-root-invalid", "legacy-read");
    Secret root;
    WipeOnExit wipe_root{root};
    bool fresh = true;
    if (legacy->has_value()) {
      Secret kept = std::move(**legacy);
      WipeOnExit wipe_kept{kept};
      if (kept.size() != 32) return Failure(props, "retained-root-invalid", "legacy-read");
      root = std::move(kept);
      fresh = false;
    } else {
      root = detail::NewRoot();
    }
    std::string mechanism(kMechanismDPAPI);
    std::string ref = ref_base_;
    Bytes sealed;
    current_ = {"ready", std::string(kMechanismDPAPI), "tpm-retained-dpapi", "historical-unknown", ""};
    std::unique_ptr<RuzOzarTPMAttempt> attempt;
    std::string held = "none";
    if (fresh) {
      const std::string name = ref_base_ + "-" + encoding::HexEncode(crypto::RandomBytes(16));
      Result<RuzOzarSealedTPM> tpm = ops_.sealTPM(name, root);
      if (tpm) {
        mechanism = std::string(kMechanismTPM);
        ref = name;
        sealed = std::move(tpm->sealed);
        attempt = std::move(tpm->attempt);
        current_ = {"ready", std::string(kMechanismTPM), "none", "verified", ""};
      } else {
        RuzOzarTPMTexts texts = RuzOzarTPMDiagnostic(tpm.error());
        current_.Reason = texts.reason;
        current_.Stage = texts.stage;
        current_.Status = texts.status;
        held = texts.cleanup;
      }
    }
    if (mechanism == kMechanismDPAPI) {
      Result<Bytes> dpapi = ops_.sealDPAPI(root);
      bool same = false;
      if (dpapi) {
        sealed = std::move(*dpapi);
        Result<Secret> check = ops_.unsealDPAPI(sealed);
        same = check && check->size() == 32 && root.Equals(check->View());
      }
      if (!same) {
        cleanup_ = held;
        if (fresh) return Failure(props, "both-mechanisms-failed", current_.Stage, current_.Status);
        return Failure(props, "dpapi-unseal-refused", "dpapi-verification");
      }
    }
    const std::string record = EncodeRuzOzarRecord(scope_, mechanism, ref, sealed);
    bool published = !ctx.Done() && ops_.publish(AsBytes(record));
    if (!published) {
      Result<Secret> back = ops_.read();
      published = back && back->size() == record.size() && back->Equals(AsBytes(record));
      if (!published) {
        if (attempt) {
          if (!back && Is(back.error(), privatefile::ErrNotFound())) {
            cleanup_ = attempt->Finish(false);
          } else {
            attempt->Finish(true);
            cleanup_ = "publication-uncertain";
          }
        } else {
          cleanup_ = held;
        }
        return Failure(props, "storage-unavailable", "root-publication");
      }
    }
    cleanup_ = attempt ? attempt->Finish(true) : held;
    if (!ops_.legacyRemove()) {
      if (mechanism == kMechanismTPM) {
        cleanup_ = "legacy-remove-failed";
        return Failure(props, "storage-unavailable", "legacy-remove");
      }
      cleanup_ = "legacy-remove-failed";
    }
    published_->Set(cleanup_, current_);
    *encoded = Secret(AsBytes(record));
    return std::nullopt;
  }

  RootReport Open(const Context& ctx, bool create, DeviceKeyProperties& props, const Secret& bytes) {
    std::optional<Record> record = DecodeRecord(AsText(bytes.View()));
    if (!record) return Failure(props, "retained-root-invalid", "root-read");
    const bool mechanism_ref_valid =
        record->mechanism == kMechanismTPM ? ValidRuzOzarTPMRef(record->ref, ref_base_) : record->ref == ref_base_;
    if (EncodeRuzOzarRecord(record->scope, record->mechanism, record->ref, record->sealed) != AsText(bytes.View()) ||
        record->version != 1 || record->scope != scope_ || !mechanism_ref_valid || record->sealed.empty() ||
        record->sealed.size() > kMaxSealed) {
      return Failure(props, "retained-root-invalid", "root-read");
    }
    props.Mechanism = record->mechanism;
    Secret root;
    WipeOnExit wipe_root{root};
    if (record->mechanism == kMechanismTPM) {
      props.HardwareBacked = props.DeviceOnly = props.NonBackup = true;
      Result<Secret> opened = ops_.unsealTPM(record->ref, record->sealed);
      if (!opened) {
        current_ = {"unavailable", std::string(kMechanismTPM), "retained-tpm-root-open", "retained-tpm-root-open",
                    RuzOzarTPMDiagnostic(opened.error()).status};
        cleanup_ = "none";
        published_->Set(cleanup_, current_);
        return RootReport{Secret(), Unavailable(props), RuzOzarCustodyFailureError(current_)};
      }
      root = std::move(*opened);
    } else if (record->mechanism == kMechanismDPAPI) {
      Result<Secret> opened = ops_.unsealDPAPI(record->sealed);
      if (!opened) return Failure(props, "dpapi-unseal-refused", "dpapi-unseal");
      root = std::move(*opened);
    } else {
      return Failure(props, "retained-root-invalid", "root-read");
    }
    if (root.size() != 32 || ctx.Done()) return Failure(props, "retained-root-invalid", "verification");
    if (current_.State.empty()) {
      current_ =
          record->mechanism == kMechanismDPAPI
              ? RuzOzarCustodyDiagnostic{"ready", record->mechanism, "tpm-retained-dpapi", "historical-unknown", ""}
              : RuzOzarCustodyDiagnostic{"ready", record->mechanism, "none", "verified", ""};
      cleanup_ = "none";
      published_->Set(cleanup_, current_);
    }
    if (create && !verified_ && record->mechanism == kMechanismTPM && !ops_.legacyRemove()) {
      return Failure(props, "storage-unavailable", "legacy-remove");
    }
    if (current_.State == "unavailable") {
      current_ = {"ready", current_.Mechanism, "none", "verified", ""};
      cleanup_ = "none";
      published_->Set(cleanup_, current_);
    }
    published_->Set(cleanup_, current_);
    verified_ = true;
    props.Available = true;
    return RootReport{std::move(root), props, std::nullopt};
  }

  static DeviceKeyProperties Unavailable(DeviceKeyProperties props) {
    props.Available = false;
    return props;
  }

  // The failure of every step: the current diagnostic as unavailable with this reason and stage,
  // published with the current cleanup; the current diagnostic itself is left as it is.
  RootReport Failure(const DeviceKeyProperties& props, std::string_view reason, std::string_view stage,
                     std::string status = {}) {
    RuzOzarCustodyDiagnostic d = current_;
    d.State = "unavailable";
    if (d.Mechanism.empty()) d.Mechanism = "none";
    d.Reason = std::string(reason);
    d.Stage = std::string(stage);
    d.Status = std::move(status);
    published_->Set(cleanup_, d);
    return RootReport{Secret(), Unavailable(props), RuzOzarCustodyFailureError(d)};
  }

  std::mutex mu_;
  bool verified_ = false;
  RuzOzarCustodyDiagnostic current_;
  std::string cleanup_ = "none";
  const std::string scope_;
  const std::string ref_base_;
  RuzOzarRootOps ops_;
  std::shared_ptr<RuzOzarDiagnostic> published_;
};

}  // namespace

std::string RuzOzarCustodyLine(std::string_view cleanup, const RuzOzarCustodyDiagnostic& d) {
  const std::string status = d.Status.empty() ? std::string("not-recorded") : "0x" + d.Status;
  return fmt::format("KIV_RURI_CUSTODY state={} mechanism={} reason={} stage={} status={} cleanup={}\n", d.State,
                     d.Mechanism, d.Reason, d.Stage, status, cleanup);
}

void LogRuzOzarCustody(std::string_view cleanup, const RuzOzarCustodyDiagnostic& d) {
  autounlock::WriteProtectionDiagnostic(RuzOzarCustodyLine(cleanup, d));
}

void RuzOzarDiagnostic::Set(std::string_view cleanup, const RuzOzarCustodyDiagnostic& d) {
  std::lock_guard<std::mutex> hold(mu_);
  if (value_ == d && cleanup_ == cleanup) return;
  value_ = d;
  cleanup_ = std::string(cleanup);
  LogRuzOzarCustody(cleanup_, value_);
}

RuzOzarCustodyDiagnostic RuzOzarDiagnostic::AccessDeviceProtection() const {
  std::lock_guard<std::mutex> hold(mu_);
  return value_;
}

std::string RuzOzarDiagnostic::Cleanup() const {
  std::lock_guard<std::mutex> hold(mu_);
  return cleanup_;
}

Error RuzOzarCustodyFailureError(const RuzOzarCustodyDiagnostic& d) {
  return ErrCustodyFailure().WithPayload(CustodyFailurePayload{d});
}

RuzOzarCustodyDiagnostic RuzOzarCustodyFailure(const Error& err) {
  if (const CustodyFailurePayload* p = As<CustodyFailurePayload>(err)) return p->diagnostic;
  RuzOzarCustodyDiagnostic d{"unavailable", "none", "native-unavailable", "initialization", ""};
  LogRuzOzarCustody("none", d);
  return d;
}

RuzOzarTPMTexts RuzOzarTPMDiagnostic(const Error& err) {
  if (const autounlock::VaultTPMFailure* f = autounlock::AsTPMFailure(err)) {
    autounlock::VaultTPMFailure::CustodyTexts t = f->CustodyTPMFailure();
    return RuzOzarTPMTexts{t.reason, t.stage, t.code, t.cleanup};
  }
  return RuzOzarTPMTexts{"tpm-verification-refused", "verification", "", "none"};
}

bool ValidRuzOzarTPMRef(std::string_view ref, std::string_view base) {
  if (ref == base) return true;
  return ref.size() == base.size() + 33 && ref.substr(0, base.size()) == base && ref[base.size()] == '-' &&
         LowerHex(ref.substr(base.size() + 1));
}

std::string EncodeRuzOzarRecord(std::string_view scope, std::string_view mechanism, std::string_view ref,
                                ByteView sealed) {
  return fmt::format("{{\"version\":1,\"scope\":\"{}\",\"mechanism\":\"{}\",\"ref\":\"{}\",\"sealed\":\"{}\"}}", scope,
                     mechanism, ref, encoding::Base64Encode(sealed));
}

Result<std::unique_ptr<DiagnosedRuzOzarProtection>> NewRuzOzarRootProtection(std::string scope, std::string ref_base,
                                                                             RuzOzarRootOps ops) {
  auto published = std::make_shared<RuzOzarDiagnostic>();
  auto function = std::make_shared<RootFunction>(std::move(scope), std::move(ref_base), std::move(ops), published);
  DeviceWrappingRoot root = [function](const Context& ctx, bool create) { return function->Call(ctx, create); };
  RootReport first = root(Context::Background(), true);
  first.root.Wipe();
  if (first.error) return Fail(*first.error);
  Result<std::unique_ptr<DeviceKeyProtection>> inner = NewBlobDeviceKeyProtection(std::move(root));
  if (!inner) return Fail(inner.error());
  return std::make_unique<DiagnosedRuzOzarProtection>(std::move(*inner), published);
}

}  // namespace kiv::clients::vault::devicekey
