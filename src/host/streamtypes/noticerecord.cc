#include "host/streamtypes/noticerecord.h"

#include <cstring>

#include "host/machineservice/refusal.h"

namespace kiv::host::streamtypes {

using namespace wire;
namespace ms = machineservice;

namespace {
constexpr uint64_t kSequenceNever = ~0ull;
}  // namespace

NoticeRecordBytes EncodeNoticeRecord(const NoticeRecord& r) {
  NoticeRecordBytes out;
  std::byte* p = out.Mutable().data();
  PutMagic(p, kNoticeRecordMagic);
  Put32(p + 8, r.kind);
  Put32(p + 12, r.session);
  Put32(p + 16, r.count);
  PutArray(p + 24, r.nonce);
  PutArray(p + 40, r.boot);
  Put64(p + 56, r.generation);
  Put64(p + 64, r.consoleGeneration);
  Put64(p + 72, r.deadline);
  Put64(p + 80, r.sequence);
  Put64(p + 88, r.helperStart);
  Put64(p + 96, r.paintTick);
  return out;
}

Result<NoticeRecord> DecodeNoticeRecord(ByteView b) {
  if (b.size() != kNoticeRecordSize || !HasMagic(b, 0, kNoticeRecordMagic) || !ZeroRange(b, 20, 24) ||
      !ZeroRange(b, 104, 112)) {
    return Fail(ms::ErrAuthorityRefused());
  }
  const std::byte* p = b.data();
  NoticeRecord r;
  r.kind = Get32(p + 8);
  r.session = Get32(p + 12);
  r.count = Get32(p + 16);
  GetArray(p + 24, r.nonce);
  GetArray(p + 40, r.boot);
  r.generation = Get64(p + 56);
  r.consoleGeneration = Get64(p + 64);
  r.deadline = Get64(p + 72);
  r.sequence = Get64(p + 80);
  r.helperStart = Get64(p + 88);
  r.paintTick = Get64(p + 96);
  if (r.kind != kNoticeKindRequest && r.kind != kNoticeKindAnswer) return Fail(ms::ErrAuthorityRefused());
  return r;
}

Result<NoticeRecordBytes> noticeRequest(uint32_t pid, uint64_t start, uint64_t deadline, uint64_t sequence,
                                        const SecureNoticeBinding& binding, const std::array<uint8_t, 16>& nonce) {
  const StreamConsoleSnapshot& console = binding.Console;
  if (!console.facts.ConsolePresent() || console.desktop != kDesktopSecure || console.sensor.PID == 0 ||
      console.sensor.Start == 0 || console.generation == 0 || AllZero(binding.Boot) || binding.Generation == 0 ||
      binding.Count < 1 || binding.Count > kNoticeCountMax || pid == 0 || start == 0 || AllZero(nonce) ||
      deadline == 0 || sequence == 0 || sequence == kSequenceNever) {
    return Fail(ms::ErrAuthorityRefused());
  }
  NoticeRecord r;
  r.kind = kNoticeKindRequest;
  r.session = console.facts.session;
  r.count = binding.Count;
  r.nonce = nonce;
  r.boot = binding.Boot;
  r.generation = binding.Generation;
  r.consoleGeneration = console.generation;
  r.deadline = deadline;
  r.sequence = sequence;
  r.helperStart = start;
  return EncodeNoticeRecord(r);
}

namespace {

Result<uint64_t> judgeAnswer(ByteView answer, ByteView request, uint64_t receipt_tick) {
  Result<NoticeRecord> req = DecodeNoticeRecord(request);
  Result<NoticeRecord> ans = DecodeNoticeRecord(answer);
  if (!req || !ans || req->kind != kNoticeKindRequest) return Fail(ms::ErrAuthorityRefused());
  NoticeRecord expected = *req;
  expected.kind = kNoticeKindAnswer;
  expected.paintTick = ans->paintTick;
  if (ans->paintTick == 0 || ans->paintTick > receipt_tick || receipt_tick >= req->deadline || !(*ans == expected)) {
    return Fail(ms::ErrAuthorityRefused());
  }
  return ans->paintTick;
}

}  // namespace

Result<uint64_t> CheckNoticeAnswer(std::span<std::byte> answer, ByteView request, uint64_t receipt_tick) {
  Result<uint64_t> r = judgeAnswer(ByteView(answer.data(), answer.size()), request, receipt_tick);
  WipeBytes(answer);
  return r;
}

Status ValidNoticeRequest(ByteView request, const NoticeRequestContext& n) {
  Result<NoticeRecord> r = DecodeNoticeRecord(request);
  if (!r) return Fail(r.error());
  const bool own = r->kind == kNoticeKindRequest && r->nonce == n.nonce && !AllZero(r->nonce) &&
                   r->helperStart == n.helperStart && !AllZero(r->boot);
  const bool shape = r->session != 0 && r->session != kNoConsoleSession && r->count >= 1 &&
                     r->count <= kNoticeCountMax && r->generation != 0 && r->consoleGeneration != 0 &&
                     r->paintTick == 0;
  const bool deadline = r->deadline > n.tick && r->deadline - n.tick <= kNoticeDeadlineAheadMax;
  const bool sequence = r->sequence != 0 && r->sequence != kSequenceNever && r->sequence > n.lastSequence;
  bool same = true;
  if (n.first) {
    // The session, bytes 20 to 71 (reserved, nonce, boot, generation, console generation) and the
    // creation time stay those of the first request for the notice's life.
    same = r->session == n.first->session && r->nonce == n.first->nonce && r->boot == n.first->boot &&
           r->generation == n.first->generation && r->consoleGeneration == n.first->consoleGeneration &&
           r->helperStart == n.first->helperStart;
  }
  if (!own || !shape || !deadline || !sequence || !same) return Fail(ms::ErrAuthorityRefused());
  return Ok();
}

}  // namespace kiv::host::streamtypes
