// A scripted stream credential host on one end of a socket pair, speaking the real record codec,
// and the client side of one exchange (its stream, slot, binding input and setup).
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/encoding/encoding.h"
#include "base/secret/secret.h"
#include "clients/streamcredential/bootstrap.h"
#include "clients/vault/certtrust/certtrust.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::clients::streamcredential::testing {

inline constexpr std::string_view kPassword = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEFGHIJKLMNOPQRST";  // 52
inline const std::string kCertSHA256(64, 'c');

// The client's end: closing shuts the socket down, which ends a read or write pending on it.
class SocketStream final : public Stream {
 public:
  explicit SocketStream(int fd) : fd_(fd), stream_(fd) {}
  ~SocketStream() override { ::close(fd_); }
  Status ReadFull(const Context& ctx, std::span<std::byte> out) override { return stream_.ReadFull(ctx, out); }
  Status WriteAll(const Context& ctx, ByteView data) override { return stream_.WriteAll(ctx, data); }
  void Close() override {
    if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
  }
  bool closed() const { return closed_.load(); }

 private:
  int fd_;
  sc::FdByteStream stream_;
  std::atomic<bool> closed_{false};
};

enum class HostScript {
  kReady,                      // offer, read the accept, ready
  kErrorOnRequest,             // "STREAM_DEVICE_REVOKED" in place of the offer
  kOfferOtherRequestID,        // the offer echoes another request id
  kOfferOtherBinding,          // the offer echoes another binding
  kReadyForRequest,            // a ready record in place of the offer
  kReadyOtherWorker,           // the ready record names another worker
  kSecondOffer,                // a second offer in place of the ready record
  kReadyOtherRequestID,        // the ready record echoes another request id
  kErrorOnAccept,              // "STREAM_CERT_MISMATCH" in place of the ready record
  kErrorOnAcceptOtherBinding,  // an error record for another binding
  kCloseAfterRequest,          // the host goes away
  kCloseAfterAccept,
  kEmptyFrame,                 // a zero length
  kOversizedFrame,             // a length of 4,097
  kUnknownMember,              // an offer with one member more
  kSilent,                     // reads the request, never answers
  kOfferThenSilent,            // offers, reads the accept, never sends ready
};

inline std::string ScriptName(HostScript s) { return std::to_string(static_cast<int>(s)); }

inline sc::VerifiedBindingInput TestInput() {
  sc::VerifiedBindingInput in;
  in.Family = "v3";
  in.HostID = "hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh";
  in.SID = "0123456789abcdef0123456789abcdef";
  in.DeviceID = std::string(64, 'd');
  in.EnrollmentID = "enrollment-00001";
  in.AttemptID = "AAECAwQFBgcICQoLDA0ODw";  // 16 bytes
  in.HostDTLSSHA256 = std::string(64, 'a');
  in.ClientDTLSSHA256 = std::string(64, 'b');
  return in;
}

inline CertificatePolicy TestPolicy(std::shared_ptr<vault::certtrust::Verifier> verifier) {
  CertificatePolicy p;
  p.Input.Logical = *vault::certtrust::NewLogicalPeer(
      "aaaaaaaa-1111-2222-3333-444444444444:bbbbbbbb-1111-2222-3333-444444444444", std::string(32, 'h'),
      std::string(64, 'c'), "stream");
  p.Input.Protocol = "rdp";
  p.Input.Host = "127.0.0.1";
  p.Input.Port = 3389;
  p.Input.LogicalProfileID = "profile";
  p.Input.AttemptID = "attempt";
  p.Verifier = std::move(verifier);
  return p;
}

class RefusingVerifier final : public vault::certtrust::Verifier {
 public:
  Result<vault::certtrust::VerificationResult> Verify(const Context&,
                                                      const vault::certtrust::VerificationRequest&) override {
    return vault::certtrust::VerificationResult{false, {"untrustedRoot"}};
  }
};

