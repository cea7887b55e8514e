// The data-channel stack behind the agent: one peer connection with ICE (STUN, TURN over UDP and
// TCP), DTLS 1.2 and SCTP data channels. The agent uses only this interface, so another stack
// can stand in for it; the one built here is libnice, OpenSSL and usrsctp (stack.cc).
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "base/secret/secret_text.h"
#include "p2p/outbound/conn.h"
#include "p2p/sigwire/wire.h"
#include "p2p/transport/channel.h"
#include "p2p/transport/sdp.h"

namespace kiv::p2p::transport::stack {

const Error& ErrTooManyCandidates();  // "transport: too many remote candidates"

// The remote candidates one peer connection takes, those of the description included; far above
// what any real peer gathers.
inline constexpr std::size_t kMaxRemoteCandidates = 256;

// ICE candidate types: 1 host, 2 srflx, 3 prflx, 4 relay; 0 unknown.
enum class CandidateType : int { kUnknown = 0, kHost = 1, kSrflx = 2, kPrflx = 3, kRelay = 4 };
CandidateType CandidateTypeFromText(std::string_view type);

// Peer-connection states, numbered as the standard numbers them; the numbers are what the
// agent's owner is told.
enum class PeerState : int {
  kNew = 1,
  kConnecting = 2,    // remote candidates are being checked, or a silent path was heard again
  kConnected = 3,     // the DTLS handshake completed over the selected path
  kDisconnected = 4,  // a connected path stayed silent for the disconnected time-out
  kFailed = 5,        // the path or a handshake failed, or no path came up in time; final but for closing
  kClosed = 6,        // the connection was closed; final
};

// The peer connection's one transition function: the state a proposed change leads to, or none
// where it is not taken (the state stays and nothing is reported): a change to the state it is
// in, any change out of closed, and out of failed any change but to closed.
std::optional<PeerState> PeerTransition(PeerState current, PeerState proposed);

struct Candidate {
  std::string id;
  CandidateType type = CandidateType::kUnknown;
  std::string protocol;  // "udp" or "tcp"
  std::string address;
  std::uint16_t port = 0;
  bool operator==(const Candidate&) const = default;
};

struct CandidatePair {
  Candidate local;
  Candidate remote;
};

// The statistics entry types the stack reports, each with its one text, the one an entry's `type`
// holds. A report may hold entries of other types, which no value names.
enum class StatsType : std::uint8_t {
  kLocalCandidate,   // "local-candidate"
  kRemoteCandidate,  // "remote-candidate"
  kCandidatePair,    // "candidate-pair"
};
std::string_view StatsTypeText(StatsType type);
// The type a text names, if any.
std::optional<StatsType> StatsTypeOf(std::string_view text);

// The states of an ICE candidate pair, each with its one text, the one a pair entry's `state`
// holds. The stack reports its selected pair as succeeded, or failed once the connection failed.
enum class PairState : std::uint8_t {
  kFrozen,      // "frozen"
  kWaiting,     // "waiting"
  kInProgress,  // "in-progress"
  kFailed,      // "failed"
  kSucceeded,   // "succeeded"
};
std::string_view PairStateText(PairState state);
// The state a text names, if any.
std::optional<PairState> PairStateOf(std::string_view text);

// One statistics entry: an ICE candidate (StatsType kLocalCandidate, kRemoteCandidate) or an ICE
// candidate pair (kCandidatePair); the texts are those of the standard statistics report.
struct StatsEntry {
  std::string type;  // a StatsType's text, or another type's
  std::string id;
  CandidateType candidate_type = CandidateType::kUnknown;  // candidates
  std::string state;                                       // pairs: a PairState's text
  bool nominated = false;
  std::string local_candidate_id, remote_candidate_id;
  double current_round_trip_time = 0;  // seconds
  std::uint64_t bytes_sent = 0, bytes_received = 0;
  // pairs: datagrams both ways, and the calls that handed the sent ones over (to the kernel, or
  // one datagram each to the ICE library)
  std::uint64_t packets_sent = 0, packets_received = 0, send_calls = 0;
};
using StatsReport = std::map<std::string, StatsEntry>;

struct Fingerprint {
  std::string algorithm;  // "sha-256"
  std::string value;      // upper-case pairs joined by ":"
};

struct ICEServer {
  std::vector<std::string> urls;
  std::string username;
  SecretText credential;  // wiped when let go, like the signalled record it comes from
};

// Dials the relay connection of a TURN-over-TLS server (network "tcp", the relay's
// "host:port"); the stack then speaks TURN over the returned stream as over TCP.
using StreamDialer = std::function<Result<std::unique_ptr<outbound::Conn>>(std::string_view network, std::string_view address)>;

enum class LogLevel { kTrace, kDebug, kInfo, kWarn, kError };

struct Settings {
  std::vector<ICEServer> ice_servers;
  bool relay_only = false;
  bool include_loopback = false;
  std::uint16_t port_min = 0, port_max = 0;  // both 0: any port
  Duration disconnected_timeout = std::chrono::seconds(5);
  Duration failed_timeout = std::chrono::seconds(10);
  Duration keep_alive_interval = std::chrono::seconds(2);
  Clock* clock = nullptr;        // the connection monitor's clock; the system clock when null
  StreamDialer stream_dialer;    // for "turns" relays; without it such relays are passed over
  std::function<void(LogLevel, std::string_view)> log;
};

// The channel as the stack hands it out: both faces of the seam, its label and its open event.
class StackChannel : public DetachedChannel, public DataChannel {
 public:
  virtual const std::string& label() const = 0;
  // Runs once the channel is open; at once when it already is.
  virtual void OnOpen(std::function<void()> fn) = 0;
  // Closes both faces.
  Status Close() override = 0;
};

// One peer connection. Every method may be called from any thread. Handlers run on the stack's
// own thread, one at a time, never inside a call of this interface. Close must be called: the
// connection's thread keeps it until then. Close does not wait for a handler under way, which
// may still finish after it returns.
class PeerConnection {
 public:
  static Result<std::shared_ptr<PeerConnection>> New(Settings settings);
  virtual ~PeerConnection() = default;

