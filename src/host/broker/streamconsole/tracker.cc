#include "host/broker/streamconsole/tracker.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/context/context.h"
#include "base/crypto/crypto.h"
#include "host/authority/internal.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"
#include "host/streamtypes/recordbytes.h"

namespace kiv::host::broker {

using machineservice::DesktopClass;
using machineservice::ErrAuthorityRefused;
using machineservice::Instance;
using streamtypes::StreamConsoleFacts;
using streamtypes::StreamConsoleSnapshot;
using streamtypes::WipeBytes;

namespace wire = streamtypes::wire;

namespace {

constexpr uint64_t kMaxLogonTime = (uint64_t{1} << 63) - 1;
constexpr size_t kUserTagBufferSize = kWTSInfoUserNameSize + kWTSInfoDomainNameSize;  // 78

// The copies of the WTS buffers of one reading, wiped when the reading ends.
struct wtsBuffers {
  std::array<Bytes, 3> buffers;
  ~wtsBuffers() {
    for (Bytes& b : buffers) WipeBytes(b);
  }
};

// Facts that are about to be dropped are overwritten first.
void WipeFacts(StreamConsoleFacts& f) {
  WipeBytes(std::as_writable_bytes(std::span(f.userTag)));
  f = StreamConsoleFacts{};
}

bool ValidDesktop(DesktopClass c) {
  return c == DesktopClass::Default || c == DesktopClass::Secure || c == DesktopClass::SecureSaver;
}

}  // namespace

Result<ByteView> boundedWTSString(ByteView field) {
  const size_t units = field.size() / 2;
  for (size_t i = 0; i < units; ++i) {
    const uint16_t u = uint16_t(std::to_integer<uint8_t>(field[2 * i])) |
                       uint16_t(std::to_integer<uint8_t>(field[2 * i + 1])) << 8;
    if (u == 0) return field.first(2 * i);
    if (u >= 0xDC00 && u <= 0xDFFF) return Fail(ErrAuthorityRefused());  // a lone low half
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= units) return Fail(ErrAuthorityRefused());
      const uint16_t low = uint16_t(std::to_integer<uint8_t>(field[2 * i + 2])) |
                           uint16_t(std::to_integer<uint8_t>(field[2 * i + 3])) << 8;
      if (low < 0xDC00 || low > 0xDFFF) return Fail(ErrAuthorityRefused());
      ++i;  // the pair is taken together
    }
  }
  return Fail(ErrAuthorityRefused());  // no NUL inside the field
}

Result<StreamConsoleFacts> decodeStreamConsole(const streamConsoleSystem& system, uint32_t session) {
  if (session == 0 || session == streamtypes::kNoConsoleSession) return Fail(ErrAuthorityRefused());
  wtsBuffers copies;
  const std::array<uint32_t, 3> classes{kWTSClientProtocolType, kWTSConnectState, kWTSSessionInfoEx};
  for (size_t i = 0; i < classes.size(); ++i) {
    Result<Bytes> got = system.QueryWTS(session, classes[i]);
    if (!got) return Fail(ErrAuthorityRefused());
    copies.buffers[i] = std::move(*got);
  }
  const Bytes& protocol = copies.buffers[0];
  const Bytes& connect = copies.buffers[1];
  const Bytes& info = copies.buffers[2];
  if (protocol.size() != 2 || protocol[0] != std::byte{0} || protocol[1] != std::byte{0}) return Fail(ErrAuthorityRefused());
  if (connect.size() != 4) return Fail(ErrAuthorityRefused());
  const uint32_t state = wire::Get32(connect.data());
  if (state != 0 && state != 1) return Fail(ErrAuthorityRefused());
  if (info.size() != kWTSInfoExSize) return Fail(ErrAuthorityRefused());
  const std::byte* p = info.data();
  if (wire::Get32(p + kWTSInfoLevel) != 1 || wire::Get32(p + kWTSInfoSessionId) != session ||
      wire::Get32(p + kWTSInfoSessionState) != state) {
    return Fail(ErrAuthorityRefused());
  }
  const uint32_t flags = wire::Get32(p + kWTSInfoSessionFlags);
  if (flags != 0 && flags != 1) return Fail(ErrAuthorityRefused());
  const ByteView view(info);
  Result<ByteView> user = boundedWTSString(view.subspan(kWTSInfoUserName, kWTSInfoUserNameSize));
  Result<ByteView> domain = boundedWTSString(view.subspan(kWTSInfoDomainName, kWTSInfoDomainNameSize));
  if (!user || !domain) return Fail(ErrAuthorityRefused());
  const uint64_t logon = wire::Get64(p + kWTSInfoLogonTime);

  StreamConsoleFacts facts;
  facts.session = session;
  if (!user->empty()) {
    if (state != 0 || logon == 0 || logon > kMaxLogonTime) return Fail(ErrAuthorityRefused());
    facts.state = flags == 0 ? streamtypes::kConsoleStateLocked : streamtypes::kConsoleStateUnlocked;
    facts.logon = logon;
    std::array<std::byte, kUserTagBufferSize> tagged{};
    std::memcpy(tagged.data(), user->data(), user->size());
    std::memcpy(tagged.data() + kWTSInfoUserNameSize, domain->data(), domain->size());
    const crypto::Sha256Digest digest = crypto::Sha256(ByteView(tagged));
    WipeBytes(std::span(tagged));
    std::memcpy(facts.userTag.data(), digest.data(), digest.size());
    return facts;
  }
  if (state != 1 || logon != 0 || !domain->empty()) return Fail(ErrAuthorityRefused());
  facts.state = streamtypes::kConsoleStateSignIn;
  return facts;
}

