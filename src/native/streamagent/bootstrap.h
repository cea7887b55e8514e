// The agent's first exchange with the broker: the bootstrap record it accepts, and the records
// it answers with (ready, ready without geometry, refusal) or sends on its own (replacement).
#pragma once

#include <cstdint>

#include "native/streamagent/record.h"

namespace kiv::native::streamagent {

// Launch check numbers the refusal record carries (the step numbers 21-35 of the currentness
// checks are carried the same way).
enum LaunchCheck : uint32_t {
  kCheckToken = 1,
  kCheckJob = 3,
  kCheckSession = 4,
  kCheckSectionHandle = 5,
  kCheckFenceHandle = 6,
  kCheckMappingView = 7,
  kCheckMappingRegion = 8,
  kCheckCurrentBeforeDesktop = 9,
  kCheckDesktopOpen = 10,
  kCheckDesktopName = 11,
  kCheckDesktopBind = 12,
  kCheckCurrentAfterDesktop = 13,
  kCheckAllocation = 15,
  kCheckCaptureRead = 17,
  kCheckCurrentAfterFrame = 18,
  kCheckReadyWrite = 20,
};

// The bootstrap as the agent accepts it: operation 1, flags, sequence, kind, expires and
// controlEpoch 0, the connection zero, args[5] (capture by image only) at most 1, args[4] (the
// console session) from 1 to 4,294,967,294, the nonce the command line's, and a record that
// encodes and decodes back to itself.
bool AcceptBootstrap(const AgentRecord& record, const Id16& nonce);

// args[0..1], args[2..3]: the section's and the fence's handle values; args[4] the session.
inline uint64_t SectionHandle(const AgentRecord& bootstrap) { return bootstrap.ArgPair(0); }
inline uint64_t FenceHandle(const AgentRecord& bootstrap) { return bootstrap.ArgPair(2); }
inline uint32_t ConsoleSession(const AgentRecord& bootstrap) { return bootstrap.args[4]; }
inline bool ImageCaptureOnly(const AgentRecord& bootstrap) { return bootstrap.args[5] == 1; }

// The bootstrap with flags, kind, sequence, connection, expires and args[2..5] zero, and:
// operation 2 with the geometry in args[0] and args[1].
AgentRecord ReadyRecord(const AgentRecord& bootstrap, uint32_t width, uint32_t height);
// Operation 15 with the capture status (0-6) in args[0].
AgentRecord ReadyWithoutGeometry(const AgentRecord& bootstrap, uint32_t capture_status);
// Operation 2 with args[0] 0, args[1] the OS error, args[2] the check number, the rest zero.
AgentRecord RefusalRecord(const AgentRecord& bootstrap, uint32_t check, uint32_t os_error);
// Operation 20 with all six args zero.
AgentRecord ReplacementRecord(const AgentRecord& bootstrap);

}  // namespace kiv::native::streamagent
