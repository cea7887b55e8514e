// The machine pairing wire between the machine-pair command and the service: the envelope and
// record formats with their strict reading rules, the codec that binds every envelope to one pair
// ticket and one stream and numbers it, the service's approval fence, and the command's driver
// of the pair stream.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/bytes/bytes.h"
#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/json/record.h"
#include "base/json/value.h"
#include "host/authority/authority.h"
#include "host/machineservice/peer.h"
#include "host/machineservice/pipe.h"
#include "host/machineservice/refusal.h"
#include "host/preview/preview.h"
#include "base/crypto/crypto.h"
#include "p2p/pairing/accessrecords.h"

namespace kiv::host::linkpipes {

using host::authority::MigrationTicket;
using host::authority::PairAuthorization;
using ID16 = std::array<uint8_t, 16>;

inline constexpr size_t kPairEnvelopeLimit = 16384;
inline constexpr uint32_t kPairEnvelopeVersion = 2;
inline constexpr host::machineservice::Operation kPairStreamOperation = 27;

struct PairWindow {
  std::string Host_id;
  std::string Code;
  int64_t Expires_at = 0;
  static const json::Table<PairWindow>& JsonTable();
};

struct PairRequest {
  std::string Approval_id;
  std::string Request_digest;
  std::string Host_id;
  std::string Transaction_id;
  std::string Principal;
  std::string Label;
  std::string Fingerprint;
  int64_t Expires_at = 0;
  bool operator==(const PairRequest&) const = default;
  static const json::Table<PairRequest>& JsonTable();
};

struct PairTerminal {
  std::string Status;
  std::string Code;
  static const json::Table<PairTerminal>& JsonTable();
};

struct PairAnswer {
  std::string Approval_id;
  std::string Request_digest;
  std::string Transaction_id;
  std::string Fingerprint;
  std::string Decision;
  static const json::Table<PairAnswer>& JsonTable();
};

struct PairCancel {
  std::string Reason;
  static const json::Table<PairCancel>& JsonTable();
};

struct PairEnvelope {
  uint32_t V = 0;
  ID16 ticket_id{};
  ID16 installation_id{};
  ID16 broker_epoch{};
  uint64_t Generation = 0;
  uint64_t Policy_revision = 0;
  ID16 stream_id{};
  uint64_t Seq = 0;
  std::string Kind;
  json::Value Body;
  static const json::Table<PairEnvelope>& JsonTable();
};

// The strict reader of envelopes and bodies: the pipes' strict JSON (16,384 bytes), a JSON
// object, and every top-level name exactly one the record declares (letter case counts).
template <class R>
Status strictPairJSON(ByteView bytes, R& out);
// A body already parsed as part of an envelope, read by the same rules.
template <class R>
Status StrictPairValue(const json::Value& body, R& out);

// The record check: the kind's row, the end that may send it, the body read strictly into its
// record, and the row's rules.
Status pairBody(std::string_view kind, const json::Value& body, bool from_service);

// A record as a body value.
template <class R>
json::Value PairBodyOf(const R& record) {
  return json::Codec<R>::Encode(record, json::CodecOptions{});
}

class PairCodec {
 public:
  // The service end draws its stream id; the command end adopts the first envelope's.
  PairCodec(MigrationTicket ticket, bool server);
  PairCodec(MigrationTicket ticket, ID16 stream, bool server);

  Result<Bytes> Encode(std::string_view kind, const json::Value& body);
  template <class R>
  Result<Bytes> Encode(std::string_view kind, const R& record) {
    return Encode(kind, PairBodyOf(record));
  }
  Result<PairEnvelope> Decode(ByteView bytes);

  ID16 stream() const;
  uint64_t sent() const;
  uint64_t received() const;

 private:
  mutable std::mutex mu_;
  MigrationTicket ticket_;
  ID16 stream_{};
  uint64_t sent_ = 0;
  uint64_t received_ = 0;
  bool server_ = false;
};

// The service's gate for one pairing: one access-device request per ticket, the owner's answer,
// and the durable commit. `check` asks whether the ticket is still live at the broker.
class PairApprovalFence {
 public:
  PairApprovalFence(MigrationTicket ticket, ID16 stream, host::machineservice::Peer peer, Clock& clock,
                    std::function<Status()> check);

  Result<PairRequest> Begin(const Context& ctx, const p2p::pairing::AccessDeviceRequest& request);
  Status Answer(const Context& ctx, const host::machineservice::Peer& from, const PairAnswer& answer);
  Status Wait(const Context& ctx);
  void Cancel();
  Status Commit(const Context& ctx, const std::function<Status(const PairAuthorization&)>& authorize,
                const std::function<Status()>& durable, const p2p::pairing::AccessDeviceRequest& request);
  Status WithCurrent(const Context& ctx, const std::function<Status()>& fn);

  std::string state() const;

 private:
  bool current(const Context& ctx) const;  // under mu_
  Status RefuseLocked();

  mutable std::mutex mu_;
  MigrationTicket ticket_;
  ID16 stream_{};
  host::machineservice::Peer peer_;
  Clock* now_;
  std::function<Status()> check_;
  std::string state_ = "window";
  PairRequest request_;
  p2p::pairing::AccessDeviceRequest validated_;
  crypto::Sha256Digest digest_{};
  // The answer queue of one signal.
  std::mutex answer_mu_;
  std::condition_variable_any answer_cv_;
  bool answer_ = false;
};

// True when the peer is the ticket's source: a named source, the same process instance and
// console identity, and not SYSTEM.
bool PeerIsTicketSource(const MigrationTicket& ticket, const host::machineservice::Peer& peer);

// The command end of the pair stream. The handler gets the send operation and each envelope and
// returns Ok to go on, ErrEndOfStream() to end with success, or another error to end with it.
using PairSend = std::function<Status(std::string_view kind, const json::Value& body)>;
using PairHandler = std::function<Status(const PairSend& send, const PairEnvelope& envelope)>;
const Error& ErrEndOfStream();  // "end of stream"

Status PairStreamV2(host::machineservice::Client& client, const Context& ctx, const PairHandler& handler,
                    const MigrationTicket& ticket);
// The same driver on a pipe whose hello has been read (what Client::PairStream hands over).
Status PairStreamOnPipe(host::machineservice::Pipe& pipe, const host::machineservice::Frame& hello,
                        const Context& ctx, const PairHandler& handler, const MigrationTicket& ticket);

// ---- template definitions ----

namespace pairwire_internal {
Status CheckTopLevel(const json::Value& value, const std::vector<std::string_view>& names);
Result<json::Value> StrictValue(ByteView bytes);
template <class R>
std::vector<std::string_view> NamesOf() {
  std::vector<std::string_view> names;
  for (const auto& f : R::JsonTable().fields) names.push_back(f.name);
  return names;
}
}  // namespace pairwire_internal

template <class R>
Status StrictPairValue(const json::Value& body, R& out) {
  if (Status s = pairwire_internal::CheckTopLevel(body, pairwire_internal::NamesOf<R>()); !s) return s;
  R decoded{};
  if (Status s = json::Codec<R>::Decode(body, decoded, json::Path(), json::CodecOptions{}); !s) {
    return Fail(host::machineservice::ErrAuthorityRefused().WithPayload(s.error()));
  }
  out = std::move(decoded);
  return Ok();
}

template <class R>
Status strictPairJSON(ByteView bytes, R& out) {
  Result<json::Value> v = pairwire_internal::StrictValue(bytes);
  if (!v) return Fail(v.error());
  return StrictPairValue(*v, out);
}

}  // namespace kiv::host::linkpipes
