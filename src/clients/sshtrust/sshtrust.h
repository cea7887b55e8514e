// Connecting an SSH client under a host-key trust policy: the program's pin store and, in the
// "openssh" scope, the user's known-hosts file decide whether an offered key is trusted; a new or
// changed key is refused, pinned automatically, or put to the user through a prompt with a time
// limit. After an accepting decision the client reconnects accepting only the very key shown, and
// a pin is committed only if the stored pin is still the one the user saw.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "clients/sshclient/sshclient.h"
#include "clients/sshtrust/knownhosts.h"

namespace kiv::clients::sshtrust {

const Error& ErrVerificationFailed();  // "SSH host key verification failed"
const Error& ErrRejected();            // "SSH host key rejected"
const Error& ErrOwnerRevoked();        // "SSH host key trust owner revoked"

inline constexpr std::string_view kScopeApp = "app";
inline constexpr std::string_view kScopeOpenSSH = "openssh";
inline constexpr std::string_view kModePrompt = "prompt";
inline constexpr std::string_view kModeStrict = "strict";
inline constexpr std::string_view kModeAcceptNew = "acceptNew";

// A prompt's answer: only "acceptOnce" and "pin" accept.
using Decision = std::string;
inline constexpr std::string_view kAcceptOnce = "acceptOnce";
inline constexpr std::string_view kPin = "pin";

struct Policy {
  std::string Scope;
  std::string Mode;
  OpenSSHCheck OpenSSH;       // may be absent
  Duration PromptTimeout{};   // 0 means 120 s; else 1 s .. 300 s
};

// The key of a pin: the normalized host and the port.
struct Identity {
  std::string Host;
  int Port = 0;
  bool operator==(const Identity&) const = default;
};

struct TrustPin {
  Bytes AuthorizedKey;  // "type base64\n"
  std::string Fingerprint;
};

// What the prompt shows.
struct Request {
  std::string Host;
  int Port = 0;
  std::string Algorithm;
  std::string SHA256Fingerprint;
  std::string PreviousFingerprint;  // empty for a new host
};

using StillCurrent = std::function<bool()>;

class PinStore {
 public:
  virtual ~PinStore() = default;
  // Stores pin only while still_current() holds and only if the fingerprint of the pin stored now
  // for id (empty when none) equals expected; otherwise fails.
  virtual Status Commit(const Identity& id, const TrustPin& pin, std::string_view expected,
                        const StillCurrent& still_current) = 0;
  struct Found {
    TrustPin Pin;
    bool Present = false;
  };
  // A missing pin is not an error.
  virtual Result<Found> Lookup(const Identity& id) = 0;
};

// The desktop store's refusals.
const Error& ErrTrustStateChanged();       // "SSH host key trust state changed"
const Error& ErrDocumentAuthorityRevoked();  // "DOCUMENT_AUTHORITY_REVOKED"

// A pin store in memory, with the desktop store's refusals.
class MemoryPinStore final : public PinStore {
 public:
  Status Commit(const Identity& id, const TrustPin& pin, std::string_view expected,
                const StillCurrent& still_current) override;
  Result<Found> Lookup(const Identity& id) override;
  // Test hooks: a lookup failure to return, and how many commits succeeded.
  void FailLookups(std::optional<Error> err);
  int Commits() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<Identity, TrustPin>> pins_;
  std::optional<Error> lookup_error_;
  int commits_ = 0;
};

// The endpoint of one attempt: it must put `check` into the endpoint's Verify. The release
// function (may be absent) runs when the attempt has finished.
struct EndpointResult {
  sshclient::Endpoint Endpoint;
  std::function<void()> Release;
};
using EndpointFunc = std::function<Result<EndpointResult>(const Context& ctx, sshclient::HostKeyCheck check)>;
using PromptFunc = std::function<Result<Decision>(const Context& ctx, const Request& request)>;

Result<std::shared_ptr<sshclient::Client>> Connect(const Context& ctx, const EndpointFunc& endpoint,
                                                   const sshclient::DialFunc& dial, const PromptFunc& prompt,
                                                   PinStore* pins, const StillCurrent& still_current,
                                                   const Policy& policy);

// The authorized-keys line of a key: "type base64\n".
Bytes AuthorizedKeyLine(const sshclient::PublicKey& key);
// The key of an authorized-keys line (type, a space, base64, optional comment and line feed).
Result<sshclient::PublicKey> ParseAuthorizedKey(std::string_view line);

// Internal, exposed for tests: the pin identity and known-hosts address of a handshake's host
// name and remote address.
struct Target {
  Identity Id;
  std::string known_hosts_address;
};
Result<Target> NormalizeTarget(std::string_view host, const sshclient::RemoteAddr& remote);

}  // namespace kiv::clients::sshtrust
