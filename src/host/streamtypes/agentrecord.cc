#include "host/streamtypes/agentrecord.h"

#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"
#include "platform/winerror/winerror.h"

namespace kiv::host::streamtypes {

namespace ms = machineservice;
using namespace wire;

void AgentRecord::encode(std::span<std::byte, kAgentRecordSize> out) const {
  std::byte* p = out.data();
  PutMagic(p, kAgentRecordMagic);
  Put32(p + 8, operation);
  Put32(p + 12, flags);
  PutArray(p + 16, nonce);
  PutArray(p + 32, boot);
  PutArray(p + 48, agent);
  Put64(p + 64, revision);
  Put64(p + 72, console);
  Put64(p + 80, desktopEpoch);
  Put64(p + 88, sequence);
  PutArray(p + 96, connection);
  Put32(p + 112, desktop);
  Put32(p + 116, kind);
  for (size_t i = 0; i < args.size(); ++i) Put32(p + 120 + 4 * i, args[i]);
  Put64(p + 144, expires);
  Put64(p + 152, controlEpoch);
  PutArray(p + 160, installation);
  PutArray(p + 176, local);
  PutArray(p + 192, enrollment);
  Put32(p + 224, runtime.PID);
  Put32(p + 228, 0);
  Put64(p + 232, runtime.Start);
}

AgentRecordBytes EncodeAgentRecord(const AgentRecord& record) {
  AgentRecordBytes out;
  record.encode(out.Mutable());
  return out;
}

AgentRecord AgentEcho(const AgentRecord& command, uint32_t operation) {
  AgentRecord r = command;
  r.operation = operation;
  return r;
}

std::array<uint32_t, 6> BootstrapArgsWords(const AgentBootstrapArgs& a) {
  return {uint32_t(a.section), uint32_t(a.section >> 32), uint32_t(a.fence), uint32_t(a.fence >> 32), a.session,
          a.launch};
}

Result<AgentBootstrapArgs> BootstrapArgsOf(const std::array<uint32_t, 6>& w) {
  AgentBootstrapArgs a{uint64_t(w[0]) | uint64_t(w[1]) << 32, uint64_t(w[2]) | uint64_t(w[3]) << 32, w[4], w[5]};
  if (a.session == 0 || a.session == 0xFFFFFFFFu || a.launch > 1) return Fail(ms::ErrAuthorityRefused());
  return a;
}

bool ValidGrantFlags(uint32_t flags, uint32_t desktop) {
  if (desktop != kAgentDesktopDefault && desktop != kAgentDesktopSecure) return false;
  const uint32_t bit = desktop == kAgentDesktopDefault ? kGrantFlagDefaultDesktop : kGrantFlagSecureDesktop;
  return flags == bit || flags == (bit | kGrantFlagControl) || flags == (bit | kGrantFlagViewOnly);
}

const Error& ErrStreamCaptureTargetReplacement() {
  static const Error e = Error::New("Stream capture target requires replacement");
  return e;
}

Result<AgentRecord> decodeAgentRecord(ByteView b) {
  if (b.size() != kAgentRecordSize || !HasMagic(b, 0, kAgentRecordMagic)) return Fail(ms::ErrAuthorityRefused());
  const std::byte* p = b.data();
  if (Get32(p + 228) != 0) return Fail(ms::ErrAuthorityRefused());
  AgentRecord r;
  r.operation = Get32(p + 8);
  r.flags = Get32(p + 12);
  GetArray(p + 16, r.nonce);
  GetArray(p + 32, r.boot);
  GetArray(p + 48, r.agent);
  r.revision = Get64(p + 64);
  r.console = Get64(p + 72);
  r.desktopEpoch = Get64(p + 80);
  r.sequence = Get64(p + 88);
  GetArray(p + 96, r.connection);
  r.desktop = Get32(p + 112);
  r.kind = Get32(p + 116);
  for (size_t i = 0; i < r.args.size(); ++i) r.args[i] = Get32(p + 120 + 4 * i);
  r.expires = Get64(p + 144);
  r.controlEpoch = Get64(p + 152);
  GetArray(p + 160, r.installation);
  GetArray(p + 176, r.local);
  GetArray(p + 192, r.enrollment);
  r.runtime.PID = Get32(p + 224);
  r.runtime.Start = Get64(p + 232);
  if (r.operation < kAgentOpBootstrap || r.operation > kAgentOpLast || AllZero(r.nonce) || AllZero(r.boot) ||
      AllZero(r.agent) || r.revision == 0 || r.console == 0 || r.desktopEpoch == 0 ||
      (r.desktop != kAgentDesktopDefault && r.desktop != kAgentDesktopSecure)) {
    return Fail(ms::ErrAuthorityRefused());
  }
  return r;
}

namespace {

Error Violation(const Error& with) { return Error::Join({ms::ErrStreamNativeProtocolViolation(), with}); }

// The base record with another operation and args.
AgentRecord WithArgs(const AgentRecord& base, uint32_t operation, const std::array<uint32_t, 6>& args) {
  AgentRecord r = base;
  r.operation = operation;
  r.args = args;
  return r;
}

Result<AgentRecord> judgeReply(ByteView bytes, const std::optional<Error>& read_error, const AgentRecord& base) {
  if (read_error) {
    if (Is(*read_error, ms::ErrAuthorityRefused()) || platform::IsWinError(*read_error, platform::kErrorMoreData)) {
      return Fail(Violation(*read_error));
    }
    return Fail(*read_error);
  }
  Result<AgentRecord> r = decodeAgentRecord(bytes);
  if (!r) return Fail(Violation(r.error()));
  if (r->operation != kAgentOpCaptureTargetReplacement) return r;
  if (*r == WithArgs(base, kAgentOpCaptureTargetReplacement, {})) return Fail(ErrStreamCaptureTargetReplacement());
  return Fail(ms::ErrStreamNativeProtocolViolation());
}

}  // namespace

Result<AgentRecord> decodeStreamAgentReply(std::span<std::byte> bytes, const std::optional<Error>& read_error,
                                           const AgentRecord& base) {
  Result<AgentRecord> r = judgeReply(bytes, read_error, base);
  WipeBytes(bytes);
  return r;
}

std::string_view AgentStartupStepCheck(uint32_t step) {
  static constexpr std::string_view kChecks[kAgentStartupStepLast] = {
      "stream-agent-native-token",
      "stream-agent-native-dump-policy",
      "stream-agent-native-job",
      "stream-agent-native-session",
      "stream-agent-native-mapping-handle",
      "stream-agent-native-fence-handle",
      "stream-agent-native-mapping-view",
      "stream-agent-native-mapping-region",
      "stream-agent-native-current-before-desktop",
      "stream-agent-native-desktop-open",
      "stream-agent-native-desktop-name",
      "stream-agent-native-desktop-bind",
      "stream-agent-native-current-after-desktop",
      "stream-agent-native-capture-open",
      "stream-agent-native-allocation",
      "stream-agent-native-current-before-frame",
      "stream-agent-native-capture-read",
      "stream-agent-native-current-after-frame",
      "stream-agent-native-geometry",
      "stream-agent-native-ready-write",
      "stream-agent-native-broker-pid",
      "stream-agent-native-broker-live",
      "stream-agent-native-console-protocol-query",
      "stream-agent-native-console-protocol",
      "stream-agent-native-console-information-query",
      "stream-agent-native-console-information-shape",
      "stream-agent-native-console-state",
      "stream-agent-native-console-logon-current",
      "stream-agent-native-process-session",
      "stream-agent-native-active-console",
      "stream-agent-native-window-station",
      "stream-agent-native-input-desktop-open",
      "stream-agent-native-input-desktop-name",
      "stream-agent-native-active-console-postcheck",
      "stream-agent-native-fence-current",
  };
  if (step < 1 || step > kAgentStartupStepLast) return {};
  return kChecks[step - 1];
}

std::optional<Error> agentStartupRefusal(const AgentRecord& reply, const AgentRecord& base) {
  if (reply.args[0] != 0) return std::nullopt;
  const uint32_t e = reply.args[1];
  const uint32_t step = reply.args[2];
  if (!(reply == WithArgs(base, kAgentOpReady, {0, e, step, 0, 0, 0}))) return std::nullopt;
  std::string_view check = AgentStartupStepCheck(step);
  if (check.empty()) return std::nullopt;
  // A zero error code at a step that only fails on a broken boundary (token, job, session, the
  // handles, the mapped region) is itself the boundary refusal.
  const bool boundary_step = step == 1 || step == 3 || step == 4 || step == 5 || step == 6 || step == 8;
  if (e == 0 && boundary_step) return ms::IPCError(check, ms::BoundaryRefusal());
  return ms::IPCError(check, platform::WinError("stream agent start-up", e));
}

Result<AgentGeometry> streamAgentBootstrapReply(std::span<std::byte> bytes, const std::optional<Error>& read_error,
                                                const AgentRecord& base) {
  Result<AgentRecord> r = decodeStreamAgentReply(bytes, read_error, base);
  if (!r) return Fail(r.error());
  if (std::optional<Error> refusal = agentStartupRefusal(*r, base)) return Fail(*refusal);
  const std::array<uint32_t, 6>& a = r->args;
  if (r->operation == kAgentOpReadyNoGeometry) {
    if (a[0] <= kAgentCaptureStatusLast && *r == WithArgs(base, kAgentOpReadyNoGeometry, {a[0], 0, 0, 0, 0, 0})) {
      return AgentGeometry{};
    }
    return Fail(ms::ErrStreamNativeProtocolViolation());
  }
  if (a[0] >= 1 && a[0] <= kMaxFrameWidth && a[1] >= 1 && a[1] <= kMaxFrameHeight &&
      *r == WithArgs(base, kAgentOpReady, {a[0], a[1], 0, 0, 0, 0})) {
    return AgentGeometry{a[0], a[1]};
  }
  return Fail(ms::ErrStreamNativeProtocolViolation());
}

Status validateStreamRetirementACK(std::span<std::byte> bytes, const std::optional<Error>& read_error,
                                   const AgentRecord& expected, const AgentRecord& base) {
  Result<AgentRecord> r = decodeStreamAgentReply(bytes, read_error, base);
  if (!r) return Fail(r.error());
  if (!(*r == expected)) return Fail(ms::ErrStreamNativeProtocolViolation());
  return Ok();
}

}  // namespace kiv::host::streamtypes
