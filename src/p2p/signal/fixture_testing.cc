#include "p2p/signal/fixture_testing.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/secret/secret.h"
#include "p2p/pairing/code.h"
#include "p2p/pairing/window.h"
#include "p2p/registry/canonical.h"
#include "p2p/registry/receipts.h"
#include "p2p/signal/messages.h"
#include "p2p/signal/proofs.h"

namespace kiv::p2p::signal::fixture {

using std::chrono::milliseconds;

// The furthest a pairing window's end may lie ahead (Unix seconds), with a few seconds more for
// a host whose clock is read at another instant and rounded up to the second.
constexpr std::int64_t kLongestWindow = 600 + 5;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

// ---- Certificates

EVP_PKEY* NewKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) throw std::runtime_error("fixture: key generation failed");
  return key;
}

void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  if (ext == nullptr) throw std::runtime_error("fixture: extension refused");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* NewCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
  static long serial = 1;
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  if (ca) {
    AddExt(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(cert, signer, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost,DNS:signal.test");
    AddExt(cert, signer, NID_ext_key_usage, "serverAuth");
  }
  X509_sign(cert, issuer_key != nullptr ? issuer_key : key, EVP_sha256());
  return cert;
}

std::string CertPEM(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string KeyPEM(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// ---- Waiting

template <class Pred>
bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, milliseconds limit, Pred pred) {
  return cv.wait_for(lock, limit, pred);
}

}  // namespace

TestCA TestCA::Mint() {
  EVP_PKEY* root_key = NewKey();
  X509* root = NewCert(root_key, "kiv test signalling root", nullptr, nullptr, true);
  EVP_PKEY* key = NewKey();
  X509* cert = NewCert(key, "localhost", root, root_key, false);
  TestCA out{CertPEM(root), CertPEM(cert), KeyPEM(key)};
  X509_free(cert);
  EVP_PKEY_free(key);
  X509_free(root);
  EVP_PKEY_free(root_key);
  return out;
}

// ---- The service

class SessionBase;

class Service::Impl {
 public:
  explicit Impl(Options options);
  ~Impl();

  void Start();
  void Accept();

  // Routing, on the I/O thread.
  void Route(const std::shared_ptr<SessionBase>& from, const std::string& text);
  void Reached(std::shared_ptr<SessionBase> s);
  void Ended(const SessionBase* s);

  std::int64_t Now() const {
    if (options.now) return options.now();
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  std::string Lease(const std::string& sid, const std::string& host, const std::string& principal) const {
    LeaseClaims c;
    c.iss = options.issuer;
    c.sid = sid;
    c.host_id = host;
    c.principal = principal;
    c.iat = c.nbf = Now();
    c.exp = c.iat + options.lease_lifetime_seconds;
    return SignLease(c);
  }
  std::string SignLease(const LeaseClaims& c) const {
    std::string header = R"({"alg":"EdDSA","kid":")" + options.lease_kid + "\"}";
    std::string claims = boost::json::serialize(boost::json::object{
        {"iss", c.iss}, {"aud", c.aud}, {"sid", c.sid}, {"hostId", c.host_id}, {"principal", c.principal},
        {"epoch", c.epoch}, {"iat", c.iat}, {"nbf", c.nbf}, {"exp", c.exp}});
    auto b64 = [](std::string_view text) {
      return encoding::Base64UrlEncode(ByteView(reinterpret_cast<const std::byte*>(text.data()), text.size()));
    };
    std::string input = b64(header) + "." + b64(claims);
    auto sig = crypto::Ed25519Sign(lease_key.secret_key,
                                   ByteView(reinterpret_cast<const std::byte*>(input.data()), input.size()));
    if (!sig) throw std::runtime_error("fixture: lease signing failed");
    return input + "." + encoding::Base64UrlEncode(ByteView(sig->data(), sig->size()));
  }

  Options options;
  TestCA ca;
  crypto::Ed25519KeyPair lease_key = crypto::Ed25519Generate();
  crypto::Ed25519KeyPair signal_key = crypto::Ed25519Generate();
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> guard{asio::make_work_guard(ioc)};
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  asio::steady_timer accept_retry{ioc};  // I/O thread: the pause after a failed accept
  std::thread thread;
  unsigned short port = 0;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<SessionBase>> reached;    // guarded by mu, for NextSession
  std::vector<std::shared_ptr<SessionBase>> all;       // guarded by mu
  std::size_t accepted = 0;                            // guarded by mu
  std::size_t ended = 0;                               // guarded by mu
  std::size_t watches_verified = 0;                    // guarded by mu
  Opening opening;                                     // guarded by mu
  std::string first_text;                              // guarded by mu

  // On the I/O thread only. A registration is held by the connection that proved its key.
  struct Holder {
    std::weak_ptr<SessionBase> session;
    Bytes pub;             // the key it proved
    std::int64_t exp = 0;  // a pairing window's end (Unix seconds)
  };
  std::map<std::string, Holder> hosts;                           // by host id
  std::map<std::string, Holder> windows;                         // pairing windows by rendezvous
  std::map<std::string, std::weak_ptr<SessionBase>> claimants;   // the client of each rendezvous
  struct Pair {
    std::weak_ptr<SessionBase> client, host;
    std::string host_id;
    std::int64_t epoch = 1;  // of the last lease signed for the session
  };
  std::map<std::string, Pair> sids;
  std::map<std::string, registry::HostAccessEvent> accepted_commits;  // by rendezvous

  registry::HostAccessReceipt SignReceipt(const registry::HostAccessEvent& e) const {
    registry::HostAccessReceipt r;
    r.Principal = e.Principal;
    r.HostID = e.HostID;
    r.DeviceID = e.DeviceID;
    r.EnrollmentID = e.EnrollmentID;
    r.TransactionID = e.TransactionID;
    r.Revision = e.Revision;
    crypto::Sha256Digest eh = registry::HostEventHash(e);
    r.EventHash = Bytes(eh.begin(), eh.end());
    if (e.Grant) {
      crypto::Sha256Digest gh = registry::HostGrantHash(*e.Grant);
      r.GrantHash = Bytes(gh.begin(), gh.end());
    }
    r.SignalPub = Bytes(lease_key.public_key.begin(), lease_key.public_key.end());
    auto sig = crypto::Ed25519Sign(lease_key.secret_key, registry::HostReceiptBytes(r));
    if (sig) r.Signature = Bytes(sig->begin(), sig->end());
    return r;
  }
  std::string ReceiptMessage(const std::string& rendezvous, const registry::HostAccessEvent& e,
                             const json::Ref<registry::HostAccessAcknowledgment>& ack) const {
    AccessDeviceReceipt m;
    m.V = 1;
    m.Type = std::string(kTypeAccessDeviceReceipt);
    m.Rendezvous = rendezvous;
    m.Bundle = AccessDeviceBundle{e, SignReceipt(e), ack};
    auto bytes = Marshal(m);
    return bytes ? *bytes : std::string();
  }
  void AccessReply(const std::shared_ptr<SessionBase>& to, std::string reply);
  // Registrations, on the I/O thread: false once the connection has been refused (and is closing).
  bool Register(const std::shared_ptr<SessionBase>& from, const std::string& text);
  bool RegisterWindow(const std::shared_ptr<SessionBase>& from, const std::string& text);
  bool Hold(std::map<std::string, Holder>& held, const std::string& key, const Bytes& pub,
            const std::shared_ptr<SessionBase>& from);
  void RefuseRegistration(const std::shared_ptr<SessionBase>& from);
  // Drops the pairing windows that have ended or whose connection has, with what they relayed.
  void DropEndedWindows();
  // Drops what a connection that has ended held, on the I/O thread.
  void Forget(const SessionBase* s);
  std::size_t EntryCount() const;

  // Access-device management (Options::access_management), on the I/O thread.
  void RelayManagement(const std::shared_ptr<SessionBase>& from, const std::string& type,
                       const boost::json::object& o, const std::string& text);
  void AnswerWatch(const std::shared_ptr<SessionBase>& from, const boost::json::object& o);
  void RecordEnrolment(const registry::HostAccessEvent& e, const std::string& rendezvous, const std::string& pair_ok,
                       const boost::json::object& committed);
  std::map<std::string, std::weak_ptr<SessionBase>> managing;  // the device connection of each request id
  std::map<std::string, boost::json::value> accepted_events;   // the host's event as it sent it, by rendezvous
  struct Enrolment {
    std::string principal, device_id, enrollment_id, transaction_id;
    std::uint64_t revision = 0;
    Bytes device_pub;
    boost::json::value bundle;
  };
  std::map<std::string, std::vector<Enrolment>> enrolments;  // settled enrolments by host id
};

class SessionBase : public Session, public std::enable_shared_from_this<SessionBase> {
 public:
  explicit SessionBase(Service::Impl* service) : service_(service) {}

  void Send(std::string text) override { Post(std::move(text), false); }
  void SendBinary(std::string bytes) override { Post(std::move(bytes), true); }

  std::optional<std::string> Next(milliseconds limit) override {
    std::unique_lock lock(mu_);
    WaitFor(lock, cv_, limit, [&] { return !inbox_.empty() || seen_.closed; });
    if (inbox_.empty()) return std::nullopt;
    std::string m = std::move(inbox_.front());
    inbox_.pop_front();
    return m;
  }

  CloseSeen WaitClosed(milliseconds limit) override {
    std::unique_lock lock(mu_);
    WaitFor(lock, cv_, limit, [&] { return seen_.closed; });
    return seen_;
  }

  Bytes ChallengeNonce() const override {
    std::lock_guard lock(mu_);
    return nonce_;
  }

  std::optional<std::string> Token(milliseconds limit) override {
    std::unique_lock lock(mu_);
    WaitFor(lock, cv_, limit, [&] { return token_.has_value() || seen_.closed; });
    return token_;
  }

  std::size_t Received() const override {
    std::lock_guard lock(mu_);
    return received_;
  }

  // On the I/O thread.
  virtual void Start() = 0;
  void Deliver(const std::string& text) {
    {
      std::lock_guard lock(mu_);
      if (service_->options.scripted) inbox_.push_back(text);
      ++received_;
    }
    cv_.notify_all();
  }
  void SetToken(std::string token) {
    {
      std::lock_guard lock(mu_);
      token_ = std::move(token);
    }
    cv_.notify_all();
  }
  void Finished(bool graceful, std::uint16_t code, std::string reason) {
    {
      std::lock_guard lock(mu_);
      if (seen_.closed) return;
      seen_ = CloseSeen{true, graceful, code, std::move(reason)};
    }
    cv_.notify_all();
    // An ended session keeps what it saw, not its socket: the service holds no descriptor for
    // a connection that is over, however many come and go.
    Release();
    service_->Ended(this);
  }
  void Opened() {
    Opening opening;
    std::string first;
    {
      std::lock_guard lock(service_->mu);
      opening = service_->opening;
      first = service_->first_text;
    }
    switch (opening) {
      case Opening::kChallenge: {
        Bytes nonce = crypto::RandomBytes(32);
        {
          std::lock_guard lock(mu_);
          nonce_ = nonce;
        }
        Queue("{\"v\":1,\"type\":\"challenge\",\"nonce\":\"" + encoding::Base64Encode(nonce) + "\"}", false);
        break;
      }
      case Opening::kFirstText: Queue(first, false); break;
      case Opening::kNothing: break;
      case Opening::kCloseAtOnce: DoClose(1000, ""); break;
      case Opening::kStallUpgrade: break;
      case Opening::kRefuseUpgrade: break;
    }
  }

  void Queue(std::string text, bool binary) {
    out_.emplace_back(std::move(text), binary);
    if (!writing_) WriteNext();
  }
  // Closes once what is queued has been written (the service's refusals and replacements).
  void CloseWhenSent(std::uint16_t code, std::string reason) {
    close_when_sent_.emplace(code, std::move(reason));
    if (!writing_) WriteNext();
  }

 protected:
  void Post(std::string text, bool binary) {
    auto self = shared_from_this();
    asio::post(service_->ioc, [self, text = std::move(text), binary]() mutable { self->Queue(std::move(text), binary); });
  }
  virtual void WriteNext() = 0;
  virtual void DoClose(std::uint16_t code, std::string reason) = 0;
  virtual void Release() = 0;

  Service::Impl* service_;
  std::deque<std::pair<std::string, bool>> out_;  // I/O thread
  bool writing_ = false;                          // I/O thread
  std::optional<std::pair<std::uint16_t, std::string>> close_when_sent_;  // I/O thread

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> inbox_;
  std::size_t received_ = 0;
  CloseSeen seen_;
  Bytes nonce_;
  std::optional<std::string> token_;
};

template <class Stream>
class SessionT final : public SessionBase {
 public:
  static constexpr bool kTLS = std::is_same_v<Stream, websocket::stream<ssl::stream<tcp::socket>>>;

  SessionT(Service::Impl* service, tcp::socket socket)
      : SessionBase(service), ws_(MakeStream(std::move(socket), service)) {}

  void Start() override {
    auto self = std::static_pointer_cast<SessionT>(shared_from_this());
    // A connection that never finishes its opening does not hold its descriptor for good.
    opening_timer_.expires_after(service_->options.opening_limit);
    opening_timer_.async_wait([self](const ErrorCode& ec) {
      if (ec || self->opened_) return;
      ErrorCode ignored;
      beast::get_lowest_layer(self->ws_).close(ignored);
    });
    if constexpr (kTLS) {
      ws_.next_layer().async_handshake(ssl::stream_base::server, [self](const ErrorCode& ec) {
        if (ec) return self->Finished(false, 0, {});
        self->Upgrade();
      });
    } else {
      Upgrade();
    }
  }

  void Close(std::uint16_t code, std::string reason) override {
    auto self = std::static_pointer_cast<SessionT>(shared_from_this());
    asio::post(service_->ioc, [self, code, reason = std::move(reason)]() mutable { self->DoClose(code, std::move(reason)); });
  }

  void PauseReading(bool paused) override {
    auto self = std::static_pointer_cast<SessionT>(shared_from_this());
    asio::post(service_->ioc, [self, paused] {
      self->paused_ = paused;
      if (!paused && self->read_waiting_) {
        self->read_waiting_ = false;
        self->ReadNext();
      }
    });
  }

  void Cut() override {
    auto self = std::static_pointer_cast<SessionT>(shared_from_this());
    asio::post(service_->ioc, [self] {
      ErrorCode ignored;
      beast::get_lowest_layer(self->ws_).shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(self->ws_).close(ignored);
    });
  }

 protected:
  // On the I/O thread. A TLS stream's closing handshake leaves its socket open; this closes it.
  void Release() override {
    ErrorCode ignored;
    beast::get_lowest_layer(ws_).close(ignored);
  }

 private:
  static Stream MakeStream(tcp::socket socket, Service::Impl* service) {
    if constexpr (kTLS) {
      return Stream(std::move(socket), service->tls);
    } else {
      (void)service;
      return Stream(std::move(socket));
    }
  }

  auto& Raw() {
    if constexpr (kTLS) {
      return ws_.next_layer();
    } else {
      return ws_.next_layer();
    }
  }

  void Upgrade() {
    Opening opening;
    {
      std::lock_guard lock(service_->mu);
      opening = service_->opening;
    }
    auto self = std::static_pointer_cast<SessionT>(shared_from_this());
    if (opening == Opening::kStallUpgrade) {
      Upgraded();
      service_->Reached(self);
      Drain();
      return;
    }
    if (opening == Opening::kRefuseUpgrade) {
      Refuse();
      return;
    }
    ws_.read_message_max(1 << 22);
    ws_.async_accept([self](const ErrorCode& ec) {
      if (ec) return self->Finished(false, 0, {});
      self->Upgraded();
      self->service_->Reached(self);
      self->Opened();
      self->ReadNext();
    });
  }

  // Reads the upgrade request and answers 503, with the configured Retry-After, then ends.
  void Refuse() {
    auto self = std::static_pointer_cast<SessionT>(shared_from_this());
    auto req = std::make_shared<beast::http::request<beast::http::string_body>>();
    beast::http::async_read(Raw(), buffer_, *req, [self, req](const ErrorCode& ec, std::size_t) {
      if (ec) return self->Finished(false, 0, {});
      std::string retry_after;
      {
        std::lock_guard lock(self->service_->mu);
        retry_after = self->service_->first_text;
      }
      auto res = std::make_shared<beast::http::response<beast::http::string_body>>(
          beast::http::status::service_unavailable, req->version());
      if (!retry_after.empty()) res->set(beast::http::field::retry_after, retry_after);
      res->keep_alive(false);
      res->prepare_payload();
      beast::http::async_write(self->Raw(), *res,
                               [self, res](const ErrorCode&, std::size_t) { self->Finished(false, 0, {}); });
    });
  }

  // Holds a connection in its opening handshake: reads what the endpoint sends, answers nothing.
  void Drain() {
    auto self = std::static_pointer_cast<SessionT>(shared_from_this());
    Raw().async_read_some(asio::buffer(drain_), [self](const ErrorCode& ec, std::size_t) {
      if (ec) return self->Finished(false, 0, {});
      self->Drain();
    });
  }

  void ReadNext() {
    if (paused_) {
      read_waiting_ = true;
      return;
    }
    auto self = std::static_pointer_cast<SessionT>(shared_from_this());
    ws_.async_read(buffer_, [self](const ErrorCode& ec, std::size_t) {
      if (ec) {
        // A close frame counts once it has been read, whatever the teardown after it gave.
        const auto& why = self->ws_.reason();
        bool graceful = ec == websocket::error::closed || why.code != websocket::close_code::none;
        return self->Finished(graceful, graceful ? static_cast<std::uint16_t>(why.code) : 0,
                              graceful ? std::string(why.reason.data(), why.reason.size()) : std::string());
      }
      std::string text = beast::buffers_to_string(self->buffer_.data());
      self->buffer_.consume(self->buffer_.size());
      self->Deliver(text);
      self->service_->Route(self, text);
      self->ReadNext();
    });
  }

  void WriteNext() override {
    if (out_.empty() || closing_) {
      writing_ = false;
      if (close_when_sent_ && !closing_) DoClose(close_when_sent_->first, close_when_sent_->second);
      return;
    }
    writing_ = true;
    auto self = std::static_pointer_cast<SessionT>(shared_from_this());
    ws_.binary(out_.front().second);
    ws_.async_write(asio::buffer(out_.front().first), [self](const ErrorCode& ec, std::size_t) {
      self->out_.pop_front();
      if (ec) {
        self->writing_ = false;
        return;
      }
      self->WriteNext();
    });
  }

  void DoClose(std::uint16_t code, std::string reason) override {
    if (closing_) return;
    closing_ = true;
    auto self = std::static_pointer_cast<SessionT>(shared_from_this());
    close_reason_ = websocket::close_reason(static_cast<websocket::close_code>(code), beast::string_view(reason));
    ws_.async_close(close_reason_, [self](const ErrorCode&) {});
  }

  // On the I/O thread: the opening is over, and its deadline no longer applies.
  void Upgraded() {
    opened_ = true;
    opening_timer_.cancel();
  }

  Stream ws_;
  asio::steady_timer opening_timer_{service_->ioc};
  bool opened_ = false;  // I/O thread
  beast::flat_buffer buffer_;
  std::array<char, 4096> drain_{};
  bool closing_ = false;
  bool paused_ = false;        // I/O thread
  bool read_waiting_ = false;  // I/O thread: a read held back while paused
  websocket::close_reason close_reason_;
};

Service::Impl::Impl(Options o) : options(std::move(o)), ca(TestCA::Mint()), opening(options.opening), first_text(options.first_text) {
  if (!options.lease_key_seed.empty()) {
    auto kp = crypto::Ed25519FromSeed(Secret(options.lease_key_seed));
    if (!kp) throw std::runtime_error("fixture: lease key seed refused");
    lease_key = std::move(*kp);
  }
  if (options.tls) {
    tls.use_certificate_chain(asio::buffer(ca.cert_pem));
    tls.use_private_key(asio::buffer(ca.key_pem), ssl::context::pem);
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), options.port);
  acceptor.open(ep.protocol());
  // A program the test starts does not inherit the listening socket (and keep its port).
  (void)::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(ep);
  acceptor.listen();
  port = acceptor.local_endpoint().port();
  Accept();
  thread = std::thread([this] { ioc.run(); });
}

