// The RFB client handshake toward a VNC server, over a connection already open (Connect) or
// through a link session's owned endpoint (ConnectOverRuri), and the Remote it yields: the
// session-engine handle of one VNC session, holding the validated ServerInit and how the
// connection was secured.
//
// The context given to Connect or ConnectOverRuri is the lifetime of the session: when it ends,
// the Remote closes with outcome "cancelled". The whole handshake runs under one 20 s deadline
// (a context on the caller's clock), lifted while the user is asked to consent to plaintext.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/secret/secret.h"
#include "base/sync/queue.h"
#include "base/sync/signal.h"
#include "clients/engine/engine.h"
#include "clients/rfbproxy/errors.h"
#include "clients/rfbproxy/wire.h"
#include "clients/ruri/endpoint.h"
#include "clients/vault/certtrust/certtrust.h"

namespace kiv::clients::rfbproxy {

using Policy = std::string;
inline constexpr std::string_view kPolicyRequire = "require";
inline constexpr std::string_view kPolicyAllowUnencryptedFallback = "allowUnencryptedFallback";
inline constexpr std::string_view kPolicyNone = "none";

// RFB security types.
inline constexpr uint8_t kSecurityNone = 1;
inline constexpr uint8_t kSecurityVNCAuth = 2;
inline constexpr uint8_t kSecurityTLS = 18;
inline constexpr uint8_t kSecurityVeNCrypt = 19;
inline constexpr uint32_t kVeNCryptX509Vnc = 261;

inline constexpr Duration kHandshakeTimeout = std::chrono::seconds(20);
inline constexpr std::size_t kMaxPassword = 4096;
inline constexpr std::size_t kMaxUsername = 256;
inline constexpr uint32_t kMaxName = 4096;

// What a password provider hands back: the password, the action that wipes and releases it,
// and its error. The release action runs whenever it is given, even with an error.
struct PasswordGrant {
  Secret Password;
  std::function<void()> Release;
  Status Err;
};
using PasswordProvider = std::function<PasswordGrant(const Context& ctx)>;

struct Options {
  rfbproxy::Diagnostic Diagnostic;
  bool RequireVNCAuth = false;
  rfbproxy::Policy Policy;
  std::string Username;
  Secret Password;
  std::string ServerName;
  std::vector<Bytes> Roots;  // carried for the caller; the handshake does not read it
  std::shared_ptr<vault::certtrust::Verifier> TrustVerifier;
  uint16_t TrustPort = 0;
  std::string AttemptID;
  bool HasPassword = false;
  rfbproxy::PasswordProvider PasswordProvider;
  bool Shared = false;
  std::function<Status(const Context& ctx)> Consent;
};

struct ServerInit {
  uint16_t Width = 0;
  uint16_t Height = 0;
  std::array<std::byte, 16> PixelFormat{};
  std::string Name;
};

struct Security {
  bool Encrypted = false;
  bool CredentialProtected = false;
  bool UserAuthenticated = false;
  bool ServerAuthenticated = false;
  std::string TransportType;
  std::string AuthType;
  bool operator==(const Security&) const = default;
};

inline constexpr std::string_view kTransportPlain = "plain";
inline constexpr std::string_view kTransportRuri = "KIV Ruri";
inline constexpr std::string_view kTransportVeNCrypt = "VeNCrypt-X509";

class ViewerAttachment;

// The native clipboard bridge of a relay.
struct ClipboardBridge {
  // Receives the server's clipboard text; an error ends the relay.
  std::function<Status(ByteView text)> ServerCutText;
  // Local clipboard texts for the server; closing it ends the relay.
  std::shared_ptr<sync::BoundedQueue<Bytes>> Outbound;
};

// What the caller passes to Serve.
struct RelayPolicy {
  const ViewerAttachment* Viewer = nullptr;  // not read by Serve
  bool ViewOnly = false;
  // At most 4 of 0 (Raw), 1 (CopyRect), 6 (zlib) and 16 (ZRLE), none twice; empty is the default.
  std::vector<int32_t> PreferredEncodings;
  // Runs an input message's send action only while input is authorized; the action reports
  // whether its write succeeded.
  std::function<bool(const std::function<bool()>& send)> AuthorizeInput;
  ClipboardBridge Clipboard;  // absent when both members are empty
  rfbproxy::Diagnostic inputDiagnostic;  // not read by Serve
};

// The pixel format every local viewer and every server sees: 32 bpp, depth 24, little-endian,
// true colour, maxima 255, red, green and blue shifts 0, 8 and 16.
extern const std::array<std::byte, 16> kRelayPixelFormat;

// One VNC session toward one server.
class Remote final : public engine::Handle {
 public:
  ~Remote() override;
  Remote(const Remote&) = delete;
  Remote& operator=(const Remote&) = delete;

