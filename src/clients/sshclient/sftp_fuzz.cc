// The server's SFTP stream as the client reads it: the packet guard, with reads of every size,
// then each packet's body as a directory listing.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "clients/sshclient/sftp.h"

namespace {

using kiv::clients::sshclient::FileEntry;
using kiv::clients::sshclient::PacketGuard;

class Chunked final : public kiv::clients::sshclient::Reader {
 public:
  Chunked(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  kiv::Result<size_t> Read(const kiv::Context&, std::span<std::byte> buf) override {
    size_t want = std::min({buf.size(), n_ - off_, size_t{1} + (off_ * 7919) % 97});
    std::memcpy(buf.data(), d_ + off_, want);
    off_ += want;
    return want;
  }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t off_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  int64_t budget = (data[0] & 1) ? 4096 : 0;
  Chunked source(data + 1, size - 1);
  PacketGuard guard(source, budget);
  kiv::Context ctx = kiv::Context::Background();
  std::vector<std::byte> packet;
  std::vector<FileEntry> entries;
  std::byte buf[300];
  while (true) {
    size_t ask = 1 + packet.size() % sizeof buf;
    auto n = guard.Read(ctx, std::span<std::byte>(buf, ask));
    if (!n || *n == 0) break;
    packet.insert(packet.end(), buf, buf + *n);
    if (packet.size() >= 4) {
      uint32_t len = (std::to_integer<uint32_t>(packet[0]) << 24) | (std::to_integer<uint32_t>(packet[1]) << 16) |
                     (std::to_integer<uint32_t>(packet[2]) << 8) | std::to_integer<uint32_t>(packet[3]);
      if (len > kiv::clients::sshclient::kMaxServerPacket) __builtin_trap();  // the guard passed it
      if (packet.size() > 4 + size_t{len}) __builtin_trap();                 // a read crossed a packet
      if (packet.size() == 4 + size_t{len}) {
        if (len > 5) {
          (void)kiv::clients::sshclient::internal::DecodeNames(kiv::ByteView(packet).subspan(9), entries, 10000);
        }
        packet.clear();
      }
    }
  }
  return 0;
}