Service::Impl::~Impl() {
  asio::post(ioc, [this] {
    ErrorCode ignored;
    acceptor.close(ignored);
    accept_retry.cancel();
  });
  guard.reset();
  ioc.stop();
  thread.join();
  std::lock_guard lock(mu);
  reached.clear();
  all.clear();
}

void Service::Impl::Accept() {
  acceptor.async_accept([this](const ErrorCode& ec, tcp::socket socket) {
    if (!acceptor.is_open()) return;  // the service is ending
    if (ec) {
      // Out of descriptors or memory, say: the listen queue waits while connections end.
      accept_retry.expires_after(milliseconds(100));
      accept_retry.async_wait([this](const ErrorCode& wait) {
        if (!wait) Accept();
      });
      return;
    }
    bool over;
    {
      std::lock_guard lock(mu);
      over = all.size() >= options.max_connections;
    }
    if (over) {
      ErrorCode ignored;
      socket.close(ignored);
      Accept();
      return;
    }
    // Small frames go out at once, as a real service's would: without this each exchange waits
    // on delayed acknowledgements.
    ErrorCode ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::shared_ptr<SessionBase> s;
    if (options.tls) {
      s = std::make_shared<SessionT<websocket::stream<ssl::stream<tcp::socket>>>>(this, std::move(socket));
    } else {
      s = std::make_shared<SessionT<websocket::stream<tcp::socket>>>(this, std::move(socket));
    }
    {
      std::lock_guard lock(mu);
      ++accepted;
      all.push_back(s);
    }
    s->Start();
    Accept();
  });
}

