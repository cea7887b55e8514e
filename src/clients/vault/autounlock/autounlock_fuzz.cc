// The envelope as a hostile file presents it: parsed, and when it parses, re-sealed from its
// header and parsed again.
#include <cstddef>
#include <cstdint>

#include "clients/vault/autounlock/autounlock.h"

using namespace kiv;
using namespace kiv::clients::vault::autounlock;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView input(reinterpret_cast<const std::byte*>(data), size);
  Result<Parsed> parsed = Parse(input);
  if (!parsed) return 0;
  if (!parsed->header.Valid() || parsed->sealed.size() != 60) __builtin_trap();
  static const Secret wrap(Bytes(32, std::byte{1}));
  static const Secret key(Bytes(32, std::byte{2}));
  (void)Open(input, wrap);
  Result<Bytes> sealed = Seal(parsed->header, wrap, key);
  if (!sealed) __builtin_trap();
  Result<Opened> opened = Open(*sealed, wrap);
  if (!opened || !(opened->header == parsed->header) || !EqualKey(opened->vault_key.View(), key.View())) {
    __builtin_trap();
  }
  return 0;
}
