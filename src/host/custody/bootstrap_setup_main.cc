// The setup program of the bootstrap tests, copied into the setup user's folder as
// KIVHostServiceSetup.exe and run as that user: it connects to the bootstrap pipe, takes the
// service's hello and answers it as its mode says, then waits for the service's answer.
//
//   KIV_BOOTSTRAP_CLIENT  the mode: "good", "idle" (runs, never connects), "exit" (leaves after the
//                         hello), "flags0", "challenge", "zero-id", "sequence" (a request with that
//                         member wrong)
//   KIV_BOOTSTRAP_PIPE    the pipe's path
//
// Exits 0 once the service's success answer came, otherwise with a code naming the step that failed.

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/crypto/crypto.h"
#include "host/machineservice/frame.h"
#include "platform/pipe/pipe.h"

namespace {

using kiv::Bytes;
using kiv::Context;
using kiv::Result;
using kiv::host::machineservice::Frame;
namespace machineservice = kiv::host::machineservice;
namespace platform = kiv::platform;
namespace crypto = kiv::crypto;

int ClientMain(const std::string& mode, const std::string& path) {
  if (mode == "idle") {  // runs, but never connects
    pause();
    return 0;
  }
  Context ctx = Context::Background();
  std::unique_ptr<platform::PipeHandle> pipe;
  for (int i = 0; i < 1000 && !pipe; ++i) {
    Result<std::unique_ptr<platform::PipeHandle>> p = platform::ConnectPipe(path, ctx, std::chrono::seconds(2));
    if (p) {
      pipe = std::move(*p);
    } else {
      usleep(10000);
    }
  }
  if (!pipe) return 10;
  // The service answers after it has checked this program's publisher and digest (a sanitized
  // test binary of many megabytes): on a loaded machine that takes a while, and a refusal closes
  // the pipe at once, so the waits are long.
  constexpr auto kAnswerLimit = std::chrono::seconds(120);
  std::array<std::byte, machineservice::kFrameSize> buf{};
  Result<platform::PipeMessage> msg = pipe->Read(buf, ctx, kAnswerLimit);
  if (!msg) return 11;
  Result<Frame> hello = machineservice::Decode(buf);
  if (!hello || hello->Operation != 1) return 12;
  if (mode == "exit") return 0;
  Frame req = *hello;
  Bytes id = crypto::RandomBytes(16);
  std::memcpy(req.RequestID.data(), id.data(), 16);
  req.Flags = 1;
  if (mode == "flags0") req.Flags = 0;
  if (mode == "challenge") req.Challenge[0] ^= 1;
  if (mode == "zero-id") req.RequestID = {};
  if (mode == "sequence") req.Sequence = 1;
  if (!pipe->Write(req.Encode(), ctx, std::chrono::seconds(2))) return 13;
  Result<platform::PipeMessage> resp = pipe->Read(buf, ctx, kAnswerLimit);
  if (!resp) return 14;
  Result<Frame> r = machineservice::Decode(buf);
  if (!r || r->Epoch != hello->Epoch || r->Flags != 1) return 15;
  return 0;
}


}  // namespace

int main() {
  const char* mode = std::getenv("KIV_BOOTSTRAP_CLIENT");
  const char* path = std::getenv("KIV_BOOTSTRAP_PIPE");
  if (mode == nullptr || path == nullptr) return 2;
  return ClientMain(mode, path);
}
