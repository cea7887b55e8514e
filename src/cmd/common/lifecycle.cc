#include "cmd/common/lifecycle.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "base/timefmt/timefmt.h"

namespace kiv::cmd {

namespace {

void WriteStderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
}

std::string NumberText(const DiagnosticValue& v) {
  if (const auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (const auto* u = std::get_if<uint64_t>(&v)) return std::to_string(*u);
  return std::get<std::string>(v);
}

uint64_t Unsigned(const DiagnosticValue& v) {
  if (const auto* i = std::get_if<int64_t>(&v)) return static_cast<uint64_t>(*i);
  if (const auto* u = std::get_if<uint64_t>(&v)) return *u;
  return 0;
}

bool Truth(const DiagnosticValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s == "true";
  return Unsigned(v) != 0;
}

std::mutex& PendingSourceMu() {
  static std::mutex mu;
  return mu;
}
std::function<int64_t()>& PendingSource() {
  static std::function<int64_t()> source;
  return source;
}

}  // namespace

std::string RenderDiagnostic(std::string_view format, const std::vector<DiagnosticValue>& values) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      out.push_back(c);
      continue;
    }
    size_t j = i + 1;
    if (format[j] == '%') {
      out.push_back('%');
      i = j;
      continue;
    }
    bool zero = false;
    if (format[j] == '0') {
      zero = true;
      ++j;
    }
    size_t width = 0;
    while (j < format.size() && format[j] >= '0' && format[j] <= '9') width = width * 10 + static_cast<size_t>(format[j++] - '0');
    if (j == format.size()) {
      out.append(format.substr(i));
      break;
    }
    const char verb = format[j];
    i = j;
    if (next >= values.size()) {
      out += "%!";
      continue;
    }
    const DiagnosticValue& v = values[next++];
    std::string text;
    switch (verb) {
      case 'd':
      case 's':
        text = NumberText(v);
        break;
      case 't':
        text = Truth(v) ? "true" : "false";
        break;
      case 'x':
        text = fmt::format("{:x}", Unsigned(v));
        break;
      default:
        text = "%!";
        break;
    }
    if (text.size() < width) text.insert(0, width - text.size(), zero ? '0' : ' ');
    out += text;
  }
  return out;
}

size_t boundedStack::Write(std::string_view bytes) {
  const size_t room = kStackBytesCap - text_.size();
  if (bytes.size() > room) {
    text_.append(bytes.substr(0, room));
    truncated_ = true;
  } else {
    text_.append(bytes);
  }
  return bytes.size();
}

LifecycleDiagnostics::LifecycleDiagnostics(LifecycleDeps deps)
    : deps_(std::move(deps)),
      clock_(*deps_.clock),
      lifecycle_(nullptr, clock_),
      lifecycle_start_(clock_.Monotonic()),
      event_start_(clock_.Monotonic()),
      events_(nullptr, clock_) {
  auto sink = deps_.sink ? deps_.sink : std::function<void(std::string_view)>(WriteStderr);
  auto logger = [sink](std::string_view format, std::span<const DiagnosticValue> values) {
    sink(RenderDiagnostic(format, std::vector<DiagnosticValue>(values.begin(), values.end())));
  };
  lifecycle_.SetLogger(logger);
  events_.SetLogger(logger);
  snapshot_worker_.Go([this](const Context& ctx) { Snapshots(ctx); });
}

LifecycleDiagnostics::~LifecycleDiagnostics() {
  requests_.Close();
  snapshot_worker_.Close();
}

int64_t LifecycleDiagnostics::Pid() const { return deps_.pid ? deps_.pid() : static_cast<int64_t>(::getpid()); }

int64_t LifecycleDiagnostics::PendingDispatch() const {
  if (deps_.pending_dispatch) return deps_.pending_dispatch();
  std::lock_guard lock(PendingSourceMu());
  return PendingSource() ? PendingSource()() : 0;
}

int64_t LifecycleDiagnostics::ElapsedMs(MonoTime from) const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Monotonic() - from).count();
}

bool LifecycleDiagnostics::Emit(std::string format, std::vector<DiagnosticValue> values) {
  if (!format.empty() && format.back() == '\n') format.pop_back();
  format += " source-utc=%s source-elapsed-ms=%d\n";
  values.emplace_back(timefmt::Format(clock_.Now()));
  values.emplace_back(ElapsedMs(event_start_));
  return events_.Emit(std::move(format), std::move(values));
}

bool LifecycleDiagnostics::LifecycleBreadcrumb(std::string_view step, std::string_view reason, uint32_t code) {
  const uint64_t seq = sequence_.fetch_add(1) + 1;
  return lifecycle_.Emit("KIV_LIFECYCLE pid=%d seq=%d utc=%s elapsed-ms=%d step=%s reason=%s code=%08x\n",
                         {DiagnosticValue{Pid()}, DiagnosticValue{seq}, DiagnosticValue{timefmt::Format(clock_.Now())},
                          DiagnosticValue{ElapsedMs(lifecycle_start_)}, DiagnosticValue{std::string(step)},
                          DiagnosticValue{std::string(reason)}, DiagnosticValue{uint64_t{code}}});
}

void LifecycleDiagnostics::LifecycleWebViewFailure(bool kind_present, uint32_t kind, bool exit_code_present,
                                                   uint32_t exit_code) {
  const uint64_t seq = sequence_.fetch_add(1) + 1;
  lifecycle_.Emit(
      "KIV_WEBVIEW_FAILURE pid=%d seq=%d utc=%s elapsed-ms=%d reason=framework-process-failure kind-present=%t "
      "kind=%d exit-code-present=%t exit-code=%08x\n",
      {DiagnosticValue{Pid()}, DiagnosticValue{seq}, DiagnosticValue{timefmt::Format(clock_.Now())},
       DiagnosticValue{ElapsedMs(lifecycle_start_)}, Flag(kind_present), DiagnosticValue{uint64_t{kind}},
       Flag(exit_code_present), DiagnosticValue{uint64_t{exit_code}}});
}

