// The first steps of the broker's hand-off to the stream worker: the worker pipe's connection,
// the worker's hello and the "KIVSP001" bootstrap with its two descriptors (the ingress pipe's
// server end and the read-only pixel section).
//
// The wait for the bootstrap has no time limit of its own: it lasts while the broker process
// lives, asked every 50 ms on the context's clock, and while the context runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/durable/durable.h"
#include "base/error/error.h"
#include "host/machineservice/peer.h"
#include "host/streamtypes/workerrecords.h"
#include "platform/pipe/pipe.h"

namespace kiv::host::streamworker {

inline constexpr std::string_view kStreamWorkerPipe = "\\\\.\\pipe\\KIVHost.Service.Stream.Worker.v1";
// How often the wait for the bootstrap asks whether the broker still runs.
inline constexpr Duration kBrokerAliveInterval = std::chrono::milliseconds(50);
// The write limit of the hello.
inline constexpr Duration kWorkerHelloWriteLimit = std::chrono::seconds(2);

// Waits for the bootstrap: `read` runs under a context derived from ctx that ends when ctx
// ends or `alive` says no (asked every kBrokerAliveInterval by a watcher); when the derived
// context ends, `close_pipe` runs, which ends a pending read. After the read, an ended ctx or a
// broker that no longer runs gives "machine sharing authority refused"; otherwise the read's
// own result. The close hook is detached (waited for if it runs) and the watcher ended before
// this returns.
Result<size_t> awaitStreamBootstrap(const Context& ctx, const std::function<bool()>& alive,
                                    const std::function<Result<size_t>(const Context&)>& read,
                                    const std::function<void()>& close_pipe);

// The bootstrap as the worker took it, with the descriptors its handles name.
struct TakenStreamWorkerBootstrap {
  streamtypes::StreamWorkerBootstrap record;
  std::unique_ptr<platform::PipeHandle> supervision;  // the worker pipe
  durable::UniqueFd ingress;                          // the ingress pipe's server end
  durable::UniqueFd section;                          // the read-only pixel section
};

struct BootstrapOptions {
  std::string pipe_root;                // the pipe namespace
  machineservice::Instance worker;      // this process
  // The broker process still runs (the worker pipe's server, once proved).
  std::function<bool(const platform::PeerCredentials& server)> alive;
  // The monotonic milliseconds the setup expiry is judged against.
  std::function<uint64_t()> tick;
};

// Connects the worker pipe, writes the hello (Operation 1, a fresh non-zero RequestID, Flags 7,
// every other field zero), waits for the bootstrap and checks it: the record as
// DecodeStreamWorkerBootstrap judges it for this process, the hello's nonce and the tick; exactly
// the two descriptors it names; the ingress a socket and the section opened read-only, both
// close-on-exec. A connect that finds no worker pipe (error 2) is WorkerPipeMissing; any other
// connect error and a failed read while the broker runs are returned as they are; everything
// else is "machine sharing authority refused". On failure the worker pipe is closed.
Result<TakenStreamWorkerBootstrap> ReceiveStreamWorkerBootstrap(const Context& ctx, const BootstrapOptions& options);

}  // namespace kiv::host::streamworker
