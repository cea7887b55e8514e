#include "p2p/transport/sctp.h"

#include <arpa/inet.h>
#include <usrsctp.h>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

#include <array>
#include <cerrno>
#include <cstring>

namespace kiv::p2p::transport::sctp {

const Error& ErrProtocol() {
  static const Error e = Error::New("transport: data channel protocol violation");
  return e;
}
const Error& ErrMessageTooLarge() {
  static const Error e = Error::New("transport: message too large");
  return e;
}
const Error& ErrAssociation() {
  static const Error e = Error::New("transport: sctp association failed");
  return e;
}

namespace {

const Error& ErrNotOpen() {
  static const Error e = Error::New("transport: data channel not open");
  return e;
}

constexpr std::uint32_t kPPIDControl = 50;
constexpr std::uint32_t kPPIDBinary = 53;
constexpr std::uint32_t kPPIDString = 51;
constexpr std::uint32_t kPPIDStringEmpty = 56;
constexpr std::uint32_t kPPIDBinaryEmpty = 57;
constexpr std::uint8_t kDCEPOpen = 0x03;
constexpr std::uint8_t kDCEPAck = 0x02;
constexpr std::uint8_t kChannelReliable = 0x00;
constexpr std::uint8_t kChannelReliableUnordered = 0x80;
// Partial reliability (limited retransmissions or lifetime), ordered or not: this end offers no
// such channel, and refuses one the peer opens.
constexpr std::uint8_t kChannelPartialRexmit = 0x01;
constexpr std::uint8_t kChannelPartialTimed = 0x02;
constexpr std::uint8_t kChannelUnorderedBit = 0x80;
constexpr std::size_t kReadChunk = 65536;

// usrsctp calls back with an address: the association's token, looked up here so that a
// callback racing with the association's end finds nothing instead of freed memory.
struct Registry {
  std::mutex mu;
  std::map<std::uintptr_t, std::weak_ptr<Association>> entries;
  std::uintptr_t next = 1;
};
Registry& Reg() {
  static Registry* r = new Registry();
  return *r;
}

// CRC32c (Castagnoli, reflected), without the final inversion.
constexpr std::uint32_t kCrc32cPolynomial = 0x82F63B78;

constexpr std::array<std::uint32_t, 256> Crc32cTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? (c >> 1) ^ kCrc32cPolynomial : c >> 1;
    table[i] = c;
  }
  return table;
}

std::uint32_t Crc32cBytewise(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
  static constexpr std::array<std::uint32_t, 256> kTable = Crc32cTable();
  for (std::size_t i = 0; i < n; ++i) crc = kTable[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
  return crc;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) std::uint32_t Crc32cInstruction(std::uint32_t crc, const std::uint8_t* p,
                                                                   std::size_t n) {
  std::uint64_t c = crc;
  for (; n >= 8; n -= 8, p += 8) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    c = _mm_crc32_u64(c, v);
  }
  auto c32 = static_cast<std::uint32_t>(c);
  for (; n > 0; --n, ++p) c32 = _mm_crc32_u8(c32, *p);
  return c32;
}
#endif

bool HasCrc32cInstruction() {
#if defined(__x86_64__)
  static const bool kHasInstruction = __builtin_cpu_supports("sse4.2");
  return kHasInstruction;
#else
  return false;
#endif
}

std::uint32_t Crc32cUpdate(std::uint32_t crc, const std::uint8_t* p, std::size_t n, bool instruction) {
#if defined(__x86_64__)
  if (instruction) return Crc32cInstruction(crc, p, n);
#endif
  return Crc32cBytewise(crc, p, n);
}

void StoreLittleEndian32(std::byte* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::byte>(v >> (8 * i));
}
std::uint32_t LoadLittleEndian32(const std::byte* at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= std::to_integer<std::uint32_t>(at[i]) << (8 * i);
  return v;
}

constexpr std::size_t kChecksumAt = 8;  // in the SCTP common header, after the ports and the tag
constexpr std::size_t kCommonHeaderBytes = 12;
constexpr std::uint8_t kChunkData = 0;
constexpr std::uint8_t kChunkSack = 3;
constexpr std::uint8_t kChunkNrSack = 16;

// Calls fn(kind, chunk) for each chunk of the packet, its padding included, until fn returns
// false or a chunk's length does not hold.
template <typename Fn>
void ForEachChunk(ByteView packet, Fn fn) {
  std::size_t at = kCommonHeaderBytes;
  while (at + 4 <= packet.size()) {
    const std::size_t length =
        (std::to_integer<std::size_t>(packet[at + 2]) << 8) | std::to_integer<std::size_t>(packet[at + 3]);
    if (length < 4 || length > packet.size() - at) return;
    const std::size_t padded = std::min((length + 3) & ~std::size_t{3}, packet.size() - at);
    if (!fn(std::to_integer<std::uint8_t>(packet[at]), packet.subspan(at, padded))) return;
    at += padded;
  }
}

