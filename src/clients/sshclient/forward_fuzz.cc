// A SOCKS5 client's bytes, as the dynamic forward reads them.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "clients/sshclient/forward.h"

namespace {

class Bytes final : public kiv::clients::sshclient::Reader, public kiv::clients::sshclient::Writer {
 public:
  Bytes(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  kiv::Result<size_t> Read(const kiv::Context&, std::span<std::byte> buf) override {
    size_t want = std::min(buf.size(), n_ - off_);
    std::memcpy(buf.data(), d_ + off_, want);
    off_ += want;
    return want;
  }
  kiv::Status Write(const kiv::Context&, kiv::ByteView data) override {
    written_ += data.size();
    if (written_ > 4) __builtin_trap();  // only the method choice is ever written
    return kiv::Ok();
  }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t off_ = 0;
  size_t written_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes io(data, size);
  auto target = kiv::clients::sshclient::ReadSocksTarget(kiv::Context::Background(), io, io);
  if (target && (target->Port < 1 || target->Port > 65535 || target->Host.empty())) __builtin_trap();
  return 0;
}