void Service::Impl::Reached(std::shared_ptr<SessionBase> s) {
  if (!options.scripted) return;
  {
    std::lock_guard lock(mu);
    reached.push_back(std::move(s));
  }
  cv.notify_all();
}

void Service::Impl::Ended(const SessionBase* s) {
  Forget(s);
  {
    std::lock_guard lock(mu);
    ++ended;
    std::erase_if(all, [s](const std::shared_ptr<SessionBase>& p) { return p.get() == s; });
  }
  cv.notify_all();
}

namespace {

std::string Member(const boost::json::object& o, std::string_view name) {
  auto it = o.find(name);
  if (it == o.end() || !it->value().is_string()) return {};
  return std::string(it->value().as_string());
}

}  // namespace

void Service::Impl::AccessReply(const std::shared_ptr<SessionBase>& to, std::string reply) {
  if (options.access_reply) reply = options.access_reply(std::move(reply));
  if (!reply.empty()) to->Queue(std::move(reply), false);
}

namespace {

// Whether pub is an Ed25519 key, host_id the id derived from it, and signature its signature
// over what.
bool ProvesHost(const Bytes& pub, const std::string& host_id, const Bytes& what, const Bytes& signature) {
  return pub.size() == crypto::kEd25519PublicKeySize && pairing::DeriveHostID(pub) == host_id &&
         crypto::Ed25519Verify(pub, what, signature);
}

}  // namespace

