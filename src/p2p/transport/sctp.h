// SCTP over DTLS (usrsctp in its AF_CONN mode, the packets carried by the caller) and the
// data-channel establishment protocol of RFC 8832 on top: the creating side sends
// DATA_CHANNEL_OPEN on a stream of its parity (even for the DTLS client, odd for the server),
// the other side answers DATA_CHANNEL_ACK; messages are binary (PPID 53, 57 when empty). A
// channel of partial reliability that the peer opens is refused alone: its stream is reset, and
// what the peer sent on it before it saw that is passed over. Once both ends have reset a stream
// (its channel closed, or refused), the peer may open a channel on it again.
//
// Inbound messages wait for their reader in a queue of at most kReceiveQueueBytes, each message
// charged its payload and never less than kQueuedMessageMinBytes: beyond it the association stops
// taking data from SCTP, whose receive window then stops the peer.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>

#include "base/bytes/bytes.h"
#include "base/error/error.h"
#include "p2p/transport/stack.h"

struct socket;  // usrsctp's

namespace kiv::p2p::transport::sctp {

const Error& ErrProtocol();         // "transport: data channel protocol violation"
const Error& ErrMessageTooLarge();  // "transport: message too large"
const Error& ErrAssociation();      // "transport: sctp association failed"

inline constexpr std::uint64_t kMaxMessageBytes = 262144;   // what this end accepts
inline constexpr std::uint64_t kReceiveQueueBytes = 1 << 20;
// The largest packet the association sends: one DTLS record of it (13 bytes of header, 8 of
// explicit nonce and 16 of tag with AES-GCM, the most of the suites offered) fills a 1200-byte
// datagram, the link's size for every datagram.
inline constexpr std::size_t kDatagramBytes = 1200;
inline constexpr std::size_t kMaxPacketBytes = kDatagramBytes - 37;
// What one queued message costs against kReceiveQueueBytes at the least: each holds a buffer and
// a queue slot whatever its payload, so a peer of empty or one-byte messages fills the queue too.
inline constexpr std::uint64_t kQueuedMessageMinBytes = 256;
constexpr std::uint64_t QueueCharge(std::uint64_t payload) { return std::max(payload, kQueuedMessageMinBytes); }

// The CRC32c of one SCTP packet with its checksum field taken as zero: the value whose
// little-endian bytes the packet's checksum field (bytes 8 to 11) must hold. 0 for a packet
// shorter than the common header.
std::uint32_t PacketChecksum(ByteView packet);
// The same, by the processor's CRC32 instruction where it has one (instruction), or by table.
std::uint32_t PacketChecksumWith(ByteView packet, bool instruction);

class Association;

// One data channel: both faces of the channel seam.
// A channel made before its association exists waits for Association::Adopt.
class Channel final : public stack::StackChannel, public std::enable_shared_from_this<Channel> {
 public:
  Channel(std::string label, bool ordered);
  ~Channel() override;
  const std::string& label() const override { return label_; }
  bool ordered() const { return ordered_; }
  std::uint16_t id() const {
    std::lock_guard lock(mu_);
    return id_;
  }

  // Runs once the channel is open (at once, on the caller's thread, when it already is).
  void OnOpen(std::function<void()> fn) override;
  bool IsOpen() const;

  Result<std::size_t> Read(std::span<std::byte> buf) override;
  Result<std::size_t> Write(ByteView message) override;
  Status Close() override;
  std::uint64_t BufferedAmount() const override;
  void SetBufferedAmountLowThreshold(std::uint64_t threshold) override;
  void OnBufferedAmountLow(std::function<void()> handler) override;

 private:
  friend class Association;
  enum class State { kConnecting, kOpen, kClosing, kClosed };
  // Called by the association (never with its lock held by the caller of these).
  void Opened();
  void Deliver(Bytes message);
  void RemoteClosed();
  // Both ends have asked to reset the stream: the peer may open a channel on it again.
  bool Ended() const;
  void MarkFailed();
  void FireLow(std::uint64_t before);
  std::uint64_t QueuedLocked() const;

