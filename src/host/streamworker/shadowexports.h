// The shadow-server library as the worker opens it: its exports resolved by name (six required,
// the failure code optional), the prepare call with the 152-byte block built from the hand-off,
// and the start with the generation material's four paths. Every export takes and returns
// pointer-sized integers; the block and the paths are valid only during the call.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "host/machineservice/frame.h"
#include "host/streamtypes/prepareblock.h"
#include "host/streamworker/native.h"
#include "host/streamworker/workerhandoff.h"

namespace kiv::host::streamworker {

inline constexpr std::string_view kShadowLibraryMember = "shadow/freerdp-shadow3.dll";
inline constexpr std::string_view kExportPrepare = "kiv_stream_worker_prepare";
inline constexpr std::string_view kExportStart = "kiv_stream_worker_start";
inline constexpr std::string_view kExportFence = "kiv_stream_worker_fence";
inline constexpr std::string_view kExportAlive = "kiv_stream_worker_alive";
inline constexpr std::string_view kExportDestroy = "kiv_stream_worker_destroy";
inline constexpr std::string_view kExportQuiesce = "kiv_stream_worker_quiesce";
inline constexpr std::string_view kExportFailure = "kiv_stream_worker_failure";

using PrepareExport = uintptr_t (*)(uintptr_t block);
using StartExport = uintptr_t (*)(uintptr_t owner, uintptr_t root, uintptr_t sam, uintptr_t cert, uintptr_t key);

struct ShadowExports {
  PrepareExport prepare = nullptr;
  StartExport start = nullptr;
  NativeExports control;  // fence, alive, destroy, quiesce and the optional failure
};

// The exports `lookup` finds by name (null when missing): STREAM_NOT_READY when any of the six
// required ones is missing; a missing failure export leaves it null.
Result<ShadowExports> ResolveShadowExports(const std::function<void*(std::string_view name)>& lookup);

// The block for the pixel section and binding the hand-off gave, with the eight callbacks.
streamtypes::StreamPrepareBlock PrepareBlockFor(const machineservice::Frame& binding, const WorkerPixels& pixels,
                                                const std::array<uint64_t, streamtypes::kStreamWorkerCallbackCount>& callbacks);

// kiv_stream_worker_prepare with the block's address: the owner handle, or STREAM_NOT_READY for 0.
Result<uintptr_t> PrepareShadowLibrary(PrepareExport prepare, const streamtypes::StreamPrepareBlock& block);

// The material's paths, in the library's order.
struct ShadowMaterialPaths {
  std::string root, sam, cert, key;
};

// STREAM_NOT_READY unless the worker is current; a path holding a zero byte is
// STREAM_CREDENTIAL_CUSTODY; then, under the control lock, kiv_stream_worker_start with the
// four zero-terminated paths: it succeeded only when it answered non-zero and the worker is still
// current, else STREAM_NOT_READY.
Status StartShadowServer(NativeLibrary& library, StartExport start, const ShadowMaterialPaths& paths,
                         const std::function<bool()>& current);

}  // namespace kiv::host::streamworker