bool LifecycleDiagnostics::LifecycleMessage(std::string text) {
  return lifecycle_.Emit("%s", {DiagnosticValue{std::move(text)}});
}

bool LifecycleDiagnostics::FlushLifecycle() {
  auto sync = deps_.sync_streams ? deps_.sync_streams : [] {
    std::fflush(stderr);
    std::fflush(stdout);
  };
  return lifecycle_.Flush(kLifecycleFlush, sync);
}

CleanupEnd LifecycleDiagnostics::BeginCleanupStep(std::string step, int64_t index) {
  const MonoTime start = clock_.Monotonic();
  auto timer = clock_.AfterFunc(kCleanupStall, [this, step, index, start] { Stalled(step, index, start); });
  Emit("KIV_CLEANUP step=%s index=%d state=begin pending-dispatch=%d",
       {DiagnosticValue{step}, DiagnosticValue{index}, DiagnosticValue{PendingDispatch()}});
  return [this, step = std::move(step), index, start, timer](const Status& outcome) {
    timer->Stop();
    const bool failed = !outcome;
    const bool settled = outcome || !HasCode(outcome.error(), "product shutdown settlement pending");
    Emit("KIV_CLEANUP step=%s index=%d state=end duration-ms=%d failed=%t settled=%t pending-dispatch=%d",
         {DiagnosticValue{step}, DiagnosticValue{index}, DiagnosticValue{ElapsedMs(start)}, Flag(failed), Flag(settled),
          DiagnosticValue{PendingDispatch()}});
  };
}

void LifecycleDiagnostics::Stalled(const std::string& step, int64_t index, MonoTime start) {
  Emit("KIV_CLEANUP step=%s index=%d state=stalled duration-ms=%d pending-dispatch=%d",
       {DiagnosticValue{step}, DiagnosticValue{index}, DiagnosticValue{ElapsedMs(start)},
        DiagnosticValue{PendingDispatch()}});
  if (!requests_.TrySend(snapshotRequest{step, index, clock_.Now()})) omitted_.fetch_add(1);
}

void LifecycleDiagnostics::Snapshots(const Context& ctx) {
  for (;;) {
    Result<snapshotRequest> request = requests_.Receive(ctx);
    if (!request) return;
    boundedStack stack;
    stack.Write(deps_.stacks ? deps_.stacks() : ThreadStacks());
    Emit("KIV_CLEANUP_STACK step=%s index=%d snapshot-source-utc=%s scope=symbolic-process-profile bytes-cap=%d "
         "truncated=%t omitted-total=%d\n%s",
         {DiagnosticValue{request->step}, DiagnosticValue{request->index},
          DiagnosticValue{timefmt::Format(request->source)}, DiagnosticValue{uint64_t{kStackBytesCap}},
          Flag(stack.truncated()), DiagnosticValue{omitted_.load()}, DiagnosticValue{stack.Text()}});
  }
}

size_t LifecycleDiagnostics::scalarOutput(std::string_view bytes) {
  Emit("%s", {DiagnosticValue{std::string(bytes)}});
  return bytes.size();
}

LifecycleDiagnostics& ProcessLifecycle() {
  static auto* diagnostics = new LifecycleDiagnostics();  // never destroyed: see the header
  return *diagnostics;
}

void SetPendingDispatchSource(std::function<int64_t()> source) {
  std::lock_guard lock(PendingSourceMu());
  PendingSource() = std::move(source);
}

bool Emit(std::string format, std::vector<DiagnosticValue> values) {
  return ProcessLifecycle().Emit(std::move(format), std::move(values));
}
bool LifecycleBreadcrumb(std::string_view step, std::string_view reason, uint32_t code) {
  return ProcessLifecycle().LifecycleBreadcrumb(step, reason, code);
}
void LifecycleWebViewFailure(bool kind_present, uint32_t kind, bool exit_code_present, uint32_t exit_code) {
  ProcessLifecycle().LifecycleWebViewFailure(kind_present, kind, exit_code_present, exit_code);
}
bool FlushLifecycle() { return ProcessLifecycle().FlushLifecycle(); }
CleanupEnd BeginCleanupStep(std::string step, int64_t index) {
  return ProcessLifecycle().BeginCleanupStep(std::move(step), index);
}

std::string ThreadStacks() {
  auto read_line = [](const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
  };
  std::map<std::string, size_t> groups;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string tid = entry->d_name;
      if (tid == "." || tid == "..") continue;
      const std::string base = "/proc/self/task/" + tid + "/";
      std::string state = read_line(base + "stat");
      // The state letter follows the name's closing parenthesis.
      const size_t close = state.rfind(')');
      state = close != std::string::npos && close + 2 < state.size() ? state.substr(close + 2, 1) : "?";
      std::string wchan = read_line(base + "wchan");
      if (wchan.empty()) wchan = "0";
      groups[fmt::format("thread {} state={} wchan={}", read_line(base + "comm"), state, wchan)]++;
    }
    ::closedir(dir);
  }
  std::string out;
  for (const auto& [line, count] : groups) {
    if (!out.empty()) out += '\n';
    out += fmt::format("{} x{}", line, count);
  }
  return out;
}

}  // namespace kiv::cmd