bool HasAcknowledgement(ByteView packet) {
  bool found = false;
  ForEachChunk(packet, [&](std::uint8_t kind, ByteView) {
    found = kind == kChunkSack || kind == kChunkNrSack;
    return !found;
  });
  return found;
}

// The packet's common header and its DATA chunks only, into out (emptied when it has none); the
// checksum is left for the sender to fill in.
void KeepDataChunks(ByteView packet, Bytes& out) {
  out.clear();
  ForEachChunk(packet, [&](std::uint8_t kind, ByteView chunk) {
    if (kind != kChunkData) return true;
    if (out.empty()) out.assign(packet.begin(), packet.begin() + kCommonHeaderBytes);
    out.insert(out.end(), chunk.begin(), chunk.end());
    return true;
  });
}

void InitOnce(int (*output)(void*, void*, std::size_t, std::uint8_t, std::uint8_t)) {
  static std::once_flag once;
  std::call_once(once, [&] {
    usrsctp_init(0, output, nullptr);
    // The stack's own checksum is a byte-at-a-time table, a large share of each packet's cost:
    // the packets' CRC32c is made and checked here instead (PacketChecksum), the same on the wire.
    usrsctp_enable_crc32c_offload();
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    usrsctp_sysctl_set_sctp_asconf_enable(0);
    usrsctp_sysctl_set_sctp_auth_enable(1);
    usrsctp_sysctl_set_sctp_delayed_sack_time_default(20);
    // Retransmission times for a path of tens of milliseconds rather than SCTP's defaults for
    // telephony signalling: a lost packet is resent within a fraction of a second.
    usrsctp_sysctl_set_sctp_rto_min_default(200);
    usrsctp_sysctl_set_sctp_rto_initial_default(1000);
    usrsctp_sysctl_set_sctp_rto_max_default(10000);
    usrsctp_sysctl_set_sctp_init_rto_max_default(10000);
    usrsctp_sysctl_set_sctp_sendspace(1 << 20);
    usrsctp_sysctl_set_sctp_recvspace(1 << 20);
  });
}

}  // namespace

std::uint32_t PacketChecksumWith(ByteView packet, bool instruction) {
  if (packet.size() < kCommonHeaderBytes) return 0;
  const auto* p = reinterpret_cast<const std::uint8_t*>(packet.data());
  static constexpr std::uint8_t kZero[4] = {};
  instruction = instruction && HasCrc32cInstruction();
  std::uint32_t crc = Crc32cUpdate(0xFFFFFFFF, p, kChecksumAt, instruction);
  crc = Crc32cUpdate(crc, kZero, sizeof kZero, instruction);
  crc = Crc32cUpdate(crc, p + kCommonHeaderBytes, packet.size() - kCommonHeaderBytes, instruction);
  return ~crc;
}

std::uint32_t PacketChecksum(ByteView packet) { return PacketChecksumWith(packet, true); }

// ---- Channel

Channel::Channel(std::string label, bool ordered) : label_(std::move(label)), ordered_(ordered) {}

std::shared_ptr<Association> Channel::Assoc() const {
  std::lock_guard lock(mu_);
  return assoc_.lock();
}

Channel::~Channel() = default;

void Channel::OnOpen(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (state_ == State::kConnecting) {
      on_open_.push_back(std::move(fn));
      return;
    }
    if (state_ != State::kOpen) return;
  }
  fn();
}

bool Channel::IsOpen() const {
  std::lock_guard lock(mu_);
  return state_ == State::kOpen && !local_closed_;
}

void Channel::Opened() {
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard lock(mu_);
    if (state_ != State::kConnecting) return;
    state_ = State::kOpen;
    fns.swap(on_open_);
  }
  for (auto& f : fns) f();
}

void Channel::Deliver(Bytes message) {
  std::lock_guard lock(mu_);
  inbound_bytes_ += QueueCharge(message.size());
  inbound_.push_back(std::move(message));
  cv_.notify_all();
}

bool Channel::Ended() const {
  std::lock_guard lock(mu_);
  return remote_closed_ && reset_sent_;
}

void Channel::RemoteClosed() {
  std::lock_guard lock(mu_);
  remote_closed_ = true;
  cv_.notify_all();
}

// What the channel still held for sending can never be sent or acknowledged now: it is dropped
// and the buffered amount falls to zero, with the low event, so a writer waiting for the buffer
// to shrink wakes and its next write fails with the association's end, as a read does.
void Channel::MarkFailed() {
  std::uint64_t before;
  {
    std::lock_guard lock(mu_);
    before = QueuedLocked();
    failed_ = true;
    state_ = State::kClosed;
    on_open_.clear();
    outbound_.clear();
    outbound_bytes_ = 0;
    in_flight_ = 0;
    cv_.notify_all();
  }
  FireLow(before);
}

