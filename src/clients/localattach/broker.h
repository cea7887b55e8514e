// One-shot local attach tickets: how the desktop client's page attaches a terminal view to an SSH
// session or a VNC viewer to a VNC session over a loopback WebSocket. Each attach server owns one
// Broker. A ticket lives 15 seconds, is redeemed at most once, and each owner has at most one
// live attachment. Only SHA-256 digests of tokens, capabilities and receipts are kept.
//
// Two admission policies, fixed at construction: the origin policy (the upgrade must carry the
// broker's exact host and the page's exact origin), and the host-attested VNC policy (a native
// host attests the page with a HostProfile; the page also presents a capability, and the ticket
// is reserved before the upgrade is accepted). Every refusal is ErrUnavailable.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "base/bytes/bytes.h"
#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"

namespace kiv::clients::localattach {

// "TERMINAL_ATTACHMENT_UNAVAILABLE"
const Error& ErrUnavailable();

inline constexpr std::string_view kTerminalPath = "/terminal";
inline constexpr std::string_view kVNCPathPrefix = "/vnc/";
inline constexpr Duration kTicketLifetime = std::chrono::seconds(15);
inline constexpr std::size_t kMaxPending = 64;
inline constexpr std::size_t kMaxAuthenticationBytes = 4096;

enum class AdmissionPolicy : std::uint8_t {
  AdmissionOrigin = 0,
  AdmissionHostAttestedVNC = 1,
};

using Digest = std::array<std::byte, 32>;

// Who a ticket and its attachment belong to.
struct Owner {
  std::string Document;
  std::string Session;
  std::uint64_t Epoch = 0;
  std::uint64_t Generation = 0;
  std::function<bool()> Current;    // still current: the document, and the session at this generation
  std::optional<Context> Lifetime;  // ends when the owner ends

  bool valid() const;
};

// What the page receives.
struct Descriptor {
  std::string WSURL;           // "wsUrl"
  std::string Token;           // "token"
  std::string HostCapability;  // "hostCapability", left out when empty
  std::uint64_t Generation = 0;  // "generation"

  std::string ToJSON() const;
};

// The native host's description of the page it embeds.
struct HostProfile {
  std::string Identity;
  std::string Origin;
  std::string Attribute1;
  std::string Attribute2;
  std::string DocumentURL;
  std::string Attribute3;

  bool Valid() const;
  // SHA-256 of the label with its zero byte, then Identity, 0, Origin, 0, DocumentURL.
  Digest digest() const;
};

class Broker;

// A reservation the VNC server holds between reserving a ticket and redeeming it.
struct VNCAdmissionReceipt {
  const Broker* broker = nullptr;
  Digest id{};
};

// The owner of a redeemed ticket (its Lifetime a child that Revoke and Close cancel) and the
// function the server calls when the attachment ends (runs once however often it is called).
struct Attachment {
  Owner owner;
  std::function<void()> release;
};

// Where a broker draws its secrets from; the system's random source unless a test supplies one.
// Returns false when the source failed.
using RandomSource = std::function<bool(std::span<std::byte>)>;

class Broker {
 public:
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;
  ~Broker();

  bool Allowed(std::string_view host, std::string_view origin) const;
  bool HostAttestedOriginAllowed(std::string_view origin) const;
  AdmissionPolicy Policy() const { return policy_; }

  Result<Descriptor> Mint(const Owner& owner);
  Result<Descriptor> MintVNC(const Owner& owner);

  Result<Attachment> Consume(std::string_view token, std::string_view host, std::string_view origin);
  Result<Attachment> ConsumePath(std::string_view token, std::string_view host, std::string_view origin,
                                 std::string_view path);

  Result<VNCAdmissionReceipt> ReserveHostAttestedVNC(std::string_view capability, std::string_view host,
                                                     std::string_view origin, std::string_view path);
  bool HostAttestedVNCReservationCurrent(const VNCAdmissionReceipt& receipt);
  Result<Attachment> ConsumeHostAttestedVNC(std::string_view token, std::string_view path,
                                            const VNCAdmissionReceipt& receipt);
  void AbandonHostAttestedVNC(const VNCAdmissionReceipt& receipt);

  // Whether an unexpired ticket for `path` waits to be redeemed ("/terminal" names every terminal
  // ticket; a VNC path names its one ticket). Changes nothing.
  bool HasPendingTicket(std::string_view path) const;

  // Ends every ticket and attachment of that document epoch.
  void Revoke(std::string_view document, std::uint64_t epoch);
  // Ends everything; later mints and redemptions are refused.
  void Close();

 private:
  friend Result<std::unique_ptr<Broker>> NewWithPolicy(std::string_view, std::string_view, AdmissionPolicy, Clock&,
                                                       RandomSource);
  friend Result<std::unique_ptr<Broker>> NewHostAttestedVNC(std::string_view, const HostProfile&, Clock&,
                                                            RandomSource);

  using key = std::tuple<std::string, std::string, std::uint64_t, std::uint64_t>;
  struct pending {
    std::string path;
    Owner owner;
    Time expires;
    Digest capability{};
    Digest receipt{};
    Digest profile{};
  };
  struct Shared;

  Broker(std::string host, std::string origin, AdmissionPolicy policy, Digest profile, Clock& clock,
         RandomSource random);
  static key KeyOf(const Owner& owner);
  Result<Descriptor> MintLocked(std::string_view path, const Owner& owner);
  void deletePendingLocked(const Digest& token_digest);
  Result<Attachment> activateLocked(const Owner& owner);

  const std::string host_;
  const std::string origin_;
  const AdmissionPolicy policy_;
  const Digest profile_;
  Clock& now_;
  const RandomSource random_;
  // The lock and the live attachments, shared with release functions that may outlive the broker.
  const std::shared_ptr<Shared> shared_;
  std::map<Digest, pending> pending_;
  std::map<Digest, Digest> capabilities_;
  std::map<Digest, Digest> receipts_;
  bool closed_ = false;
};

// A broker with the origin policy.
Result<std::unique_ptr<Broker>> New(std::string_view host, std::string_view origin, Clock& clock = SystemClock(),
                                    RandomSource random = nullptr);
// A broker without a host profile; a host-attested policy without one is refused.
Result<std::unique_ptr<Broker>> NewWithPolicy(std::string_view host, std::string_view origin, AdmissionPolicy policy,
                                              Clock& clock = SystemClock(), RandomSource random = nullptr);
Result<std::unique_ptr<Broker>> NewHostAttestedVNC(std::string_view host, const HostProfile& profile,
                                                   Clock& clock = SystemClock(), RandomSource random = nullptr);

// "/vnc/" and a strict 22-character id of 16 bytes.
bool ValidVNCPath(std::string_view path);
// A 43-character unpadded base64url text that decodes to 32 bytes and encodes back to itself.
bool ValidSecret(std::string_view text);
// The token of the page's first message, {"v":1,"type":"auth","token":...} in any member order;
// the limit is 1 to 4096 bytes.
Result<std::string> ParseAuthentication(ByteView message, std::size_t limit);

}  // namespace kiv::clients::localattach