void Service::Impl::RefuseRegistration(const std::shared_ptr<SessionBase>& from) {
  from->Queue(R"({"v":1,"type":"register-err"})", false);
  from->CloseWhenSent(1008, "registration refused");
}

bool Service::Impl::Hold(std::map<std::string, Holder>& held, const std::string& key, const Bytes& pub,
                         const std::shared_ptr<SessionBase>& from) {
  auto it = held.find(key);
  std::shared_ptr<SessionBase> holder = it != held.end() ? it->second.session.lock() : nullptr;
  if (holder && holder != from && !holder->WaitClosed(milliseconds(0)).closed) {
    // A live registration moves only to a connection that proves the same key; the one that held
    // it is closed, so that its end learns it has lost it.
    if (it->second.pub != pub) return false;
    holder->CloseWhenSent(1000, "registration replaced");
  }
  held[key] = Holder{from, pub};
  return true;
}

bool Service::Impl::Register(const std::shared_ptr<SessionBase>& from, const std::string& text) {
  Result<signal::Register> reg = Unmarshal<signal::Register>(text);
  if (!reg || !ProvesHost(reg->Pub, reg->HostId, RegisterProofBytes(from->ChallengeNonce(), reg->HostId), reg->Proof) ||
      !Hold(hosts, reg->HostId, reg->Pub, from)) {
    RefuseRegistration(from);
    return false;
  }
  return true;
}