std::uint64_t Channel::QueuedLocked() const { return outbound_bytes_ + in_flight_; }

Result<std::size_t> Channel::Read(std::span<std::byte> buf) {
  Bytes msg;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return local_closed_ || !inbound_.empty() || remote_closed_ || failed_; });
    if (local_closed_) return Fail(ErrChannelClosed());
    if (inbound_.empty()) return Fail(remote_closed_ ? ErrEndOfStream() : ErrAssociation());
    msg = std::move(inbound_.front());
    inbound_.pop_front();
    inbound_bytes_ -= QueueCharge(msg.size());
  }
  if (auto a = Assoc()) a->Consumed(QueueCharge(msg.size()));
  if (msg.size() > buf.size()) return Fail(ErrShortBuffer());
  std::memcpy(buf.data(), msg.data(), msg.size());
  return msg.size();
}

Result<std::size_t> Channel::Write(ByteView message) {
  auto a = Assoc();
  if (!a) return Fail(ErrNotOpen());
  if (message.size() > kMaxMessageBytes || (a->remote_max_ != 0 && message.size() > a->remote_max_)) {
    return Fail(ErrMessageTooLarge());
  }
  {
    std::lock_guard lock(mu_);
    if (local_closed_ || remote_closed_) return Fail(ErrChannelClosed());
    if (failed_) return Fail(ErrAssociation());  // as a read would report it
    if (state_ != State::kOpen) return Fail(ErrNotOpen());
    outbound_.push_back(Out{message.empty() ? kPPIDBinaryEmpty : kPPIDBinary, Bytes(message.begin(), message.end()), true});
    outbound_bytes_ += message.size();
  }
  a->ScheduleEvents();
  return message.size();
}

Status Channel::Close() {
  {
    std::lock_guard lock(mu_);
    if (local_closed_) return Ok();
    local_closed_ = true;
    on_open_.clear();
    cv_.notify_all();
  }
  // What is queued still goes out; the stream is reset after it.
  if (auto a = Assoc()) a->ScheduleEvents();
  return Ok();
}

std::uint64_t Channel::BufferedAmount() const {
  std::lock_guard lock(mu_);
  return QueuedLocked();
}

void Channel::SetBufferedAmountLowThreshold(std::uint64_t threshold) {
  std::lock_guard lock(mu_);
  threshold_ = threshold;
}

void Channel::OnBufferedAmountLow(std::function<void()> handler) {
  std::lock_guard lock(mu_);
  on_low_ = handler ? std::make_shared<std::function<void()>>(std::move(handler)) : nullptr;
}

void Channel::FireLow(std::uint64_t before) {
  std::shared_ptr<std::function<void()>> fn;
  {
    std::lock_guard lock(mu_);
    if (before > threshold_ && QueuedLocked() <= threshold_) fn = on_low_;
  }
  if (fn) (*fn)();
}

// ---- Association

Association::Association(bool dtls_client, std::uint16_t local_port, std::uint16_t remote_port, std::uint64_t remote_max,
                         Hooks hooks)
    : dtls_client_(dtls_client), local_port_(local_port), remote_port_(remote_port), remote_max_(remote_max),
      hooks_(std::move(hooks)) {
  next_id_ = dtls_client ? 0 : 1;
  recv_buf_.resize(kReadChunk);
}

Association::~Association() {
  if (struct ::socket* s = TakeSocket(); s != nullptr) usrsctp_close(s);
  if (token_ != 0) {
    usrsctp_deregister_address(reinterpret_cast<void*>(token_));
    std::lock_guard lock(Reg().mu);
    Reg().entries.erase(token_);
  }
}

int Association::OutputThunk(void* addr, void* buffer, std::size_t length, std::uint8_t, std::uint8_t) {
  // The stack leaves the checksum to this end (its buffer is its own copy of the packet).
  if (length >= kCommonHeaderBytes) {
    const std::uint32_t sum = PacketChecksum(ByteView(static_cast<const std::byte*>(buffer), length));
    StoreLittleEndian32(static_cast<std::byte*>(buffer) + kChecksumAt, sum);
  }
  std::shared_ptr<Association> a;
  {
    std::lock_guard lock(Reg().mu);
    auto it = Reg().entries.find(reinterpret_cast<std::uintptr_t>(addr));
    if (it != Reg().entries.end()) a = it->second.lock();
  }
  if (a) a->Output(ByteView(static_cast<const std::byte*>(buffer), length));
  return 0;
}

void Association::UpcallThunk(struct ::socket*, void* arg, int) {
  std::shared_ptr<Association> a;
  {
    std::lock_guard lock(Reg().mu);
    auto it = Reg().entries.find(reinterpret_cast<std::uintptr_t>(arg));
    if (it != Reg().entries.end()) a = it->second.lock();
  }
  if (a) a->ScheduleEvents();
}

