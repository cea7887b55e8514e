// Frames through the stream agent's frame section, the agent and the worker in two processes,
// against a plain shared-memory copy in the same two-process layout with the same handshake.
//
// This process is the agent: it makes the section, maps it writable, seals it and hands its
// read-only descriptor to a forked reader process, the worker, which maps it read-only as the
// worker does. Per frame the agent publishes (sequence lock, header, pixels) and tells the worker
// over a socket; the worker takes its consistent copy (ReadFrame) into a buffer of its own and
// answers. The baseline moves the same pixels between the same two processes over a second
// memory section of the same kind, mapped the same way: the writer copies the pixels in, tells
// the reader, the reader copies them out and answers. Both sides are thus two copies and one
// round trip of the socket per frame; the section side adds the sequence lock and the header.
//
// Each round moves a fixed number of frames on each side, in alternating order; printed per
// frame size are the bytes a second of each side and the median of the rounds' ratios
// (section / plain: 1.0 = a frame crosses the section as fast as a plain shared-memory copy in
// and out). The aim is a ratio of at least 0.50 at each size; the program exits 1 when a size
// misses it.
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench_timing.h"
#include "host/streamtypes/framepublish.h"
#include "platform/framesection/framesection.h"

namespace {

using namespace kiv;
namespace st = kiv::host::streamtypes;
using kiv::bench::Figure;
using kiv::bench::Interleave;
using kiv::bench::Paired;
using kiv::bench::PrintPaired;

struct Geometry {
  uint32_t width, height;
  int frames;  // a round's frames on each side
};
constexpr Geometry kSizes[] = {{1920, 1080, 60}, {3840, 2160, 16}};
constexpr double kAim = 0.50;

// What the agent asks of the reader for one round.
struct Order {
  enum Kind : uint32_t { kSection, kPlain, kQuit } kind;
  uint32_t bytes;   // a frame's pixel bytes
  uint32_t frames;  // frames in the round
};

// The one-byte signals of a frame: the writer's "published", the reader's "taken" (or "failed").
constexpr char kPublished = 'p', kTaken = 't', kFailed = 'f';

bool SendAll(int fd, const void* data, size_t n) {
  return ::send(fd, data, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
}
bool RecvAll(int fd, void* data, size_t n) { return ::recv(fd, data, n, 0) == static_cast<ssize_t>(n); }

// Keeps the compiler from dropping a copy whose result nobody reads.
void Touch(const void* p) { asm volatile("" : : "r"(p) : "memory"); }

// The worker process: maps both sections read-only from their descriptors and answers orders
// until told to quit.
int Reader(int sock, int section_fd, int plain_fd) {
  auto section = platform::SectionMapping::Map(section_fd, st::kFrameSectionSize, false);
  auto plain = platform::SectionMapping::Map(plain_fd, st::kFrameSectionSize, false);
  if (!section || !plain) return 1;
  Bytes copy;
  std::vector<std::byte> to(st::kFramePixelCapacity);
  for (Order order{}; RecvAll(sock, &order, sizeof order) && order.kind != Order::kQuit;) {
    for (uint32_t f = 0; f < order.frames; ++f) {
      char signal = 0;
      if (!RecvAll(sock, &signal, 1) || signal != kPublished) return 1;
      bool ok = true;
      if (order.kind == Order::kSection) {
        auto frame = st::ReadFrame(section->bytes(), copy);
        ok = frame && frame->state == platform::SeqlockReadResult::kCopied && copy.size() == order.bytes;
        Touch(copy.data());
      } else {
        std::memcpy(to.data(), plain->data() + st::kFramePixelsOffset, order.bytes);
        Touch(to.data());
      }
      const char answer = ok ? kTaken : kFailed;
      if (!SendAll(sock, &answer, 1)) return 1;
    }
  }
  return 0;
}

// Waits for the reader's answer to one frame; a failed or missing answer ends the benchmark.
void AwaitTaken(int sock) {
  char answer = 0;
  if (!RecvAll(sock, &answer, 1) || answer != kTaken) {
    std::fprintf(stderr, "the reader did not take a frame\n");
    std::exit(1);
  }
}

}  // namespace

int main() {
  // Both sections of the same kind: sealed memory files, written through a mapping made before
  // the seal and read through a read-only descriptor.
  auto section = platform::FrameSection::Create(st::kFrameSectionSize);
  auto plain = platform::FrameSection::Create(st::kFrameSectionSize);
  if (!section || !plain) return 1;
  auto agent = section->MapWritable();
  auto writer = plain->MapWritable();
  if (!agent || !writer || !section->SealForReaders() || !plain->SealForReaders()) return 1;
  auto section_ro = section->ReadOnlyDescriptor();
  auto plain_ro = plain->ReadOnlyDescriptor();
  if (!section_ro || !plain_ro) return 1;

  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return 1;
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    // The reader keeps nothing of the writer's: no writable mapping, no read-write descriptor.
    ::close(sv[0]);
    (void)agent->Unmap();
    (void)writer->Unmap();
    (void)section->Close();
    (void)plain->Close();
    ::_exit(Reader(sv[1], section_ro->get(), plain_ro->get()));
  }
  ::close(sv[1]);
  const int sock = sv[0];

