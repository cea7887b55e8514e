// The policy core of one remote session's text clipboard: whether plain text may cross between
// the local clipboard and the session, in which direction and under whose authority. It holds
// the direction policy, the current authority, at most one one-time grant per direction, at most
// one staged local text, and the owner token of its own last local write (so that the write is
// never sent back), and records each decision. It never talks to the remote side; the local
// clipboard is reached only through Native, always with the broker's lock held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes/bytes.h"
#include "base/clock/clock.h"
#include "base/error/error.h"

namespace kiv::clients::clipboard {

const Error& ErrStaleAuthority();    // "stale clipboard authority"
const Error& ErrConsentRequired();   // "clipboard consent required"
const Error& ErrGrantExpired();      // "clipboard grant expired"
const Error& ErrDirectionDenied();   // "clipboard direction denied"
const Error& ErrInvalidText();       // "invalid clipboard text"

inline constexpr std::size_t kMaxTextBytes = 65536;
inline constexpr Duration kGrantLifetime = std::chrono::seconds(30);
// The audit keeps the newest lines up to this many.
inline constexpr std::size_t kMaxAuditLines = 1024;

enum class Direction : std::uint8_t { kToRemote = 1, kToLocal = 2 };
// "toRemote", "toLocal", or "invalid".
std::string_view String(Direction d);

struct Policy {
  bool ToRemote = false;
  bool ToLocal = false;
};

struct Authority {
  std::string Session;
  std::uint64_t Generation = 0;
  std::uint64_t Focus = 0;
  bool operator==(const Authority&) const = default;
};

// The local clipboard.
class Native {
 public:
  virtual ~Native() = default;
  // Clears the clipboard only while it holds the text written under `owner`.
  virtual bool ClearIfOwned(std::string_view owner) = 0;
  virtual Status WriteText(ByteView text, std::string_view owner) = 0;
};

struct Inspection {
  std::size_t StagedBytes = 0;
  std::size_t Grants = 0;
  bool Destroyed = false;
};

// Fills the span with random bytes; false when the source failed.
using RandomSource = std::function<bool(std::span<std::byte>)>;

// 1 to 65,536 bytes of UTF-8 without a zero byte.
bool ValidText(ByteView text);

class Broker {
 public:
  // `native` may be null and must outlive the broker.
  Broker(Native* native, Clock& clock, const Authority& authority, const Policy& policy,
         RandomSource random = nullptr);
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  void Configure(const Authority& authority, const Policy& policy);
  void Focus(const Authority& authority);
  Result<std::string> Grant(const Authority& authority, Direction direction);
  Status StageLocal(const Authority& authority, ByteView text);
  Status StageLocalObserved(const Authority& authority, ByteView text, std::string_view observed_owner);
  void DiscardLocal(const Authority& authority);
  void Expire();
  Status CheckGrant(std::string_view token, const Authority& authority, Direction direction);
  // A copy of the staged text, which the broker then drops.
  Result<Bytes> ConsumeLocal(std::string_view token, const Authority& authority);
  Status ConsumeRemote(std::string_view token, const Authority& authority, ByteView text);
  void Destroy(const Authority& authority);

  Inspection Inspect() const;
  std::string LastEvent() const;
  std::string Audit() const;

 private:
  struct grant {
    Authority authority;
    Direction direction;
    Time expires;
  };

  bool MatchesLocked(const Authority& a) const;
  void RevokeAllLocked();
  void DropStagedLocked();
  Status CheckGrantLocked(std::string_view token, const Authority& authority, Direction direction);
  void RecordLocked(Direction d, std::size_t size, std::string_view disposition);
  bool NewToken(std::string& out);

  mutable std::mutex mu_;
  Native* const native_;
  Clock& now_;
  const RandomSource random_;
  Authority authority_;
  Policy policy_;
  Bytes staged_;
  std::map<std::string, grant, std::less<>> grants_;
  std::set<std::string, std::less<>> revoked_;
  std::string owned_;
  bool destroyed_ = false;
  std::string last_;
  std::deque<std::string> audit_;
};

}  // namespace kiv::clients::clipboard