Result<std::shared_ptr<Association>> Association::New(bool dtls_client, std::uint16_t local_port, std::uint16_t remote_port,
                                                      std::uint64_t remote_max_message, std::chrono::milliseconds heartbeat,
                                                      Hooks hooks) {
  InitOnce(&Association::OutputThunk);
  auto a = std::shared_ptr<Association>(new Association(dtls_client, local_port, remote_port, remote_max_message, std::move(hooks)));
  {
    std::lock_guard lock(Reg().mu);
    a->token_ = Reg().next++;
    Reg().entries[a->token_] = a;
  }
  void* addr = reinterpret_cast<void*>(a->token_);
  usrsctp_register_address(addr);
  a->sock_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
  struct ::socket* s = a->sock_.load();
  if (s == nullptr) return Fail(ErrAssociation());
  usrsctp_set_upcall(s, &Association::UpcallThunk, addr);
  usrsctp_set_non_blocking(s, 1);
  linger lg{1, 0};
  usrsctp_setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
  int on = 1;
  usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof(on));
  usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_RECVRCVINFO, &on, sizeof(on));
  sctp_assoc_value reset{SCTP_FUTURE_ASSOC, SCTP_ENABLE_RESET_STREAM_REQ};
  usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &reset, sizeof(reset));
  for (std::uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SENDER_DRY_EVENT, SCTP_SHUTDOWN_EVENT,
                             SCTP_REMOTE_ERROR}) {
    sctp_event ev{SCTP_FUTURE_ASSOC, type, 1};
    usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_EVENT, &ev, sizeof(ev));
  }
  sctp_initmsg init{};
  init.sinit_num_ostreams = 1024;
  init.sinit_max_instreams = 1024;
  usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof(init));
  sctp_paddrparams pp{};
  pp.spp_assoc_id = SCTP_FUTURE_ASSOC;
  // The path's size is the link's, fixed: no discovery, whose probes would be datagrams larger
  // than the link carries. The stack cuts a message into chunks as if the path size left room
  // for the common header only, so a packet of data runs up to 9 bytes past the size it is
  // given, one more chunk header's worth below keeps it within kMaxPacketBytes.
  pp.spp_flags = SPP_HB_ENABLE | SPP_PMTUD_DISABLE;
  pp.spp_pathmtu = static_cast<std::uint32_t>(kMaxPacketBytes - 16);
  pp.spp_hbinterval = static_cast<std::uint32_t>(heartbeat.count() > 0 ? heartbeat.count() : 2000);
  usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &pp, sizeof(pp));
  int buf = 1 << 20;
  usrsctp_setsockopt(s, SOL_SOCKET, SO_SNDBUF, &buf, sizeof(buf));
  usrsctp_setsockopt(s, SOL_SOCKET, SO_RCVBUF, &buf, sizeof(buf));
  sockaddr_conn local{};
  local.sconn_family = AF_CONN;
  local.sconn_port = htons(local_port);
  local.sconn_addr = addr;
  if (usrsctp_bind(s, reinterpret_cast<sockaddr*>(&local), sizeof(local)) < 0) return Fail(ErrAssociation());
  return a;
}

Status Association::Connect() {
  if (connect_called_) return Ok();
  connect_called_ = true;
  sockaddr_conn remote{};
  remote.sconn_family = AF_CONN;
  remote.sconn_port = htons(remote_port_);
  remote.sconn_addr = reinterpret_cast<void*>(token_);
  std::shared_lock use(sock_mu_);
  struct ::socket* s = sock_.load();
  if (s == nullptr) return Fail(ErrAssociation());
  int r = usrsctp_connect(s, reinterpret_cast<sockaddr*>(&remote), sizeof(remote));
  if (r < 0 && errno != EINPROGRESS) return Fail(ErrAssociation());
  return Ok();
}

void Association::Output(ByteView packet) {
  {
    std::lock_guard lock(watch_mu_);
    KeepDataChunks(packet, kept_);
    if (!kept_.empty()) {
      std::swap(kept_, last_data_packet_);  // both buffers keep their room: no allocation per packet
      ++data_packets_out_;
    }
  }
  if (hooks_.send) hooks_.send(packet);
}

void Association::WatchProgress() {
  {
    std::lock_guard lock(mu_);
    if (closed_ || !established_) return;
  }
  // Output takes watch_mu_ under SCTP's own lock: SCTP is asked before watch_mu_ is held.
  auto outstanding = OutstandingChunks();
  const std::uint64_t acks = acks_in_.load();
  Bytes again;
  {
    std::lock_guard lock(watch_mu_);
    const bool still = watched_ && data_packets_out_ == watched_data_out_ && acks == watched_acks_in_;
    watched_ = true;
    watched_data_out_ = data_packets_out_;
    watched_acks_in_ = acks;
    if (!still || !outstanding || *outstanding == 0 || last_data_packet_.empty()) return;
    again = last_data_packet_;
  }
  // Its DATA chunks alone: a SACK once bundled with them would be stale now.
  StoreLittleEndian32(again.data() + kChecksumAt, PacketChecksum(again));
  if (hooks_.send) hooks_.send(again);
}

