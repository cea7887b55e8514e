#include "host/streamworker/shadowexports.h"

#include <algorithm>

#include "p2p/streamcredentialv1/streamcredential.h"

namespace kiv::host::streamworker {

namespace {

using p2p::streamcredentialv1::Code;
using p2p::streamcredentialv1::CodeError;

template <class Fn>
Fn As(void* address) {
  return reinterpret_cast<Fn>(address);
}

using ControlExport = uintptr_t (*)(uintptr_t owner);

}  // namespace

Result<ShadowExports> ResolveShadowExports(const std::function<void*(std::string_view name)>& lookup) {
  if (!lookup) return Fail(CodeError(Code::kNotReady));
  ShadowExports e;
  e.prepare = As<PrepareExport>(lookup(kExportPrepare));
  e.start = As<StartExport>(lookup(kExportStart));
  e.control.fence = As<ControlExport>(lookup(kExportFence));
  e.control.alive = As<ControlExport>(lookup(kExportAlive));
  e.control.destroy = As<ControlExport>(lookup(kExportDestroy));
  e.control.quiesce = As<ControlExport>(lookup(kExportQuiesce));
  if (e.prepare == nullptr || e.start == nullptr || e.control.fence == nullptr || e.control.alive == nullptr ||
      e.control.destroy == nullptr || e.control.quiesce == nullptr) {
    return Fail(CodeError(Code::kNotReady));
  }
  e.control.failure = As<ControlExport>(lookup(kExportFailure));
  return e;
}

streamtypes::StreamPrepareBlock PrepareBlockFor(const machineservice::Frame& binding, const WorkerPixels& pixels,
                                                const std::array<uint64_t, streamtypes::kStreamWorkerCallbackCount>& callbacks) {
  streamtypes::StreamPrepareBlock b;
  b.section = static_cast<uint64_t>(pixels.section);
  b.pixels = pixels.binding;
  b.epoch = binding.Epoch;
  b.desktopEpoch = binding.Generation;
  b.revision = binding.Revision;
  b.callbacks = callbacks;
  return b;
}

Result<uintptr_t> PrepareShadowLibrary(PrepareExport prepare, const streamtypes::StreamPrepareBlock& block) {
  if (prepare == nullptr) return Fail(CodeError(Code::kNotReady));
  auto bytes = streamtypes::EncodeStreamPrepareBlock(block);
  const uintptr_t owner = prepare(reinterpret_cast<uintptr_t>(bytes.data()));
  if (owner == 0) return Fail(CodeError(Code::kNotReady));
  return owner;
}

Status StartShadowServer(NativeLibrary& library, StartExport start, const ShadowMaterialPaths& paths,
                         const std::function<bool()>& current) {
  if (start == nullptr || !current || !current()) return Fail(CodeError(Code::kNotReady));
  for (const std::string* p : {&paths.root, &paths.sam, &paths.cert, &paths.key}) {
    if (p->find('\0') != std::string::npos) return Fail(CodeError(Code::kCustody));
  }
  // std::string keeps its text zero-terminated.
  const uintptr_t listening = library.WithOwner([&](uintptr_t owner) {
    return start(owner, reinterpret_cast<uintptr_t>(paths.root.c_str()), reinterpret_cast<uintptr_t>(paths.sam.c_str()),
                 reinterpret_cast<uintptr_t>(paths.cert.c_str()), reinterpret_cast<uintptr_t>(paths.key.c_str()));
  });
  if (listening == 0 || !current()) return Fail(CodeError(Code::kNotReady));
  return Ok();
}

}  // namespace kiv::host::streamworker