void Service::Impl::DropEndedWindows() {
  const std::int64_t now = Now();
  for (auto it = windows.begin(); it != windows.end();) {
    std::shared_ptr<SessionBase> holder = it->second.session.lock();
    if (holder && !holder->WaitClosed(milliseconds(0)).closed && it->second.exp > now) {
      ++it;
      continue;
    }
    claimants.erase(it->first);
    accepted_commits.erase(it->first);
    accepted_events.erase(it->first);
    it = windows.erase(it);
  }
}

void Service::Impl::Forget(const SessionBase* s) {
  auto is = [s](const std::weak_ptr<SessionBase>& w) {
    std::shared_ptr<SessionBase> p = w.lock();
    return !p || p.get() == s;
  };
  std::erase_if(hosts, [&](const auto& h) { return is(h.second.session); });
  std::erase_if(sids, [&](const auto& p) { return is(p.second.client) || is(p.second.host); });
  std::erase_if(managing, [&](const auto& m) { return is(m.second); });
  std::erase_if(claimants, [&](const auto& c) { return is(c.second); });
  for (auto& w : windows) {
    if (w.second.session.lock().get() == s) w.second.exp = 0;
  }
  DropEndedWindows();
}

std::size_t Service::Impl::EntryCount() const {
  std::size_t n = hosts.size() + windows.size() + claimants.size() + sids.size() + managing.size() +
                  accepted_commits.size() + accepted_events.size();
  std::lock_guard lock(mu);
  return n + reached.size() + all.size();
}

bool Service::Impl::RegisterWindow(const std::shared_ptr<SessionBase>& from, const std::string& text) {
  Result<RegisterPairingWindow> reg = Unmarshal<RegisterPairingWindow>(text);
  if (reg) {
    // An access-device window signs its own form; a pairing window the pairing one.
    const Bytes nonce = from->ChallengeNonce();
    const auto exp = static_cast<std::uint64_t>(reg->Exp);
    const Bytes what = reg->AccessCapability.empty()
                           ? pairing::PairingWindowProofBytes(nonce, reg->HostId, reg->Rendezvous, exp)
                           : AccessDeviceWindowProofBytes(nonce, reg->HostId, reg->Rendezvous, exp);
    DropEndedWindows();
    // A window lasts at most the longest ceremony, and a connection holds one at a time.
    const std::int64_t now = Now();
    const bool another = std::any_of(windows.begin(), windows.end(), [&](const auto& w) {
      return w.first != reg->Rendezvous && w.second.session.lock() == from;
    });
    if (!reg->Rendezvous.empty() && reg->Exp > now && reg->Exp <= now + kLongestWindow && !another &&
        ProvesHost(reg->Pub, reg->HostId, what, reg->Proof) && Hold(windows, reg->Rendezvous, reg->Pub, from)) {
      windows[reg->Rendezvous].exp = reg->Exp;
      return true;
    }
  }
  RefuseRegistration(from);
  return false;
}

namespace {

// Whether the connection is one of the session's two ends (its device's or its host's).
bool InSession(const Service::Impl::Pair& p, const std::shared_ptr<SessionBase>& from) {
  return from && (p.client.lock() == from || p.host.lock() == from);
}

}  // namespace

