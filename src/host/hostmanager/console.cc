#include "host/hostmanager/console.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <vector>

#include "fmt/format.h"
#include "host/hostmanager/checkerror.h"
#include "host/hostpackage/privatestore.h"
#include "platform/files/files.h"
#include "platform/process/process.h"
#include "platform/winerror/winerror.h"

namespace kiv::host::hostmanager {
namespace {

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string NilOr(const std::optional<Error>& err) { return err ? err->Text() : std::string("<nil>"); }

}  // namespace

Result<uint32_t> SystemConsoleFacts::ProcessSession() const {
  Result<platform::Process> self = platform::Process::Self();
  if (!self) return Fail(self.error());
  Result<platform::ProcessFacts> facts = self->Facts();
  if (!facts) return Fail(facts.error());
  return platform::SessionOfProcess(*facts);
}

Result<std::string> SystemConsoleFacts::TokenUser() const { return platform::UserSID(identity_, ::geteuid()); }

Result<AccountLookup> SystemConsoleFacts::LookupAccountName(std::string_view name) const {
  std::string_view user = name;
  if (const size_t slash = name.find('\\'); slash != std::string_view::npos) {
    if (Upper(name.substr(0, slash)) != Upper(platform::LocalComputerName())) {
      return Fail(platform::WinError("LookupAccountName", platform::kErrorNoneMapped));
    }
    user = name.substr(slash + 1);
  }
  const std::string wanted(user);
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwnam_r(wanted.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return Fail(platform::WinError("LookupAccountName", platform::kErrorNoneMapped));
  }
  return AccountLookup{platform::UserSID(identity_, found->pw_uid), true};
}

Result<uint32_t> consoleAdmission(const ConsoleFacts& facts, std::string_view expected_sid) {
  Result<uint32_t> session = facts.ProcessSession();
  if (!session) return Fail(session.error());
  if (*session == 0 || *session != facts.ActiveConsoleSession()) return Fail(NewCheckError("console-session"));
  Result<std::string> token_user = facts.TokenUser();
  if (!token_user) return Fail(token_user.error());
  Result<platform::ConsoleSessionInfo> info = facts.QuerySession(*session);
  if (!info || info->user.empty()) {
    return Fail(Error::New(
        fmt::format("console username unavailable: {}", NilOr(info ? std::nullopt : std::optional(info.error())))));
  }
  const std::string account = info->domain.empty() ? info->user : info->domain + "\\" + info->user;
  Result<AccountLookup> found = facts.LookupAccountName(account);
  if (!found || !found->user || found->sid != expected_sid || *token_user != expected_sid) {
    return Fail(Error::New(fmt::format("console SID mismatch/unavailable: {}",
                                       NilOr(found ? std::nullopt : std::optional(found.error())))));
  }
  if (info->connect_state != 0 || info->lock_flags != 1) return Fail(NewCheckError("console-locked"));
  Result<std::string> station = facts.WindowStationName();
  Result<std::string> desktop = facts.ThreadDesktopName();
  if (!station || *station != "WinSta0" || !desktop || *desktop != "Default") {
    return Fail(NewCheckError("console-desktop"));
  }
  Result<std::string> input = facts.InputDesktopName();
  if (!input) return Fail(Error::Wrap("input desktop unavailable: ", input.error()));
  if (*input != "Default") return Fail(NewCheckError("console-desktop"));
  return *session;
}

Result<bool> validateStaleSAM(const std::string& path, std::string_view user_sid) {
  Result<platform::PinnedHandle> file = hostpackage::openObject(path, user_sid, false, true, false);
  if (!file) {
    if (hostpackage::IsNotFound(file.error())) return false;
    return Fail(file.error());
  }
  Result<Bytes> bytes = file->ReadPrefix(48);
  file->Close();
  if (!bytes) return Fail(bytes.error());
  struct Wipe {
    Bytes& b;
    Bytes decoded;
    ~Wipe() {
      std::fill(b.begin(), b.end(), std::byte{0});
      std::fill(decoded.begin(), decoded.end(), std::byte{0});
    }
  } wipe{*bytes, {}};
  const std::string_view text = AsText(*bytes);
  if (text.size() != 46 || text.substr(0, 12) != "kivshadow:::" || text.substr(44) != ":\n") {
    return Fail(Error::New("foreign stale SAM refused"));
  }
  for (char c : text.substr(12, 32)) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return Fail(Error::New("invalid stale SAM"));
  }
  auto nibble = [](char c) {
    return c <= '9' ? c - '0' : (std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
  };
  wipe.decoded.reserve(16);  // no reallocation leaves a copy behind
  for (size_t i = 0; i < 16; ++i) {
    wipe.decoded.push_back(static_cast<std::byte>(nibble(text[12 + 2 * i]) * 16 + nibble(text[13 + 2 * i])));
  }
  return true;
}

Status removeStaleSAM(const std::string& path, std::string_view user_sid) {
  Result<bool> valid = validateStaleSAM(path, user_sid);
  if (!valid) return Fail(valid.error());
  if (!*valid) return Ok();
  return platform::RemoveFile(path);
}

Status DisableSelection(const std::function<std::unique_ptr<ConsoleInput>()>& open_console) {
  std::unique_ptr<ConsoleInput> console = open_console ? open_console() : nullptr;
  if (!console) return Ok();
  Result<uint32_t> mode = console->Mode();
  if (!mode) return Ok();
  return console->SetMode((*mode & ~(kInsertMode | kQuickEditMode)) | kExtendedFlags);
}

Status DisableSelection() {
  return DisableSelection([] { return std::unique_ptr<ConsoleInput>(); });
}

}  // namespace kiv::host::hostmanager