// The peer's first packet may come before this side's own connect (its DTLS finished first): a
// socket that has not connected would answer its INIT with an ABORT, so it connects now and the
// two INITs meet as a collision, which SCTP resolves.
void Association::Input(ByteView packet) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
  }
  // A packet whose checksum does not hold is dropped, as the stack drops it when it checks.
  if (packet.size() < kCommonHeaderBytes) return;
  if (LoadLittleEndian32(packet.data() + kChecksumAt) != PacketChecksum(packet)) return;
  if (!connect_called_ && !Connect()) {
    Abort(ErrAssociation());
    return;
  }
  if (HasAcknowledgement(packet)) acks_in_.fetch_add(1);
  // Not while the socket is being closed: SCTP would free it on both threads.
  std::shared_lock use(sock_mu_);
  if (sock_.load() == nullptr) return;
  usrsctp_conninput(reinterpret_cast<void*>(token_), packet.data(), packet.size(), 0);
}

void Association::ScheduleEvents() {
  {
    std::lock_guard lock(mu_);
    if (events_scheduled_ || closed_) return;
    events_scheduled_ = true;
  }
  std::weak_ptr<Association> weak = weak_from_this();
  hooks_.post([weak] {
    if (auto a = weak.lock()) a->HandleEvents();
  });
}

void Association::HandleEvents() {
  {
    std::lock_guard lock(mu_);
    events_scheduled_ = false;
    if (closed_) return;
  }
  Receive();
  Flush();
  RefreshInFlight();
}

void Association::Consumed(std::uint64_t n) {
  bool resume = false;
  {
    std::lock_guard lock(mu_);
    inbound_total_ -= std::min(inbound_total_, n);
    if (receive_paused_ && inbound_total_ < kReceiveQueueBytes) {
      receive_paused_ = false;
      resume = true;
    }
  }
  if (resume) ScheduleEvents();
}

void Association::Receive() {
  while (true) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || receive_paused_) return;
    }
    sctp_rcvinfo info{};
    socklen_t infolen = sizeof(info);
    unsigned int infotype = 0;
    int flags = 0;
    sockaddr_conn from{};
    socklen_t fromlen = sizeof(from);
    ssize_t n;
    int failure = 0;
    {
      std::shared_lock use(sock_mu_);
      struct ::socket* s = sock_.load();
      if (s == nullptr) return;
      n = usrsctp_recvv(s, recv_buf_.data(), recv_buf_.size(), reinterpret_cast<sockaddr*>(&from), &fromlen, &info,
                        &infolen, &infotype, &flags);
      if (n < 0) failure = errno;
    }
    if (n < 0) {
      if (failure == EWOULDBLOCK || failure == EAGAIN) return;
      Abort(ErrAssociation());
      return;
    }
    if (n == 0) {
      Abort(ErrAssociation());
      return;
    }
    ByteView chunk(recv_buf_.data(), static_cast<std::size_t>(n));
    if (flags & MSG_NOTIFICATION) {
      notification_.insert(notification_.end(), chunk.begin(), chunk.end());
      if (flags & MSG_EOR) {
        Bytes note = std::move(notification_);
        notification_.clear();
        HandleNotification(note);
      }
      continue;
    }
    if (infotype != SCTP_RECVV_RCVINFO) {
      Abort(ErrProtocol());
      return;
    }
    Bytes& partial = partial_[info.rcv_sid];
    if (partial.size() + chunk.size() > kMaxMessageBytes) {
      Abort(ErrProtocol());
      return;
    }
    partial.insert(partial.end(), chunk.begin(), chunk.end());
    if (flags & MSG_EOR) {
      Bytes msg = std::move(partial);
      partial_.erase(info.rcv_sid);
      HandleMessage(info.rcv_sid, ntohl(info.rcv_ppid), std::move(msg));
    }
  }
}