  engine::Capabilities Capabilities() override;
  // Records the outcome "closed".
  Status Close() override;
  std::shared_ptr<engine::OutcomeQueue> Done() override { return done_; }
  engine::Surface Surface() override { return std::string(engine::kSurfaceCanvas); }
  // Fired once the outcome is recorded.
  const sync::Signal& Closed() const { return closed_; }

  // Records the session's outcome once: closes the transport, sends the outcome, closes the
  // queue and fires Closed. The first call returns the transport's close error; later calls do
  // nothing.
  Status closeOutcome(std::string_view code);

  // The RFB connection (the TLS connection after VeNCrypt) and the raw one beneath.
  Conn& conn() { return *conn_; }
  Conn& transport() { return *transport_; }
  // Takes the connection for serving; true exactly once.
  bool TakeServing();

  // The local viewer handshake announcing this remote's own ServerInit.
  Status AcceptLocal(const Context& ctx, Conn& local);
  // Relays between one local viewer and the server until either ends (see relay.cc); the
  // session's outcome is recorded on the way out. A remote is served once.
  Status Serve(const Context& ctx, std::shared_ptr<Conn> local, const RelayPolicy& policy);
  // Runs fn once the outcome is recorded (at once when it already is).
  void AfterClose(std::function<void()> fn);

  ServerInit Init;
  rfbproxy::Security Security;

 private:
  friend struct Handshake;
  explicit Remote(std::shared_ptr<Conn> conn, rfbproxy::Diagnostic diagnostic);

  rfbproxy::Diagnostic diagnostic_;
  std::shared_ptr<engine::OutcomeQueue> done_;
  sync::Signal closed_;
  std::shared_ptr<Conn> transport_;
  std::atomic<uint32_t> serving_{0};
  std::shared_ptr<Conn> conn_;
  std::once_flag once_;
  Status first_close_;
  std::mutex hook_mu_;
  std::function<void()> after_close_;
  bool hook_done_ = false;
  std::unique_ptr<std::stop_callback<std::function<void()>>> after_;
};

// The handshake over a caller-dialled connection (owned by the call: closed on failure).
Result<std::shared_ptr<Remote>> Connect(const Context& ctx, std::unique_ptr<Conn> conn, Options options);
// The handshake through a link session's owned endpoint, the link as the secure transport.
Result<std::shared_ptr<Remote>> ConnectOverRuri(const Context& ctx,
                                                std::shared_ptr<ruri::OwnedProtocolEndpoint> endpoint,
                                                Options options);
// The handshake both share.
Result<std::shared_ptr<Remote>> connect(const Context& ctx, std::unique_ptr<Conn> conn, bool over_link,
                                        Options options);

struct Selection {
  uint8_t Type = 0;
  bool needs_consent = false;
};
// The security type to use among those offered.
Result<Selection> Select(std::string_view policy, ByteView offered, bool password_available, bool server_name_set,
                         bool over_link);

// The RFB 3.8 server handshake toward a local viewer, offering security type None only and
// announcing init; 15 s in all.
Status acceptLocal(const Context& ctx, Conn& local, const ServerInit& init);

// Whether a relay policy's encodings are acceptable.
bool validRelayPolicy(const RelayPolicy& policy);
// The encodings the server is told of: the candidates (the policy's, else 16, 6, 1, 0, then the
// Cursor and DesktopSize pseudo-encodings) that the viewer also asked for, in candidate order,
// with Raw always among them.
std::vector<int32_t> RewriteEncodings(const std::vector<int32_t>& preferred, const std::vector<int32_t>& viewer);

// Reads and validates ServerInit.
Result<ServerInit> readInitDiagnostic(const Context& ctx, Conn& conn, const Diagnostic& diagnostic);


}  // namespace kiv::clients::rfbproxy
