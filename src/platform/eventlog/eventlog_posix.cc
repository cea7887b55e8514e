#include "platform/eventlog/eventlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "base/json/json.h"
#include "platform/winerror/winerror.h"

namespace kiv::platform {
namespace {

constexpr std::array<std::string_view, 6> kSources = {
    "KIVHostBroker", "RUZOzar", "KIVHostStreamWorker", "KIVHostStreamAgent", "KIVHostPreview", "KIVHostSession",
};

}  // namespace

std::string_view EventTypeName(EventType type) {
  switch (type) {
    case EventType::Error: return "error";
    case EventType::Warning: return "warning";
    case EventType::Information: return "information";
  }
  return "error";
}

bool IsEventSource(std::string_view source) {
  for (std::string_view s : kSources) {
    if (s == source) return true;
  }
  return false;
}

const Error& ErrEventSource() {
  static const Error err = Error::New("event source not registered");
  return err;
}

EventLog::EventLog(std::string folder, Clock& clock) : folder_(std::move(folder)), clock_(&clock) {}

std::string EventLog::PathOf(std::string_view source) const { return fmt::format("{}/{}.events", folder_, source); }

std::string EventLine(int64_t time_unix_ns, std::string_view source, uint32_t id, EventType type,
                      std::string_view text) {
  std::string line = fmt::format("{{\"time_unix_ns\":{},\"source\":", time_unix_ns);
  json::AppendString(line, source, json::WriteOptions{});
  line += fmt::format(",\"id\":{},\"type\":\"{}\",\"text\":", id, EventTypeName(type));
  json::AppendString(line, text, json::WriteOptions{});
  line.push_back('}');
  return line;
}

Status EventLog::ReportEvent(std::string_view source, uint32_t id, EventType type, std::string_view text) const {
  if (!IsEventSource(source)) return Fail(ErrEventSource());
  struct stat st {};
  if (::stat(folder_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Fail(ErrEventSource());
  std::string path = PathOf(source);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) return Fail(ErrnoError("event log open", errno));
  if (::fchmod(fd, 0640) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(ErrnoError("event log mode", e));
  }
  std::string line = EventLine(clock_->Now().UnixNanos(), source, id, type, text);
  line.push_back('\n');
  ssize_t n;
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  int e = errno;
  ::close(fd);
  if (n < 0) return Fail(ErrnoError("event log write", e));
  if (static_cast<size_t>(n) != line.size()) return Fail(WinError("event log write", kErrorDiskFull));
  return Ok();
}

}  // namespace kiv::platform
