// A test program that plays one peer of a Stream session over the real pipes and records:
//
//   fake_peer exit <log> <code>
//     Exits with the code after 200 ms, having spoken to nobody.
//
// The first argument after the mode names the file the facts are appended to, one a line.
// Started without arguments (as a service's image is), it takes them from FAKE_PEER_ARGS.
//
//   fake_peer worker <log> <pipe root> <step>...
//     The stream worker: connects to the supervision pipe, sends its hello (Flags 7), takes
//     "KIVSP001" with its two descriptors (the ingress server end and the read-only pixel
//     section), checks the record and the section, then runs its steps: a request
//     "<kind>[:<target>]" (kind 1-6; target "conn" for the connection 0x11.., "challenge" for
//     the binding's Challenge, or "zero"), whose reply's Window is printed; or one of
//     "hello-mode" (a hello with Mode 1, sent instead of the good one; must be first),
//     "skip" (the next request skips a number), "repeat" (the next request reuses the last
//     number), "inputargs" (the next input request carries arguments), "wait" (reads until
//     the broker closes, then until the broker's kill), "renewal" (waits for one lease renewal),
//     "frame" (copies the latest frame through its read-only mapping of the whole section and
//     prints "frame <width>x<height> pixels <first byte>"), "empty" (sends an empty message),
//     "stall" (stays alive for 60 s and reads nothing), "exit0" and "exit71".
//   fake_peer link <log> <pipe root> <epoch hex> <revision> <generation> <step>...
//     The link runtime's connector: the link request on the control pipe, the binding and
//     "KIVSE001", the same request on the ingress pipe and its binding; then steps "refresh"
//     (Flags 6 with a fresh id; prints the reply's Window), "refresh-reuse" (reusing the
//     request's id), "release" (Flags 9), "ingress-differs" (the repeated request differs in
//     one byte; must be first), "ingress-late" (opens the ingress pipe only after 800 ms; must be
//     first), "empty" (sends an empty message on the control pipe), "wait" (until the broker
//     closes) and "exit".
//
// Each line it logs is one fact ("bootstrap ok", "reply 1 window 1", ...); it exits
// 0 after its steps, 71 for "exit71", 3 when the broker refused it what the script expected.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "host/machineservice/frame.h"
#include "host/streamtypes/framelayout.h"
#include "host/streamtypes/framepublish.h"
#include "host/streamtypes/workerrecords.h"
#include "platform/pipe/handles.h"
#include "platform/pipe/pipe.h"
#include "platform/process/process.h"

