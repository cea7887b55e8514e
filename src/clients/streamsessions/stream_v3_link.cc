#include "clients/streamsessions/stream_v3_link.h"

#include <mutex>
#include <utility>

#include "clients/ruri/native.h"
#include "clients/ruri/owned.h"
#include "clients/ruzozaradmission/clientv3.h"
#include "clients/streamsessions/stream_ports.h"
#include "p2p/bridge/conn.h"
#include "p2p/streamcredentialv1/streamcredential.h"

namespace kiv::clients::streamsessions {
namespace {

namespace sc = p2p::streamcredentialv1;

class LinkCredential final : public StreamV3Credential {
 public:
  explicit LinkCredential(std::shared_ptr<streamcredential::ClientAttempt> attempt) : attempt_(std::move(attempt)) {}
  p2p::ruriclient::ClientStreamPrelude Prelude() override { return streamcredential::PreludeOf(attempt_); }
  void Retire() override { attempt_->Retire(); }
  void Close() override { attempt_->Close(); }
  std::optional<Error> PreludeFailure() override { return attempt_->PreludeFailure(); }
  Status Ready(const Context& ctx) override {
    Result<streamcredential::ReadyLease> ready = attempt_->Ready(&ctx);
    if (!ready) return Fail(ready.error());
    return Ok();
  }
  const std::shared_ptr<streamcredential::ClientAttempt>& attempt() const { return attempt_; }

 private:
  const std::shared_ptr<streamcredential::ClientAttempt> attempt_;
};

class LinkDevice final : public StreamV3Device {
 public:
  explicit LinkDevice(std::shared_ptr<ruri::AdmissionDevice> device) : device_(std::move(device)) {}
  Status Commit(const Context& ctx, const std::function<Status()>& step) override { return device_->Commit(ctx, step); }
  std::function<void()> OnRetired(std::function<void()> callback) override {
    return device_->OnRetired(std::move(callback));
  }
  p2p::ruriclient::ClientDeviceAdmissionV3 Device() override { return device_->Device(); }
  void Close() override { device_->Close(); }

 private:
  const std::shared_ptr<ruri::AdmissionDevice> device_;
};

// The admitted connection as the native endpoint's upstream. The endpoint never half-closes
// its upstream, and the admitted connection offers no half close.
class AdmittedConn final : public p2p::bridge::HalfClosableConn {
 public:
  explicit AdmittedConn(std::unique_ptr<p2p::ruriclient::clientOwnedConnectionV3> conn) : conn_(std::move(conn)) {}
  Status Close() override { return conn_->Close(); }
  Status CloseWrite() override { return Fail(Error::New("admitted stream connection cannot half-close")); }
  p2p::bridge::IOResult Read(std::span<std::byte> buf) override { return conn_->Read(buf); }
  p2p::bridge::IOResult Write(ByteView data) override { return conn_->Write(data); }

 private:
  const std::unique_ptr<p2p::ruriclient::clientOwnedConnectionV3> conn_;
};

class LinkLoopback final : public StreamV3Loopback {
 public:
  explicit LinkLoopback(std::unique_ptr<ruri::NativeEndpoint> endpoint) : endpoint_(std::move(endpoint)) {}
  p2p::outbound::TCPAddress Address() override { return endpoint_->Address(); }
  void Close() override { endpoint_->Close(); }

 private:
  const std::unique_ptr<ruri::NativeEndpoint> endpoint_;
};

class LinkClient final : public StreamV3Client {
 public:
  explicit LinkClient(std::shared_ptr<ruzozaradmission::ClientV3> client) : client_(std::move(client)) {}
  ruzozaradmission::Binding Binding() override { return client_->Binding(); }
  std::shared_ptr<ruzozaradmission::Factor> Factor() override { return client_; }
  std::shared_ptr<ruzozaradmission::Continuation> Continuation() override { return client_; }
  Status TakeConnection() override {
    Result<std::unique_ptr<p2p::ruriclient::clientOwnedConnectionV3>> taken = client_->TakeConnection();
    if (!taken) return Fail(taken.error());
    if (!*taken) return Fail(sc::CodeError(sc::Code::kDenied));
    std::lock_guard lock(mu_);
    taken_ = std::move(*taken);
    return Ok();
  }
  Result<std::shared_ptr<StreamV3Loopback>> ServeLoopback(const Context& ctx) override {
    std::unique_ptr<p2p::ruriclient::clientOwnedConnectionV3> conn;
    {
      std::lock_guard lock(mu_);
      conn = std::move(taken_);
    }
    if (!conn) return Fail(sc::CodeError(sc::Code::kNotReady));
    Result<std::unique_ptr<ruri::NativeEndpoint>> endpoint =
        ruri::NativeEndpoint::NewNativeEndpoint(&ctx, std::make_shared<AdmittedConn>(std::move(conn)));
    if (!endpoint) return Fail(endpoint.error());
    return std::shared_ptr<StreamV3Loopback>(std::make_shared<LinkLoopback>(std::move(*endpoint)));
  }
  std::function<std::string()> NetworkTransport() override { return client_->NetworkTransportFn(); }
  std::shared_ptr<StreamStatusPort> StatusPort() override { return StatusPortOf(client_); }
  StreamSASRequest SASRequest() override {
    return [client = client_](const Context& ctx, const p2p::ruri::StreamAuthorizer& authorize) {
      return client->RequestStreamSASAuthorized(ctx, authorize);
    };
  }
  std::shared_ptr<const sync::Signal> Done() override {
    return std::shared_ptr<const sync::Signal>(client_, &client_->Done());
  }
  void Close() override { client_->Close(); }