  std::shared_ptr<Association> Assoc() const;

  const std::string label_;
  const bool ordered_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::weak_ptr<Association> assoc_;   // guarded by mu_
  std::uint16_t id_ = 0;               // set by Adopt, before the association uses the channel
  State state_ = State::kConnecting;
  bool remote_closed_ = false;
  std::deque<Bytes> inbound_;          // guarded by mu_
  std::uint64_t inbound_bytes_ = 0;    // guarded by mu_
  struct Out {
    std::uint32_t ppid;
    Bytes data;
    bool counted;  // counts in the buffered amount (control messages do not)
  };
  std::deque<Out> outbound_;           // not yet taken by SCTP; guarded by mu_
  std::uint64_t outbound_bytes_ = 0;   // guarded by mu_
  std::uint64_t in_flight_ = 0;        // taken by SCTP, not known acknowledged; guarded by mu_
  std::uint64_t threshold_ = 0;        // guarded by mu_
  std::shared_ptr<std::function<void()>> on_low_;  // guarded by mu_
  std::vector<std::function<void()>> on_open_;     // guarded by mu_
  bool local_closed_ = false;          // Close ran on this end; guarded by mu_
  bool failed_ = false;                // the association ended under it; guarded by mu_
  bool open_sent_ = false;             // DATA_CHANNEL_OPEN queued; guarded by mu_
  bool reset_sent_ = false;            // guarded by mu_
};

class Association : public std::enable_shared_from_this<Association> {
 public:
  struct Hooks {
    std::function<void(ByteView)> send;                   // one SCTP packet to the DTLS layer
    std::function<void(std::function<void()>)> post;      // runs work later on the stack's thread
    std::function<void(std::shared_ptr<Channel>)> on_channel;  // a channel the peer opened
    std::function<void()> on_established;
    std::function<void(const Error&)> on_fail;            // the association ended or was aborted
  };
  // dtls_client picks the stream parity; remote_max_message is the peer's max-message-size
  // (0 means no limit); heartbeat is the SCTP heartbeat interval.
  static Result<std::shared_ptr<Association>> New(bool dtls_client, std::uint16_t local_port, std::uint16_t remote_port,
                                                  std::uint64_t remote_max_message, std::chrono::milliseconds heartbeat,
                                                  Hooks hooks);
  ~Association();

  // Starts the association (after the DTLS handshake); on the stack's thread.
  Status Connect();
  // One decrypted SCTP packet; on the stack's thread.
  void Input(ByteView packet);
  // A channel of this side; it opens once the association is up and the peer acknowledged it.
  Result<std::shared_ptr<Channel>> CreateChannel(const std::string& label, bool ordered);
  // Takes a channel made before the association: gives it a stream id of this side's parity.
  Status Adopt(const std::shared_ptr<Channel>& ch);
  // Aborts the association and closes every channel.
  void Close();
  // SCTP's smoothed round-trip time on the path, in milliseconds, as last seen; 0 before.
  std::uint32_t SmoothedRTTMs() const { return srtt_ms_.load(); }
  // One round of the stall watch, on the stack's thread at the stack's monitor interval. SCTP
  // can be left with data the peer never acknowledged and no retransmission timer running: its
  // timer expires while every chunk in flight went out less than a retransmission time-out ago
  // (the acknowledgements of all of them were lost), it marks none for retransmission and arms
  // no new timer, and with the congestion window full nothing else is sent, so the peer, which
  // has nothing to answer, stays silent. When SCTP holds unacknowledged data and since the last
  // round no acknowledgement came in and no data went out, the last packet of data is sent
  // again: the peer answers a duplicate with an acknowledgement at once, which either
  // acknowledges what is in flight or reports the gaps that SCTP then retransmits.
  void WatchProgress();

