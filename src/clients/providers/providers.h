// Which kinds of remote session this client offers on its platform and under which provider
// implementation id (ProviderSet); how a profile's target becomes a byte stream (Router); and
// the one-time authorization of each direct session attempt (CustodyGateway).
//
// ProviderSet, Router and CustodyAuthority are values that are not changed once built and may be
// used from any thread. The gateway guards its set of used attempt keys with one lock,
// kCustodyLockRank: a leaf, held only to test and insert one key, never while calling out. It
// ranks above the session manager's, the focus arbiter's and the frontiers' locks, so a caller
// holding any of them may still authorize. A provider that is refused never reaches the network.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "base/bytes/bytes.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/ranked_mutex.h"
#include "clients/profile/target.h"
#include "p2p/outbound/conn.h"

namespace kiv::clients::providers {

const Error& ErrPlatformRequired();        // "provider platform is required"
const Error& ErrIntegrationUnavailable();  // "provider integration unavailable"
const Error& ErrMobileStub();              // "mobile RDP/VNC is a stub in the global client"
const Error& ErrUnauthorizedRole();        // "unauthorized-role"
const Error& ErrAttemptConsumed();         // "provider attempt already consumed"

// The profile library's provider ids.
inline constexpr std::string_view kRDP = "rdp";
inline constexpr std::string_view kSSH = "ssh";
inline constexpr std::string_view kVNC = "vnc";
inline constexpr std::string_view kStream = "stream";
// The stream provider's implementation id, offered only on "ios".
inline constexpr std::string_view kIOSStreamID = "ios-stream-rdp-wire";

// "windows", "macos" and "linux" (desktop), "ios" and "android" (mobile).
using Platform = std::string;
bool IsDesktopPlatform(std::string_view platform);
bool IsMobilePlatform(std::string_view platform);

inline constexpr int kCustodyLockRank = 950;

class ProviderSet;
// A set for one of the five platforms: RDP and VNC are allowed when their switch and the enable
// switch are on; SSH and stream exactly on the desktop platforms. An empty platform gives
// "provider platform is required", any other unknown one "provider integration unavailable".
Result<ProviderSet> NewProviderSet(std::string_view platform, bool rdp_switch, bool vnc_switch, bool enable_switch);

// The hex SHA-256 digest (64 lower-case digits) of the bytes.
std::string DigestProviderSetJSON(ByteView bytes);

// The providers in force. A default-built set is the zero set: not configured, allows nothing.
class ProviderSet {
 public:
  ProviderSet() = default;

  // On a configured "ios" set, a copy with the stream provider on or off; on any other set,
  // "provider integration unavailable".
  Result<ProviderSet> WithIOSStream(bool value) const;

  bool Configured() const { return configured; }
  providers::Platform Platform() const { return platform; }
  // False on a set that is not configured and for ids other than the four.
  bool Allows(std::string_view provider_id) const;
  // The implementation id for "rdp", "ssh" and "vnc", "ios-stream-rdp-wire" for "stream" on an
  // "ios" set with stream on, else empty. It does not look at whether the set is configured.
  std::string Provider(std::string_view provider_id) const;
  // Compact JSON: "rdp", "ssh", ["stream" on an ios set with stream on,] "vnc".
  std::string CanonicalJSON() const;
  // DigestProviderSetJSON of CanonicalJSON's bytes.
  std::string Digest() const;

  bool operator==(const ProviderSet&) const = default;

 private:
  friend Result<ProviderSet> NewProviderSet(std::string_view, bool, bool, bool);

  providers::Platform platform;
  bool rdp = false;
  bool vnc = false;
  bool ssh = false;
  bool stream = false;
  std::string rdpID;
  std::string vncID;
  std::string sshID;
  bool configured = false;
};

// Dials link targets: the link target exactly as the profile stores it goes in, a connected
// byte stream or an error comes out.
class RuriDialer {
 public:
  virtual ~RuriDialer() = default;
  virtual Result<std::unique_ptr<p2p::outbound::Conn>> DialAuthorized(const Context& ctx,
                                                                      profile::RuriTarget target) = 0;
};

// Dials a direct target: the network ("tcp") and the address ("host:port", "[v6]:port").
using DirectDialer = std::function<Result<std::unique_ptr<p2p::outbound::Conn>>(
    const Context& ctx, std::string_view network, std::string_view address)>;

// Decides which providers may be resolved or started, and dials their targets.
class Router {
 public:
  providers::Platform Platform;
  // None: every link target is refused.
  std::shared_ptr<RuriDialer> Ruri;
  // None: a plain TCP dial with no time limit of its own (the context bounds it).
  DirectDialer Direct;

  // A copy whose provider set is `set`; a configured set also gives the copy its platform.
  Router WithProviderSet(const ProviderSet& set) const;
  // Whether the provider may be resolved or started: the set decides when it is configured;
  // otherwise the platform alone (desktop: the four ids; mobile: none).
  Status Check(std::string_view provider_id) const;
  // Check, then the target: a direct target of kind "direct" with a host and a port in 1..65535
  // goes to Direct (or a plain TCP dial); a link target of kind "ruri" with a device and the
  // provider's own tag goes to Ruri. Anything else is "provider integration unavailable".
  // Dialers' connections and errors are returned as they are.
  Result<std::unique_ptr<p2p::outbound::Conn>> Dial(const Context& ctx, std::string_view provider_id,
                                                    const profile::Target& target) const;

 private:
  ProviderSet providers;
};

// Without content: only its identity matters.
struct CustodyToken {};
// A token of its own, for one gateway and the authority that may use it.
std::shared_ptr<const CustodyToken> NewCustodyToken();

// The capability to ask a gateway for direct authorizations: it carries the gateway's token.
struct CustodyAuthority {
  std::shared_ptr<const CustodyToken> token;
};

inline constexpr size_t kMaxAttemptKeyBytes = 255;

// Authorizes each direct session attempt once for the gateway's life.
class CustodyGateway {
 public:
  // An absent gateway: it has no token, so it refuses every authorization as "unauthorized-role".
  CustodyGateway() = default;
  CustodyGateway(ProviderSet set, std::shared_ptr<const CustodyToken> token);
  CustodyGateway(const CustodyGateway&) = delete;
  CustodyGateway& operator=(const CustodyGateway&) = delete;

  // "unauthorized-role" for an absent gateway, an authority without this gateway's own token
  // (compared by identity), or an attempt key that is empty or longer than 255 bytes. Then, for a
  // provider the set allows, "provider id/attempt key" is used once: the first call succeeds and
  // every later one gives "provider attempt already consumed". A provider the set does not allow
  // gives the mobile stub refusal for "rdp" and "vnc" on a mobile set, else "provider
  // integration unavailable".
  Status AuthorizeDirect(const CustodyAuthority& authority, std::string_view provider_id,
                         std::string_view attempt_key);

 private:
  ProviderSet set;
  std::shared_ptr<const CustodyToken> token;
  sync::RankedMutex mu{kCustodyLockRank, "providers.custody"};
  std::set<std::string, std::less<>> used;  // guarded by mu; only grows
};

}  // namespace kiv::clients::providers
