// Launching one stream agent for the console session and desktop the broker serves.
//
// launchStreamAgent returns a StreamAgent only when the agent is proven: it runs the package's
// verified program, as the restricted helper (token.h) in the console session, inside its own
// kill job limited to one active process, connected to its private pipe, holding the frame
// section and the fence's read end, and it has answered the bootstrap record. Anything less ends
// in a retired agent and an error whose check name says which step failed (an IPC failure of
// the step's check around the step's own error; an error that already holds an IPC failure comes
// back unchanged). A failure after the agent object exists retires it (Stop, 3 s); an agent that
// can neither be proven nor retired ends the broker with exit code 70.
//
// Handles in the bootstrap record (platform/pipe/handles.h): the fence's read end is a descriptor
// placed at the agent's start, at kAgentFenceDescriptor; the frame section, read-write, is the
// bootstrap message's attachment kAgentSectionAttachment. A process is dumpable from its exec
// until its own code makes it not, and a descriptor it holds meanwhile can be reopened through
// /proc by any process of its account; the agent makes itself undumpable before it opens its
// pipe, so the section, which reaches it only on the pipe, is never within that reach. The
// fence is made before the process is created (Windows duplicates both into the created
// process); the check names of both come before "stream-agent-launch-create-process".
//
// The section has root's mode 0600 from its creation, so no other account can reopen it. It is
// sealed for readers (platform/framesection) once the agent has answered: the broker's own
// writable mapping is made at creation, the agent's before its answer, and no writable mapping
// can be made after. Only then may a reader be handed a read-only descriptor.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "host/broker/streamagent/agent.h"
#include "host/machineservice/launch.h"
#include "host/machineservice/peer.h"
#include "platform/identity/identity.h"

namespace kiv::host::broker {

inline constexpr std::string_view kStreamAgentImage = "KIVHostStreamAgent.exe";
inline constexpr std::string_view kStreamAgentPipePrefix = "\\\\.\\pipe\\KIVHost.Service.Stream.Agent.";
inline constexpr size_t kAgentSectionAttachment = 0;  // its position among the attachments
inline constexpr int kAgentFenceDescriptor = 4;
inline constexpr uint32_t kMinAgentRelease = 20261016;
inline constexpr uint32_t kMinAgentStateSchema = 3;

// What a launch takes from the rest of the broker.
struct StreamAgentLaunchEnvironment {
  const machineservice::LaunchPackage* package = nullptr;
  uint32_t release = 0;       // the installed Release
  uint32_t state_schema = 0;  // the installed StateSchema
  std::array<uint8_t, 16> installation{};
  std::function<Status(const std::string& path)> verify_publisher;
  // The broker's own token, and its service-token check.
  std::function<Result<platform::TokenFacts>()> own_token;
  std::function<Status(const platform::TokenFacts&)> verify_own_token;
  // The broker as the service manager's running KIVHostBroker.
  std::function<Result<machineservice::Instance>()> broker_instance;
  // The cgroup of a console session (its "session-N.scope").
  std::function<Result<std::string>(uint32_t session)> session_cgroup;
  platform::IdentityConfig identity;
  std::shared_ptr<const AgentTokenReader> agent_tokens;
  const machineservice::TokenSource* peer_tokens = nullptr;  // the bootstrap's process peer
  std::string pipe_root;      // the pipe namespace folder
  std::string platform_root;  // passed to the agent in the environment built for it
  Clock* clock = &SystemClock();
  // For tests: asked before each step with its check name; an error fails that step with it.
  std::function<std::optional<Error>(std::string_view check)> fail_step;
};

struct StreamAgentLaunchRequest {
  uint64_t revision = 0;      // the authority's Revision
  uint64_t desktopEpoch = 0;  // its Generation: the stream generation
  uint32_t launch = 0;        // the launch flag, 0 or 1
  std::array<uint8_t, 16> boot{};  // its Epoch
  machineservice::Instance runtime;  // the link runtime the generation belongs to
};

// The pipe name of a launch nonce: the prefix and the nonce as 32 lower-case hex digits.
std::string StreamAgentPipeName(const std::array<uint8_t, 16>& nonce);

Result<std::shared_ptr<StreamAgent>> launchStreamAgent(const Context& ctx, const StreamAgentLaunchEnvironment& env,
                                                       std::shared_ptr<StreamAgentConsole> console,
                                                       const StreamAgentLaunchRequest& request);

// Every check name a launch sets, in the order it sets them (the launch's, then the bootstrap's).
const std::vector<std::string_view>& StreamAgentLaunchChecks();

}  // namespace kiv::host::broker
