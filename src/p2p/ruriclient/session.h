// The session run of the first-generation link client: signalling, the lease, the peer
// connection as offerer, the host's transcript, the stream prelude, the local connection and the
// bridge, with the reports and the message loop that go with them.
#pragma once

#include <memory>
#include <utility>

#include "base/context/context.h"
#include "base/error/error.h"
#include "p2p/ruriclient/client.h"
#include "p2p/transport/agent.h"

namespace kiv::p2p::ruriclient {

// The client's agent seam over a session's WebRTC agent.
class TransportAgent final : public ClientAgent {
 public:
  explicit TransportAgent(std::shared_ptr<transport::Agent> agent) : agent_(std::move(agent)) {}
  Result<std::pair<CandidateKind, CandidateKind>> SelectedPair() override;
  Status Close() override;
  const std::shared_ptr<transport::Agent>& agent() const { return agent_; }

 private:
  std::shared_ptr<transport::Agent> agent_;
};

// The session run; StartClient starts it as the client's one session.
void RunSession(Client& client);

// Checks the settings, listens on the loopback endpoint and runs one link session.
Result<std::shared_ptr<Client>> StartClient(const Context& ctx, ClientConfig cfg);

}  // namespace kiv::p2p::ruriclient
