// The signalling wire: what a link runtime holds while it talks to the signalling service. One
// connection, a read task that turns received messages into a bounded queue (Incoming, 128
// entries: a full queue stops reading, nothing is dropped), serialised sends of v1 records,
// guarded sends of v3 session frames and an orderly close. The host's v3 signalling channel is
// wrapped as the same wire (the external form), so both kinds are consumed through one queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/queue.h"
#include "base/sync/signal.h"
#include "p2p/outbound/policy.h"
#include "p2p/ruzozarwirev3/message.h"
#include "p2p/signal/client.h"
#include "p2p/signal/envelope.h"
#include "p2p/signal/messages.h"
#include "p2p/signal/owner.h"

namespace kiv::p2p::sigwire {

inline constexpr std::size_t kIncomingCapacity = 128;

// One queue entry: a received message, or (the last entry, alone) why reading stopped.
struct Msg {
  std::uint64_t Sequence = 0;  // the diagnostics receive sequence; 0 without a trace or with Err
  signal::Envelope Env;
  SecretText Data;  // the whole message as received (it may carry a token or a credential)
  std::optional<Error> Err;
};

// What the external form's source delivers: one raw v3 frame, or the source's failure.
struct ExternalV3Inbound {
  std::string Raw;
  std::optional<Error> Err;
};

const Error& ErrLegacySendRefused();   // "sigwire: legacy send refused on external v3 wire"
const Error& ErrV3Unavailable();       // "sigwire: v3 session transport unavailable"
const Error& ErrV3Closed();            // "sigwire: v3 session transport closed"
const Error& ErrV3CancelType();        // "sigwire: refused v3 cancellation type"
const Error& ErrV3CancelSchema();      // "sigwire: refused v3 cancellation schema"
const Error& ErrV3Frame();             // "sigwire: refused v3 session frame"
const Error& ErrV3Schema();            // "sigwire: refused v3 session schema"
const Error& ErrV3Envelope();          // "sigwire: refused v3 session envelope"
// "sigwire: refused v3 session type %q" and "sigwire: wire.send: unsupported message type %T".
inline constexpr std::string_view kRefusedV3Type = "sigwire: refused v3 session type ";
inline constexpr std::string_view kUnsupportedSend = "sigwire: wire.send: unsupported message type ";
// The end of the external source: reading stopped because the source closed.
const Error& ErrEndOfStream();  // "EOF"

// The records Send accepts.
template <class R>
inline constexpr bool kSendable =
    std::is_same_v<R, signal::Hello> || std::is_same_v<R, signal::Register> ||
    std::is_same_v<R, signal::RegisterPairingWindow> || std::is_same_v<R, signal::Connect> ||
    std::is_same_v<R, signal::Offer> || std::is_same_v<R, signal::Candidate> ||
    std::is_same_v<R, signal::Resume> || std::is_same_v<R, signal::Bye> ||
    std::is_same_v<R, signal::LeaseRenew> || std::is_same_v<R, signal::Report> ||
    std::is_same_v<R, signal::PakeLeg> || std::is_same_v<R, signal::PairClaim> ||
    std::is_same_v<R, signal::PairClaimAccept> || std::is_same_v<R, signal::ApprovalRequest> ||
    std::is_same_v<R, signal::ApprovalResponse> || std::is_same_v<R, signal::AccessDeviceCommitted> ||
    std::is_same_v<R, signal::AccessDeviceSync> || std::is_same_v<R, signal::AccessDeviceWatch> ||
    std::is_same_v<R, signal::AccessManagement>;

// A type's name as errors print it ("signal.ConnectOK" for a catalogue record).
std::string TypeName(const std::type_info& type);

// Whether a decoded JSON document passes the session-wire contract entry (the default
// registry's check).
using SessionSchema = std::function<bool(std::string_view frame)>;
bool DefaultSessionSchema(std::string_view frame);

class Wire {
 public:
  ~Wire();
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;

  // The queue of received messages: the only way consumers read the wire. Never closed.
  sync::BoundedQueue<Msg>& Incoming() { return incoming_; }
  // Fired when the read task of a dialled wire ends.
  const sync::Signal& ReadDone() const { return read_done_; }
  // Fired when the external reader has ended.
  const sync::Signal& ExternalV3Done() const { return external_done_; }