void Association::HandleNotification(ByteView n) {
  if (n.size() < sizeof(sctp_notification::sn_header)) return;
  const auto* note = reinterpret_cast<const sctp_notification*>(n.data());
  switch (note->sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE: {
      if (n.size() < sizeof(sctp_assoc_change)) return;
      auto state = note->sn_assoc_change.sac_state;
      if (state == SCTP_COMM_UP) {
        std::vector<std::shared_ptr<Channel>> pending;
        {
          std::lock_guard lock(mu_);
          if (established_) return;
          established_ = true;
          for (auto& [id, ch] : channels_) pending.push_back(ch);
        }
        for (auto& ch : pending) SendOpen(ch);
        if (hooks_.on_established) hooks_.on_established();
      } else if (state == SCTP_COMM_LOST || state == SCTP_SHUTDOWN_COMP || state == SCTP_CANT_STR_ASSOC) {
        Abort(ErrAssociation());
      }
      return;
    }
    case SCTP_SHUTDOWN_EVENT:
      Abort(ErrAssociation());
      return;
    case SCTP_SENDER_DRY_EVENT: {
      // The event may be older than a send made since: it counts only while SCTP still has
      // nothing outstanding.
      if (OutstandingChunks() != 0) return;
      ClampInFlight(0);
      return;
    }
    case SCTP_STREAM_RESET_EVENT: {
      const auto& ev = note->sn_strreset_event;
      if (n.size() < sizeof(sctp_stream_reset_event)) return;
      if (!(ev.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN)) return;
      std::size_t count = (std::min<std::size_t>(ev.strreset_length, n.size()) - sizeof(sctp_stream_reset_event)) / 2;
      for (std::size_t i = 0; i < count; ++i) {
        std::uint16_t sid = ev.strreset_stream_list[i];
        std::shared_ptr<Channel> ch;
        {
          std::lock_guard lock(mu_);
          auto it = channels_.find(sid);
          if (it != channels_.end()) ch = it->second;
        }
        if (!ch) {
          refused_.erase(sid);  // the peer closed the refused channel: its stream is free again
          continue;
        }
        ch->RemoteClosed();
        bool reset;
        {
          std::lock_guard lock(ch->mu_);
          reset = !ch->reset_sent_;
          ch->reset_sent_ = true;
        }
        if (reset) ResetStream(sid);
      }
      return;
    }
    default:
      return;
  }
}

void Association::HandleMessage(std::uint16_t sid, std::uint32_t ppid, Bytes data) {
  if (ppid == kPPIDControl) {
    HandleDCEP(sid, data);
    return;
  }
  std::shared_ptr<Channel> ch;
  {
    std::lock_guard lock(mu_);
    auto it = channels_.find(sid);
    if (it != channels_.end()) ch = it->second;
  }
  if (!ch) {
    if (refused_.count(sid) != 0) return;  // sent before the peer saw the refusal
    Abort(ErrProtocol());
    return;
  }
  if (ppid == kPPIDBinaryEmpty || ppid == kPPIDStringEmpty) {
    data.clear();
  } else if (ppid != kPPIDBinary && ppid != kPPIDString) {
    return;  // a deprecated or unknown payload kind is passed over
  }
  // A message on a channel still waiting for its acknowledgement implies the acknowledgement.
  ch->Opened();
  {
    std::lock_guard lock(mu_);
    inbound_total_ += QueueCharge(data.size());
    if (inbound_total_ >= kReceiveQueueBytes) receive_paused_ = true;
  }
  ch->Deliver(std::move(data));
}

void Association::HandleDCEP(std::uint16_t sid, ByteView d) {
  if (d.empty()) {
    Abort(ErrProtocol());
    return;
  }
  auto u8 = [&](std::size_t i) { return static_cast<std::uint8_t>(d[i]); };
  auto u16 = [&](std::size_t i) { return static_cast<std::uint16_t>((u8(i) << 8) | u8(i + 1)); };
  if (u8(0) == kDCEPAck) {
    std::shared_ptr<Channel> ch;
    {
      std::lock_guard lock(mu_);
      auto it = channels_.find(sid);
      if (it != channels_.end()) ch = it->second;
    }
    if (d.size() != 1 || !ch) {
      Abort(ErrProtocol());
      return;
    }
    ch->Opened();
    return;
  }
  if (u8(0) != kDCEPOpen || d.size() < 12) {
    Abort(ErrProtocol());
    return;
  }
  std::uint8_t type = u8(1);
  std::size_t label_len = u16(8), proto_len = u16(10);
  // The peer opens streams of its own parity only; one it already opened is a violation too.
  bool peer_parity = (sid % 2 == 0) != dtls_client_;
  const std::uint8_t kind = type & static_cast<std::uint8_t>(~kChannelUnorderedBit);
  const bool partial = kind == kChannelPartialRexmit || kind == kChannelPartialTimed;
  if (12 + label_len + proto_len != d.size() || !peer_parity ||
      (type != kChannelReliable && type != kChannelReliableUnordered && !partial)) {
    Abort(ErrProtocol());
    return;
  }
  if (partial) {
    Refuse(sid);
    return;
  }
  std::string label(reinterpret_cast<const char*>(d.data()) + 12, label_len);
  auto ch = std::make_shared<Channel>(label, type == kChannelReliable);
  ch->assoc_ = weak_from_this();
  ch->id_ = sid;
  // A stream whose channel has ended both ways is free again: the peer may take it anew.
  std::shared_ptr<Channel> ended;
  {
    std::lock_guard lock(mu_);
    auto it = channels_.find(sid);
    if (it != channels_.end() && !it->second->Ended()) {
      ch.reset();
    } else {
      if (it != channels_.end()) ended = it->second;
      channels_[sid] = ch;
    }
  }
  if (!ch) {
    Abort(ErrProtocol());
    return;
  }
  if (ended) ended->MarkFailed();  // the peer took the stream again: the old channel is over
  {
    std::lock_guard lock(ch->mu_);
    ch->outbound_.push_front(Channel::Out{kPPIDControl, Bytes{std::byte{kDCEPAck}}, false});
    ch->open_sent_ = true;
  }
  ch->Opened();
  if (hooks_.on_channel) hooks_.on_channel(ch);
  ScheduleEvents();
}