void Service::Impl::Route(const std::shared_ptr<SessionBase>& from, const std::string& text) {
  ErrorCode ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return;
  const boost::json::object& o = v.as_object();
  std::string type = Member(o, "type");
  std::string sid = Member(o, "sid");
  std::string rendezvous = Member(o, "rendezvous");
  auto send = [](const std::weak_ptr<SessionBase>& to, std::string m) {
    if (auto s = to.lock()) s->Queue(std::move(m), false);
  };
  if (type == "hello") {
    from->SetToken(Member(o, "token"));
  } else if (type == "register") {
    if (!Register(from, text)) return;
    std::string host = Member(o, "hostId");
    from->Queue(boost::json::serialize(boost::json::object{{"v", 1}, {"type", "register-ok"}, {"hostId", host}}), false);
  } else if (type == "register-pairing-window") {
    if (!RegisterWindow(from, text)) return;
    std::string capability = Member(o, "accessCapability");
    if (!capability.empty()) {
      std::string host = Member(o, "hostId");
      auto exp_it = o.find("exp");
      std::int64_t exp = exp_it != o.end() && exp_it->value().is_int64() ? exp_it->value().as_int64() : 0;
      Bytes proof_bytes = AccessDeviceSignalProofBytes(from->ChallengeNonce(), host, rendezvous,
                                                       static_cast<std::uint64_t>(exp));
      auto sig = crypto::Ed25519Sign(options.access_proof_with_lease_key ? lease_key.secret_key : signal_key.secret_key,
                                     proof_bytes);
      if (!sig) return;
      from->Queue(boost::json::serialize(boost::json::object{
                      {"accessCapability", capability},
                      {"accessProof", encoding::Base64Encode(ByteView(sig->data(), sig->size()))},
                      {"v", 1},
                      {"type", "register-ok"},
                      {"hostId", host}}),
                  false);
    }
  } else if (options.access_receipts && type == "access-device-sync") {
    auto sync = Unmarshal<AccessDeviceSync>(text);
    if (!sync) return;
    const registry::HostAccessEvent& event = sync->RevokeEvent     ? *sync->RevokeEvent
                                             : sync->RecoveryEvent ? *sync->RecoveryEvent
                                             : sync->MigrationEvent ? *sync->MigrationEvent
                                                                     : sync->Commit.Event;
    AccessReply(from, ReceiptMessage("", event, sync->Acknowledgment));
    return;
  } else if (options.access_receipts && type == "access-device-committed") {
    auto committed = Unmarshal<AccessDeviceCommitted>(text);
    auto it = accepted_commits.find(rendezvous);
    if (!committed || it == accepted_commits.end()) return;
    PairOK ok;
    ok.V = 1;
    ok.Type = std::string(kTypePairOK);
    ok.Rendezvous = rendezvous;
    ok.HostId = it->second.HostID;
    ok.Access.emplace(AccessDeviceBundle{it->second, SignReceipt(it->second),
                                         json::Ref<registry::HostAccessAcknowledgment>(committed->Acknowledgment)});
    if (auto bytes = Marshal(ok)) {
      if (options.access_management) RecordEnrolment(it->second, rendezvous, *bytes, o);
      auto claimant = claimants[rendezvous].lock();
      if (claimant) claimant->Queue(*bytes, false);
      AccessReply(from, *bytes);
    }
    return;
  } else if (options.access_management && type == "access-device-watch") {
    AnswerWatch(from, o);
    return;
  } else if (options.access_management && type.starts_with("access-device-management-")) {
    RelayManagement(from, type, o, text);
    return;
  } else if (type == "connect") {
    if (options.connect_err) {
      from->Queue(boost::json::serialize(boost::json::object{{"v", 1}, {"type", "connect-err"}, {"code", *options.connect_err}}),
                  false);
      return;
    }
    auto host = hosts.find(Member(o, "hostId"));
    if (host == hosts.end() || host->second.session.expired()) {
      from->Queue(R"({"v":1,"type":"connect-err","code":"offline"})", false);
      return;
    }
    // Unguessable, so that only the session's two connections know it.
    std::string id = encoding::HexEncode(crypto::RandomBytes(16));
    while (sids.count(id) != 0) id = encoding::HexEncode(crypto::RandomBytes(16));
    sids[id] = Pair{from, host->second.session, host->first, 1};
    const std::string principal(kSessionPrincipal);
    boost::json::object lease{{"sid", id}, {"jws", Lease(id, host->first, principal)}};
    boost::json::object open{{"v", 1}, {"type", "session-open"}, {"sid", id}, {"gen", 1},
                             {"proto", Member(o, "proto")}, {"principal", principal}, {"lease", lease}};
    // An access device's selector reaches the host as the client sent it.
    for (const char* name : {"accessCapability", "deviceId", "enrollmentId"}) {
      if (std::string value = Member(o, name); !value.empty()) open[name] = value;
    }
    boost::json::object ok{{"v", 1}, {"type", "connect-ok"}, {"sid", id}, {"gen", 1}, {"lease", lease}};
    if (!options.turn.urls.empty()) {
      boost::json::array urls;
      for (const auto& u : options.turn.urls) urls.emplace_back(u);
      const boost::json::object turn{{"urls", urls}, {"username", options.turn.username},
                                     {"credential", options.turn.credential}, {"ttlSec", 600}};
      open["turn"] = turn;
      ok["turn"] = turn;
    }
    send(host->second.session, boost::json::serialize(open));
    from->Queue(boost::json::serialize(ok), false);
  } else if (!sid.empty() && sids.count(sid) != 0 && !InSession(sids[sid], from)) {
    // A session's messages count only from its device's connection and its host's: another
    // connection that names the session is ignored.
    return;
  } else if (options.answer_lease_renew && type == "lease-renew" && sids.count(sid) != 0) {
    Pair& p = sids[sid];
    LeaseClaims c;
    c.iss = options.issuer;
    c.sid = sid;
    c.host_id = p.host_id;
    c.principal = kSessionPrincipal;
    c.epoch = ++p.epoch;
    c.iat = c.nbf = Now();
    c.exp = c.iat + options.lease_lifetime_seconds;
    from->Queue(boost::json::serialize(boost::json::object{
                    {"v", 1}, {"type", "lease"}, {"sid", sid}, {"reqId", Member(o, "reqId")}, {"jws", SignLease(c)}}),
                false);
  } else if (type == "bye" && sids.count(sid) != 0) {
    // Either side's bye ends the session here. The client's goes on to the host; the host's
    // reaches the client as the service's terminate of that session, since a client takes no bye.
    const Pair p = sids[sid];
    sids.erase(sid);
    if (p.host.lock() == from) {
      send(p.client, boost::json::serialize(boost::json::object{{"v", 1},
                                                                {"type", "session-terminate"},
                                                                {"sid", sid},
                                                                {"scope", "sid"},
                                                                {"host", p.host_id},
                                                                {"reason", Member(o, "reason")}}));
    } else {
      send(p.host, text);
    }
  } else if (!sid.empty() && sids.count(sid) != 0 && type != "resume" && type != "lease-renew" &&
             type != "report") {
    Pair& p = sids[sid];
    send(p.client.lock() == from ? p.host : p.client, text);
  } else if (!rendezvous.empty()) {
    if (options.access_receipts && type == "pair-claim-accept") {
      auto accept = Unmarshal<PairClaimAccept>(text);
      if (accept && accept->Access) {
        accepted_commits[rendezvous] = accept->Access->Event;
        if (const auto* access = o.if_contains("access"); access != nullptr && access->is_object()) {
          if (const auto* event = access->as_object().if_contains("event")) accepted_events[rendezvous] = *event;
        }
        AccessReply(from, ReceiptMessage(rendezvous, accept->Access->Event, {}));
      }
    }
    auto window = windows.find(rendezvous);
    if (window == windows.end() || window->second.exp <= Now()) return;
    if (window->second.session.lock() == from) {
      send(claimants[rendezvous], text);
    } else {
      claimants[rendezvous] = from;
      send(window->second.session, text);
    }
  }
}