Result<StreamConsoleFacts> ObserveStreamConsole(const streamConsoleSystem& system) {
  if (system.OSMajorVersion() <= 9) return Fail(ErrAuthorityRefused());
  Result<uint32_t> session = system.ActiveConsoleSessionId();
  if (!session || *session == 0) return Fail(ErrAuthorityRefused());
  if (*session == streamtypes::kNoConsoleSession) {
    Result<uint32_t> again = system.ActiveConsoleSessionId();
    if (again && *again == streamtypes::kNoConsoleSession) return streamtypes::AbsentConsoleFacts();
    return Fail(ErrAuthorityRefused());
  }
  Result<StreamConsoleFacts> first = decodeStreamConsole(system, *session);
  if (!first) return Fail(ErrAuthorityRefused());
  if (!first->ConsolePresent() || first->session != *session) {
    WipeFacts(*first);
    return Fail(ErrAuthorityRefused());
  }
  Result<StreamConsoleFacts> second = decodeStreamConsole(system, *session);
  const bool agree = second && *second == *first;
  if (second) WipeFacts(*second);
  Result<uint32_t> after = agree ? system.ActiveConsoleSessionId() : Result<uint32_t>(Fail(ErrAuthorityRefused()));
  if (!agree || !after || *after != *session) {
    WipeFacts(*first);
    return Fail(ErrAuthorityRefused());
  }
  return first;
}

streamServingSample observeStreamServingAt(const streamConsoleSystem& system, Clock& clock,
                                           const StreamDesktopObserver& observer,
                                           const std::function<void(Time)>& sensed) {
  streamServingSample refused{{}, DesktopClass::Unknown, {}, ErrAuthorityRefused()};
  Result<StreamConsoleFacts> facts = ObserveStreamConsole(system);
  if (!facts) return refused;
  if (facts->state == streamtypes::kConsoleStateNoSession) return streamServingSample{*facts, DesktopClass::Unknown, {}, {}};
  if (!facts->ConsolePresent() || !observer) {
    WipeFacts(*facts);
    return refused;
  }
  streamDesktopReading reading = observer(facts->session);
  if (!reading.err && sensed) sensed(clock.Now());
  Result<StreamConsoleFacts> again = ObserveStreamConsole(system);
  const bool ok = !reading.err && again && *again == *facts && reading.sensor.PID != 0 && reading.sensor.Start != 0 &&
                  ValidDesktop(reading.desktop);
  if (again) WipeFacts(*again);
  if (!ok) {
    WipeFacts(*facts);
    return refused;
  }
  return streamServingSample{*facts, reading.desktop, reading.sensor, {}};
}

streamConsoleRefresh StreamConsoleTracker::RefreshServing(const StreamDesktopObserver& observer) {
  return RefreshServingValidatedWithin(observer, nullptr, kWindow);
}

streamConsoleRefresh StreamConsoleTracker::RefreshServingValidatedWithin(const StreamDesktopObserver& observer,
                                                                         const streamConsoleValidator& validator,
                                                                         Duration window) {
  const streamConsoleSystem* system = system_;
  Clock* clock = clock_;
  return refreshValidatedWithin(
      [system, clock, &observer](const std::function<void(Time)>& sensed) {
        return observeStreamServingAt(*system, *clock, observer, sensed);
      },
      validator, window);
}

void StreamConsoleTracker::advanceLocked() {
  if (generation_ == kMaxGeneration) {
    WipeFacts(current_.facts);
    return;
  }
  ++generation_;
}

