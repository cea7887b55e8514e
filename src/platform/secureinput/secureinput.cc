#include "platform/secureinput/secureinput.h"

#include <array>
#include <cctype>
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/secret/secret.h"

namespace kiv::platform::secureinput {

KIV_DEFINE_SENTINEL(ErrNativeSecureInputFailed, "NATIVE_SECURE_INPUT_FAILED")
KIV_DEFINE_SENTINEL(ErrNativeSecureInputUnavailable, "NATIVE_SECURE_INPUT_UNAVAILABLE")
KIV_DEFINE_SENTINEL(ErrNativeInteractionBusy, "NATIVE_INTERACTION_BUSY")

namespace {

constexpr std::array<std::string_view, 9> kKinds = {kVaultCreate,   kVaultManual,   kVaultUnlock,    kVaultAutomatic,    kVaultAutoConsent,
                                                    kVaultDpapiConsent, kSshKeyCreate, kPasswordCreate, kVncPasswordCreate};

constexpr std::string_view kRecoveryPrompt = "Enter your recovery passphrase in this native field.";
constexpr std::string_view kConsentTitle = "Automatic vault unlock";
constexpr std::string_view kConsentFirst = "Unlock automatically for this Windows user on this device.";
constexpr std::string_view kConsentLast = "Retain your recovery passphrase.";

void AppendUtf8(Bytes& out, uint32_t cp) {
  auto put = [&](uint32_t b) { out.push_back(static_cast<std::byte>(b)); };
  if (cp < 0x80) {
    put(cp);
  } else if (cp < 0x800) {
    put(0xC0 | (cp >> 6));
    put(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    put(0xE0 | (cp >> 12));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  } else {
    put(0xF0 | (cp >> 18));
    put(0x80 | ((cp >> 12) & 0x3F));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  }
}

size_t Utf8Length(uint32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

}  // namespace

bool IsSecureKind(std::string_view kind) {
  for (auto k : kKinds) {
    if (k == kind) return true;
  }
  return false;
}

bool IsConsentKind(std::string_view kind) { return kind == kVaultAutoConsent || kind == kVaultDpapiConsent; }

void SecureResult::Clear() noexcept {
  Wipe(Secret);
  Wipe(PrivateKey);
  Secret.clear();
  PrivateKey.clear();
}

std::optional<EntryLimits> KindLimits(std::string_view kind) {
  if (kind == kVaultCreate) return EntryLimits{4096, 12, false};
  if (kind == kVaultManual || kind == kVaultUnlock || kind == kVaultAutomatic) return EntryLimits{4096, 1, false};
  if (kind == kVncPasswordCreate) return EntryLimits{8, 1, false};
  if (kind == kPasswordCreate) return EntryLimits{65536, 1, false};
  if (kind == kSshKeyCreate) return EntryLimits{65536, 0, true};
  return std::nullopt;
}

std::string SecureLocale() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read only
    if (v != nullptr && *v != '\0') return v;
  }
  return "en";
}

bool IsPortuguese(std::string_view locale) {
  return locale.size() >= 2 && std::tolower(static_cast<unsigned char>(locale[0])) == 'p' &&
         std::tolower(static_cast<unsigned char>(locale[1])) == 't';
}

std::string ConnectionPasswordPrompt(std::string_view locale) {
  return IsPortuguese(locale) ? "Introduza a palavra-passe para esta ligação." : "Enter the password for this connection.";
}

std::string ConnectionPasswordValidation(std::string_view locale) {
  return IsPortuguese(locale) ? "Introduza uma palavra-passe válida e não vazia." : "Enter a valid, non-empty password.";
}

DialogCopy ConnectionPasswordDialogCopy(std::string_view locale) {
  if (IsPortuguese(locale)) {
    return {"Guardar palavra-passe", ConnectionPasswordPrompt(locale), "Palavra-passe", "Guardar", "Cancelar"};
  }
  return {"Store password", ConnectionPasswordPrompt(locale), "Password", "OK", "Cancel"};
}

DialogCopy DialogTexts(std::string_view kind, std::string_view locale) {
  if (kind == kPasswordCreate) return ConnectionPasswordDialogCopy(locale);
  if (kind == kVaultCreate) return {"Create local encrypted vault", SecureEntryValidation(kind, locale), "Secret", "OK", "Cancel"};
  if (kind == kVaultManual) return {"Require passphrase each time", std::string(kRecoveryPrompt), "Secret", "OK", "Cancel"};
  if (kind == kVaultUnlock) return {"Unlock local vault", std::string(kRecoveryPrompt), "Secret", "OK", "Cancel"};
  if (kind == kVaultAutomatic) return {"Enable automatic vault unlock", std::string(kRecoveryPrompt), "Secret", "OK", "Cancel"};
  if (kind == kSshKeyCreate) {
    return {"Import SSH private key", "Enter the key passphrase if it is encrypted, then choose its file.", "Key passphrase (optional)",
            "Choose key\u2026", "Cancel"};
  }
  if (kind == kVncPasswordCreate) return {"Store VNC password", "Enter a VNC password of 1\u20138 UTF-8 bytes.", "Secret", "OK", "Cancel"};
  auto consent = [](std::string_view middle, std::string_view accept) {
    return DialogCopy{std::string(kConsentTitle),
                      std::string(kConsentFirst) + "\n\n" + std::string(middle) + "\n\n" + std::string(kConsentLast), "",
                      std::string(accept), "Cancel"};
  };
  if (kind == kVaultAutoConsent) return consent("Windows TPM protection.", "Enable automatic unlock");
  if (kind == kVaultDpapiConsent) {
    return consent("Windows account protection (DPAPI) \u2014 weaker than TPM protection.", "Use DPAPI");
  }
  return {};
}

std::string DialogTitle(std::string_view kind, std::string_view locale) { return DialogTexts(kind, locale).title; }
std::string DialogPrompt(std::string_view kind, std::string_view locale) { return DialogTexts(kind, locale).prompt; }
std::string EntryLabel(std::string_view kind, std::string_view locale) { return DialogTexts(kind, locale).label; }

std::string SecureEntryValidation(std::string_view kind, std::string_view locale) {
  bool pt = IsPortuguese(locale);
  if (kind == kVaultCreate) {
    return pt ? "Introduza uma frase-passe válida com pelo menos 12 bytes UTF-8." : "Enter a valid passphrase of at least 12 UTF-8 bytes.";
  }
  if (kind == kVaultUnlock) return pt ? "Introduza uma frase-passe válida e não vazia." : "Enter a valid, non-empty passphrase.";
  if (kind == kVncPasswordCreate) {
    return pt ? "Introduza uma palavra-passe VNC válida de 1 a 8 bytes UTF-8." : "Enter a valid VNC password of 1 to 8 UTF-8 bytes.";
  }
  return ConnectionPasswordValidation(locale);
}

std::string SecureConfirmationValidation(std::string_view locale) {
  return IsPortuguese(locale) ? "As frases-passe não coincidem. Introduza novamente a confirmação."
                              : "The passphrases do not match. Enter the confirmation again.";
}

std::optional<Bytes> Utf16Bytes(std::u16string_view units, int limit) {
  if (limit < 0) return std::nullopt;
  Bytes out;
  out.reserve(units.size());
  auto fail = [&]() -> std::optional<Bytes> {
    Wipe(out);
    return std::nullopt;
  };
  for (size_t i = 0; i < units.size(); ++i) {
    uint32_t u = units[i];
    uint32_t cp = u;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= units.size()) return fail();
      uint32_t low = units[i + 1];
      if (low < 0xDC00 || low > 0xDFFF) return fail();
      cp = 0x10000 + (u - 0xD800) * 1024 + (low - 0xDC00);
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return fail();
    }
    if (cp == 0) return fail();
    if (out.size() + Utf8Length(cp) > static_cast<size_t>(limit)) return fail();
    if (out.size() + Utf8Length(cp) > out.capacity()) {
      // Grow by hand so no copy of the secret is left in a freed block.
      Bytes bigger;
      bigger.reserve(std::max(out.capacity() * 2, out.size() + 4));
      bigger.assign(out.begin(), out.end());
      Wipe(out);
      out.swap(bigger);
    }
    AppendUtf8(out, cp);
  }
  return out;
}

std::optional<Bytes> ReadEntry(std::string_view text, EntryLimits limits) {
  if (limits.limit <= 0) return std::nullopt;
  if (text.size() > static_cast<size_t>(limits.limit)) return std::nullopt;
  // Walk the UTF-8, counting UTF-16 units, before anything is copied.
  size_t units = 0;
  for (size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > text.size()) return std::nullopt;
    uint32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; k < n; ++k) {
      auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (cp == 0 || Utf8Length(cp) != n || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    units += cp >= 0x10000 ? 2 : 1;
    i += n;
  }
  if (units > static_cast<size_t>(limits.limit)) return std::nullopt;
  if (text.size() < static_cast<size_t>(limits.minimum)) return std::nullopt;
  if (text.empty() && !limits.empty_allowed) return std::nullopt;
  Bytes out(text.size());
  if (!text.empty()) std::memcpy(out.data(), text.data(), text.size());
  return out;
}

}  // namespace kiv::platform::secureinput