namespace {

using kiv::ByteView;
using kiv::Context;
using kiv::host::machineservice::Decode;
using kiv::host::machineservice::Frame;
using kiv::host::machineservice::Nonce;
namespace st = kiv::host::streamtypes;
namespace platform = kiv::platform;
using namespace std::chrono_literals;

FILE* g_log = stdout;

[[noreturn]] void Die(const char* what) {
  std::fprintf(g_log, "failed %s\n", what);
  std::fflush(g_log);
  std::_Exit(3);
}

void Say(const std::string& line) {
  std::fprintf(g_log, "%s\n", line.c_str());
  std::fflush(g_log);
}

std::unique_ptr<platform::PipeHandle> Connect(const std::string& root, std::string_view name) {
  auto path = platform::PipePath(root, name);
  if (!path) Die("path");
  for (int i = 0; i < 200; ++i) {
    auto h = platform::ConnectPipe(*path, Context::Background(), 2s);
    if (h) return std::move(*h);
    ::usleep(10'000);
  }
  Die("connect");
}

void Send(platform::PipeHandle& h, const Frame& f) {
  auto bytes = f.Encode();
  if (!h.Write(ByteView(bytes), Context::Background(), 2s)) Die("write");
}

std::optional<Frame> Receive(platform::PipeHandle& h, kiv::Duration limit = 5s) {
  std::array<std::byte, 256> buf;
  auto m = h.Read(buf, Context::Background(), limit);
  if (!m) return std::nullopt;
  auto f = Decode(ByteView(buf.data(), m->size));
  if (!f) Die("decode");
  return *f;
}

// Reads until the broker closes its end.
void WaitClosed(platform::PipeHandle& h) {
  std::array<std::byte, 256> buf;
  for (;;) {
    auto m = h.Read(buf, Context::Background(), 20s);
    if (!m) return;
  }
}

Nonce Fill(uint8_t v) {
  Nonce n;
  n.fill(v);
  return n;
}

int Worker(const std::string& root, std::vector<std::string> steps) {
  auto pipe = Connect(root, "\\\\.\\pipe\\KIVHost.Service.Stream.Worker.v1");
  Frame hello;
  hello.Operation = 1;
  hello.RequestID = Fill(0x77);
  hello.Flags = st::kStreamFlagSupervision;
  if (!steps.empty() && steps.front() == "hello-mode") {
    hello.Mode = 1;
    steps.erase(steps.begin());
  }
  Send(*pipe, hello);
  std::array<std::byte, 512> buf;
  std::vector<kiv::durable::UniqueFd> fds;
  // The endpoint hands the bootstrap over only once the link runtime has connected and been
  // bound, whenever a test starts it: the worker waits for it until the broker closes the pipe.
  auto m = pipe->ReadWithDescriptors(buf, fds, Context::Background(), platform::kWaitForever);
  if (!m) {
    // None came before the broker closed: as "wait", until its kill (a fenced worker is killed, and
    // one that left by itself would hide a missing kill).
    Say("no bootstrap");
    WaitClosed(*pipe);
    ::sleep(30);
    return 0;
  }
  auto self = platform::Process::Self();
  const kiv::host::machineservice::Instance me{static_cast<uint32_t>(::getpid()), self->start()};
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint64_t tick = uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1'000'000;
  auto record = st::DecodeStreamWorkerBootstrap(ByteView(buf.data(), m->size), me, hello.RequestID, tick);
  if (!record) Die("bootstrap record");
  if (fds.size() != 2) Die("bootstrap descriptors");
  auto ingress_fd = platform::DescriptorOfAttachedHandle(record->ingress, fds);
  auto section_fd = platform::DescriptorOfAttachedHandle(record->section, fds);
  if (!ingress_fd || !section_fd) Die("bootstrap handles");
  // The section: readable, never writable through this descriptor or any reopening of it.
  const int section = *section_fd;
  const int flags = ::fcntl(section, F_GETFL);
  if ((flags & O_ACCMODE) != O_RDONLY) Die("section writable");
  void* map = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, section, 0);
  if (map == MAP_FAILED) Die("section map");
  if (std::memcmp(static_cast<const char*>(map) + st::kFrameSectionMagicOffset, st::kFrameSectionMagic.data(),
                  st::kFrameSectionMagic.size()) != 0) {
    Die("section magic");
  }
  ::munmap(map, 4096);
  if (::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, section, 0) != MAP_FAILED) Die("section mapped writable");
  const std::string reopen = "/proc/self/fd/" + std::to_string(section);
  const int rw = ::open(reopen.c_str(), O_RDWR);
  if (rw >= 0) {
    // Root passes the file's mode; the seal still refuses every new writable mapping.
    if (::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, rw, 0) != MAP_FAILED) Die("reopened section writable");
    ::close(rw);
  }
  Say("bootstrap ok");
  const Frame binding = record->binding;

  uint64_t sequence = 0;
  bool skip = false, repeat = false, args = false;
  uint8_t id = 1;
  for (const std::string& step : steps) {
    if (step == "skip") { skip = true; continue; }
    if (step == "repeat") { repeat = true; continue; }
    if (step == "inputargs") { args = true; continue; }
    if (step == "wait") {
      // Until the broker closes, then until its kill: a worker is never let go by itself.
      WaitClosed(*pipe);
      Say("closed");
      ::sleep(30);
      return 0;
    }
    if (step == "frame") {
      void* whole = ::mmap(nullptr, st::kFrameSectionSize, PROT_READ, MAP_SHARED, section, 0);
      if (whole == MAP_FAILED) Die("frame map");
      kiv::Bytes pixels;
      auto copy = st::ReadFrame(
          std::span<const std::byte>(static_cast<const std::byte*>(whole), st::kFrameSectionSize), pixels);
      ::munmap(whole, st::kFrameSectionSize);
      if (!copy || copy->state != platform::SeqlockReadResult::kCopied || pixels.empty()) Die("frame");
      Say("frame " + std::to_string(copy->header.width) + "x" + std::to_string(copy->header.height) + " pixels " +
          std::to_string(unsigned(pixels[0])));
      continue;
    }
    if (step == "renewal") {
      auto r = Receive(*pipe, 5s);
      if (!r || r->Flags != st::kStreamFlagSupervision || r->Sequence != 0) Die("renewal");
      Say("renewal");
      continue;
    }
    if (step == "empty") {
      if (!pipe->Write(ByteView(), Context::Background(), 2s)) Die("empty message");
      continue;
    }
    if (step == "stall") {
      Say("stalled");
      unsigned left = 60;
      while (left > 0) left = ::sleep(left);
      Say("stall over");
      return 0;
    }
    if (step == "exit0") return 0;
    if (step == "exit71") return 71;
    const size_t colon = step.find(':');
    const uint64_t kind = std::strtoull(step.substr(0, colon).c_str(), nullptr, 10);
    const std::string target = colon == std::string::npos ? "conn" : step.substr(colon + 1);
    Frame req = binding;
    req.Flags = st::kStreamFlagWorkerRequest;
    req.Window = 0;
    req.RequestID = Fill(++id);
    sequence = repeat ? sequence : sequence + (skip ? 2 : 1);
    skip = repeat = false;
    req.Sequence = sequence;
    req.Value = kind;
    st::StreamWorkerRequest body;
    body.target = target == "challenge" ? binding.Challenge : target == "zero" ? Nonce{} : Fill(0x11);
    if (kind == st::kWorkerRequestInput || args) {
      body.inputKind = args ? 2 : 0;
      if (args) body.input = {1, 2, 3};
      args = false;
    }
    auto frame = req.Encode();
    auto bytes = st::EncodeStreamWorkerRequest(body);
    // A broker that fences on the frame alone closes before the record is written: no reply.
    if (!pipe->Write(ByteView(frame), Context::Background(), 2s) ||
        !pipe->Write(bytes.View(), Context::Background(), 2s)) {
      Say("reply " + std::to_string(kind) + " none");
      continue;
    }
    auto reply = Receive(*pipe, 10s);
    // Renewals may come between a request and its reply.
    while (reply && reply->Flags == st::kStreamFlagSupervision) reply = Receive(*pipe, 10s);
    if (!reply) {
      Say("reply " + std::to_string(kind) + " none");
      continue;
    }
    Frame expect = req;
    expect.Window = reply->Window;
    if (!(*reply == expect) || reply->Window > 1) Die("reply shape");
    Say("reply " + std::to_string(kind) + " window " + std::to_string(reply->Window));
  }
  return 0;
}

