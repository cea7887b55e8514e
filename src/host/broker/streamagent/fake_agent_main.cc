// A scripted stream agent for tests: it speaks "KIVSA004" over the real agent pipe and writes
// "KIVPX002" frames into the section it was handed, as the stream agent does.
//
// Command line (as the broker starts the agent): --agent-pipe <name> --broker <pid>:<hex> --nonce <hex>.
// The script is the file fake-agent/script under the platform root, one directive a line:
//   absent               never opens the pipe
//   silent               reads the bootstrap record and never answers
//   refuse <error> <step>  answers the bootstrap with a start-up refusal
//   ready <w> <h>        answers the bootstrap ready with that geometry
//   ready15 <status>     answers the bootstrap ready without geometry
//   report               writes fake-agent/report-<pid>: securebits, the Cap and NoNewPrivs lines of
//                        its status, whether fork worked, and the handles it was given
//   frames <n>           publishes n frames of its geometry (pixel bytes all the frame's number)
//   grant <how>          how the next grant is answered: ack (the default), recover (16, then
//                        after the broker's 17 the acknowledgement with the grant's sequence),
//                        recover17 (as recover, but the acknowledgement carries the 17's sequence),
//                        wrongseq (an acknowledgement with another sequence), op20 (operation 20)
//   op20                 sends operation 20 unprompted
//   exit <code>          exits at once with that code
// After the script it answers commands (grant 10, retire 6, hold 12, release 14, secure attention
// 19, capture recovery 17 by 10; input nothing) until the fence is signalled or the pipe ends.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/encoding/encoding.h"
#include "host/streamtypes/agentrecord.h"
#include "host/streamtypes/framepublish.h"
#include "platform/fence/fence.h"
#include "platform/pipe/handles.h"
#include "platform/pipe/pipe.h"
#include "platform/process/spawn.h"
#include "platform/roots/roots.h"

// The agent is limited to one process: the leak check's own process cannot start.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace st = kiv::host::streamtypes;
using kiv::Context;
using namespace std::chrono_literals;

namespace {

std::string Arg(int argc, char** argv, const char* name) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  }
  return {};
}

struct Agent {
  std::unique_ptr<kiv::platform::PipeHandle> pipe;
  st::AgentRecord base;
  uint32_t width = 0, height = 0;
  std::byte* section = nullptr;
  std::string section_mode;  // its mode and owner as it came, "<octal mode> <uid>"
  std::string at_start;      // the descriptors from 3 up it held when it started, in order
  int fence = -1;
  std::string grant_mode = "ack";
  uint32_t frame_counter = 2;

  bool Send(st::AgentRecord r) {
    auto bytes = st::EncodeAgentRecord(r);
    return pipe->Write(bytes.View(), Context::Background(), 2s).has_value();
  }
  // The next record; false when the pipe ended or the fence fired.
  bool Next(st::AgentRecord& out) {
    for (;;) {
      if (fence >= 0 && kiv::platform::FenceSignalled(fence)) return false;
      std::array<std::byte, 240> buf{};
      auto m = pipe->Read(buf, Context::Background(), 100ms);
      if (!m) {
        if (kiv::platform::IsWinError(m.error(), kiv::platform::kErrorTimeout)) continue;
        return false;
      }
      auto r = st::decodeAgentRecord(kiv::ByteView(buf.data(), m->size));
      if (!r) return false;
      out = *r;
      return true;
    }
  }
  void Frames(int n) {
    if (section == nullptr || width == 0) return;
    std::vector<std::byte> pixels(size_t(width) * height * 4);
    for (int i = 0; i < n; ++i) {
      std::memset(pixels.data(), (i + 1) & 0xff, pixels.size());
      st::FrameHeader h;
      h.width = width;
      h.height = height;
      h.stride = width * 4;
      h.desktop = base.desktop;
      h.console = base.console;
      h.desktopEpoch = base.desktopEpoch;
      h.revision = base.revision;
      h.captureStart = 1;
      h.agent = base.agent;
      h.boot = base.boot;
      h.pixelBytes = height * width * 4;
      h.pixelFormat = st::kPixelFormatBGRA;
      h.cursorFormat = st::kCursorFormat;
      h.publicationTick = 1000 + i;
      st::PublishFrame(std::span<std::byte>(section, st::kFrameSectionSize), h, pixels, {}, frame_counter);
      frame_counter = st::NextFrameCounter(frame_counter);
    }
  }
};