// A self-signed server certificate made by the openssl tool.
inline Bytes MintCertificate() {
  static Bytes der = [] {
    Result<platform::TempRoot> root = platform::TempRoot::Make(true);
    EXPECT_TRUE(root);
    std::string dir = root->path();
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + dir + "/k.pem' -out '" + dir +
                      "/c.der' -outform DER -subj /CN=stream-worker -days 2 >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << "openssl is needed";
    std::ifstream f(dir + "/c.der", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_FALSE(bytes.empty());
    return ToBytes(bytes);
  }();
  return der;
}

// The bytes of one framed record, as WriteRecord puts them on a stream.
inline std::string Framed(const sc::Record& r) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  sc::FdByteStream s(fds[0]);
  EXPECT_TRUE(sc::WriteRecord(Context::Background(), s, r));
  ::shutdown(fds[0], SHUT_WR);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[1], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  ::close(fds[1]);
  return out;
}

inline std::string Frame(const std::string& json) {
  std::string out(4, '\0');
  const uint32_t n = static_cast<uint32_t>(json.size());
  out[0] = static_cast<char>(n >> 24);
  out[1] = static_cast<char>(n >> 16);
  out[2] = static_cast<char>(n >> 8);
  out[3] = static_cast<char>(n);
  return out + json;
}