streamConsoleRefresh StreamConsoleTracker::refreshValidatedWithin(const streamServingSampler& sampler,
                                                                  const streamConsoleValidator& validator,
                                                                  Duration window) {
  std::lock_guard sample(sample_);
  StreamConsoleSnapshot previous;
  Duration age{0};
  uint64_t g = 0;
  {
    std::lock_guard lock(mu_);
    previous = current_;
    age = age_;
    g = generation_;
  }
  const Time start = clock_->Now();
  sensor_at_ = Time();
  streamServingSample got{{}, DesktopClass::Unknown, {}, ErrAuthorityRefused()};
  if (sampler && g < kMaxGeneration) {
    Time deadline = start + window;
    if (!previous.observedAt.IsZero() && previous.observedAt + window < deadline) deadline = previous.observedAt + window;
    const std::function<void(Time)> sensed = [this](Time at) { sensor_at_ = at; };
    for (int attempt = 1;; ++attempt) {
      got = sampler(sensed);
      if (!got.err || window == kWindow) break;
      const Time now = clock_->Now();
      if (!(now < deadline)) break;
      const Duration backoff = attempt == 1   ? std::chrono::milliseconds(10)
                               : attempt == 2 ? std::chrono::milliseconds(50)
                               : attempt == 3 ? std::chrono::milliseconds(100)
                                              : std::chrono::milliseconds(250);
      const Duration pause = std::min(deadline - now, backoff);
      if (pause > Duration::zero()) (void)Context::Background(*clock_).Sleep(pause);
    }
  }
  const Time now = clock_->Now();
  Time observed = sensor_at_.IsZero() ? start : sensor_at_;
  if (observed < start) observed = start;
  if (observed > now) observed = now;
  sensor_at_ = Time();

  std::unique_lock lock(mu_);
  if (generation_ != g || g == kMaxGeneration) {
    WipeFacts(got.facts);
    return streamConsoleRefresh{current_, ErrAuthorityRefused()};
  }
  const bool usable = got.facts == streamtypes::AbsentConsoleFacts() || got.facts.ConsolePresent();
  if (got.err || !usable || now - start >= window) {
    if (!(window == kWindow && authority::streamObservationFreshWithin(now, kWindow, previous))) advanceLocked();
    WipeFacts(got.facts);
    Error err = got.err ? *got.err : machineservice::IPCError("stream-observation-collection-expired");
    return streamConsoleRefresh{current_, err};
  }
  const bool same = g != 0 && got.facts == previous.facts && got.desktop == previous.desktop &&
                    got.sensor == previous.sensor && !previous.observedAt.IsZero() && !(observed < previous.observedAt);
  if (!same || observed - previous.observedAt >= std::max(window, age)) advanceLocked();
  if (generation_ == kMaxGeneration) {
    WipeFacts(got.facts);
    return streamConsoleRefresh{current_, ErrAuthorityRefused()};
  }
  age_ = window;
  current_ = StreamConsoleSnapshot{got.facts, generation_, observed, got.desktop, got.sensor};
  WipeFacts(got.facts);
  const StreamConsoleSnapshot result = current_;
  lock.unlock();
  Status verdict = validator ? validator(result) : Ok();
  lock.lock();
  if (!verdict || generation_ != result.generation) return streamConsoleRefresh{current_, ErrAuthorityRefused()};
  return streamConsoleRefresh{result, std::nullopt};
}

streamConsoleRefresh StreamConsoleTracker::LatestServing() const {
  std::lock_guard lock(mu_);
  const Time now = clock_->Now();
  if (authority::streamObservationFreshWithin(now, kWindow, current_) ||
      authority::streamAbsentFreshWithin(now, kWindow, current_)) {
    return streamConsoleRefresh{current_, std::nullopt};
  }
  return streamConsoleRefresh{current_, ErrAuthorityRefused()};
}

bool StreamConsoleTracker::matchesWithin(Duration window, const StreamConsoleSnapshot& selection) const {
  std::lock_guard lock(mu_);
  const Time now = clock_->Now();
  const auto fresh = [&](Time at) { return !at.IsZero() && !(now < at) && now - at < window; };
  return selection.generation != 0 && selection.generation != kMaxGeneration && selection.facts.ConsolePresent() &&
         selection == current_ && fresh(selection.observedAt) && fresh(current_.observedAt);
}

Result<StreamConsoleSnapshot> StreamConsoleTracker::currentServingSelectionWithin(
    Duration window, const StreamConsoleSnapshot& selection) const {
  std::lock_guard lock(mu_);
  if (selection == current_ && authority::streamObservationFreshWithin(clock_->Now(), window, current_)) return current_;
  return Fail(ErrAuthorityRefused());
}

void StreamConsoleTracker::Invalidate() {
  std::lock_guard lock(mu_);
  advanceLocked();
  WipeFacts(current_.facts);
  current_.observedAt = Time();
  current_.desktop = DesktopClass::Unknown;
  current_.sensor = Instance{};
  current_.generation = generation_;
}

uint64_t StreamConsoleTracker::generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

}  // namespace kiv::host::broker
