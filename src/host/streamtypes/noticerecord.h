// The secure notice's round record "KIVSN002": 112 bytes, little-endian. The broker sends a
// request (kind 1); the notice answers with the same bytes but kind 2 and its last paint tick.
//
//   0  8 magic "KIVSN002"       40 16 boot, the binding's Boot
//   8  4 kind (1 or 2)          56  8 generation, the binding's Generation
//   12 4 console session        64  8 console generation (of the binding's snapshot)
//   16 4 device count 1..64     72  8 deadline tick (milliseconds)
//   20 4 reserved, 0            80  8 sequence, the round number
//   24 16 nonce (the notice's   88  8 the notice process's creation time
//         launch nonce)         96  8 paint tick: 0 in a request, never 0 in an answer
//                               104 8 reserved, 0
// The notice's PID is not in the record.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/bytes/bytes.h"
#include "base/error/error.h"
#include "host/streamtypes/recordbytes.h"
#include "host/streamtypes/streamtypes.h"

namespace kiv::host::streamtypes {

inline constexpr size_t kNoticeRecordSize = 112;
inline constexpr std::string_view kNoticeRecordMagic = "KIVSN002";
inline constexpr uint32_t kNoticeKindRequest = 1;
inline constexpr uint32_t kNoticeKindAnswer = 2;
inline constexpr uint32_t kNoticeCountMax = 64;
inline constexpr uint64_t kNoticeDeadlineAheadMax = 5000;  // milliseconds past the notice's tick

struct NoticeRecord {
  uint32_t kind = 0;
  uint32_t session = 0;
  uint32_t count = 0;
  std::array<uint8_t, 16> nonce{};
  std::array<uint8_t, 16> boot{};
  uint64_t generation = 0;
  uint64_t consoleGeneration = 0;
  uint64_t deadline = 0;
  uint64_t sequence = 0;
  uint64_t helperStart = 0;
  uint64_t paintTick = 0;
  bool operator==(const NoticeRecord&) const = default;
};

using NoticeRecordBytes = RecordBytes<kNoticeRecordSize>;
// Writes the record; the reserved fields are zero. Never fails.
NoticeRecordBytes EncodeNoticeRecord(const NoticeRecord& record);
// Exactly 112 bytes, the magic, kind 1 or 2, both reserved fields zero; else the refusal.
Result<NoticeRecord> DecodeNoticeRecord(ByteView bytes);

// The request of one round, or the refusal unless: the binding's console facts are present, its
// desktop class is secure (2), its sensor PID and creation time and its snapshot generation are
// non-zero; Boot is not all zero, Generation is not 0 and Count is 1 to 64; the PID, the creation
// time, the nonce, the deadline and the sequence are non-zero and the sequence is below
// 2^64 - 1. The PID is checked but not written.
Result<NoticeRecordBytes> noticeRequest(uint32_t pid, uint64_t start, uint64_t deadline, uint64_t sequence,
                                        const SecureNoticeBinding& binding, const std::array<uint8_t, 16>& nonce);

// The broker's check of an answer against its request at the broker's tick of receipt: exactly
// 112 bytes; the paint tick non-zero and not above the receipt tick; the receipt before the
// request's deadline; every other byte the request's with kind 2. Gives the paint tick, or the
// refusal. The received bytes are wiped before this returns.
Result<uint64_t> CheckNoticeAnswer(std::span<std::byte> answer, ByteView request, uint64_t receipt_tick);

// What a notice knows when a request arrives.
struct NoticeRequestContext {
  std::array<uint8_t, 16> nonce{};       // its own launch nonce
  uint64_t helperStart = 0;              // its own creation time
  uint64_t tick = 0;                     // its own tick at receipt
  std::optional<NoticeRecord> first;     // the first request it accepted, if any
  uint64_t lastSequence = 0;             // the last sequence accepted; 0 before the first
};
// The notice's rule for answering a request: the magic, kind 1, the reserved fields zero; its own
// nonce and creation time and a boot not all zero; a session neither 0 nor 0xFFFFFFFF, a count
// of 1 to 64 and both generations non-zero; paint tick 0; a deadline more than 0 and at most
// 5000 ms ahead of its tick; a sequence neither 0 nor 2^64 - 1 and above the last accepted;
// after the first request, the same session, bytes 20 to 71 and creation time. Else the refusal.
Status ValidNoticeRequest(ByteView request, const NoticeRequestContext& notice);

}  // namespace kiv::host::streamtypes
