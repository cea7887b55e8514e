// Secure input: the kinds of secret the client collects in a native dialog rather than in its
// web page, the request and result records, the fixed errors, every text the dialogs show
// (English, and Portuguese where a text has a Portuguese form), the per-kind limits and the
// validation of what was typed. The dialogs themselves live in the window shell; the client
// floors reach them through SecureControls.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes/bytes.h"
#include "base/context/context.h"
#include "base/error/error.h"

namespace kiv::platform::secureinput {

// One of the nine kinds below; any other text is refused by SecureControls::Request.
using SecureKind = std::string;

inline constexpr std::string_view kVaultCreate = "vault.create";
inline constexpr std::string_view kVaultManual = "vault.manual";
inline constexpr std::string_view kVaultUnlock = "vault.unlock";
inline constexpr std::string_view kVaultAutomatic = "vault.automatic";
inline constexpr std::string_view kVaultAutoConsent = "vault.auto.consent";
inline constexpr std::string_view kVaultDpapiConsent = "vault.dpapi.consent";
inline constexpr std::string_view kSshKeyCreate = "credential.sshKey.create";
inline constexpr std::string_view kPasswordCreate = "credential.password.create";
inline constexpr std::string_view kVncPasswordCreate = "credential.vncPassword.create";

bool IsSecureKind(std::string_view kind);
bool IsConsentKind(std::string_view kind);

// Flags a caller's qualification callback answers for a window (carried, never called here).
struct QualificationFlags {
  bool a = false, b = false, c = false;
};

struct SecureRequest {
  // Called with true once the dialog is on screen and with false when it ends; never for a
  // dialog that was not shown.
  std::function<void(bool)> OwnerPresented;
  SecureKind Kind;
  // The owner window as an opaque handle; zero is refused.
  uintptr_t Window = 0;
  std::function<QualificationFlags(uintptr_t)> QualificationState;
  // The vault keeps its root in the system's key store: refused as unavailable.
  bool LocalVaultRoot = false;
};

struct SecureResult {
  bool Confirmed = false;
  bool ManualMode = false;
  bool Cancelled = false;
  Bytes Secret;
  Bytes PrivateKey;

  // Overwrites both byte arrays with zero over their full length and empties them; the flags
  // keep their values.
  void Clear() noexcept;
  // No flag and no bytes.
  bool WhollyEmpty() const { return !Confirmed && !ManualMode && !Cancelled && Secret.empty() && PrivateKey.empty(); }
};

// "NATIVE_SECURE_INPUT_FAILED": the dialog was not shown or did not complete.
const Error& ErrNativeSecureInputFailed();
// "NATIVE_SECURE_INPUT_UNAVAILABLE": the vault's root lives in the system's key store.
const Error& ErrNativeSecureInputUnavailable();
// "NATIVE_INTERACTION_BUSY": another request of the same front is still running.
const Error& ErrNativeInteractionBusy();

// What the client's composition asks secure input for.
class SecureControls {
 public:
  virtual ~SecureControls() = default;
  // The caller owns the result's bytes and clears them when done.
  virtual Result<SecureResult> Request(const Context& ctx, const SecureRequest& request) = 0;
};

// The limits of a kind's entry field: at most `limit` UTF-16 units and UTF-8 bytes, at least
// `minimum` UTF-8 bytes.
struct EntryLimits {
  int limit = 0;
  int minimum = 0;
  bool empty_allowed = false;
};
// The limits of a kind with an entry field, none for the consent kinds and unknown kinds.
std::optional<EntryLimits> KindLimits(std::string_view kind);
// The confirmation field of "vault.create".
inline constexpr EntryLimits kConfirmationLimits{4096, 12, false};

// The user's locale name, read afresh each time: LC_ALL, then LC_MESSAGES, then LANG, the first
// that is set and not empty; "en" when none is.
std::string SecureLocale();
// Portuguese when the lower-cased locale is at least two bytes long and begins with "pt".
bool IsPortuguese(std::string_view locale);

// The five texts of the connection-password dialog, chosen together by language.
struct DialogCopy {
  std::string title, prompt, label, accept, cancel;
};
std::string ConnectionPasswordPrompt(std::string_view locale);
std::string ConnectionPasswordValidation(std::string_view locale);
DialogCopy ConnectionPasswordDialogCopy(std::string_view locale);

// The title, prompt, field label and button texts of a kind under a locale (the consent kinds:
// the three-paragraph prompt, no field label, the accept text, "Cancel"); empty texts for an
// unknown kind.
DialogCopy DialogTexts(std::string_view kind, std::string_view locale);
std::string DialogTitle(std::string_view kind, std::string_view locale);
std::string DialogPrompt(std::string_view kind, std::string_view locale);
std::string EntryLabel(std::string_view kind, std::string_view locale);
inline constexpr std::string_view kConfirmLabel = "Confirm passphrase";
inline constexpr std::string_view kManualButton = "Use passphrase each time";
inline constexpr std::string_view kChooserTitle = "Choose SSH private key";

std::string SecureEntryValidation(std::string_view kind, std::string_view locale);
std::string SecureConfirmationValidation(std::string_view locale);

// Checks what an entry field holds (UTF-8, as the toolkit gives it) against `limits`: no more
// than `limit` UTF-16 units nor UTF-8 bytes, no NUL, valid UTF-8 with no encoded surrogates,
// and at least `minimum` bytes (empty only when allowed). The bytes on success; none, with
// nothing copied left behind, otherwise.
std::optional<Bytes> ReadEntry(std::string_view text, EntryLimits limits);

// The UTF-8 form of UTF-16 units under a byte limit: a lone or reversed surrogate, a code
// point 0, a negative limit or more than `limit` bytes fail, the bytes made so far wiped.
std::optional<Bytes> Utf16Bytes(std::u16string_view units, int limit);

}  // namespace kiv::platform::secureinput
