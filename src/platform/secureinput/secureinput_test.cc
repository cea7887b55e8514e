#include "platform/secureinput/secureinput.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace kiv::platform::secureinput {
namespace {

std::string Text(const Bytes& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

TEST(SecureKinds, ExactlyTheNineKindsAreAccepted) {
  for (auto k : {"vault.create", "vault.manual", "vault.unlock", "vault.automatic", "vault.auto.consent", "vault.dpapi.consent",
                 "credential.sshKey.create", "credential.password.create", "credential.vncPassword.create"}) {
    EXPECT_TRUE(IsSecureKind(k)) << k;
  }
  for (auto k : {"", "vault", "Vault.create", "vault.create ", "credential.sshkey.create", "credential.password"}) {
    EXPECT_FALSE(IsSecureKind(k)) << k;
  }
  EXPECT_TRUE(IsConsentKind("vault.auto.consent"));
  EXPECT_TRUE(IsConsentKind("vault.dpapi.consent"));
  EXPECT_FALSE(IsConsentKind("vault.unlock"));
}

TEST(SecureKinds, LimitsPerKind) {
  struct Row {
    const char* kind;
    int limit, minimum;
    bool empty;
  };
  for (const Row& r : {Row{"vault.create", 4096, 12, false}, Row{"vault.manual", 4096, 1, false}, Row{"vault.unlock", 4096, 1, false},
                       Row{"vault.automatic", 4096, 1, false}, Row{"credential.vncPassword.create", 8, 1, false},
                       Row{"credential.password.create", 65536, 1, false}, Row{"credential.sshKey.create", 65536, 0, true}}) {
    auto l = KindLimits(r.kind);
    ASSERT_TRUE(l.has_value()) << r.kind;
    EXPECT_EQ(l->limit, r.limit) << r.kind;
    EXPECT_EQ(l->minimum, r.minimum) << r.kind;
    EXPECT_EQ(l->empty_allowed, r.empty) << r.kind;
  }
  EXPECT_FALSE(KindLimits("vault.auto.consent").has_value());
  EXPECT_FALSE(KindLimits("nothing").has_value());
}

// What each kind's field accepts, with the boundaries that matter.
TEST(SecureKinds, EntriesAreHeldToTheKindsLimits) {
  struct Row {
    const char* kind;
    std::string text;
    bool accepted;
  };
  const std::string e = "\xC3\xA9";  // é: two bytes, one unit
  const std::string g_clef = "\xF0\x9D\x84\x9E";  // U+1D11E: four bytes, two units
  for (const Row& r : {Row{"vault.create", std::string(11, 'a'), false}, Row{"vault.create", std::string(12, 'a'), true},
                       Row{"vault.create", std::string(4096, 'a'), true}, Row{"vault.create", std::string(4097, 'a'), false},
                       Row{"vault.unlock", "", false}, Row{"vault.unlock", "x", true}, Row{"vault.manual", "", false},
                       Row{"credential.vncPassword.create", "abcdefgh", true}, Row{"credential.vncPassword.create", "abcdefghi", false},
                       Row{"credential.vncPassword.create", e + e + e + e, true},
                       Row{"credential.vncPassword.create", e + e + e + e + e, false},
                       Row{"credential.vncPassword.create", g_clef + g_clef, true},
                       Row{"credential.vncPassword.create", g_clef + g_clef + "a", false},
                       Row{"credential.password.create", std::string(65536, 'p'), true},
                       Row{"credential.password.create", std::string(65537, 'p'), false}, Row{"credential.sshKey.create", "", true},
                       // Encoded surrogates, overlong forms, a NUL and a cut sequence are never text.
                       Row{"vault.unlock", "\xED\xA0\x80", false}, Row{"vault.unlock", "\xC0\xAF", false},
                       Row{"vault.unlock", std::string("a\0b", 3), false}, Row{"vault.unlock", "ab\xC3", false},
                       Row{"credential.sshKey.create", "\xFF", false}}) {
    auto got = ReadEntry(r.text, *KindLimits(r.kind));
    EXPECT_EQ(got.has_value(), r.accepted) << r.kind << " " << r.text.size() << " bytes";
    if (got) {
      EXPECT_EQ(Text(*got), r.text);
    }
  }
  EXPECT_FALSE(ReadEntry("abc", EntryLimits{0, 0, true}).has_value());
}

TEST(SecureKinds, Utf16UnitsBecomeUtf8UnderTheLimit) {
  struct Row {
    std::u16string units;
    int limit;
    std::optional<std::string> want;
  };
  for (const Row& r : {Row{u"abc", 3, "abc"}, Row{u"abc", 2, std::nullopt}, Row{u"\u00e9", 2, "\xC3\xA9"}, Row{u"\u00e9", 1, std::nullopt},
                       Row{u"\u20ac", 3, "\xE2\x82\xAC"}, Row{std::u16string{0xD834, 0xDD1E}, 4, "\xF0\x9D\x84\x9E"},
                       Row{std::u16string{0xD834}, 4, std::nullopt}, Row{std::u16string{0xD834, u'a'}, 4, std::nullopt},
                       Row{std::u16string{0xDD1E}, 4, std::nullopt}, Row{std::u16string{0xDD1E, 0xD834}, 4, std::nullopt},
                       Row{std::u16string{u'a', 0, u'b'}, 4, std::nullopt}, Row{u"", 0, ""}, Row{u"", -1, std::nullopt}}) {
    auto got = Utf16Bytes(r.units, r.limit);
    ASSERT_EQ(got.has_value(), r.want.has_value()) << r.units.size() << " units, limit " << r.limit;
    if (got) {
      EXPECT_EQ(Text(*got), *r.want);
    }
  }
}

TEST(SecureResults, ClearZeroesBothArraysAndKeepsTheFlags) {
  SecureResult r;
  r.Cancelled = true;
  r.ManualMode = true;
  r.Secret.assign(10, std::byte{0x5A});
  r.PrivateKey.assign(2000, std::byte{0xA5});
  const std::byte* secret = r.Secret.data();
  const std::byte* key = r.PrivateKey.data();
  r.Clear();
  EXPECT_TRUE(r.Secret.empty());
  EXPECT_TRUE(r.PrivateKey.empty());
  ASSERT_EQ(r.Secret.data(), secret);  // cleared in place: the capacity stays, so the block is readable
  ASSERT_EQ(r.PrivateKey.data(), key);
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(secret[i], std::byte{0}) << i;
  for (size_t i = 0; i < 2000; ++i) ASSERT_EQ(key[i], std::byte{0}) << i;
  EXPECT_TRUE(r.Cancelled);
  EXPECT_TRUE(r.ManualMode);
  EXPECT_FALSE(r.Confirmed);
}

TEST(SecureErrors, TextsAndIdentity) {
  EXPECT_EQ(ErrNativeSecureInputFailed().Text(), "NATIVE_SECURE_INPUT_FAILED");
  EXPECT_EQ(ErrNativeSecureInputUnavailable().Text(), "NATIVE_SECURE_INPUT_UNAVAILABLE");
  EXPECT_EQ(ErrNativeInteractionBusy().Text(), "NATIVE_INTERACTION_BUSY");
  EXPECT_FALSE(ErrNativeSecureInputFailed().SameAs(Error::New("NATIVE_SECURE_INPUT_FAILED")));
  EXPECT_TRUE(ErrNativeSecureInputFailed().SameAs(ErrNativeSecureInputFailed()));
}

TEST(SecureTexts, LanguageFollowsTheLocale) {
  for (auto [locale, pt] : std::initializer_list<std::pair<const char*, bool>>{
           {"pt-BR", true}, {"PT-pt", true}, {"pt", true}, {"PT", true}, {"pt_PT.UTF-8", true}, {"p", false}, {"", false},
           {"es-ES", false}, {"en-US", false}, {"apt", false}}) {
    EXPECT_EQ(IsPortuguese(locale), pt) << locale;
    EXPECT_EQ(ConnectionPasswordDialogCopy(locale).title, pt ? "Guardar palavra-passe" : "Store password") << locale;
  }
}

class Locale {
 public:
  explicit Locale(const char* lang) {
    for (const char* n : {"LC_ALL", "LC_MESSAGES", "LANG"}) ::unsetenv(n);
    if (lang != nullptr) ::setenv("LANG", lang, 1);
  }
  ~Locale() {
    for (const char* n : {"LC_ALL", "LC_MESSAGES", "LANG"}) ::unsetenv(n);
  }
};

TEST(SecureTexts, TheLocaleIsReadAfreshAndDefaultsToEnglish) {
  {
    Locale none(nullptr);
    EXPECT_EQ(SecureLocale(), "en");
  }
  {
    Locale pt("pt_BR.UTF-8");
    EXPECT_EQ(SecureLocale(), "pt_BR.UTF-8");
    ::setenv("LC_MESSAGES", "es_ES", 1);
    EXPECT_EQ(SecureLocale(), "es_ES");
    ::setenv("LC_ALL", "pt_PT", 1);
    EXPECT_EQ(SecureLocale(), "pt_PT");
  }
}

TEST(SecureTexts, EntryFormsInBothLanguages) {
  struct Row {
    const char* kind;
    DialogCopy en, pt;
  };
  const std::string recovery = "Enter your recovery passphrase in this native field.";
  const std::vector<Row> rows = {
      {"vault.create",
       {"Create local encrypted vault", "Enter a valid passphrase of at least 12 UTF-8 bytes.", "Secret", "OK", "Cancel"},
       {"Create local encrypted vault", "Introduza uma frase-passe válida com pelo menos 12 bytes UTF-8.", "Secret", "OK", "Cancel"}},
      {"vault.manual", {"Require passphrase each time", recovery, "Secret", "OK", "Cancel"}, {"Require passphrase each time", recovery, "Secret", "OK", "Cancel"}},
      {"vault.unlock", {"Unlock local vault", recovery, "Secret", "OK", "Cancel"}, {"Unlock local vault", recovery, "Secret", "OK", "Cancel"}},
      {"vault.automatic", {"Enable automatic vault unlock", recovery, "Secret", "OK", "Cancel"},
       {"Enable automatic vault unlock", recovery, "Secret", "OK", "Cancel"}},
      {"credential.sshKey.create",
       {"Import SSH private key", "Enter the key passphrase if it is encrypted, then choose its file.", "Key passphrase (optional)",
        "Choose key\xE2\x80\xA6", "Cancel"},
       {"Import SSH private key", "Enter the key passphrase if it is encrypted, then choose its file.", "Key passphrase (optional)",
        "Choose key\xE2\x80\xA6", "Cancel"}},
      {"credential.password.create", {"Store password", "Enter the password for this connection.", "Password", "OK", "Cancel"},
       {"Guardar palavra-passe", "Introduza a palavra-passe para esta ligação.", "Palavra-passe", "Guardar", "Cancelar"}},
      {"credential.vncPassword.create", {"Store VNC password", "Enter a VNC password of 1\xE2\x80\x93" "8 UTF-8 bytes.", "Secret", "OK", "Cancel"},
       {"Store VNC password", "Enter a VNC password of 1\xE2\x80\x93" "8 UTF-8 bytes.", "Secret", "OK", "Cancel"}},
      {"vault.auto.consent",
       {"Automatic vault unlock",
        "Unlock automatically for this Windows user on this device.\n\nWindows TPM protection.\n\nRetain your recovery passphrase.", "",
        "Enable automatic unlock", "Cancel"},
       {"Automatic vault unlock",
        "Unlock automatically for this Windows user on this device.\n\nWindows TPM protection.\n\nRetain your recovery passphrase.", "",
        "Enable automatic unlock", "Cancel"}},
      {"vault.dpapi.consent",
       {"Automatic vault unlock",
        "Unlock automatically for this Windows user on this device.\n\nWindows account protection (DPAPI) \xE2\x80\x94 weaker than TPM "
        "protection.\n\nRetain your recovery passphrase.",
        "", "Use DPAPI", "Cancel"},
       {"Automatic vault unlock",
        "Unlock automatically for this Windows user on this device.\n\nWindows account protection (DPAPI) \xE2\x80\x94 weaker than TPM "
        "protection.\n\nRetain your recovery passphrase.",
        "", "Use DPAPI", "Cancel"}},
  };
  for (const Row& r : rows) {
    for (auto [locale, want] : {std::pair{"en-GB", r.en}, std::pair{"pt-BR", r.pt}}) {
      DialogCopy got = DialogTexts(r.kind, locale);
      EXPECT_EQ(got.title, want.title) << r.kind << " " << locale;
      EXPECT_EQ(got.prompt, want.prompt) << r.kind << " " << locale;
      EXPECT_EQ(got.label, want.label) << r.kind << " " << locale;
      EXPECT_EQ(got.accept, want.accept) << r.kind << " " << locale;
      EXPECT_EQ(got.cancel, want.cancel) << r.kind << " " << locale;
      EXPECT_EQ(DialogTitle(r.kind, locale), want.title);
      EXPECT_EQ(DialogPrompt(r.kind, locale), want.prompt);
      EXPECT_EQ(EntryLabel(r.kind, locale), want.label);
    }
  }
  EXPECT_EQ(DialogTexts("unknown", "en").title, "");
}

TEST(SecureTexts, ValidationTextsInBothLanguages) {
  struct Row {
    const char* kind;
    const char* en;
    const char* pt;
  };
  for (const Row& r : {Row{"vault.create", "Enter a valid passphrase of at least 12 UTF-8 bytes.",
                           "Introduza uma frase-passe válida com pelo menos 12 bytes UTF-8."},
                       Row{"vault.unlock", "Enter a valid, non-empty passphrase.", "Introduza uma frase-passe válida e não vazia."},
                       Row{"credential.vncPassword.create", "Enter a valid VNC password of 1 to 8 UTF-8 bytes.",
                           "Introduza uma palavra-passe VNC válida de 1 a 8 bytes UTF-8."},
                       Row{"vault.manual", "Enter a valid, non-empty password.", "Introduza uma palavra-passe válida e não vazia."},
                       Row{"vault.automatic", "Enter a valid, non-empty password.", "Introduza uma palavra-passe válida e não vazia."},
                       Row{"credential.password.create", "Enter a valid, non-empty password.",
                           "Introduza uma palavra-passe válida e não vazia."}}) {
    EXPECT_EQ(SecureEntryValidation(r.kind, "en"), r.en) << r.kind;
    EXPECT_EQ(SecureEntryValidation(r.kind, "pt-PT"), r.pt) << r.kind;
  }
  EXPECT_EQ(ConnectionPasswordValidation("PT"), "Introduza uma palavra-passe válida e não vazia.");
  EXPECT_EQ(ConnectionPasswordPrompt("es-ES"), "Enter the password for this connection.");
  EXPECT_EQ(SecureConfirmationValidation("en"), "The passphrases do not match. Enter the confirmation again.");
  EXPECT_EQ(SecureConfirmationValidation("pt-BR"), "As frases-passe não coincidem. Introduza novamente a confirmação.");
}

}  // namespace
}  // namespace kiv::platform::secureinput