// One exchange: the client's stream and slot, and a host thread playing a script.
class Exchange {
 public:
  explicit Exchange(FakeClock& clock) : ctx(Context::Background(clock)) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    client = std::make_unique<SocketStream>(fds[0]);
    host_fd = fds[1];
    host_stream_ = std::make_unique<sc::FdByteStream>(host_fd);
    input = TestInput();
    setup.HostID = input.HostID;
    setup.SID = input.SID;
    setup.DeviceID = input.DeviceID;
    setup.EnrollmentID = input.EnrollmentID;
    setup.AttemptID = input.AttemptID;
    setup.Deadline = clock.Now() + std::chrono::seconds(20);
    Result<std::shared_ptr<Slot>> s = Slot::New(ctx, MakeFence(), TestPolicy(std::make_shared<RefusingVerifier>()));
    EXPECT_TRUE(s);
    if (s) slot = *s;
  }
  ~Exchange() {
    client->Close();
    JoinHost();
    ::close(host_fd);
  }

  // The slot's fence: counts its calls and runs `on_fence` (with the call's number) first.
  Fence MakeFence() {
    return [this](const Context&, const sc::Setup&, const std::function<Status()>& step) -> Status {
      int n = ++fence_calls;
      if (on_fence) {
        if (Status s = on_fence(n); !s) return s;
      }
      return step();
    };
  }

  void Host(HostScript script) {
    host_ = std::thread([this, script] { Play(script); });
  }
  void JoinHost() {
    if (host_.joinable()) host_.join();
  }
  Bootstrapped Run() { return Bootstrap(&ctx, client.get(), slot.get(), true, true, input, setup); }

  // The host's setup once it has read the request: the client's with the request's ids and the
  // host's generation.
  sc::Setup host_setup;
  sc::Info host_request;
  int host_seen_accept = 0;
  std::atomic<bool> host_waiting{false};  // a silent host has sent all it will send

  std::unique_ptr<SocketStream> client;
  int host_fd = -1;
  Context ctx;
  sc::VerifiedBindingInput input;
  sc::Setup setup;
  std::shared_ptr<Slot> slot;
  uint64_t ttl_ms = 30000;
  std::string cert_sha256 = kCertSHA256;  // what the offer names
  int fence_calls = 0;
  std::function<Status(int)> on_fence;

 private:
  void Send(const sc::Record& r) { EXPECT_TRUE(sc::WriteRecord(host_ctx_, *host_stream_, r)); }
  void SendRaw(const std::string& bytes) {
    EXPECT_TRUE(host_stream_->WriteAll(host_ctx_, ByteView(reinterpret_cast<const std::byte*>(bytes.data()),
                                                          bytes.size())));
  }
  sc::Record Offer(const sc::Setup& s) {
    Result<sc::Record> r = sc::NewOffer(s, cert_sha256, Secret(ToBytes(kPassword)), ttl_ms);
    EXPECT_TRUE(r);
    return r ? *r : sc::Record();
  }
  sc::Record Echo(std::string_view kind, const sc::Setup& s) {
    Result<sc::Record> r = sc::NewEcho(kind, s);
    EXPECT_TRUE(r);
    return r ? *r : sc::Record();
  }
  sc::Record HostError(const sc::Setup& s, sc::Code c) {
    Result<sc::Record> r = sc::NewError(s, c);
    EXPECT_TRUE(r);
    return r ? *r : sc::Record();
  }
  // Waits for the client to go away (its close gives end of stream).
  void WaitForClose() {
    host_waiting = true;
    std::byte b[1];
    (void)host_stream_->ReadFull(host_ctx_, b);
  }
  bool ReadAccept() {
    Result<sc::Record> r = sc::ReadRecord(host_ctx_, *host_stream_);
    if (!r) return false;
    sc::Info info = r->Info();
    r->Close();
    if (info.Kind != sc::kKindAccept) return false;
    ++host_seen_accept;
    return true;
  }

  void Play(HostScript script) {
    Result<sc::Record> req = sc::ReadRecord(host_ctx_, *host_stream_);
    if (!req) return;
    host_request = req->Info();
    host_setup = setup;
    Result<Bytes> binding = encoding::Base64UrlDecode(host_request.Binding);
    Result<Bytes> request_id = encoding::Base64UrlDecode(host_request.RequestID);
    if (!binding || !request_id || binding->size() != 32 || request_id->size() != 32) return;
    std::copy(binding->begin(), binding->end(), host_setup.Binding.begin());
    std::copy(request_id->begin(), request_id->end(), host_setup.RequestID.begin());
    for (size_t i = 0; i < 16; ++i) {
      host_setup.BootID[i] = std::byte(i + 1);
      host_setup.WorkerID[i] = std::byte(0x40 + i);
      host_setup.OfferID[i] = std::byte(0xf0 - i);
    }
    sc::Setup other = host_setup;
    using S = HostScript;
    switch (script) {
      case S::kErrorOnRequest:
        Send(HostError(host_setup, sc::Code::kDeviceRevoked));
        return WaitForClose();
      case S::kOfferOtherRequestID:
        other.RequestID[0] ^= std::byte{1};
        Send(Offer(other));
        return WaitForClose();
      case S::kOfferOtherBinding:
        other.Binding[31] ^= std::byte{1};
        Send(Offer(other));
        return WaitForClose();
      case S::kReadyForRequest:
        Send(Echo(sc::kKindReady, host_setup));
        return WaitForClose();
      case S::kCloseAfterRequest:
        ::shutdown(host_fd, SHUT_RDWR);
        return;
      case S::kEmptyFrame:
        SendRaw(std::string(4, '\0'));
        return WaitForClose();
      case S::kOversizedFrame:
        SendRaw(std::string("\0\0\x10\x01", 4) + std::string(4097, ' '));
        return WaitForClose();
      case S::kUnknownMember: {
        std::string framed = Framed(Offer(host_setup));
        std::string json = framed.substr(4, framed.size() - 5) + ",\"extra\":1}";
        SendRaw(Frame(json));
        return WaitForClose();
      }
      case S::kSilent:
        return WaitForClose();
      default:
        break;
    }
    Send(Offer(host_setup));
    if (!ReadAccept()) return;
    switch (script) {
      case S::kReady:
        Send(Echo(sc::kKindReady, host_setup));
        return;
      case S::kReadyOtherWorker:
        other.WorkerID[3] ^= std::byte{1};
        Send(Echo(sc::kKindReady, other));
        return WaitForClose();
      case S::kSecondOffer:
        Send(Offer(host_setup));
        return WaitForClose();
      case S::kReadyOtherRequestID:
        other.RequestID[5] ^= std::byte{1};
        Send(Echo(sc::kKindReady, other));
        return WaitForClose();
      case S::kErrorOnAccept:
        Send(HostError(host_setup, sc::Code::kCertMismatch));
        return WaitForClose();
      case S::kErrorOnAcceptOtherBinding:
        other.Binding[0] ^= std::byte{1};
        Send(HostError(other, sc::Code::kCertMismatch));
        return WaitForClose();
      case S::kCloseAfterAccept:
        ::shutdown(host_fd, SHUT_RDWR);
        return;
      default:
        return WaitForClose();
    }
  }

  Context host_ctx_ = Context::Background();
  std::unique_ptr<sc::FdByteStream> host_stream_;
  std::thread host_;
};

}  // namespace kiv::clients::streamcredential::testing