 private:
  const std::shared_ptr<ruzozaradmission::ClientV3> client_;
  std::mutex mu_;
  std::unique_ptr<p2p::ruriclient::clientOwnedConnectionV3> taken_;  // guarded by mu_
};

class LinkRun final : public StreamV3Run {
 public:
  explicit LinkRun(std::shared_ptr<ruzozaradmission::Attempt> attempt) : attempt_(std::move(attempt)) {}
  Status Run(bool remember) override { return attempt_->Run(remember).status; }

 private:
  const std::shared_ptr<ruzozaradmission::Attempt> attempt_;
};

class LinkStreamV3 final : public StreamV3Link {
 public:
  explicit LinkStreamV3(LinkStreamV3Parts parts) : parts_(std::move(parts)) {}

  bool RelayOnly() override { return parts_.gate && parts_.gate->env().ICETransportPolicy == ruri::kICERelayOnly; }
  Result<std::shared_ptr<StreamV3Credential>> NewCredentialAttempt(
      const Context& ctx, std::function<Status(const Context&, const std::function<Status()>&)> outer) override {
    Result<std::shared_ptr<streamcredential::ClientAttempt>> attempt =
        streamcredential::ClientAttempt::New(&ctx, std::move(outer), parts_.policy, true, parts_.certificates);
    if (!attempt) return Fail(attempt.error());
    return std::shared_ptr<StreamV3Credential>(std::make_shared<LinkCredential>(std::move(*attempt)));
  }
  Result<std::shared_ptr<StreamV3Device>> CaptureAdmissionDevice(const Context& ctx,
                                                                 std::shared_ptr<ruri::TokenLease> lease,
                                                                 std::function<void()> retire) override {
    Result<std::shared_ptr<ruri::AdmissionDevice>> device = ruri::AdmissionDevice::CaptureAdmissionDevice(
        &ctx, parts_.gate, parts_.authority, std::move(lease), std::move(retire), parts_.peer);
    if (!device) return Fail(device.error());
    return std::shared_ptr<StreamV3Device>(std::make_shared<LinkDevice>(std::move(*device)));
  }
  Result<std::shared_ptr<StreamV3Client>> OpenClient(const Context& ctx,
                                                     p2p::ruriclient::ClientAdmissionConfigV3 config,
                                                     const ruzozaradmission::Binding& binding) override {
    Result<std::shared_ptr<ruzozaradmission::ClientV3>> client =
        ruzozaradmission::OpenClientV3(ctx, std::move(config), binding);
    if (!client) return Fail(client.error());
    return std::shared_ptr<StreamV3Client>(std::make_shared<LinkClient>(std::move(*client)));
  }
  Result<std::shared_ptr<StreamV3Run>> NewAdmissionAttempt(const Context& ctx, const ruzozaradmission::Binding& binding,
                                                           ruzozaradmission::Dependencies deps) override {
    Result<std::shared_ptr<ruzozaradmission::Attempt>> attempt =
        ruzozaradmission::Attempt::NewAttempt(ctx, binding, std::move(deps));
    if (!attempt) return Fail(attempt.error());
    return std::shared_ptr<StreamV3Run>(std::make_shared<LinkRun>(std::move(*attempt)));
  }

 private:
  const LinkStreamV3Parts parts_;
};

}  // namespace

std::unique_ptr<StreamV3Link> NewLinkStreamV3(LinkStreamV3Parts parts) {
  return std::make_unique<LinkStreamV3>(std::move(parts));
}

std::shared_ptr<streamcredential::ClientAttempt> LinkCredentialAttempt(const std::shared_ptr<StreamV3Credential>& c) {
  auto* link = dynamic_cast<LinkCredential*>(c.get());
  return link != nullptr ? link->attempt() : nullptr;
}

}  // namespace kiv::clients::streamsessions
