// A signalling service for tests, on loopback: TLS under a CA the test mints (or plain
// WebSocket), "challenge" first on every connection, hello and register taken, messages relayed by
// session id and by rendezvous, and a small script interface to send anything (malformed,
// oversize and v3 frames, connect-err), hold a connection in its opening handshake, close or cut
// it, and read what each endpoint sent.
//
// What it does by itself:
//   "hello"                    keeps the token (Session::Token)
//   "register"                 once it proves the host's key ("pub", the key "hostId" derives
//                              from; "proof", its signature over the connection's challenge
//                              nonce and the host id), records the host id and answers
//                              "register-ok"
//   "register-pairing-window"  once it proves the host's key likewise (over the nonce, host id,
//                              rendezvous and expiry, in the access-device form with
//                              "accessCapability"), with an expiry ahead of now by at most
//                              600 s, and the connection holds no other live window, records
//                              the rendezvous until that expiry or the connection's end; with
//                              "accessCapability" it answers "register-ok" carrying the
//                              capability proof, signed with the service's key over the
//                              connection's nonce, host id, rendezvous and expiry
//   a registration refused     (no or a wrong proof, or a host id or rendezvous a live
//                              connection holds under another key) gets "register-err" and the
//                              connection is closed (1008); one that proves the same key as the
//                              live holder takes it over, and the holder's connection is closed
//                              (1000), so that its host learns it has lost it
//   "connect"                  "connect-err" with Options::connect_err when set, "offline" when
//                              the host is not registered; else a new session id (32 hex
//                              digits, random): "session-open" to the host and "connect-ok" to
//                              the client, each with a lease signed for that session
//   a session's messages       relayed to the other end by "sid" (not "resume", "lease-renew"
//                              or "report", which end at the service); a message naming a
//                              session is acted on only from that session's client or host
//                              connection, and ignored from any other
//   "bye"                      ends the session at the service: the client's is relayed to the
//                              host; the host's reaches the client as "session-terminate" with
//                              scope "sid", the host id and the bye's reason
//   a rendezvous's messages    relayed between the window's host and the client that used it
//
// With Options::access_receipts it also settles access-device changes as the service would:
//   "access-device-sync"       "access-device-receipt" for the reported event (the revoke,
//                              recovery or migration event, else the commit's), its receipt
//                              signed with the lease key, echoing the sync's acknowledgment
//   "pair-claim-accept"        (besides the relay) "access-device-receipt" for the commit's event
//                              to the host, under the rendezvous
//   "access-device-committed"  "pair-ok" with the receipted event and the host's acknowledgment,
//                              to the host and to the device that claimed the rendezvous
// With Options::access_management it also stands between an enrolled device and its host for
// the host's access-device management, as the service does:
//   "access-device-management-start", "-proof"
//                              relayed to the host registered under the request's host id; the
//                              connection that sent a request id is the one its answers go to
//   "access-device-management-challenge", "-page", "-revoked", "-refused"
//                              from that registered host, relayed to the device connection of
//                              the request id
//   "access-device-watch"      once the proof verifies (the device key of the named enrolment,
//                              over the connection's challenge nonce), an "access-device-added"
//                              notice for each enrolment of the watcher's principal at that
//                              host settled after "afterRevision", oldest first: the host's event
//                              and acknowledgment as the host sent them, with the service's
//                              receipt (enrolments are recorded as "access-device-committed"
//                              settles them, so this needs Options::access_receipts too)
// With Options::answer_lease_renew it answers a session's "lease-renew" with a "lease" for the
// next epoch, echoing the request id, to the endpoint that asked;
// and with Options::access_proof_with_lease_key the capability proof of "register-ok" is signed
// with the lease key instead of the service's signalling key.
//
// Its accept loop outlives a failed accept (out of descriptors, say): it tries again shortly.
// The service runs on threads of its own. Its waits are bounded by a real-time limit, so a test
// whose peer never answers fails instead of hanging.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/secret/secret.h"
#include "p2p/outbound/policy.h"
#include "p2p/signal/messages.h"

