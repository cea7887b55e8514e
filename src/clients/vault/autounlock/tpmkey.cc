#include "clients/vault/autounlock/tpmkey.h"

#include <fmt/format.h>

#include <array>

#include "clients/vault/autounlock/autounlock.h"

namespace kiv::clients::vault::autounlock {

namespace ks = platform;

KIV_DEFINE_SENTINEL(ErrTPMKeyMissing, "vault TPM key missing")

namespace {

struct ReasonStage {
  std::string_view reason, stage;
};
constexpr std::array<ReasonStage, 12> kReasons{{
    {"tpm-provider-open-refused", "NCryptOpenStorageProvider"},
    {"tpm-key-open-refused", "NCryptOpenKey"},
    {"tpm-key-create-refused", "NCryptCreatePersistedKey"},
    {"tpm-key-properties-refused", "NCryptSetProperty"},
    {"tpm-property-read-refused", "NCryptGetProperty"},
    {"tpm-key-finalize-refused", "NCryptFinalizeKey"},
    {"tpm-key-acl-refused", "NCryptSetProperty"},
    {"tpm-key-qualification-refused", "qualification"},
    {"tpm-encrypt-refused", "NCryptEncrypt"},
    {"tpm-decrypt-refused", "NCryptDecrypt"},
    {"tpm-verification-refused", "verification"},
    {"tpm-key-delete-refused", "NCryptDeleteKey"},
}};

std::string StageOf(std::string_view reason) {
  for (const ReasonStage& r : kReasons) {
    if (r.reason == reason) return std::string(r.stage);
  }
  return {};
}

std::string Hex32(std::uint32_t v) { return fmt::format("0x{:08X}", v); }

std::uint32_t Le32(ByteView b) {
  return std::to_integer<std::uint32_t>(b[0]) | (std::to_integer<std::uint32_t>(b[1]) << 8) |
         (std::to_integer<std::uint32_t>(b[2]) << 16) | (std::to_integer<std::uint32_t>(b[3]) << 24);
}

const ks::OaepPadding kVaultOAEP{"SHA256", {}};

void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The next code point of UTF-8 text (text from VaultTPMUTF16 is always well formed; a stray byte
// reads as itself).
std::uint32_t NextCodePoint(std::string_view text, std::size_t& i) {
  auto byte = [&](std::size_t at) { return static_cast<std::uint8_t>(text[at]); };
  std::uint8_t b = byte(i);
  int extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
  if (i + extra >= text.size()) {
    ++i;
    return b;
  }
  std::uint32_t cp = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k <= extra; ++k) cp = (cp << 6) | (byte(i + k) & 0x3F);
  i += 1 + extra;
  return cp;
}

}  // namespace

// ---- The failure value -----------------------------------------------------------------------------

Error VaultTPMFailure::ToError() const {
  Error err = Error::WithCause(reason, ErrTPMUnavailable());
  if (code == ks::kStatusBadKeyset && reason == "tpm-key-open-refused") err = err.Because(ErrTPMKeyMissing());
  return err.WithPayload(*this);
}

VaultTPMFailure::CustodyTexts VaultTPMFailure::CustodyTPMFailure() const {
  return CustodyTexts{reason, stage, code == 0 ? std::string() : fmt::format("{:08X}", code),
                      cleanup.empty() ? std::string("none") : cleanup};
}

Error TPMFailure(std::string_view reason, std::uint32_t status) {
  VaultTPMFailure f;
  f.reason = std::string(reason);
  f.stage = StageOf(reason);
  f.code = status;
  return f.ToError();
}

Error TPMQualificationFailure(std::string_view check, std::string observed, std::string expected,
                              std::string_view property, std::string_view phase) {
  VaultTPMFailure f;
  f.reason = "tpm-key-qualification-refused";
  f.stage = "qualification";
  f.detail.check = std::string(check);
  f.detail.observed = std::move(observed);
  f.detail.expected = std::move(expected);
  f.detail.property = std::string(property);
  f.detail.phase = std::string(phase);
  return f.ToError();
}

const VaultTPMFailure* AsTPMFailure(const Error& err) { return As<VaultTPMFailure>(err); }

Error VaultTPMPropertyFailure(const Error& err, std::string_view property, std::string_view phase) {
  const VaultTPMFailure* f = AsTPMFailure(err);
  if (f == nullptr) return err;
  VaultTPMFailure copy = *f;
  copy.detail.property = std::string(property);
  copy.detail.phase = std::string(phase);
  return copy.ToError();
}

std::string_view PropertyLabel(std::string_view property) {
  if (property == ks::kPropertyName) return "key-name";
  if (property == ks::kPropertyLength) return "length";
  if (property == ks::kPropertyKeyType) return "key-type";
  if (property == ks::kPropertyImplType) return "impl";
  if (property == ks::kPropertyKeyUsage) return "key-usage";
  if (property == ks::kPropertyExportPolicy) return "export-policy";
  if (property == ks::kPropertyAlgorithm) return "algorithm";
  if (property == ks::kPropertySecurityDescr) return "security-descriptor";
  return {};
}

// ---- Texts -----------------------------------------------------------------------------------------

std::pair<std::string, std::string> VaultTPMUTF16(ByteView bytes) {
  if (bytes.size() < 2 || bytes.size() % 2 != 0) return {{}, "byte-count"};
  std::size_t units = bytes.size() / 2;
  auto unit = [&](std::size_t i) {
    return static_cast<std::uint16_t>(std::to_integer<unsigned>(bytes[2 * i]) |
                                      (std::to_integer<unsigned>(bytes[2 * i + 1]) << 8));
  };
  if (unit(units - 1) != 0) return {{}, "unterminated"};
  std::string out;
  for (std::size_t i = 0; i + 1 < units; ++i) {
    std::uint16_t u = unit(i);
    if (u == 0) return {{}, "embedded-null"};
    if (u >= 0xDC00 && u <= 0xDFFF) return {{}, "surrogate"};
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 2 >= units) return {{}, "surrogate"};
      std::uint16_t low = unit(i + 1);
      if (low < 0xDC00 || low > 0xDFFF) return {{}, "surrogate"};
      AppendUtf8(out, 0x10000 + ((static_cast<std::uint32_t>(u - 0xD800) << 10) | (low - 0xDC00)));
      ++i;
      continue;
    }
    AppendUtf8(out, u);
  }
  return {out, "valid"};
}