  // Sends one v1 record through the client under the send lock. Records other than the accepted
  // ones fail with the unsupported-type error; the external form refuses every send.
  template <class R>
  Status Send(const Context& ctx, const R& record) {
    if (!client_) return Fail(ErrLegacySendRefused());
    if constexpr (kSendable<R>) {
      std::lock_guard lock(send_mu_);
      return client_->Send(ctx, record);
    } else {
      return Fail(Error::New(std::string(kUnsupportedSend) + TypeName(typeid(R))));
    }
  }

  // Checks and sends one v3 session frame under the send lock: a decoded v3 link message (only a
  // "session-cancel-v3"), or any record that encodes to an "answer-v3" or "candidate-v3" frame
  // passing the session-wire contract.
  Status SendSessionV3(const Context& ctx, const ruzozarwirev3::Message& message);
  template <class R>
  Status SendSessionV3(const Context& ctx, const R& record) {
    auto bytes = json::EncodeCanonical(record);
    if (!bytes) return SendSessionFrame(ctx, std::nullopt);
    return SendSessionFrame(ctx, *bytes);
  }

  // Closes once: a dialled wire closes its client with 1000 (the read task then ends on its
  // failed read); the external form stops its reader, closes the channel and waits for the
  // reader. Safe on no wire and any number of times.
  void Close();
  // Close, then wait until the read task has ended.
  void CloseAndWait();
  // Shuts down the transport owner of the wire's client, when it has one.
  void ShutdownTransport();

  // Replaces the session-wire contract check (tests only).
  void SetSessionSchemaForTesting(SessionSchema schema) { schema_ = std::move(schema); }

 private:
  friend struct WireAccess;
  Wire();
  Status SendSessionFrame(const Context& ctx, const std::optional<std::string>& frame);
  void ReadLoop(Context ctx);
  void ExternalLoop(std::function<std::optional<ExternalV3Inbound>(const Context&)> next);

  std::unique_ptr<signal::Client> client_;
  std::function<Status(const Context&, std::string_view)> send_v3_;
  std::function<void()> close_fn_;
  std::once_flag close_once_;
  std::mutex send_mu_;
  bool closed_ = false;  // guarded by send_mu_
  sync::BoundedQueue<Msg> incoming_{kIncomingCapacity};
  sync::Signal read_done_;
  sync::Signal external_done_;
  std::optional<std::pair<Context, Canceler>> task_ctx_;  // the read task's context
  std::optional<std::pair<Context, Canceler>> external_stop_;
  std::function<void()> on_task_end_;
  SessionSchema schema_ = DefaultSessionSchema;
  std::jthread task_;
  bool external_ = false;
};

struct Dialed {
  std::unique_ptr<Wire> wire;
  Bytes nonce;  // the challenge nonce
};

// Dials, sends Hello with the token, and starts the read task under ctx. Failures read
// "sigwire: dial: %w" and "sigwire: hello: %w".
Result<Dialed> Dial(const Context& ctx, std::string_view url, std::string_view token, const outbound::Policy& policy);
// The same under a transport owner: the wire's context also ends with the owner's; failures are
// returned unchanged; the diagnostics trace of ctx gets the dial and hello rows.
Result<Dialed> DialOwned(const Context& ctx, std::string_view url, std::string_view token,
                         std::shared_ptr<signal::TransportOwner> owner, const outbound::Policy& policy);
// Dials and starts the read task without a hello: the caller proves itself in its first message.
Result<Dialed> DialChallengeOnly(const Context& ctx, std::string_view url, const outbound::Policy& policy);

// The host's v3 signalling channel as a wire: `next` yields the channel's inbound items (none
// once the source has closed) and must end its wait when its context ends; `send_v3` and
// `close` are the channel's own.
std::unique_ptr<Wire> NewExternalV3Wire(std::function<std::optional<ExternalV3Inbound>(const Context&)> next,
                                        std::function<Status(const Context&, std::string_view)> send_v3,
                                        std::function<void()> close);

// ---- Between signalling and the WebRTC agent

// An ICE candidate as it travels: the candidate-initialisation record.
struct ICECandidate {
  std::string Candidate;
  json::Field<std::string> SdpMid;
  json::Field<std::uint16_t> SdpMLineIndex;
  json::Field<std::string> UsernameFragment;
  bool operator==(const ICECandidate&) const = default;
  static const json::LenientMembers<ICECandidate>& Members();
};

// Its JSON text (absent optional members as null), and its lenient reading.
Result<std::string> CandidateJSON(const ICECandidate& c);
Result<ICECandidate> ParseCandidate(std::string_view json);

// What a candidate sink hands remote candidates to (the WebRTC agent).
class CandidateAgent {
 public:
  virtual ~CandidateAgent() = default;
  virtual Status AddRemoteCandidate(const ICECandidate& c) = 0;
};

// Holds remote candidates until the agent is ready.
// The most candidates a sink keeps before it is ready: as many as a peer connection takes from its
// peer; the agent would refuse any beyond them.
inline constexpr std::size_t kMaxPendingCandidates = 256;

class CandSink {
 public:
  explicit CandSink(CandidateAgent* agent) : agent_(agent) {}
  // Tells OnRemote (outside the lock), then hands the candidate to the agent when ready, else
  // keeps it (the first kMaxPendingCandidates; later ones are dropped, so a peer cannot grow the
  // sink while the answer is awaited).
  void Add(const ICECandidate& c);
  // Marks the sink ready and hands the kept candidates to the agent in arrival order.
  void Open();
  std::function<void(const ICECandidate&)> OnRemote;