void Report(const std::string& path, const Agent& a) {
  std::ofstream out(path);
  out << "Securebits:\t" << std::hex << ::prctl(PR_GET_SECUREBITS, 0, 0, 0, 0) << std::dec << "\n";
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Cap", 0) == 0 || line.rfind("NoNewPrivs:", 0) == 0 || line.rfind("Uid:", 0) == 0 ||
        line.rfind("Groups:", 0) == 0) {
      out << line << "\n";
    }
  }
  out << "fork=" << kiv::platform::ProbeProcessCreation() << "\n";
  out << "section=" << (a.section != nullptr ? 1 : 0) << "\n";
  out << "section_mode=" << a.section_mode << "\n";
  out << "at_start=" << a.at_start << "\n";
  out << "fence=" << (a.fence >= 0 ? 1 : 0) << "\n";
  out << "cgroup=";
  std::ifstream cg("/proc/self/cgroup");
  for (std::string line; std::getline(cg, line);) {
    if (line.rfind("0::", 0) == 0) out << line.substr(3);
  }
  out << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  const std::string pipe_name = Arg(argc, argv, "--agent-pipe");
  const std::string nonce_hex = Arg(argc, argv, "--nonce");
  const auto& roots = kiv::platform::ProcessRoots();
  if (pipe_name.empty() || nonce_hex.empty() || !roots) return 2;
  const std::string dir = roots->Under("/fake-agent");
  std::vector<std::vector<std::string>> script;
  {
    std::ifstream in(dir + "/script");
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::vector<std::string> w;
      for (std::string x; words >> x;) w.push_back(x);
      if (!w.empty()) script.push_back(w);
    }
  }
  Agent a;
  for (int fd = 3; fd < 64; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) a.at_start += (a.at_start.empty() ? "" : " ") + std::to_string(fd);
  }
  size_t at = 0;
  if (!script.empty() && script[0][0] == "absent") {
    ::pause();
    return 0;
  }
  auto path = kiv::platform::PipePath(roots->PipeNamespace(), pipe_name);
  if (!path) return 3;
  auto pipe = kiv::platform::ConnectPipe(*path, Context::Background(), 2s);
  if (!pipe) return 4;
  a.pipe = std::move(*pipe);
  std::array<std::byte, 240> buf{};
  std::vector<kiv::durable::UniqueFd> attached;
  auto m = a.pipe->ReadWithDescriptors(buf, attached, Context::Background(), 5s);
  if (!m) return 5;
  auto boot = st::decodeAgentRecord(kiv::ByteView(buf.data(), m->size));
  if (!boot || boot->operation != st::kAgentOpBootstrap || boot->sequence != 0) return 6;
  if (kiv::encoding::HexEncode(kiv::ByteView(reinterpret_cast<const std::byte*>(boot->nonce.data()), 16)) != nonce_hex) {
    return 7;
  }
  a.base = *boot;
  auto args = st::BootstrapArgsOf(boot->args);
  if (!args) return 8;
  // The section came attached to the bootstrap; the fence was placed here.
  if (auto fd = kiv::platform::DescriptorOfAttachedHandle(args->section, attached)) {
    void* p = ::mmap(nullptr, st::kFrameSectionSize, PROT_READ | PROT_WRITE, MAP_SHARED, *fd, 0);
    if (p != MAP_FAILED) a.section = static_cast<std::byte*>(p);
    struct stat st {};
    if (::fstat(*fd, &st) == 0) {
      std::ostringstream mode;
      mode << std::oct << (st.st_mode & 07777) << std::dec << " " << st.st_uid;
      a.section_mode = mode.str();
    }
  }
  if (auto fd = kiv::platform::DescriptorOfPlacedHandle(args->fence)) a.fence = *fd;

  auto reply = [&](uint32_t op, std::array<uint32_t, 6> words) {
    st::AgentRecord r = a.base;
    r.operation = op;
    r.args = words;
    return a.Send(r);
  };
  bool answered = false;
  for (; at < script.size(); ++at) {
    const auto& w = script[at];
    const std::string& d = w[0];
    if (d == "silent") {
      st::AgentRecord ignored;
      while (a.Next(ignored)) {
      }
      return 0;
    } else if (d == "refuse" && w.size() == 3) {
      reply(st::kAgentOpReady, {0, uint32_t(std::stoul(w[1])), uint32_t(std::stoul(w[2])), 0, 0, 0});
      answered = true;
    } else if (d == "ready" && w.size() == 3) {
      a.width = uint32_t(std::stoul(w[1]));
      a.height = uint32_t(std::stoul(w[2]));
      reply(st::kAgentOpReady, {a.width, a.height, 0, 0, 0, 0});
      answered = true;
    } else if (d == "ready15" && w.size() == 2) {
      reply(st::kAgentOpReadyNoGeometry, {uint32_t(std::stoul(w[1])), 0, 0, 0, 0, 0});
      answered = true;
    } else if (d == "report") {
      Report(dir + "/report-" + std::to_string(::getpid()), a);
    } else if (d == "frames" && w.size() == 2) {
      a.Frames(std::stoi(w[1]));
    } else if (d == "grant" && w.size() == 2) {
      a.grant_mode = w[1];
    } else if (d == "op20") {
      reply(st::kAgentOpCaptureTargetReplacement, {0, 0, 0, 0, 0, 0});
    } else if (d == "exit" && w.size() == 2) {
      return std::stoi(w[1]);
    }
  }
  if (!answered) return 0;
  st::AgentRecord c;
  st::AgentRecord pending_grant;
  while (a.Next(c)) {
    switch (c.operation) {
      case st::kAgentOpGrant:
      case st::kAgentOpGrantSecondForm: {
        std::string mode = a.grant_mode;
        a.grant_mode = "ack";
        if (mode == "op20") {
          reply(st::kAgentOpCaptureTargetReplacement, {0, 0, 0, 0, 0, 0});
        } else if (mode == "recover" || mode == "recover17") {
          pending_grant = c;
          pending_grant.operation = mode == "recover" ? 1 : 2;  // remembers which sequence to give
          a.Send(st::AgentEcho(c, st::kAgentOpCaptureRecoveryNeeded));
        } else {
          st::AgentRecord ack = st::AgentEcho(c, st::kAgentOpGrantAcknowledged);
          ack.args[0] = a.width;
          ack.args[1] = a.height;
          if (mode == "wrongseq") ack.sequence += 1;
          a.Send(ack);
        }
        break;
      }
      case st::kAgentOpCaptureRecoveryConfirmed: {
        st::AgentRecord grant = pending_grant;
        const bool seventeen = grant.operation == 2;
        grant.operation = st::kAgentOpGrant;
        st::AgentRecord ack = st::AgentEcho(grant, st::kAgentOpGrantAcknowledged);
        ack.args[0] = a.width;
        ack.args[1] = a.height;
        if (seventeen) ack.sequence = c.sequence;
        a.Send(ack);
        break;
      }
      case st::kAgentOpRetire: a.Send(st::AgentEcho(c, st::kAgentOpRetired)); break;
      case st::kAgentOpHold: a.Send(st::AgentEcho(c, st::kAgentOpHoldAcknowledged)); break;
      case st::kAgentOpRelease: a.Send(st::AgentEcho(c, st::kAgentOpReleaseAcknowledged)); break;
      case st::kAgentOpSASAuthorize: a.Send(st::AgentEcho(c, st::kAgentOpSASAcknowledged)); break;
      default: break;
    }
  }
  // Fenced or cut off: give up the capture, as the agent does.
  if (a.section != nullptr && a.fence >= 0 && kiv::platform::FenceSignalled(a.fence)) {
    st::BlankSection(std::span<std::byte>(a.section, st::kFrameSectionSize));
  }
  return 0;
}