  std::printf("agent and worker in two processes (pid %d writes, pid %d reads); each frame: one write into "
              "shared memory, a signal, one copy out, an answer\n",
              static_cast<int>(::getpid()), static_cast<int>(child));
  kiv::bench::Verdicts verdicts;
  for (const Geometry& g : kSizes) {
    const size_t n = size_t(g.width) * g.height * 4;
    std::vector<std::byte> pixels(n, std::byte{7});
    st::FrameHeader h;
    h.width = g.width;
    h.height = g.height;
    h.stride = g.width * 4;
    h.desktop = 1;
    h.console = h.desktopEpoch = h.revision = 1;
    h.captureStart = 1;
    h.agent[0] = h.boot[0] = 1;
    h.pixelBytes = uint32_t(n);
    h.pixelFormat = st::kPixelFormatBGRA;
    h.cursorFormat = st::kCursorFormat;
    uint32_t counter = 2;
    auto round = [&](Order::Kind kind) {
      const Order order{kind, uint32_t(n), uint32_t(g.frames)};
      if (!SendAll(sock, &order, sizeof order)) std::exit(1);
      const double seconds = kiv::bench::Seconds([&] {
        for (int f = 0; f < g.frames; ++f) {
          if (kind == Order::kSection) {
            h.publicationTick = counter;
            st::PublishFrame(agent->bytes(), h, pixels, {}, counter);
            counter = st::NextFrameCounter(counter);
          } else {
            std::memcpy(writer->data() + st::kFramePixelsOffset, pixels.data(), n);
          }
          if (!SendAll(sock, &kPublished, 1)) std::exit(1);
          AwaitTaken(sock);
        }
      });
      return double(n) * g.frames / seconds;
    };
    const Paired p = Interleave(1, 9, [&] { return round(Order::kPlain); }, [&] { return round(Order::kSection); });
    char what[64];
    std::snprintf(what, sizeof what, "%ux%u frames (%zu bytes, %d a round)", g.width, g.height, n, g.frames);
    PrintPaired(what, "section", "plain shared-memory copy", p, Figure::kBytesPerSecond,
                "a frame crosses the section as fast as a plain copy in and out of shared memory between the same "
                "two processes with the same handshake");
    verdicts.Add(std::string("section / plain copy, ") + what, kiv::bench::AtLeast(kAim), p, Figure::kBytesPerSecond,
                 "section", "plain copy");
  }
  const Order quit{Order::kQuit, 0, 0};
  (void)SendAll(sock, &quit, sizeof quit);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(sock);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "the reader process failed\n");
    return 1;
  }
  kiv::bench::PrintLoad();
  return verdicts.Print() ? 0 : 1;
}