 private:
  friend class Channel;
  friend struct AssociationTesting;  // a hostile peer's raw messages, in tests
  Association(bool dtls_client, std::uint16_t local_port, std::uint16_t remote_port, std::uint64_t remote_max,
              Hooks hooks);
  void Output(ByteView packet);
  void ScheduleEvents();
  void HandleEvents();    // stack thread
  void Receive();         // stack thread
  void Flush();           // stack thread
  void HandleNotification(ByteView n);
  void HandleMessage(std::uint16_t sid, std::uint32_t ppid, Bytes data);
  void HandleDCEP(std::uint16_t sid, ByteView data);
  void Refuse(std::uint16_t sid);
  void Abort(const Error& why);
  void ResetStream(std::uint16_t sid);
  void Consumed(std::uint64_t n);
  bool SendRaw(std::uint16_t sid, std::uint32_t ppid, bool ordered, ByteView data, int* err);
  void RefreshInFlight();
  // Bounds every channel's bytes in flight by `bound` and lets each fire its low-water callback.
  void ClampInFlight(std::uint64_t bound);
  // Marks the association closed, closes the socket and fails every channel; false when it was
  // already closed.
  bool CloseOnce();
  // The socket, taken out of use once every call into SCTP on it has returned.
  struct ::socket* TakeSocket();
  std::optional<std::uint32_t> OutstandingChunks(std::uint32_t* fragment = nullptr);
  std::optional<std::uint64_t> HeldBytes();
  void SendOpen(const std::shared_ptr<Channel>& ch);
  static int OutputThunk(void* addr, void* buffer, std::size_t length, std::uint8_t tos, std::uint8_t set_df);
  static void UpcallThunk(struct ::socket* sock, void* arg, int flags);

  const bool dtls_client_;
  const std::uint16_t local_port_, remote_port_;
  const std::uint64_t remote_max_;
  const Hooks hooks_;
  std::uintptr_t token_ = 0;
  // The stall watch's view of the packets: Output runs on the stack's thread and on SCTP's timer
  // thread, Input on the stack's thread.
  std::mutex watch_mu_;
  Bytes last_data_packet_;                   // header and DATA chunks; guarded by watch_mu_
  Bytes kept_;                               // the next one, being copied; guarded by watch_mu_
  std::uint64_t data_packets_out_ = 0;       // guarded by watch_mu_
  std::atomic<std::uint64_t> acks_in_{0};    // packets from the peer with an acknowledgement
  std::uint64_t watched_data_out_ = 0;       // stack thread only
  std::uint64_t watched_acks_in_ = 0;        // stack thread only
  bool watched_ = false;                     // stack thread only
  // Closed from the caller's thread while the loop thread may still be inside SCTP with it (a
  // packet's input, a flush): each call into SCTP on the socket holds sock_mu_ shared, and the
  // close takes the socket under it exclusively, so SCTP never frees it on two threads at once.
  std::shared_mutex sock_mu_;
  std::atomic<struct ::socket*> sock_{nullptr};

  mutable std::mutex mu_;
  std::map<std::uint16_t, std::shared_ptr<Channel>> channels_;  // guarded by mu_
  std::map<std::uint16_t, Bytes> partial_;                      // stack thread only
  std::set<std::uint16_t> refused_;  // refused channels' streams, until the peer resets them; stack thread
  Bytes recv_buf_;                                              // stack thread only
  bool connect_called_ = false;                                 // stack thread only
  std::atomic<std::uint32_t> srtt_ms_{0};
  Bytes notification_;                                          // stack thread only
  bool established_ = false;                                    // guarded by mu_
  bool closed_ = false;                                         // guarded by mu_
  bool events_scheduled_ = false;                               // guarded by mu_
  bool receive_paused_ = false;                                 // guarded by mu_
  std::uint16_t next_id_ = 0;                                   // guarded by mu_
  std::uint64_t inbound_total_ = 0;                             // guarded by mu_
};

}  // namespace kiv::p2p::transport::sctp
