#include "host/hostmanager/preferences.h"

#include <cstdlib>

#include "base/bytes/bytes.h"
#include "base/json/json.h"
#include "base/json/record.h"
#include "host/hostpackage/privatestore.h"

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

// Up to `limit` bytes of a private file of the root (the user's, protected, one link), or none.
std::optional<std::string> ReadPrivate(const platform::Roots& roots, const char* name, size_t limit) {
  Result<std::string> root = PreviewPackageRoot(roots);
  if (!root) return std::nullopt;
  const std::string sid = hostpackage::userSID();
  Result<hostpackage::PinnedHandle> file = hostpackage::openObject(*root + "/" + name, sid, false, true, false);
  if (!file) return std::nullopt;
  Result<Bytes> bytes = file->ReadPrefix(limit);
  if (!bytes) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

// Replaces a file of the root when the root and every folder above it pass the private-storage
// checks; silent on every failure. The root is held open until the file is in place.
void WritePrivate(const platform::Roots& roots, const char* name, const std::string& bytes) {
  Result<std::string> root = PreviewPackageRoot(roots);
  if (!root) return;
  hostpackage::storage record;
  record.self = hostpackage::userSID();
  record.state = *root;
  if (!hostpackage::inspectAncestors(*root, record.self)) return;
  Result<hostpackage::PinnedHandle> folder = hostpackage::openObject(*root, record.self, true, true, false);
  if (!folder) return;
  record.held.push_back(std::move(*folder));
  (void)record.publish(name, AsBytes(bytes), true);
  (void)record.close();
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
  if (!bytes) return {};
  return PreviewPreferenceFrom(*bytes);
}

std::string PreviewPreferenceFrom(std::string_view bytes) {
  if (bytes.size() > kPreferencesLimit) return {};
  Result<PreferencesFile> file = json::DecodeRecord<PreferencesFile>(bytes, Limits());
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