std::string VaultTPMAlgorithmObservation(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  for (int n = 0; n < 16 && i < text.size(); ++n) {
    std::uint32_t cp = NextCodePoint(text, i);
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (cp >= 0x20 && cp < 0x7F) {
      out += static_cast<char>(cp);
    } else if (cp < 0x20 || cp == 0x7F) {
      out += fmt::format("\\x{:02x}", cp);
    } else if (cp <= 0xFFFF) {
      out += fmt::format("\\u{:04x}", cp);
    } else {
      out += fmt::format("\\U{:08x}", cp);
    }
  }
  return out + "\"";
}

std::string VaultTPMWin32Observation(std::optional<std::uint32_t> error) {
  return error ? std::to_string(*error) : std::string("not-recorded");
}

// ---- Primitives ------------------------------------------------------------------------------------

void VaultTPM::FreeCNG(ks::KeyStorageHandle handle) {
  if (handle != 0) (void)storage_.FreeObject(handle);
}

Result<ks::KeyStorageHandle> VaultTPM::OpenCNGKey(ks::KeyStorageHandle provider, std::string_view name) {
  ks::KeyStorageHandle key = 0;
  ks::SecurityStatus status = storage_.OpenKey(provider, &key, name, 0, ks::kFlagSilent);
  if (status != ks::kStatusOk) return Fail(TPMFailure("tpm-key-open-refused", status));
  return key;
}