namespace kiv::p2p::signal::fixture {

inline constexpr std::chrono::milliseconds kWait{10'000};
// The principal every session's lease names.
inline constexpr std::string_view kSessionPrincipal =
    "00000000-0000-4000-8000-000000000001:00000000-0000-4000-8000-000000000002";

// A root and a server certificate for 127.0.0.1, ::1 and "localhost", minted in memory.
struct TestCA {
  std::string root_pem;
  std::string cert_pem;
  std::string key_pem;
  static TestCA Mint();
};

// What the service does once a connection's WebSocket is open.
enum class Opening {
  kChallenge,      // sends a "challenge" with a fresh 32-byte nonce (the default)
  kFirstText,      // sends Options::first_text instead
  kNothing,        // sends nothing
  kCloseAtOnce,    // closes the connection (status 1000) before sending anything
  kStallUpgrade,   // never answers the WebSocket upgrade (the TCP and TLS legs stand)
  kRefuseUpgrade,  // answers the upgrade with 503, and "Retry-After: <first_text>" when one is given
};

struct CloseSeen {
  bool closed = false;    // the connection has ended
  bool graceful = false;  // with a close frame
  std::uint16_t code = 0;
  std::string reason;
};

class Session {
 public:
  virtual ~Session() = default;
  // Queues one text (or binary) message to the endpoint.
  virtual void Send(std::string text) = 0;
  virtual void SendBinary(std::string bytes) = 0;
  // Closes with a close frame, or cuts the TCP connection.
  virtual void Close(std::uint16_t code, std::string reason) = 0;
  virtual void Cut() = 0;
  // Stops reading once the message being read has arrived (true), so that what the endpoint
  // writes then fills the connection's buffers and its writer waits; false reads on.
  virtual void PauseReading(bool paused) = 0;
  // The next message the endpoint sent, or none once it has closed or `limit` has passed.
  virtual std::optional<std::string> Next(std::chrono::milliseconds limit = kWait) = 0;
  // Waits until the connection has ended (or `limit` has passed) and says how.
  virtual CloseSeen WaitClosed(std::chrono::milliseconds limit = kWait) = 0;
  // The nonce of the challenge the service sent (empty when it sent none).
  virtual Bytes ChallengeNonce() const = 0;
  // The token of the endpoint's hello, once received.
  virtual std::optional<std::string> Token(std::chrono::milliseconds limit = kWait) = 0;
  // How many messages the endpoint has sent so far.
  virtual std::size_t Received() const = 0;
};

// Sends `each` Bye messages from each of `threads` threads through `send` (session id "s<t>",
// a reason of 3,000 bytes that names the thread and the count), then reads them from the
// session: every message must arrive whole and each thread's in its order. Returns the first
// fault seen, or empty.
std::string SendConcurrently(Session& session, int threads, int each,
                             const std::function<bool(const std::string& sid, const std::string& reason)>& send);

// Runs f on a thread of its own and says whether it returned within the limit; an exception it
// throws is thrown here once it has returned. A call that does not return is left running, so a
// stuck operation fails its test at the limit instead of hanging it. f is kept alive until it
// returns, however late: capture by value (shared ownership) what it uses, since a call left
// running outlives the caller's frame. A call counts as returned only once f has been destroyed
// on its thread, so that a true answer leaves nothing f captured behind on that thread: the
// caller may then end what those captures point into (a service and its sessions) at once.
template <class F>
bool Within(std::chrono::milliseconds limit, F f) {
  struct Run {
    explicit Run(F g) : f(std::move(g)) {}
    std::optional<F> f;
    std::mutex mu;
    std::condition_variable cv;
    bool returned = false;
    std::exception_ptr thrown;
  };
  auto run = std::make_shared<Run>(std::move(f));
  std::thread([run] {
    std::exception_ptr thrown;
    try {
      (*run->f)();
    } catch (...) {
      thrown = std::current_exception();
    }
    run->f.reset();
    std::lock_guard l(run->mu);
    run->thrown = thrown;
    run->returned = true;
    run->cv.notify_all();
  }).detach();
  std::unique_lock l(run->mu);
  if (!run->cv.wait_for(l, limit, [&] { return run->returned; })) return false;
  if (run->thrown) std::rethrow_exception(run->thrown);
  return true;
}

struct Options {
  bool tls = true;
  Opening opening = Opening::kChallenge;
  std::string first_text;  // for Opening::kFirstText
  // Answer every "connect" with a "connect-err" carrying this code (none: relay to the host).
  std::optional<std::string> connect_err;
  std::string path = "/signal";
  // The port it listens on at 127.0.0.1 (0: a free one). A fixed one is for a test in a network
  // namespace of its own, where an endpoint fixed at build time is reached.
  std::uint16_t port = 0;
  // The service's time, in Unix seconds, for the leases it signs (the system clock when unset).
  std::function<std::int64_t()> now;
  // The lease's validity from its issue time.
  std::int64_t lease_lifetime_seconds = 120;
  std::string issuer = "kiv-test-signalling";
  // The key id its leases' headers name (Service::kLeaseKID unless given).
  std::string lease_kid = "test-lease-1";
  bool access_receipts = false;
  // The 32-byte seed of the lease key (a fresh key when empty), so that services in several
  // processes sign alike.
  Bytes lease_key_seed;
  bool access_proof_with_lease_key = false;
  bool answer_lease_renew = false;
  bool access_management = false;
  // Sees every access-device reply the service is about to send ("access-device-receipt",
  // "pair-ok") and returns what goes instead; an empty text sends nothing.
  std::function<std::string(std::string reply)> access_reply;
  // Sees every access-device management answer of a host ("access-device-management-challenge",
  // "-page", "-revoked", "-refused") before it is relayed, on the service's thread, and returns
  // what goes to the device instead; an empty text sends nothing.
  std::function<std::string(std::string answer)> management_answer;
  // A connection that has not finished its TLS handshake and WebSocket upgrade within this is
  // closed (not one held by Opening::kStallUpgrade, which stalls on purpose).
  std::chrono::milliseconds opening_limit{10'000};
  // At most this many connections are open at once; one accepted over it is closed at once.
  std::size_t max_connections = 1024;
  // Keeps each connection for NextSession and what its endpoint sent for Session::Next; a
  // program no test scripts sets this false, so that neither grows with its run.
  bool scripted = true;
  // The TURN block "connect-ok" and "session-open" carry (none when urls is empty).
  struct Turn {
    std::vector<std::string> urls;
    std::string username, credential;
  } turn;
};

// The claims of a v1 lease, as the service signs them.
struct LeaseClaims {
  std::string iss, aud = "kiv-p2p-lease", sid, host_id, principal;
  std::int64_t epoch = 1, iat = 0, nbf = 0, exp = 0;
};

class Service {
 public:
  explicit Service(Options options = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // "wss://127.0.0.1:<port>/signal" (or ws://).
  std::string URL() const;
  std::string HostURL(const std::string& host) const;  // the same with another host text
  // The PEM root a client must trust for the service's certificate, which names 127.0.0.1, ::1,
  // "localhost" and "signal.test" (a name only a test's proxy resolves).
  const std::string& RootPEM() const;
  // The next connection that reached the service (its upgrade done, or held for kStallUpgrade).
  std::shared_ptr<Session> NextSession(std::chrono::milliseconds limit = kWait);
  // Connections accepted so far, and those whose socket has ended.
  std::size_t Accepted() const;
  std::size_t Ended() const;
  // What the service holds for connections: registrations, windows, sessions, requests and
  // connections kept for NextSession, once the I/O thread has done what it was doing.
  std::size_t Entries() const;
  // The "access-device-watch" requests whose proof verified so far (Options::access_management).
  std::size_t WatchesVerified() const;
  // Changes what later connections get.
  void SetOpening(Opening opening, std::string first_text = {});

  // The service's test keys: the lease issuer key (its "kid" is "test-lease-1") and the key of
  // the access-device capability proof in "register-ok".
  Bytes LeasePublicKey() const;
  static constexpr const char* kLeaseKID = "test-lease-1";
  Bytes SignalPublicKey() const;
  // A compact JWS (EdDSA) over the claims with the lease key: what "connect-ok" and
  // "session-open" carry. Tests craft their own leases with it.
  std::string SignLease(const LeaseClaims& claims) const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// What a host sends to register with its key (the 64-byte form) on a connection whose challenge
// carried nonce: "hostId" the id the key derives, "pub" and "proof". For tests that register by
// hand; an empty result when the key is not a 64-byte Ed25519 key.
Register HostRegistration(const Secret& host_key, ByteView nonce);
// The same for a pairing window, in the access-device form (with "accessCapability") when access
// is set.
RegisterPairingWindow WindowRegistration(const Secret& host_key, ByteView nonce, const std::string& rendezvous,
                                         std::int64_t exp, bool access);

// A dialling policy that trusts the service's minted root (and so is active).
outbound::Policy Trusting(const Service& service);

}  // namespace kiv::p2p::signal::fixture