// A channel of a kind this end does not carry is refused alone: its stream is reset, which the
// peer takes as the channel's close, and the association goes on.
void Association::Refuse(std::uint16_t sid) {
  bool open = false;
  std::shared_ptr<Channel> ended;
  {
    std::lock_guard lock(mu_);
    auto it = channels_.find(sid);
    if (it != channels_.end()) {
      open = !it->second->Ended();
      if (!open) {
        ended = it->second;
        channels_.erase(it);
      }
    }
  }
  if (open) {
    Abort(ErrProtocol());  // a stream the peer already opened
    return;
  }
  if (ended) ended->MarkFailed();
  if (!refused_.insert(sid).second) return;  // asked again before it saw the reset
  partial_.erase(sid);
  ResetStream(sid);
}

void Association::SendOpen(const std::shared_ptr<Channel>& ch) {
  Bytes open(12);
  open[0] = std::byte{kDCEPOpen};
  open[1] = std::byte{ch->ordered_ ? kChannelReliable : kChannelReliableUnordered};
  std::size_t n = ch->label_.size();
  open[8] = static_cast<std::byte>(n >> 8);
  open[9] = static_cast<std::byte>(n & 0xff);
  const auto* l = reinterpret_cast<const std::byte*>(ch->label_.data());
  open.insert(open.end(), l, l + n);
  {
    std::lock_guard lock(ch->mu_);
    if (ch->open_sent_) return;
    ch->open_sent_ = true;
    ch->outbound_.push_front(Channel::Out{kPPIDControl, std::move(open), false});
  }
  ScheduleEvents();
}

Result<std::shared_ptr<Channel>> Association::CreateChannel(const std::string& label, bool ordered) {
  auto ch = std::make_shared<Channel>(label, ordered);
  if (Status st = Adopt(ch); !st) return Fail(st.error());
  return ch;
}

Status Association::Adopt(const std::shared_ptr<Channel>& ch) {
  if (ch->label_.size() > 65535) return Fail(ErrProtocol());
  bool up;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(ErrAssociation());
    while (channels_.count(next_id_) != 0) next_id_ = static_cast<std::uint16_t>(next_id_ + 2);
    {
      std::lock_guard chlock(ch->mu_);
      ch->assoc_ = weak_from_this();
      ch->id_ = next_id_;
    }
    channels_[next_id_] = ch;
    next_id_ = static_cast<std::uint16_t>(next_id_ + 2);
    up = established_;
  }
  if (up) SendOpen(ch);
  return Ok();
}

bool Association::SendRaw(std::uint16_t sid, std::uint32_t ppid, bool ordered, ByteView data, int* err) {
  sctp_sndinfo info{};
  info.snd_sid = sid;
  info.snd_ppid = htonl(ppid);
  info.snd_flags = SCTP_EOR | (ordered ? 0 : SCTP_UNORDERED);
  static const std::byte zero{0};
  const void* p = data.empty() ? &zero : data.data();
  std::size_t len = data.empty() ? 1 : data.size();
  std::shared_lock use(sock_mu_);
  struct ::socket* s = sock_.load();
  if (s == nullptr) {
    *err = EBADF;
    return false;
  }
  ssize_t n = usrsctp_sendv(s, p, len, nullptr, 0, &info, sizeof(info), SCTP_SENDV_SNDINFO, 0);
  if (n < 0) {
    *err = errno;
    return false;
  }
  return true;
}

void Association::Flush() {
  std::vector<std::shared_ptr<Channel>> all;
  {
    std::lock_guard lock(mu_);
    if (!established_ || closed_) return;
    for (auto& [id, ch] : channels_) all.push_back(ch);
  }
  for (auto& ch : all) {
    while (true) {
      Channel::Out out;
      bool reset = false, done = false;
      {
        std::lock_guard lock(ch->mu_);
        if (ch->failed_) {
          done = true;
        } else if (ch->outbound_.empty()) {
          done = true;
          if (ch->local_closed_ && !ch->reset_sent_) reset = ch->reset_sent_ = true;
        } else {
          out = std::move(ch->outbound_.front());
          ch->outbound_.pop_front();
        }
      }
      if (reset) ResetStream(ch->id_);
      if (done) break;
      int err = 0;
      bool ordered = out.ppid == kPPIDControl || ch->ordered_;
      if (!SendRaw(ch->id_, out.ppid, ordered, out.data, &err)) {
        if (err == EWOULDBLOCK || err == EAGAIN) {
          std::lock_guard lock(ch->mu_);
          ch->outbound_.push_front(std::move(out));
          return;  // the write upcall resumes
        }
        Abort(ErrAssociation());
        return;
      }
      if (out.counted) {
        std::lock_guard lock(ch->mu_);
        ch->outbound_bytes_ -= out.data.size();
        ch->in_flight_ += out.data.size();
      }
    }
  }
}