Result<Bytes> VaultTPM::CNGProperty(ks::KeyStorageHandle handle, std::string_view property, std::uint32_t flags) {
  auto read_failure = [&](ks::SecurityStatus status, std::string_view phase) {
    VaultTPMFailure f;
    f.reason = "tpm-property-read-refused";
    f.stage = StageOf(f.reason);
    f.code = status;
    f.detail.check = "property-read";
    f.detail.observed = Hex32(status);
    f.detail.expected = "0x00000000";
    f.detail.property = std::string(property);
    f.detail.phase = std::string(phase);
    return f.ToError();
  };
  std::uint32_t size = 0;
  if (ks::SecurityStatus s = storage_.GetProperty(handle, property, nullptr, 0, &size, flags)) {
    return Fail(read_failure(s, "size"));
  }
  if (size < 1 || size > 8192) {
    return Fail(TPMQualificationFailure("property-size", std::to_string(size), "1..8192", property, "size"));
  }
  Bytes out(size);
  std::uint32_t got = 0;
  if (ks::SecurityStatus s = storage_.GetProperty(handle, property, out.data(), size, &got, flags)) {
    return Fail(read_failure(s, "read"));
  }
  if (got != size) {
    return Fail(
        TPMQualificationFailure("property-read-size", std::to_string(got), std::to_string(size), property, "read"));
  }
  return out;
}

Status VaultTPM::CNGDWORD(ks::KeyStorageHandle handle, std::string_view property, std::uint32_t expected) {
  Result<Bytes> value = CNGProperty(handle, property, 0);
  if (!value) return Fail(value.error());
  std::string label(PropertyLabel(property));
  if (value->size() != 4) {
    return Fail(TPMQualificationFailure(label + "-size", std::to_string(value->size()), "4", property));
  }
  std::uint32_t v = Le32(*value);
  if (v != expected) {
    bool decimal = property == ks::kPropertyLength;
    return Fail(TPMQualificationFailure(label + "-value", decimal ? std::to_string(v) : Hex32(v),
                                        decimal ? std::to_string(expected) : Hex32(expected), property));
  }
  return Ok();
}

Status VaultTPM::CNGSetDWORD(ks::KeyStorageHandle key, std::string_view property, std::uint32_t value) {
  Bytes bytes{std::byte(value & 0xFF), std::byte((value >> 8) & 0xFF), std::byte((value >> 16) & 0xFF),
              std::byte(value >> 24)};
  if (ks::SecurityStatus s = storage_.SetProperty(key, property, bytes, 0)) {
    return Fail(TPMFailure("tpm-key-properties-refused", s));
  }
  return Ok();
}

Status VaultTPM::CNGSetSecurityDescriptor(ks::KeyStorageHandle key, std::string_view sddl, std::uint32_t information) {
  Result<Bytes> sd = ks::SecurityDescriptorFromSDDL(sddl);
  if (!sd) return Fail(TPMFailure("tpm-key-acl-refused", 0));
  if (ks::SecurityStatus s = storage_.SetProperty(key, ks::kPropertySecurityDescr, *sd, information)) {
    return Fail(TPMFailure("tpm-key-acl-refused", s));
  }
  return Ok();
}

Status VaultTPM::ConfigureVaultTPMKey(ks::KeyStorageHandle key, const SetStep& set, const FinalizeStep& finalize) {
  for (auto [property, value] :
       {std::pair{ks::kPropertyLength, 2048u}, std::pair{ks::kPropertyExportPolicy, 0u},
        std::pair{ks::kPropertyKeyUsage, 1u}, std::pair{ks::kPropertyUsagePolicy, 2u}}) {
    if (Status s = set(key, property, value); !s) return s;
  }
  return finalize(key);
}

Status VaultTPM::DeleteOwnedCNG(ks::KeyStorageHandle key) {
  if (ks::SecurityStatus s = storage_.DeleteKey(key, 0)) return Fail(TPMFailure("tpm-key-delete-refused", s));
  return Ok();
}

