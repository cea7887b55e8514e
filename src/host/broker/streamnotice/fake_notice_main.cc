// A test program that plays KIVHostSecureNotice on its pipe: it takes the command line the
// broker builds ("--notice-pipe <name> --broker <pid>:<hex start> --nonce <hex>"), finds the
// pipe namespace under the platform root of the environment built for it, answers each valid
// "KIVSN002" request with the request, kind 2 and its last paint tick, and logs one line per
// fact to the file FAKE_NOTICE_LOG names. FAKE_NOTICE_SCRIPT chooses a misbehaviour:
//   paint (default)      paints before every answer
//   stop-painting:<n>    paints for the first n answers only, then keeps answering
//   short                answers with 111 bytes
//   sequence             answers with another sequence
//   zero-paint           answers with paint tick 0
//   exit:<n>             exits 0 after n answers
// It exits 0 when no request comes within 2000 ms or the pipe closes, 4 on a request the
// notice's rule refuses.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/streamtypes/noticerecord.h"
#include "host/streamtypes/recordbytes.h"
#include "platform/pipe/pipe.h"
#include "platform/process/process.h"
#include "platform/roots/roots.h"

namespace {

namespace st = kiv::host::streamtypes;
using kiv::ByteView;
using kiv::Context;
using namespace std::chrono_literals;

FILE* g_log = stderr;

void Say(const std::string& line) {
  std::fprintf(g_log, "%s\n", line.c_str());
  std::fflush(g_log);
}

uint64_t Tick() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1'000'000;
}

}  // namespace

int main(int argc, char** argv) {
  std::string pipe_name, nonce_hex;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--notice-pipe") == 0) pipe_name = argv[i + 1];
    if (std::strcmp(argv[i], "--nonce") == 0) nonce_hex = argv[i + 1];
  }
  if (const char* log = std::getenv("FAKE_NOTICE_LOG")) g_log = std::fopen(log, "a");
  if (g_log == nullptr) return 2;
  const std::string script = std::getenv("FAKE_NOTICE_SCRIPT") ? std::getenv("FAKE_NOTICE_SCRIPT") : "paint";
  const std::string mode = script.substr(0, script.find(':'));
  const int count = script.find(':') == std::string::npos ? 0 : std::atoi(script.substr(script.find(':') + 1).c_str());
  if (nonce_hex.size() != 32) return 2;
  st::NoticeRequestContext self;
  for (size_t i = 0; i < 16; ++i) self.nonce[i] = uint8_t(std::strtoul(nonce_hex.substr(2 * i, 2).c_str(), nullptr, 16));
  self.helperStart = kiv::platform::Process::Self()->start();
  const auto& roots = kiv::platform::ProcessRoots();
  if (!roots) return 2;
  auto path = kiv::platform::PipePath(roots->PipeNamespace(), pipe_name);
  if (!path) return 2;
  auto pipe = kiv::platform::ConnectPipe(*path, Context::Background(), 2s);
  if (!pipe) {
    Say("no pipe");
    return 2;
  }
  Say("connected");
  uint64_t paint = 0;
  for (int answered = 0;; ++answered) {
    std::array<std::byte, 256> buf;
    auto m = (*pipe)->Read(buf, Context::Background(), 2000ms);
    if (!m) {
      Say("no request");
      return 0;
    }
    self.tick = Tick();
    const ByteView request(buf.data(), m->size);
    if (!st::ValidNoticeRequest(request, self)) {
      Say("refused request");
      return 4;
    }
    auto record = st::DecodeNoticeRecord(request);
    if (!self.first) self.first = *record;
    self.lastSequence = record->sequence;
    if (mode == "exit" && answered >= count) return 0;
    if (mode != "stop-painting" || answered < count) paint = Tick();
    st::NoticeRecord answer = *record;
    answer.kind = st::kNoticeKindAnswer;
    answer.paintTick = mode == "zero-paint" ? 0 : paint;
    if (mode == "sequence") answer.sequence += 1;
    auto bytes = st::EncodeNoticeRecord(answer);
    const size_t size = mode == "short" ? st::kNoticeRecordSize - 1 : st::kNoticeRecordSize;
    if (!(*pipe)->Write(bytes.View().first(size), Context::Background(), 2s)) return 0;
    Say("answered " + std::to_string(record->sequence) + " count " + std::to_string(record->count));
  }
}
