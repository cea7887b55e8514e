#include "host/streamtypes/workerrecords.h"

#include "host/machineservice/refusal.h"
#include "host/streamtypes/agentrecord.h"

namespace kiv::host::streamtypes {

using machineservice::Frame;
using machineservice::Instance;
using machineservice::Nonce;
using namespace wire;
namespace ms = machineservice;

bool IsStreamLinkRequest(const Frame& f) {
  return f.Operation == kStreamFrameOperation && f.Mode == kStreamFrameMode && !AllZero(f.Epoch) &&
         !AllZero(f.RequestID) && f.Revision != 0 && f.Generation != 0 && AllZero(f.Challenge) && f.Sequence == 0 &&
         f.Value == 0 && f.Window == 0 && f.Flags == kStreamFlagLinkRequest;
}

Frame StreamLinkRequestOf(const Frame& binding) {
  Frame f = binding;
  f.Challenge = {};
  f.Sequence = 0;
  f.Value = 0;
  f.Window = 0;
  f.Flags = kStreamFlagLinkRequest;
  return f;
}

bool streamBindingMatches(const Frame& request, const Frame& binding) {
  return IsStreamLinkRequest(request) && StreamLinkRequestOf(binding) == request &&
         binding.Flags == kStreamFlagBinding && !AllZero(binding.Challenge) && binding.Sequence >= 1 &&
         binding.Sequence <= 0xFFFFFFFFull && binding.Value != 0 && binding.Window >= 1 &&
         binding.Window <= kStreamBindingWindowMax;
}

RecordBytes<kStreamEndpointRecordSize> EncodeStreamEndpointRecord(const std::array<uint8_t, 16>& instance) {
  RecordBytes<kStreamEndpointRecordSize> out;
  PutMagic(out.Mutable().data(), kStreamEndpointRecordMagic);
  PutArray(out.Mutable().data() + 8, instance);
  return out;
}

Result<std::array<uint8_t, 16>> DecodeStreamEndpointRecord(ByteView b) {
  if (b.size() != kStreamEndpointRecordSize || !HasMagic(b, 0, kStreamEndpointRecordMagic) || !ZeroRange(b, 24, 32)) {
    return Fail(ms::ErrAuthorityRefused());
  }
  std::array<uint8_t, 16> instance{};
  GetArray(b.data() + 8, instance);
  if (AllZero(instance)) return Fail(ms::ErrAuthorityRefused());
  return instance;
}

RecordBytes<kStreamWorkerBootstrapSize> encodeStreamWorkerBootstrap(const StreamWorkerBootstrap& r) {
  RecordBytes<kStreamWorkerBootstrapSize> out;
  std::byte* p = out.Mutable().data();
  r.binding.Encode(std::span<std::byte, ms::kFrameSize>(p, ms::kFrameSize));
  Put32(p + 128, r.link.PID);
  Put64(p + 136, r.link.Start);
  Put64(p + 144, r.ingress);
  PutArray(p + 152, r.hello);
  Put64(p + 168, r.deadline);
  PutMagic(p + 176, kStreamWorkerBootstrapMagic);
  Put64(p + 184, r.section);
  PutArray(p + 192, r.pixels.agent);
  Put64(p + 208, r.pixels.console);
  Put32(p + 216, r.pixels.desktop);
  Put32(p + 220, r.pixels.width);
  Put32(p + 224, r.pixels.height);
  return out;
}

Result<StreamWorkerBootstrap> DecodeStreamWorkerBootstrap(ByteView b, const Instance& worker, const Nonce& hello,
                                                          uint64_t now_tick) {
  if (b.size() != kStreamWorkerBootstrapSize || !HasMagic(b, 176, kStreamWorkerBootstrapMagic) ||
      !ZeroRange(b, 132, 136) || !ZeroRange(b, 228, 240)) {
    return Fail(ms::ErrAuthorityRefused());
  }
  Result<Frame> frame = ms::Decode(b.first(ms::kFrameSize));
  if (!frame) return Fail(ms::ErrAuthorityRefused());
  const std::byte* p = b.data();
  StreamWorkerBootstrap r;
  r.binding = *frame;
  r.link.PID = Get32(p + 128);
  r.link.Start = Get64(p + 136);
  r.ingress = Get64(p + 144);
  GetArray(p + 152, r.hello);
  r.deadline = Get64(p + 168);
  r.section = Get64(p + 184);
  GetArray(p + 192, r.pixels.agent);
  r.pixels.console = Get64(p + 208);
  r.pixels.desktop = Get32(p + 216);
  r.pixels.width = Get32(p + 220);
  r.pixels.height = Get32(p + 224);
  const bool binding = streamBindingMatches(StreamLinkRequestOf(r.binding), r.binding) && worker.PID != 0 &&
                       r.binding.Sequence == worker.PID && r.binding.Value == worker.Start;
  const bool deadline = r.deadline > now_tick && r.deadline - now_tick <= kStreamBindingWindowMax;
  const bool handles = r.ingress != 0 && r.section != 0 && r.link.PID != 0 && r.link.Start != 0;
  const bool pixels = !AllZero(r.pixels.agent) && r.pixels.console != 0 &&
                      (r.pixels.desktop == kAgentDesktopDefault || r.pixels.desktop == kAgentDesktopSecure) &&
                      r.pixels.width >= 1 && r.pixels.width <= kMaxFrameWidth && r.pixels.height >= 1 &&
                      r.pixels.height <= kMaxFrameHeight;
  if (!binding || !deadline || !handles || !pixels || r.hello != hello || AllZero(r.hello)) {
    return Fail(ms::ErrAuthorityRefused());
  }
  return r;
}

RecordBytes<kStreamWorkerRequestSize> EncodeStreamWorkerRequest(const StreamWorkerRequest& r) {
  RecordBytes<kStreamWorkerRequestSize> out;
  std::byte* p = out.Mutable().data();
  PutMagic(p, kStreamWorkerRequestMagic);
  PutArray(p + 8, r.target);
  Put32(p + 24, r.inputKind);
  for (size_t i = 0; i < r.input.size(); ++i) Put32(p + 28 + 4 * i, r.input[i]);
  return out;
}

Result<StreamWorkerRequest> DecodeStreamWorkerRequest(std::span<std::byte> bytes) {
  const ByteView b(bytes.data(), bytes.size());
  StreamWorkerRequest r;
  const bool shape = b.size() == kStreamWorkerRequestSize && HasMagic(b, 0, kStreamWorkerRequestMagic);
  if (shape) {
    GetArray(b.data() + 8, r.target);
    r.inputKind = Get32(b.data() + 24);
    for (size_t i = 0; i < r.input.size(); ++i) r.input[i] = Get32(b.data() + 28 + 4 * i);
  }
  WipeBytes(bytes);
  if (!shape || AllZero(r.target)) return Fail(ms::ErrAuthorityRefused());
  return r;
}

Status CheckStreamWorkerRequest(const StreamWorkerRequest& r, uint64_t kind, const Nonce& challenge) {
  if (kind < kWorkerRequestView || kind > kWorkerRequestConfirm) return Fail(ms::ErrAuthorityRefused());
  if (kind != kWorkerRequestInput && (r.inputKind != 0 || r.input != std::array<uint32_t, 3>{})) {
    return Fail(ms::ErrAuthorityRefused());
  }
  if (kind >= kWorkerRequestPrepare && r.target != challenge) return Fail(ms::ErrAuthorityRefused());
  return Ok();
}

}  // namespace kiv::host::streamtypes