namespace {

void PutField(Bytes& out, ByteView field) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::byte>((std::uint64_t{field.size()} >> (8 * i)) & 0xff));
  out.insert(out.end(), field.begin(), field.end());
}

ByteView TextBytes(std::string_view text) { return ByteView(reinterpret_cast<const std::byte*>(text.data()), text.size()); }

// What a device signs to watch its host's enrolments: the tag as bare bytes, then the challenge
// nonce, principal, host id, device id and enrollment id, and the cursor as an 8-byte big-endian
// value, each field an 8-byte little-endian length followed by its bytes.
Bytes WatchProofBytes(ByteView nonce, std::string_view principal, std::string_view host_id, std::string_view device_id,
                      std::string_view enrollment_id, std::uint64_t after) {
  constexpr std::string_view kTag = "ruzozar/access-device-watch/v1";
  Bytes out(TextBytes(kTag).begin(), TextBytes(kTag).end());
  PutField(out, nonce);
  for (std::string_view text : {principal, host_id, device_id, enrollment_id}) PutField(out, TextBytes(text));
  Bytes cursor(8);
  for (int i = 0; i < 8; ++i) cursor[static_cast<std::size_t>(7 - i)] = static_cast<std::byte>((after >> (8 * i)) & 0xff);
  PutField(out, cursor);
  return out;
}

const boost::json::object* ObjectMember(const boost::json::object& o, std::string_view name) {
  const boost::json::value* v = o.if_contains(name);
  return v != nullptr && v->is_object() ? &v->as_object() : nullptr;
}

}  // namespace

void Service::Impl::RecordEnrolment(const registry::HostAccessEvent& e, const std::string& rendezvous,
                                    const std::string& pair_ok, const boost::json::object& committed) {
  auto raw = accepted_events.find(rendezvous);
  const boost::json::value* ack = committed.if_contains("acknowledgment");
  if (!e.Grant || raw == accepted_events.end() || ack == nullptr || ack->is_null()) return;
  ErrorCode ec;
  boost::json::value sent = boost::json::parse(pair_ok, ec);
  const boost::json::object* access = ec || !sent.is_object() ? nullptr : ObjectMember(sent.as_object(), "access");
  const boost::json::value* receipt = access != nullptr ? access->if_contains("receipt") : nullptr;
  if (receipt == nullptr) return;
  std::vector<Enrolment>& known = enrolments[e.HostID];
  for (const Enrolment& k : known) {
    if (k.transaction_id == e.TransactionID) return;
  }
  known.push_back(Enrolment{e.Principal, e.DeviceID, e.EnrollmentID, e.TransactionID, e.Revision, e.Grant->DevicePub,
                            boost::json::object{{"event", raw->second}, {"receipt", *receipt}, {"acknowledgment", *ack}}});
}

void Service::Impl::AnswerWatch(const std::shared_ptr<SessionBase>& from, const boost::json::object& o) {
  const std::string host = Member(o, "hostId"), device = Member(o, "deviceId"), enrollment = Member(o, "enrollmentId");
  const boost::json::value* after_v = o.if_contains("afterRevision");
  if (after_v == nullptr || !(after_v->is_uint64() || (after_v->is_int64() && after_v->as_int64() >= 0))) return;
  const std::uint64_t after = after_v->is_uint64() ? after_v->as_uint64() : static_cast<std::uint64_t>(after_v->as_int64());
  Result<Bytes> proof = encoding::Base64Decode(Member(o, "proof"));
  auto known = enrolments.find(host);
  if (!proof || known == enrolments.end()) return;
  // The watcher proves it holds the key of an enrolment of this host.
  const Enrolment* watcher = nullptr;
  for (const Enrolment& k : known->second) {
    if (k.device_id == device && k.enrollment_id == enrollment) watcher = &k;
  }
  if (watcher == nullptr ||
      !crypto::Ed25519Verify(watcher->device_pub,
                             WatchProofBytes(from->ChallengeNonce(), watcher->principal, host, device, enrollment, after),
                             *proof)) {
    return;
  }
  {
    std::lock_guard lock(mu);
    ++watches_verified;
  }
  std::vector<const Enrolment*> added;
  for (const Enrolment& k : known->second) {
    if (k.principal == watcher->principal && k.revision > after) added.push_back(&k);
  }
  std::sort(added.begin(), added.end(), [](const Enrolment* a, const Enrolment* b) { return a->revision < b->revision; });
  for (const Enrolment* k : added) {
    from->Queue(boost::json::serialize(boost::json::object{{"v", 1}, {"type", "access-device-added"}, {"bundle", k->bundle}}),
                false);
  }
}

void Service::Impl::RelayManagement(const std::shared_ptr<SessionBase>& from, const std::string& type,
                                    const boost::json::object& o, const std::string& text) {
  const boost::json::object* request = ObjectMember(o, "request");
  if (request == nullptr) return;
  const std::string host_id = Member(*request, "hostId"), request_id = Member(*request, "requestId");
  auto host = hosts.find(host_id);
  std::shared_ptr<SessionBase> host_session = host != hosts.end() ? host->second.session.lock() : nullptr;
  if (request_id.empty() || !host_session) return;
  if (type == "access-device-management-start" || type == "access-device-management-proof") {
    // A request id belongs to the connection that sent it first.
    auto owner = managing.find(request_id);
    if (owner != managing.end()) {
      std::shared_ptr<SessionBase> device = owner->second.lock();
      if (device && device != from) return;
    }
    managing[request_id] = from;
    host_session->Queue(text, false);
  } else if (type == "access-device-management-challenge" || type == "access-device-management-page" ||
             type == "access-device-management-revoked" || type == "access-device-management-refused") {
    // Only the host the request names answers it.
    if (host_session != from) return;
    auto owner = managing.find(request_id);
    if (owner == managing.end()) return;
    std::shared_ptr<SessionBase> device = owner->second.lock();
    if (!device) return;
    std::string answer = options.management_answer ? options.management_answer(text) : text;
    if (!answer.empty()) device->Queue(std::move(answer), false);
  }
}

