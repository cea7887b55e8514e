#include "host/hostmanager/preferences.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/durable/durable.h"
#include "base/json/json.h"
#include "base/json/record.h"
#include "platform/privatestorage/privatestorage.h"

namespace kiv::host::hostmanager {
namespace {

constexpr const char* kPreferencesFile = "preferences.json";
constexpr const char* kDisclosureFile = "stream-disclosure.json";
constexpr size_t kPreferencesLimit = 256;
constexpr size_t kDisclosureRead = 65;

struct PreferencesFile {
  std::string Mode;
  static const json::Table<PreferencesFile>& JsonTable() {
    static const json::Table<PreferencesFile> table{{json::Optional("mode", &PreferencesFile::Mode)},
                                                   json::UnknownMembers::kIgnore,
                                                   json::NameMatch::kAsciiCaseInsensitive};
    return table;
  }
};

// Up to `limit` bytes of a private file of the root, or none.
std::optional<std::string> ReadPrivate(const platform::Roots& roots, const char* name, size_t limit) {
  Result<std::string> root = PreviewPackageRoot(roots);
  if (!root) return std::nullopt;
  Result<durable::UniqueFd> fd = platform::OpenPrivateObject(*root + "/" + name);
  if (!fd || !platform::CheckPrivateObject(fd->get(), platform::PrivateKind::kFile)) return std::nullopt;
  std::string bytes(limit, '\0');
  size_t got = 0;
  while (got < limit) {
    ssize_t n = ::read(fd->get(), bytes.data() + got, limit - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

// Replaces a file of the root when the root itself is private; silent on every failure.
void WritePrivate(const platform::Roots& roots, const char* name, const std::string& bytes) {
  Result<std::string> root = PreviewPackageRoot(roots);
  if (!root) return;
  Result<durable::UniqueFd> dir = platform::OpenPrivateObject(*root);
  if (!dir || !platform::CheckPrivateObject(dir->get(), platform::PrivateKind::kFolder)) return;
  (void)durable::WriteFileAtomicAt(*dir, name, AsBytes(bytes), durable::FileOptions{}, *root + "/" + name);
}

const json::Limits& Limits() {
  static const json::Limits limits(kPreferencesLimit, 16,
                                   json::DepthRule{json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel0});
  return limits;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

Result<std::string> PreviewPackageRoot(const platform::Roots& roots) {
  Result<std::string> local = roots.LocalAppData();
  if (!local) return Fail(local.error());
  return *local + "/KIV/HostPreview";
}

std::string PreviewLocaleFrom(const std::function<const char*(const char* name)>& variable) {
  std::string language;
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = variable ? variable(name) : nullptr;
    if (value == nullptr || *value == '\0') continue;
    language = value;
    if (std::string_view(name) == "LANGUAGE") language = language.substr(0, language.find(':'));
    if (!language.empty()) break;
  }
  const std::string primary = Lower(language.substr(0, language.find_first_of("_-.@")));
  return primary == "pt" ? "pt-PT" : "en";
}

std::string PreviewLocale() {
  return PreviewLocaleFrom([](const char* name) { return std::getenv(name); });
}

std::string PreviewPreference(const platform::Roots& roots) {
  std::optional<std::string> bytes = ReadPrivate(roots, kPreferencesFile, kPreferencesLimit + 1);
  if (!bytes || bytes->size() > kPreferencesLimit) return {};
  Result<PreferencesFile> file = json::DecodeRecord<PreferencesFile>(*bytes, Limits());
  if (!file || (file->Mode != "console" && file->Mode != "windows-rdp")) return {};
  return file->Mode;
}

void SavePreviewPreference(const platform::Roots& roots, std::string_view mode) {
  if (mode != "console" && mode != "windows-rdp") return;
  WritePrivate(roots, kPreferencesFile, json::EncodeRecord(PreferencesFile{std::string(mode)}, json::WriteOptions{}));
}

uint32_t PreviewStreamDisclosure(const platform::Roots& roots) {
  std::optional<std::string> bytes = ReadPrivate(roots, kDisclosureFile, kDisclosureRead);
  if (!bytes) return 0;
  Result<uint32_t> version = json::DecodeRecord<uint32_t>(*bytes, Limits());
  return version ? *version : 0;
}

void SavePreviewStreamDisclosure(const platform::Roots& roots, uint32_t version) {
  WritePrivate(roots, kDisclosureFile, std::to_string(version));
}

}  // namespace kiv::host::hostmanager
