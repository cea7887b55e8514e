#include "p2p/signal/client.h"

#include <fmt/format.h>

#include "p2p/quote.h"


namespace kiv::p2p::signal {

namespace diag = pairingdiagnostics;

const Error& ErrInvalidV3FrameSize() {
  static const Error e = Error::New("signal: invalid v3 frame size");
  return e;
}

const Error& ErrInvalidV3Envelope() {
  static const Error e = Error::New("signal: invalid v3 envelope");
  return e;
}

Client::Client(std::unique_ptr<outbound::WebSocket> ws, std::shared_ptr<TransportOwner> owner)
    : ws_(std::move(ws)), owner_(std::move(owner)) {}

Client::~Client() = default;

Status Client::Write(const Context& ctx, std::string_view bytes) {
  if (owner_ && !owner_->Current()) return Fail(Canceled());
  return ws_->Write(ctx, outbound::MessageType::kText, bytes);
}

Status Client::SendValidatedV3(const Context& ctx, std::string_view frame) {
  if (frame.empty() || frame.size() > kReadLimit) return Fail(ErrInvalidV3FrameSize());
  auto env = Peek(frame);
  if (!env || env->V != 3) return Fail(ErrInvalidV3Envelope());
  if (env->Type != "answer-v3" && env->Type != "candidate-v3") {
    return Fail(Error::New(std::string(kUnsupportedV3SendType) + QuoteText(env->Type)));
  }
  return Write(ctx, frame);
}

Result<Received> Client::Recv(const Context& ctx) {
  std::shared_ptr<diag::Trace> trace = diag::From(ctx);
  std::uint64_t sequence = diag::NextReceive(trace.get());
  auto data = ws_->Read(ctx);
  if (!data) return Fail(data.error());
  diag::Row read;
  read.Stage = diag::Stage::kReadFrame;
  read.Result = diag::Result::kSucceeded;
  read.Bytes = data->data.size();
  read.Sequence = sequence;
  diag::Record(trace.get(), read);
  auto env = Peek(data->data);
  if (!env) {
    diag::End(trace.get(), diag::Stage::kClassifyFrame, diag::Result::kIgnored, diag::Code::kUnreadableEnvelope);
    return Fail(env.error());
  }
  diag::Row classified;
  classified.Stage = diag::Stage::kClassifyFrame;
  classified.Result = diag::Result::kSucceeded;
  classified.Sequence = sequence;
  classified.Frame = diag::FrameOf(env->Type);
  diag::Record(trace.get(), classified);
  return Received{std::move(*env), std::move(data->data)};
}

Status Client::Hello(const Context& ctx, std::string_view token) {
  signal::Hello hello;
  hello.V = 1;
  hello.Type = std::string(kTypeHello);
  hello.Token = token;
  return Send(ctx, hello);
}

Status Client::Close() { return ws_->Close(outbound::kCloseNormal, ""); }

void Client::ShutdownTransport() { signal::ShutdownTransport(owner_); }

Result<Dialed> DialWithPolicyOwned(const Context& ctx, std::string_view url, std::shared_ptr<outbound::HttpClient> client,
                                   const outbound::Policy& policy, std::shared_ptr<TransportOwner> owner) {
  outbound::Adopter adopt;
  if (owner) {
    if (!owner->Current()) return Fail(Canceled());
    adopt = owner->BoundAdopter();
  }
  auto [dial_ctx, cancel] = WithTimeout(ctx, kDialTimeout);
  auto dialed = outbound::DialWebSocketOwned(dial_ctx, url, std::move(client), policy, std::move(adopt));
  if (!dialed) return Fail(dialed.error());
  dialed->conn->SetReadLimit(kReadLimit);
  std::unique_ptr<Client> c(new Client(std::move(dialed->conn), std::move(owner)));

  auto first = c->Recv(dial_ctx);
  if (!first) {
    (void)c->ws_->Close(outbound::kCloseInternalError, "no challenge");
    return Fail(first.error());
  }
  if (first->Env.Type != kTypeChallenge) {
    (void)c->ws_->Close(outbound::kCloseProtocolError, "expected challenge");
    return Fail(Error::New(std::string(kExpectedChallenge) + QuoteText(first->Env.Type)));
  }
  auto challenge = Unmarshal<Challenge>(first->Data);
  if (!challenge) {
    (void)c->ws_->Close(outbound::kCloseProtocolError, "expected challenge");
    return Fail(challenge.error());
  }
  return Dialed{std::move(c), std::move(*challenge)};
}

}  // namespace kiv::p2p::signal