std::string SendConcurrently(Session& session, int threads, int each,
                             const std::function<bool(const std::string& sid, const std::string& reason)>& send) {
  auto reason = [](int t, int i) { return std::string(3000, static_cast<char>('a' + t)) + std::to_string(i); };
  std::atomic<int> failed{0};
  {
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        for (int i = 0; i < each; ++i) {
          if (!send("s" + std::to_string(t), reason(t, i))) failed.fetch_add(1);
        }
      });
    }
    for (auto& w : workers) w.join();
  }
  if (failed.load() != 0) return std::to_string(failed.load()) + " sends failed";
  std::vector<int> next(static_cast<size_t>(threads), 0);
  for (int n = 0; n < threads * each; ++n) {
    std::optional<std::string> m = session.Next();
    if (!m) return "message " + std::to_string(n) + " did not arrive";
    ErrorCode ec;
    boost::json::value v = boost::json::parse(*m, ec);
    if (ec || !v.is_object()) return "message " + std::to_string(n) + " is not whole: " + m->substr(0, 80);
    std::string sid = Member(v.as_object(), "sid");
    int t = sid.size() > 1 ? sid[1] - '0' : -1;
    if (t < 0 || t >= threads) return "message " + std::to_string(n) + " names no thread";
    if (Member(v.as_object(), "reason") != reason(t, next[static_cast<size_t>(t)]++)) {
      return "thread " + std::to_string(t) + "'s messages out of order at " + std::to_string(n);
    }
  }
  return {};
}

Service::Service(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Service::~Service() = default;

std::string Service::URL() const { return HostURL("127.0.0.1"); }

std::string Service::HostURL(const std::string& host) const {
  return std::string(impl_->options.tls ? "wss://" : "ws://") + host + ":" + std::to_string(impl_->port) + impl_->options.path;
}

const std::string& Service::RootPEM() const { return impl_->ca.root_pem; }

std::shared_ptr<Session> Service::NextSession(milliseconds limit) {
  std::unique_lock lock(impl_->mu);
  WaitFor(lock, impl_->cv, limit, [&] { return !impl_->reached.empty(); });
  if (impl_->reached.empty()) return nullptr;
  std::shared_ptr<Session> s = impl_->reached.front();
  impl_->reached.pop_front();
  return s;
}

std::size_t Service::Accepted() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

std::size_t Service::WatchesVerified() const {
  std::lock_guard lock(impl_->mu);
  return impl_->watches_verified;
}

std::size_t Service::Entries() const {
  std::promise<std::size_t> counted;
  asio::post(impl_->ioc, [&] { counted.set_value(impl_->EntryCount()); });
  return counted.get_future().get();
}

std::size_t Service::Ended() const {
  std::lock_guard lock(impl_->mu);
  return impl_->ended;
}

Bytes Service::LeasePublicKey() const {
  return Bytes(impl_->lease_key.public_key.begin(), impl_->lease_key.public_key.end());
}

Bytes Service::SignalPublicKey() const {
  return Bytes(impl_->signal_key.public_key.begin(), impl_->signal_key.public_key.end());
}

std::string Service::SignLease(const LeaseClaims& claims) const { return impl_->SignLease(claims); }

void Service::SetOpening(Opening opening, std::string first_text) {
  std::lock_guard lock(impl_->mu);
  impl_->opening = opening;
  impl_->first_text = std::move(first_text);
}

namespace {

// The host id and public key of a 64-byte host key, or none.
std::optional<std::pair<std::string, Bytes>> HostOf(const Secret& host_key) {
  if (host_key.size() != crypto::kEd25519SecretKeySize) return std::nullopt;
  Result<crypto::Ed25519PublicKey> pub = crypto::Ed25519PublicKeyOf(host_key);
  if (!pub) return std::nullopt;
  Bytes bytes(pub->begin(), pub->end());
  return std::pair{pairing::DeriveHostID(bytes), std::move(bytes)};
}

Bytes SignedBy(const Secret& host_key, const Bytes& what) {
  Result<crypto::Ed25519Signature> sig = crypto::Ed25519Sign(host_key, what);
  return sig ? Bytes(sig->begin(), sig->end()) : Bytes();
}

}  // namespace

Register HostRegistration(const Secret& host_key, ByteView nonce) {
  Register r;
  auto host = HostOf(host_key);
  if (!host) return r;
  r.V = 1;
  r.Type = std::string(kTypeRegister);
  r.HostId = host->first;
  r.Pub = host->second;
  r.Proof = SignedBy(host_key, RegisterProofBytes(nonce, r.HostId));
  return r;
}

RegisterPairingWindow WindowRegistration(const Secret& host_key, ByteView nonce, const std::string& rendezvous,
                                         std::int64_t exp, bool access) {
  RegisterPairingWindow r;
  auto host = HostOf(host_key);
  if (!host) return r;
  r.V = 1;
  r.Type = std::string(kTypeRegisterPairingWindow);
  if (access) r.AccessCapability = std::string(kAccessDeviceCapability);
  r.HostId = host->first;
  r.Pub = host->second;
  r.Rendezvous = rendezvous;
  r.Exp = exp;
  const auto e = static_cast<std::uint64_t>(exp);
  r.Proof = SignedBy(host_key, access ? AccessDeviceWindowProofBytes(nonce, r.HostId, rendezvous, e)
                                      : pairing::PairingWindowProofBytes(nonce, r.HostId, rendezvous, e));
  return r;
}

outbound::Policy Trusting(const Service& service) {
  outbound::PolicyOptions o;
  o.TrustRoots = outbound::RootSet{service.RootPEM()};
  auto policy = outbound::Policy::New(o);
  if (!policy) throw std::runtime_error("fixture: trusting policy refused: " + policy.error().Text());
  return *policy;
}

}  // namespace kiv::p2p::signal::fixture