 private:
  std::mutex mu_;
  CandidateAgent* agent_;
  bool ready_ = false;                  // guarded by mu_
  std::vector<ICECandidate> pending_;   // guarded by mu_
};

// One ICE server entry of the agent's configuration. Prints redacted: it may hold a TURN
// credential.
struct ICEServer {
  KIV_REDACTED_AS(ICEServer, "sigwire.ICEServer")
  std::vector<std::string> URLs;
  std::string Username;
  SecretText Credential;
  bool operator==(const ICEServer&) const = default;
};

// One entry per non-empty STUN URL, then one for the TURN block's URLs that serve `transport`
// (every URL when it is empty), with the block's username and credential.
std::vector<ICEServer> ICEServers(const std::vector<std::string>& stun_urls, const signal::TurnBlock* turn,
                                  std::string_view transport);
// Whether a TURN URL serves the transport ("tcp", "tls", "udp"; empty matches every URL).
bool MatchesTurnTransport(std::string_view url, std::string_view transport);

// The jittered back-off between signalling reconnects: d - d/4 + (now mod d/2), within 75% and
// just under 125% of d, with now the clock's wall time in nanoseconds; a result beyond the
// largest duration is the largest duration.
Duration BackoffJitter(Duration d, const Clock& clock);

// A received message decoded leniently into its record; a decoding failure gives whatever
// decoded (an empty record where nothing did).
template <class R>
R UnmarshalOr(std::string_view message) {
  R out;
  (void)json::DecodeLenient(message, out);
  return out;
}

// Envelope constructors for the type texts the link runtimes send.
signal::Envelope HelloEnv();
signal::Envelope RegisterEnv();
signal::Envelope RegisterPairingWindowEnv();
signal::Envelope ConnectEnv();
signal::Envelope OfferEnv(std::string_view sid);
signal::Envelope AnswerEnv(std::string_view sid);
signal::Envelope CandEnv(std::string_view sid);
signal::Envelope ByeEnv(std::string_view sid);
signal::Envelope LeaseRenewEnv(std::string_view sid);
signal::Envelope ReportEnv(std::string_view sid);
signal::Envelope ResumeEnv(std::string_view sid);
signal::Envelope ApprovalRequestEnv(std::string_view sid);
signal::Envelope ApprovalResponseEnv(std::string_view sid);
signal::Envelope PakeLegEnv(std::string_view leg_type);
signal::Envelope PairClaimEnv();
signal::Envelope PairClaimAcceptEnv();

}  // namespace kiv::p2p::sigwire