void Association::RefreshInFlight() {
  {
    std::lock_guard lock(mu_);
    if (closed_ || !established_) return;
  }
  std::uint32_t fragment = 0;
  auto outstanding = OutstandingChunks(&fragment);
  if (!outstanding) return;
  // What SCTP still holds counts: sent and not acknowledged, and also taken but not yet sent,
  // which a congestion window shrunk by a stalled path keeps back. Only when the stack cannot
  // say is the bound the chunks on the wire.
  auto held = HeldBytes();
  std::uint64_t bound =
      held ? *held : static_cast<std::uint64_t>(*outstanding) * std::max<std::uint32_t>(fragment, 1);
  ClampInFlight(bound);
}

void Association::ClampInFlight(std::uint64_t bound) {
  std::vector<std::shared_ptr<Channel>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, ch] : channels_) all.push_back(ch);
  }
  for (auto& ch : all) {
    std::uint64_t before;
    {
      std::lock_guard lock(ch->mu_);
      before = ch->QueuedLocked();
      ch->in_flight_ = std::min(ch->in_flight_, bound);
    }
    ch->FireLow(before);
  }
}

// The data chunks SCTP has sent and the peer not yet acknowledged. With Nagle off a send goes out
// at once unless the congestion or the peer's window holds it back, which needs chunks in
// flight: so none outstanding means every message taken so far has reached the peer.
std::optional<std::uint32_t> Association::OutstandingChunks(std::uint32_t* fragment) {
  sctp_status status{};
  socklen_t len = sizeof(status);
  std::shared_lock use(sock_mu_);
  struct ::socket* s = sock_.load();
  if (s == nullptr || usrsctp_getsockopt(s, IPPROTO_SCTP, SCTP_STATUS, &status, &len) < 0) return std::nullopt;
  if (fragment != nullptr) *fragment = status.sstat_fragmentation_point;
  srtt_ms_ = status.sstat_primary.spinfo_srtt;
  return status.sstat_unackdata;
}

// usrsctp answers SCTP_GET_SNDBUF_USE (netinet/sctp.h; its public header leaves it out) with the
// association's output queue: the user data it has taken and not yet freed on acknowledgment.
std::optional<std::uint64_t> Association::HeldBytes() {
  constexpr int kGetSndbufUse = 0x00001101;
  struct {
    sctp_assoc_t assoc_id;
    std::uint32_t total_sndbuf;
    std::uint32_t total_recv_buf;
  } stat{};
  socklen_t len = sizeof(stat);
  std::shared_lock use(sock_mu_);
  struct ::socket* s = sock_.load();
  if (s == nullptr || usrsctp_getsockopt(s, IPPROTO_SCTP, kGetSndbufUse, &stat, &len) < 0) return std::nullopt;
  return stat.total_sndbuf;
}

void Association::ResetStream(std::uint16_t sid) {
  std::size_t size = sizeof(sctp_reset_streams) + sizeof(std::uint16_t);
  std::vector<std::uint8_t> buf(size);
  auto* srs = reinterpret_cast<sctp_reset_streams*>(buf.data());
  srs->srs_assoc_id = SCTP_ALL_ASSOC;
  srs->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  srs->srs_number_streams = 1;
  srs->srs_stream_list[0] = sid;
  std::shared_lock use(sock_mu_);
  if (struct ::socket* s = sock_.load(); s != nullptr) {
    usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_RESET_STREAMS, srs, static_cast<socklen_t>(size));
  }
}

bool Association::CloseOnce() {
  std::vector<std::shared_ptr<Channel>> all;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    closed_ = true;
    for (auto& [id, ch] : channels_) all.push_back(ch);
  }
  // The socket is closed with a zero linger: an ABORT goes to the peer.
  if (struct ::socket* s = TakeSocket(); s != nullptr) usrsctp_close(s);
  for (auto& ch : all) ch->MarkFailed();
  return true;
}

struct ::socket* Association::TakeSocket() {
  std::unique_lock uses(sock_mu_);
  return sock_.exchange(nullptr);
}

void Association::Abort(const Error& why) {
  if (CloseOnce() && hooks_.on_fail) hooks_.on_fail(why);
}

void Association::Close() { (void)CloseOnce(); }

}  // namespace kiv::p2p::transport::sctp