int Link(const std::string& root, const std::string& epoch_hex, uint64_t revision, uint64_t generation,
         std::vector<std::string> steps) {
  Frame request;
  request.Operation = 1;
  request.Mode = 2;
  for (size_t i = 0; i < 16; ++i) request.Epoch[i] = uint8_t(std::strtoul(epoch_hex.substr(2 * i, 2).c_str(), nullptr, 16));
  request.Revision = revision;
  request.Generation = generation;
  request.RequestID = Fill(0x51);
  auto control = Connect(root, "\\\\.\\pipe\\KIVHost.Service.Stream.Endpoint.v1");
  Send(*control, request);
  auto binding = Receive(*control);
  if (!binding || !st::streamBindingMatches(request, *binding)) Die("binding");
  std::array<std::byte, 64> buf;
  auto m = control->Read(buf, Context::Background(), 5s);
  if (!m) Die("endpoint record");
  auto instance = st::DecodeStreamEndpointRecord(ByteView(buf.data(), m->size));
  if (!instance) Die("endpoint record shape");
  Say("binding window " + std::to_string(binding->Window));
  std::string name = "\\\\.\\pipe\\KIVHost.Service.Stream.Ingress.v1.";
  for (uint8_t b : *instance) {
    char hex[3];
    std::snprintf(hex, sizeof(hex), "%02x", b);
    name += hex;
  }
  if (!steps.empty() && steps.front() == "ingress-late") {
    ::usleep(800'000);
    steps.erase(steps.begin());
    auto path = platform::PipePath(root, name);
    if (!path) Die("path");
    auto late = platform::ConnectPipe(*path, Context::Background(), 2s);
    if (!late) {
      Say("ingress gone");
      WaitClosed(*control);
      return 0;
    }
    Say("ingress still there");
    return 0;
  }
  auto ingress = Connect(root, name);
  Frame repeated = request;
  if (!steps.empty() && steps.front() == "ingress-differs") {
    repeated.RequestID[15] ^= 1;
    steps.erase(steps.begin());
  }
  Send(*ingress, repeated);
  auto confirmed = Receive(*ingress);
  if (!confirmed) {
    Say("no ingress binding");
    WaitClosed(*control);
    return 0;
  }
  if (!(*confirmed == *binding)) Die("ingress binding");
  Say("ingress bound");
  uint8_t id = 0x60;
  for (const std::string& step : steps) {
    if (step == "wait") { WaitClosed(*control); Say("closed"); continue; }
    if (step == "exit") return 0;
    if (step == "empty") {
      if (!control->Write(ByteView(), Context::Background(), 2s)) Die("empty message");
      continue;
    }
    Frame f = request;
    f.Challenge = binding->Challenge;
    f.RequestID = step == "refresh-reuse" ? request.RequestID : Fill(++id);
    f.Flags = step == "release" ? st::kStreamFlagRelease : st::kStreamFlagRefresh;
    Send(*control, f);
    if (step == "release") continue;
    auto reply = Receive(*control);
    if (!reply) {
      Say("refresh none");
      continue;
    }
    Frame expect = *binding;
    expect.RequestID = f.RequestID;
    expect.Window = reply->Window;
    if (!(*reply == expect) || reply->Window < 1 || reply->Window > 5000) Die("refresh reply");
    Say("refresh window ok");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Run as a service's image, which its record starts without arguments: they come from
  // FAKE_PEER_ARGS instead, separated by single spaces.
  std::vector<std::string> from_env;
  std::vector<char*> env_argv;
  if (argc == 1 && std::getenv("FAKE_PEER_ARGS") != nullptr) {
    std::string all = std::getenv("FAKE_PEER_ARGS");
    from_env.push_back(argv[0]);
    for (size_t at = 0; at <= all.size();) {
      size_t space = all.find(' ', at);
      if (space == std::string::npos) space = all.size();
      from_env.push_back(all.substr(at, space - at));
      at = space + 1;
    }
    for (std::string& a : from_env) env_argv.push_back(a.data());
    env_argv.push_back(nullptr);
    argc = static_cast<int>(from_env.size());
    argv = env_argv.data();
  }
  if (argc < 4) return 2;
  const std::string mode = argv[1];
  g_log = std::fopen(argv[2], "a");
  if (g_log == nullptr) return 2;
  if (mode == "exit") {
    ::usleep(200'000);  // long enough to be pinned
    return std::atoi(argv[3]);
  }
  if (mode == "worker") return Worker(argv[3], std::vector<std::string>(argv + 4, argv + argc));
  if (mode == "link" && argc >= 7) {
    return Link(argv[3], argv[4], std::strtoull(argv[5], nullptr, 10), std::strtoull(argv[6], nullptr, 10),
                std::vector<std::string>(argv + 7, argv + argc));
  }
  return 2;
}
