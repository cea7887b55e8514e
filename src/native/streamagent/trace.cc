#include "native/streamagent/trace.h"

#include <cstdlib>

#include <fmt/format.h>

namespace kiv::native::streamagent {

namespace {
constexpr auto kSecond = std::chrono::milliseconds(1000);
}  // namespace

uint32_t ConnectionHash(const Id16& connection) {
  uint32_t h = 2166136261u;
  for (uint8_t b : connection) {
    h ^= b;
    h *= 16777619u;
  }
  return h;
}

bool TraceSwitch::Read() const {
  const char* env = std::getenv("KIV_STREAM_INPUT_TRACE");
  if (env != nullptr && std::string_view(env) == "1") return true;
  if (registry_ == nullptr) return false;
  auto key = registry_->Open(platform::Hive::LocalMachine(), "Software\\KIV\\Host\\Diagnostics");
  if (!key) return false;
  auto value = key->Query("InputTrace");
  if (!value || value->type != platform::kRegDword) return false;
  auto v = key->QueryDword("InputTrace");
  return v && *v == 1;
}

bool TraceSwitch::On() {
  MonoTime now = clock_.Monotonic();
  if (!evaluated_ || now - last_ >= kSecond) {
    bool was = on_;
    on_ = Read();
    if (on_ && (!was || !evaluated_)) turned_on_ = true;
    evaluated_ = true;
    last_ = now;
  }
  return on_;
}

bool TraceSwitch::TurnedOn() {
  bool t = turned_on_;
  turned_on_ = false;
  return t;
}

InputTrace::InputTrace(const AgentRecord& bootstrap, TraceSwitch& on, const platform::EventLog& log, const Clock& clock,
                       bool start_writer)
    : bootstrap_(bootstrap), switch_(on), log_(log), clock_(clock), start_writer_(start_writer) {}

InputTrace::~InputTrace() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (writer_.joinable()) writer_.join();
}

void InputTrace::Trace(const TraceLine& line) {
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return;  // busy: skipped, not counted
  if (!switch_.On()) return;
  if (switch_.TurnedOn()) {
    window_open_ = false;
    event_ = 0;
    dropped_ = 0;
  }
  MonoTime now = clock_.Monotonic();
  if (!window_open_ || now - window_start_ >= kSecond) {
    window_open_ = true;
    window_start_ = now;
    in_window_ = 0;
  }
  if (written_ >= kPerProcess || in_window_ >= kPerSecond || queue_.size() >= kQueueSize) {
    ++dropped_;
    return;
  }
  if (start_writer_ && !writer_.joinable()) {
    try {
      writer_ = std::thread([this] { Writer(); });
    } catch (const std::system_error&) {
      ++dropped_;
      return;
    }
  }
  ++event_;
  std::string text = fmt::format(
      "KIV_STREAM_INPUT stage={} event={} generation={} connection={:08x} kind={} reason={} attempted={} inserted={} "
      "desktop={} session={} ksa_sequence={} os_error={} route={} dropped={}",
      line.stage, event_, bootstrap_.desktop_epoch, ConnectionHash(line.connection), line.kind, line.reason,
      line.attempted, line.inserted, bootstrap_.desktop, bootstrap_.args[4], line.sequence, line.os_error, line.route,
      dropped_);
  if (text.size() > 511) text.resize(511);
  queue_.push_back(std::move(text));
  ++written_;
  ++in_window_;
  dropped_ = 0;
  lock.unlock();
  cv_.notify_one();
}

size_t InputTrace::WriteQueued() {
  size_t n = 0;
  for (;;) {
    std::string line;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) break;
      line = std::move(queue_.front());
      queue_.pop_front();
      ++writing_;
    }
    (void)log_.ReportEvent(kAgentSource, kAgentEvent, platform::EventType::Information, line);
    ++n;
    {
      std::lock_guard lock(mu_);
      --writing_;
    }
    cv_.notify_all();
  }
  return n;
}

void InputTrace::Writer() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    if (stop_) break;
    lock.unlock();
    WriteQueued();
    lock.lock();
  }
}

bool InputTrace::WaitEmpty(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // A bound on the writer thread for a stuck disk, on the real clock like the writer itself.
  return cv_.wait_for(lock, limit, [this] { return queue_.empty() && writing_ == 0; });
}

Status ReportRuntimeRefused(const platform::EventLog& log, uint32_t native_check, uint32_t native_os) {
  return log.ReportEvent(kAgentSource, kAgentEvent, platform::EventType::Warning,
                         fmt::format("KIVHost Stream agent runtime refused: native_check={} native_os={}", native_check,
                                     native_os));
}

}  // namespace kiv::native::streamagent
