#include "host/maintenance/remote.h"

#include <algorithm>
#include <limits>
#include <set>

#include "base/bytes/bytes.h"
#include "base/crypto/crypto.h"
#include "host/maintenance/errors.h"
#include "host/maintenance/fields.h"

namespace kiv::host::maintenance {
namespace {

constexpr uint64_t kMax64 = std::numeric_limits<uint64_t>::max();
constexpr size_t kMaxEnrollments = 128;
constexpr size_t kMaxPreAuthSources = 128;
constexpr size_t kMaxScope = 6;
constexpr int64_t kMaxEnrollmentSpanSeconds = 7'776'000;
constexpr int64_t kLockNanos = 900LL * 1'000'000'000;
constexpr std::string_view kExhausted = "counter-exhausted";

bool AllZero(const Id32& id) {
  return std::all_of(id.begin(), id.end(), [](std::byte b) { return b == std::byte{0}; });
}

// The next code point of valid UTF-8 at `at`, advancing it; nothing when the bytes are not
// valid UTF-8 (overlong forms, surrogates and values past U+10FFFF included).
std::optional<char32_t> NextRune(std::string_view text, size_t& at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  size_t length = 0;
  char32_t rune = 0;
  char32_t least = 0;
  if (lead < 0x80) {
    ++at;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, rune = lead & 0x1F, least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, rune = lead & 0x0F, least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, rune = lead & 0x07, least = 0x10000;
  } else {
    return std::nullopt;
  }
  if (at + length > text.size()) return std::nullopt;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return std::nullopt;
    rune = (rune << 6) | (byte(at + i) & 0x3F);
  }
  if (rune < least || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return std::nullopt;
  at += length;
  return rune;
}

bool IsSpace(char32_t c) {
  switch (c) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool ValidWindow(const RemoteFailureWindowState& window, size_t limit, bool locking) {
  if (window.LockedUntilUnixNano < 0) return false;
  int64_t previous = 0;
  for (int64_t at : window.FailureUnixNanos) {
    if (at <= 0 || at < previous) return false;
    previous = at;
  }
  const size_t failures = window.FailureUnixNanos.size();
  if (!locking) return failures <= limit && window.LockedUntilUnixNano == 0;
  if (window.LockedUntilUnixNano == 0) return failures < limit;
  return std::any_of(window.FailureUnixNanos.begin(), window.FailureUnixNanos.end(), [&](int64_t at) {
    int64_t until = 0;
    return !__builtin_add_overflow(at, kLockNanos, &until) && until == window.LockedUntilUnixNano;
  });
}

Status validateRemoteEnrollmentForState(const RemoteEnrollment& e, const RemoteStoredState& state,
                                        bool exhausted) {
  const auto denied = [] { return Fail(RemotePolicyDenied()); };
  if (AllZero(e.EnrollmentID) || e.HostInstanceID != state.Policy.HostInstanceID) return denied();
  if (!validRemoteOperatorID(e.OperatorID)) return denied();
  if (e.Classification != "human" && e.Classification != "service") return denied();
  if (e.DevicePublicKey.Algorithm != "ed25519" || AllZero(e.DevicePublicKey.Bytes) ||
      e.KeyFingerprint != RemoteKeyFingerprint(e.DevicePublicKey)) {
    return denied();
  }
  if (e.Revision == 0 || (e.Revision == kMax64 && !exhausted)) return denied();
  if (e.IssuedAtUnixSeconds <= 0 || e.IssuedAtUnixSeconds >= e.ExpiresAtUnixSeconds) return denied();
  // Both are positive here, so the span cannot overflow.
  if (e.ExpiresAtUnixSeconds - e.IssuedAtUnixSeconds > kMaxEnrollmentSpanSeconds) return denied();
  if (e.RevocationState == "active") {
    if (e.RevocationRevision != 0) return denied();
  } else if (e.RevocationState == "revoked") {
    if (e.RevocationRevision == 0 || e.RevocationRevision != e.Revision) return denied();
  } else {
    return denied();
  }
  if (e.Scope.size() > kMaxScope) return denied();
  for (size_t i = 0; i < e.Scope.size(); ++i) {
    if (!validArgument(e.Scope[i].operation, e.Scope[i].argument)) return denied();
    for (size_t j = 0; j < i; ++j) {
      if (e.Scope[j] == e.Scope[i]) return denied();
    }
  }
  return Ok();
}

bool ValidThrottle(const RemoteStoredState& state) {
  const RemoteThrottleState& t = state.Throttle;
  std::set<Id32> enrolled;
  for (const RemoteEnrollment& e : state.Policy.Enrollments) enrolled.insert(e.EnrollmentID);
  if (t.Enrollments.size() > enrolled.size() || t.PreAuthSources.size() > kMaxPreAuthSources) return false;
  std::set<Id32> seen;
  for (const RemoteEnrollmentThrottle& e : t.Enrollments) {
    if (!enrolled.contains(e.EnrollmentID) || !seen.insert(e.EnrollmentID).second) return false;
    if (!ValidWindow(e.Window, 5, true)) return false;
  }
  seen.clear();
  for (const RemotePreAuthSourceThrottle& s : t.PreAuthSources) {
    if (AllZero(s.SourceID) || !seen.insert(s.SourceID).second) return false;
    if (!ValidWindow(s.Window, 20, false)) return false;
  }
  return ValidWindow(t.GlobalPreAuth, 256, false);
}

bool AnyFailureAfter(const RemoteFailureWindowState& window, int64_t nanos) {
  return std::any_of(window.FailureUnixNanos.begin(), window.FailureUnixNanos.end(),
                     [&](int64_t at) { return at > nanos; });
}

}  // namespace

Id32 RemoteKeyFingerprint(const RemotePublicKey& key) {
  crypto::Sha256Hasher hasher;
  writeField(hasher, AsBytes("KIV-HOST-REMOTE-KEY-FINGERPRINT-v1"));
  writeField(hasher, AsBytes(key.Algorithm));
  writeField(hasher, ByteView(key.Bytes));
  return hasher.Digest();
}

bool validRemoteOperatorID(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  std::optional<char32_t> first;
  char32_t last = 0;
  for (size_t at = 0; at < id.size();) {
    auto rune = NextRune(id, at);
    if (!rune || *rune == 0) return false;
    if (!first) first = rune;
    last = *rune;
  }
  return !IsSpace(*first) && !IsSpace(last);
}

Status validateRemoteState(const RemoteStoredState& state) {
  const auto unavailable = [] { return Fail(RemoteStateUnavailable()); };
  const auto denied = [] { return Fail(RemotePolicyDenied()); };
  const bool exhausted = state.TerminalState == kExhausted;
  if (state.SchemaVersion != 1 || state.Generation == 0) return unavailable();
  if (!state.TerminalState.empty() && !exhausted) return unavailable();
  if (state.TerminalState.empty() && state.Generation == kMax64) return unavailable();
  const RemoteAuthorizationPolicy& policy = state.Policy;
  if (!policy.Enabled || policy.Model != "local-enrollment-v1" || AllZero(policy.HostInstanceID)) return denied();
  if (policy.PolicyEpoch == 0 || (!exhausted && policy.PolicyEpoch == kMax64)) return denied();
  if (exhausted && *policy.Enabled) return denied();
  if (policy.Enrollments.size() > kMaxEnrollments) return unavailable();
  for (const RemoteEnrollment& e : policy.Enrollments) {
    if (auto valid = validateRemoteEnrollmentForState(e, state, exhausted); !valid) return valid;
  }
  std::set<Id32> ids;
  std::set<Id32> fingerprints;
  for (const RemoteEnrollment& e : policy.Enrollments) {
    if (!ids.insert(e.EnrollmentID).second || !fingerprints.insert(e.KeyFingerprint).second) return denied();
  }
  if (exhausted) {
    const bool at_max = state.Generation == kMax64 || policy.PolicyEpoch == kMax64 ||
                        std::any_of(policy.Enrollments.begin(), policy.Enrollments.end(),
                                    [](const RemoteEnrollment& e) { return e.Revision == kMax64; });
    if (!at_max) return unavailable();
  }
  if (!ValidThrottle(state)) return unavailable();
  return Ok();
}

Status validateRemoteStateAt(const RemoteStoredState& state, Time now) {
  if (now.IsZero() || !validateRemoteState(state)) return Fail(RemoteStateUnavailable());
  for (const RemoteEnrollment& e : state.Policy.Enrollments) {
    if (e.RevocationState == "active" && e.IssuedAtUnixSeconds > now.UnixSeconds()) {
      return Fail(RemotePolicyDenied());
    }
  }
  const int64_t nanos = now.UnixNanos();
  const RemoteThrottleState& t = state.Throttle;
  bool later = AnyFailureAfter(t.GlobalPreAuth, nanos);
  for (const auto& e : t.Enrollments) later = later || AnyFailureAfter(e.Window, nanos);
  for (const auto& s : t.PreAuthSources) later = later || AnyFailureAfter(s.Window, nanos);
  if (later) return Fail(RemoteStateUnavailable());
  return Ok();
}

RemoteHold loadRemoteState(const std::shared_ptr<RemoteStateStore>& store,
                           const std::shared_ptr<RemotePolicyClock>& clock, const std::string& lifecycle) {
  RemoteHold hold;
  if (!store || !clock) return hold;
  if (lifecycle != "" && lifecycle != "repair" && lifecycle != "upgrade" && lifecycle != "rollback" &&
      lifecycle != "fresh-install") {
    return hold;
  }
  auto loaded = store->LoadRemoteState();
  if (!loaded) return hold;
  hold.previousRemoteHostID = loaded->state.Policy.HostInstanceID;
  auto now = clock->RemotePolicyNow();
  if (!now || now->IsZero() || loaded->freshness != "current") return hold;
  if (!validateRemoteStateAt(loaded->state, *now)) return hold;
  hold.remoteState = loaded->state;  // value types throughout: the copy shares nothing
  hold.adopted = true;
  hold.remoteReady = hold.remoteState.TerminalState.empty() && (lifecycle.empty() || !*hold.remoteState.Policy.Enabled);
  return hold;
}

}  // namespace kiv::host::maintenance
