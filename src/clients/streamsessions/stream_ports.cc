#include "clients/streamsessions/stream_ports.h"

#include <utility>

#include "clients/ruri/errors.h"

namespace kiv::clients::streamsessions {
namespace {

class FunctionsPort final : public StreamStatusPort {
 public:
  explicit FunctionsPort(ruri::StreamStatusFunctions f) : f_(std::move(f)) {}
  std::pair<StreamControlFrame, bool> CurrentStreamStatus() override { return f_.CurrentStreamStatus(); }
  std::pair<StreamControlFrame, Status> RequestStreamStatus(const Context& ctx) override {
    return f_.RequestStreamStatus(ctx);
  }
  bool StreamSASEligible() override { return f_.StreamSASEligible(); }
  std::tuple<Time, Time, bool> StreamStatusDeadlines(const StreamControlFrame& frame) override {
    return f_.StreamStatusDeadlines(frame);
  }

 private:
  const ruri::StreamStatusFunctions f_;
};

class ClientPort final : public StreamStatusPort {
 public:
  explicit ClientPort(std::shared_ptr<ruzozaradmission::ClientV3> client) : client_(std::move(client)) {}
  std::pair<StreamControlFrame, bool> CurrentStreamStatus() override { return client_->CurrentStreamStatus(); }
  std::pair<StreamControlFrame, Status> RequestStreamStatus(const Context& ctx) override {
    return client_->RequestStreamStatus(ctx);
  }
  bool StreamSASEligible() override { return client_->StreamSASEligible(); }
  std::tuple<Time, Time, bool> StreamStatusDeadlines(const StreamControlFrame& frame) override {
    return client_->StreamStatusDeadlines(frame);
  }

 private:
  const std::shared_ptr<ruzozaradmission::ClientV3> client_;
};

}  // namespace

std::shared_ptr<StreamStatusPort> StatusPortOf(const std::optional<ruri::StreamStatusFunctions>& functions) {
  if (!functions || !functions->CurrentStreamStatus || !functions->RequestStreamStatus ||
      !functions->StreamSASEligible || !functions->StreamStatusDeadlines) {
    return nullptr;
  }
  return std::make_shared<FunctionsPort>(*functions);
}

std::shared_ptr<StreamStatusPort> StatusPortOf(std::shared_ptr<ruzozaradmission::ClientV3> client) {
  if (!client) return nullptr;
  return std::make_shared<ClientPort>(std::move(client));
}

StreamSASRequest StreamV3SASRequest(StreamSASRequest request, std::shared_ptr<ruzozaradmission::Authority> authority,
                                    ruzozaradmission::Binding binding) {
  return [request = std::move(request), authority = std::move(authority), binding = std::move(binding)](
             const Context& ctx, const p2p::ruri::StreamAuthorizer& authorize) {
    if (!request || !authority || !authorize) {
      return std::pair<StreamControlFrame, Status>{StreamControlFrame{}, Fail(ruri::ErrAuthorityRetired())};
    }
    const p2p::ruri::StreamAuthorizer fenced = [&](const p2p::ruri::StreamSend& send) -> Status {
      return authority->CommitIfCurrent(ctx, binding, [&] { return authorize(send); });
    };
    return request(ctx, fenced);
  };
}

}  // namespace kiv::clients::streamsessions