void VaultTPM::DeleteVaultCNG(ks::KeyStorageHandle provider, std::string_view name) {
  Result<ks::KeyStorageHandle> key = OpenCNGKey(provider, name);
  if (!key) return;
  if (!DeleteOwnedCNG(*key)) FreeCNG(*key);
}

Result<Secret> VaultTPM::VaultRSA(ks::KeyStorageHandle key, ByteView input, bool encrypt) {
  if (input.size() != (encrypt ? 32u : 256u)) return Fail(TPMFailure("tpm-verification-refused"));
  Secret buffer = Secret::Zeroed(256);
  std::uint32_t written = 0;
  const std::uint32_t flags = ks::kFlagPadOaep | ks::kFlagSilent;
  ks::SecurityStatus status =
      encrypt ? storage_.Encrypt(key, input, &kVaultOAEP, buffer.Mutable().data(), 256, &written, flags)
              : storage_.Decrypt(key, input, &kVaultOAEP, buffer.Mutable().data(), 256, &written, flags);
  if (status != ks::kStatusOk) {
    return Fail(TPMFailure(encrypt ? "tpm-encrypt-refused" : "tpm-decrypt-refused", status));
  }
  if (written != (encrypt ? 256u : 32u)) return Fail(TPMFailure("tpm-verification-refused"));
  // The buffer is wiped when it goes; the caller owns (and wipes) the copy.
  return Secret(buffer.View().first(written));
}

// ---- The qualified open ----------------------------------------------------------------------------

Error VaultTPM::ReleaseFailedCNG(const Error& err, VaultTPMHandles handles, bool created) {
  std::string cleanup = "none";
  bool consumed = false;
  if (created && handles.key != 0) {
    Status deleted = DeleteOwnedCNG(handles.key);
    if (deleted) {
      cleanup = "deleted";
      consumed = true;
    } else {
      const VaultTPMFailure* f = AsTPMFailure(deleted.error());
      cleanup = f != nullptr && f->code != 0 ? fmt::format("delete-failed-0x{:08X}", f->code) : "delete-failed";
    }
  }
  if (!consumed) FreeCNG(handles.key);
  FreeCNG(handles.provider);
  if (cleanup == "none") return err;
  const VaultTPMFailure* f = AsTPMFailure(err);
  VaultTPMFailure out;
  if (f != nullptr) {
    out = *f;
  } else {
    out.reason = "tpm-key-qualification-refused";
    out.stage = "qualification";
  }
  out.cleanup = cleanup;
  return out.ToError();
}

Result<VaultTPMHandles> VaultTPM::OpenVaultTPM(std::string_view name, std::string_view user_sid, bool create) {
  VaultTPMHandles h;
  if (ks::SecurityStatus s = storage_.OpenStorageProvider(&h.provider, ks::kPlatformCryptoProvider, 0)) {
    return Fail(TPMFailure("tpm-provider-open-refused", s));
  }
  bool created = false;
  if (create) {
    if (ks::SecurityStatus s = storage_.CreatePersistedKey(h.provider, &h.key, "RSA", name, 0, 0)) {
      h.key = 0;
      return Fail(ReleaseFailedCNG(TPMFailure("tpm-key-create-refused", s), h, false));
    }
    Status configured = ConfigureVaultTPMKey(
        h.key,
        [this](ks::KeyStorageHandle key, std::string_view property, std::uint32_t value) {
          return CNGSetDWORD(key, property, value);
        },
        [this](ks::KeyStorageHandle key) -> Status {
          if (ks::SecurityStatus s = storage_.FinalizeKey(key, ks::kFlagSilent)) {
            return Fail(TPMFailure("tpm-key-finalize-refused", s));
          }
          return Ok();
        });
    // A key whose configuration or finalization failed was never persisted: it is only released.
    if (!configured) return Fail(ReleaseFailedCNG(configured.error(), h, false));
    created = true;
    const std::string sid(user_sid);
    const std::string access = "O:" + sid + "D:P(A;;GA;;;" + sid + ")";
    for (std::uint32_t information :
         {ks::kOwnerSecurityInformation, ks::kDaclSecurityInformation | ks::kProtectedDaclSecurityInformation}) {
      if (Status s = CNGSetSecurityDescriptor(h.key, access, information); !s) {
        return Fail(ReleaseFailedCNG(s.error(), h, created));
      }
    }
  } else {
    Result<ks::KeyStorageHandle> key = OpenCNGKey(h.provider, name);
    if (!key) return Fail(ReleaseFailedCNG(key.error(), h, false));
    h.key = *key;
  }
  if (Status q = QualifyVaultTPM(h.provider, h.key, name, user_sid); !q) {
    return Fail(ReleaseFailedCNG(q.error(), h, created));
  }
  return h;
}

