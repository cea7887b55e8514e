// Whatever the secure notice (or a process posing as it) answers, the record decoder and the
// broker's answer check never crash; an accepted answer is the request with kind 2 and a paint
// tick, and the received bytes are wiped.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/streamtypes/noticerecord.h"

namespace st = kiv::host::streamtypes;

namespace {
void Check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::byte> in(reinterpret_cast<const std::byte*>(data), reinterpret_cast<const std::byte*>(data) + size);
  auto r = st::DecodeNoticeRecord(in);
  if (r) {
    auto again = st::EncodeNoticeRecord(*r);
    Check(std::memcmp(again.data(), data, size) == 0);
    // Judge the bytes as an answer to the request they would answer.
    st::NoticeRecord request = *r;
    request.kind = st::kNoticeKindRequest;
    request.paintTick = 0;
    auto request_bytes = st::EncodeNoticeRecord(request);
    std::vector<std::byte> answer = in;
    auto paint = st::CheckNoticeAnswer(answer, request_bytes.View(), r->paintTick);
    for (std::byte b : answer) Check(b == std::byte{0});
    if (paint) Check(*paint == r->paintTick && *paint != 0 && r->kind == st::kNoticeKindAnswer);
    st::NoticeRequestContext n;
    n.nonce = r->nonce;
    n.helperStart = r->helperStart;
    n.tick = r->deadline - 1;
    (void)st::ValidNoticeRequest(in, n);
  } else {
    std::vector<std::byte> answer = in;
    Check(!st::CheckNoticeAnswer(answer, in, 1));
  }
  return 0;
}