  virtual Result<std::shared_ptr<StackChannel>> CreateDataChannel(const std::string& label, bool ordered) = 0;
  virtual Result<SessionDescription> CreateOffer() = 0;
  virtual Result<SessionDescription> CreateAnswer() = 0;
  virtual Status SetLocalDescription(const SessionDescription& d) = 0;
  virtual Status SetRemoteDescription(const SessionDescription& d) = 0;
  virtual std::optional<SessionDescription> LocalDescription() const = 0;
  // A remote candidate in its initialisation form. Candidates of another ufrag, the empty
  // end-of-candidates form and multicast-DNS names are passed over; ones that come before the
  // remote description wait for it. Past kMaxRemoteCandidates, ErrTooManyCandidates.
  virtual Status AddICECandidate(const sigwire::ICECandidate& c) = 0;

  // Each local candidate (none at the end of gathering: the stack does not report it).
  virtual void OnICECandidate(std::function<void(const sigwire::ICECandidate&)> fn) = 0;
  virtual void OnConnectionStateChange(std::function<void(PeerState)> fn) = 0;
  virtual void OnDataChannel(std::function<void(std::shared_ptr<StackChannel>)> fn) = 0;
  // Each pair ICE selects, on the connection's loop thread, once it is SelectedPair's.
  virtual void OnSelectedPairChange(std::function<void(const CandidatePair&)> fn) = 0;

  virtual std::vector<Fingerprint> LocalFingerprints() const = 0;
  // The DER of the certificate the peer presented, once the handshake saw it.
  virtual std::optional<Bytes> RemoteCertificate() const = 0;
  // Whether ICE has started (a local description was applied).
  virtual bool ICEStarted() const = 0;
  virtual std::optional<CandidatePair> SelectedPair() const = 0;
  virtual StatsReport GetStats() const = 0;
  virtual Status Close() = 0;
  // After Close: waits until every handler has returned and none will run again. At once when
  // called from a handler.
  virtual void AwaitStopped() = 0;
};

// Sends out[from, to_end) to `to` on the plain UDP socket `fd` in as few system calls as the
// kernel takes: a run of datagrams of one size (the last may be shorter) as one send the kernel
// segments, while `segmenting` holds (cleared for good once the kernel refuses to segment), the
// rest in batches. How many it took care of: it stops early only on an error a single send might
// not have. A full send buffer drops a datagram as a single send would. `sent` grows by the
// bytes the kernel took, `calls` (when given) by the system calls made.
std::size_t SendUDP(int fd, const sockaddr_storage& to, socklen_t to_len, const std::vector<Bytes>& out,
                    std::size_t from, std::size_t to_end, bool& segmenting, std::atomic<std::uint64_t>& sent,
                    std::atomic<std::uint64_t>* calls = nullptr);

}  // namespace kiv::p2p::transport::stack
