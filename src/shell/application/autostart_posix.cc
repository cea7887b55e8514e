#include "shell/application/autostart_posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/durable/durable.h"
#include "platform/desktopentry/desktopentry.h"
#include "platform/roots/roots.h"

namespace kiv::shell::application {

namespace {

constexpr std::string_view kSuffix = ".desktop";
// An entry file larger than this is not one the shell wrote; it is skipped.
constexpr size_t kMaxEntryBytes = 64 * 1024;

bool HasControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

Status MakeFolders(const std::string& folder) {
  for (size_t pos = 1; pos <= folder.size(); ++pos) {
    if (pos != folder.size() && folder[pos] != '/') continue;
    std::string part = folder.substr(0, pos);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return Fail(OsFailure("mkdir " + part, errno));
  }
  return Ok();
}

// The value of Exec in the [Desktop Entry] group, if any.
std::optional<std::string> ExecOf(std::string_view text) {
  bool in_entry = false;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line.front() == '[') {
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    if (!in_entry) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
    if (key != "Exec") continue;
    std::string_view value = line.substr(eq + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    return UnescapeDesktopString(value);
  }
  return std::nullopt;
}

}  // namespace

XdgAutostart::XdgAutostart(std::string app_name, std::string folder, std::function<Result<std::string>()> executable)
    : app_name_(std::move(app_name)), folder_(std::move(folder)), executable_(std::move(executable)) {}

Result<std::string> XdgAutostart::DefaultFolder() {
  const auto& roots = platform::ProcessRoots();
  if (!roots) return Fail(roots.error());
  auto profile = roots->UserProfile();
  if (!profile) return Fail(profile.error());
  return *profile + "/.config/autostart";
}

Result<XdgAutostart::Found> XdgAutostart::find() {
  auto exe = executable_();
  if (!exe) return Fail(exe.error());
  DIR* dir = opendir(folder_.c_str());
  if (dir == nullptr) {
    if (errno == ENOENT) return Found{};
    return Fail(Error::Wrap("autostart: open autostart folder: ", OsFailure("opendir " + folder_, errno)));
  }
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name.size() > kSuffix.size() && name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0) names.push_back(name);
    errno = 0;
  }
  int read_errno = errno;
  closedir(dir);
  if (read_errno != 0) return Fail(Error::Wrap("autostart: list autostart folder: ", OsFailure("readdir " + folder_, read_errno)));
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    // Entries that cannot be read, are not regular files, are links or too large are skipped,
    // as values that are not strings are.
    auto bytes = durable::ReadFileBounded(folder_ + "/" + name, kMaxEntryBytes, durable::Links::kRefuse);
    if (!bytes) continue;
    auto exec = ExecOf(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!exec) continue;
    if (DesktopExecProgram(*exec) == *exe) return Found{name, *exec};
  }
  return Found{};
}

kiv::Status XdgAutostart::enable(const AutostartOptions& options) {
  if (auto valid = validateAutostartIdentifier(options.Identifier); !valid) return valid;
  auto exe = executable_();
  if (!exe) return Fail(exe.error());
  for (const std::string& arg : options.Arguments) {
    // A line break would end the Exec line and start another key of the entry.
    if (HasControl(arg)) return Fail(Error::New("autostart argument contains a control character: " + QuoteText(arg)));
  }
  if (HasControl(*exe)) return Fail(Error::New("autostart executable path contains a control character: " + QuoteText(*exe)));
  std::string name = (options.Identifier.empty() ? autostartSlug(app_name_) : options.Identifier) + std::string(kSuffix);
  std::string exec = QuoteDesktopExecArg(*exe);
  for (const std::string& arg : options.Arguments) exec += " " + QuoteDesktopExecArg(arg);
  std::string entry = "[Desktop Entry]\nType=Application\nName=" + EscapeDesktopString(app_name_) + "\nExec=" + EscapeDesktopString(exec) +
                      "\nX-GNOME-Autostart-enabled=true\n";
  if (auto made = MakeFolders(folder_); !made) return Fail(Error::Wrap("autostart: open autostart folder: ", made.error()));
  if (auto found = find(); found && !found->name.empty() && found->name != name) (void)unlink((folder_ + "/" + found->name).c_str());
  durable::FileOptions file;
  file.mode = 0600;
  auto written = durable::WriteFileAtomic(folder_ + "/" + name, ByteView(reinterpret_cast<const std::byte*>(entry.data()), entry.size()), file);
  if (!written) return Fail(Error::Wrap("autostart: write autostart file: ", written.error()));
  return Ok();
}

kiv::Status XdgAutostart::disable() {
  auto found = find();
  if (!found) return Fail(found.error());
  if (found->name.empty()) return Ok();
  std::string path = folder_ + "/" + found->name;
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(Error::Wrap("autostart: delete autostart file: ", OsFailure("unlink " + path, errno)));
  return Ok();
}

Result<AutostartStatus> XdgAutostart::status() {
  auto found = find();
  if (!found) return Fail(found.error());
  if (found->name.empty()) return AutostartStatus{};
  return AutostartStatus{true, folder_ + "/" + found->name, std::string(kXdgAutostartStrategy)};
}

}  // namespace kiv::shell::application
