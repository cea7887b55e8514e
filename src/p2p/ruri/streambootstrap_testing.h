// The stream credential prelude's counterparts for tests: a delivery that reserves one
// connection and hands out one end of a socket pair as the stream server's socket (the other end
// kept for the test, or closed), and a scripted controller on the data channel's other end.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/context/context.h"
#include "base/durable/durable.h"
#include "base/encoding/encoding.h"
#include "base/error/error.h"
#include "base/secret/secret.h"
#include "p2p/ruri/streambootstrap.h"
#include "p2p/streamcredentialv1/streamcredential.h"

namespace kiv::p2p::ruri::testing {

inline constexpr char kOfferPassword[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEFGHIJKLMNOPQRST";
inline constexpr char kOfferCert[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

class FakeReservation final : public streamcredentialv1::Reservation {
 public:
  explicit FakeReservation(streamcredentialv1::Setup s) : setup_(std::move(s)) {}
  Status Authenticated(const Context& ctx, const streamcredentialv1::Setup&) override {
    if (authenticated) return authenticated(ctx);
    return Ok();
  }
  Status Commit(const Context&, const streamcredentialv1::Setup&) override {
    ++commits;
    return Ok();
  }
  Result<streamcredentialv1::Record> Offer(const Context&) override {
    return streamcredentialv1::NewOffer(setup_, kOfferCert, Secret(AsBytes(kOfferPassword)), 30000);
  }
  Status Retire(const Context&) override {
    ++retires;
    return retire_fails ? Fail(Error::New("test: retire failed")) : Ok();
  }
  std::atomic<int> commits{0};
  std::atomic<int> retires{0};
  std::function<Status(const Context&)> authenticated;  // none: authenticated at once
  bool retire_fails = false;

 private:
  streamcredentialv1::Setup setup_;
};

class FakeDelivery final : public HostStreamCredentials {
 public:
  ~FakeDelivery() override {
    if (server_end.load() >= 0) ::close(server_end.load());
  }
  Result<streamcredentialv1::Setup> Prepare(const Context&, const streamcredentialv1::Setup& s) override {
    streamcredentialv1::Setup p = s;
    p.BootID[0] = std::byte{1};
    p.WorkerID[0] = std::byte{2};
    p.PolicyRevision = 3;
    p.DesktopEpoch = 4;
    if (change_host) p.HostID = "other";
    return p;
  }
  Status Publish(const Context&, const streamcredentialv1::Setup&,
                 const std::shared_ptr<streamcredentialv1::Reservation>&, bool committed,
                 const std::function<Status()>& send) override {
    published.push_back(committed);
    if (skip_send) return Ok();
    return send();
  }
  Result<std::shared_ptr<streamcredentialv1::Reservation>> Reserve(const Context&,
                                                                  const streamcredentialv1::Setup& s) override {
    reservation = std::make_shared<FakeReservation>(s);
    if (on_reserve) on_reserve(*reservation);
    return std::shared_ptr<streamcredentialv1::Reservation>(reservation);
  }
  Status Retire(const Context&) override { return Ok(); }
  Result<durable::UniqueFd> TakeSocket(const Context&, const streamcredentialv1::Setup&,
                                       const std::shared_ptr<streamcredentialv1::Reservation>&) override {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return Fail(Error::New("socketpair"));
    if (keep_server_end) {
      server_end.store(fds[1]);
    } else {
      ::close(fds[1]);
    }
    return durable::UniqueFd(fds[0]);
  }
  std::shared_ptr<FakeReservation> reservation;
  std::function<void(FakeReservation&)> on_reserve;
  std::vector<bool> published;
  bool skip_send = false;
  bool change_host = false;
  bool keep_server_end = false;  // the stream server's end of the socket, for the test
  std::atomic<int> server_end{-1};
};

// What the controller sends as its request id, its accept, and whether it waits before the
// request.
struct Controller {
  std::string request_id;  // empty: 32 bytes of 0x11
  bool spoil_accept_offer = false;
  bool silent = false;  // never sends a request
};
struct ControllerResult {
  streamcredentialv1::Info offer;
  std::string ready_kind;
};

// The controller's side of the exchange on `stream` for the binding `input`, up to the ready
// record.
inline ControllerResult RunController(streamcredentialv1::ByteStream& stream,
                                      const streamcredentialv1::VerifiedBindingInput& input, Controller c) {
  namespace sc = streamcredentialv1;
  ControllerResult out;
  const Context ctx = Context::Background();
  if (c.silent) {
    std::array<std::byte, 1> b{};
    (void)stream.ReadFull(ctx, b);  // until the host closes
    return out;
  }
  sc::Setup s;
  s.Binding = *sc::Binding(input);
  s.RequestID.fill(std::byte{0x11});
  sc::Record request = sc::NewRequest(s);
  if (!c.request_id.empty()) {
    // The request with its id replaced: written by hand.
    const std::string json = "{\"v\":1,\"type\":\"stream-credential-request\",\"binding\":\"" +
                             encoding::Base64UrlEncode(ByteView(s.Binding.data(), 32)) + "\",\"request_id\":\"" +
                             c.request_id + "\"}";
    Bytes frame(4);
    frame[3] = std::byte(json.size() & 0xff);
    frame[2] = std::byte(json.size() >> 8);
    frame.insert(frame.end(), reinterpret_cast<const std::byte*>(json.data()),
                 reinterpret_cast<const std::byte*>(json.data()) + json.size());
    if (!stream.WriteAll(ctx, frame)) return out;
  } else if (!sc::WriteRecord(ctx, stream, request)) {
    return out;
  }
  Result<sc::Record> offer = sc::ReadRecord(ctx, stream);
  if (!offer) return out;
  out.offer = offer->Info();
  offer->Close();
  auto decode16 = [](const std::string& t, sc::ID16& to) {
    Result<Bytes> b = encoding::Base64UrlDecode(t);
    if (b && b->size() == 16) std::copy(b->begin(), b->end(), to.begin());
  };
  decode16(out.offer.Offer.BootID, s.BootID);
  decode16(out.offer.Offer.WorkerID, s.WorkerID);
  decode16(out.offer.Offer.OfferID, s.OfferID);
  if (c.spoil_accept_offer) s.OfferID[0] ^= std::byte{1};
  Result<sc::Record> accept = sc::NewEcho(sc::kKindAccept, s);
  if (!accept || !sc::WriteRecord(ctx, stream, *accept)) return out;
  Result<sc::Record> ready = sc::ReadRecord(ctx, stream);
  if (!ready) return out;
  out.ready_kind = ready->Kind();
  ready->Close();
  return out;
}

// The same over the socket or pipe `fd`.
inline ControllerResult RunController(int fd, const streamcredentialv1::VerifiedBindingInput& input, Controller c) {
  streamcredentialv1::FdByteStream stream(fd);
  return RunController(stream, input, std::move(c));
}

}  // namespace kiv::p2p::ruri::testing