Status VaultTPM::QualifyVaultTPM(ks::KeyStorageHandle provider, ks::KeyStorageHandle key, std::string_view name,
                                 std::string_view user_sid) {
  Status outcome = QualifyChecks(provider, key, name, user_sid);
  if (!outcome) LogVaultTPMQualificationFailure(outcome.error());
  return outcome;
}

Status VaultTPM::QualifyChecks(ks::KeyStorageHandle provider, ks::KeyStorageHandle key, std::string_view name,
                               std::string_view user_sid) {
  Result<Bytes> impl = CNGProperty(provider, ks::kPropertyImplType, 0);
  if (!impl) return Fail(impl.error());
  const std::string_view impl_name = ks::kPropertyImplType;
  if (impl->size() != 4) return Fail(TPMQualificationFailure("impl-size", std::to_string(impl->size()), "4", impl_name));
  std::uint32_t impl_type = Le32(*impl);
  if ((impl_type & ks::kImplHardware) == 0) {
    return Fail(TPMQualificationFailure("impl-hardware", Hex32(impl_type), "hardware-bit-set", impl_name));
  }
  if ((impl_type & ks::kImplSoftware) != 0) {
    return Fail(TPMQualificationFailure("impl-software", Hex32(impl_type), "software-bit-clear", impl_name));
  }
  for (auto [property, value] : {std::pair{ks::kPropertyLength, 2048u}, std::pair{ks::kPropertyExportPolicy, 0u},
                                 std::pair{ks::kPropertyKeyUsage, 1u}, std::pair{ks::kPropertyKeyType, 0u}}) {
    if (Status s = CNGDWORD(key, property, value); !s) return s;
  }
  struct TextCheck {
    std::string_view property, prefix;
  };
  for (TextCheck t : {TextCheck{ks::kPropertyAlgorithm, "algorithm"}, TextCheck{ks::kPropertyName, "key-name"}}) {
    Result<Bytes> bytes = CNGProperty(key, t.property, 0);
    if (!bytes) return Fail(bytes.error());
    auto [text, status] = VaultTPMUTF16(*bytes);
    if (status != "valid") {
      return Fail(TPMQualificationFailure(std::string(t.prefix) + "-encoding",
                                          status + ":" + std::to_string(bytes->size()), "terminated-utf16", t.property));
    }
    if (t.property == ks::kPropertyAlgorithm && text != "RSA") {
      return Fail(TPMQualificationFailure("algorithm-value", VaultTPMAlgorithmObservation(text), "RSA", t.property));
    }
    if (t.property == ks::kPropertyName && text != name) {
      return Fail(TPMQualificationFailure("key-name-value", "nonmatching", "matching", t.property));
    }
  }
  Result<Bytes> sd =
      CNGProperty(key, ks::kPropertySecurityDescr, ks::kOwnerSecurityInformation | ks::kDaclSecurityInformation);
  if (!sd) return Fail(sd.error());
  return QualifyVaultTPMSecurityDescriptor(*sd, user_sid);
}

}  // namespace kiv::clients::vault::autounlock
