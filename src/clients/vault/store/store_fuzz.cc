// The vault file and its record document as a hostile file presents them: the file's regions
// under a key the fuzzer controls as little as the file (a fixed one), and the document itself,
// decoded and encoded again.
#include <cstddef>
#include <cstdint>

#include "clients/vault/store/store.h"

using namespace kiv;
using namespace kiv::clients::vault;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView input(reinterpret_cast<const std::byte*>(data), size);
  if (Result<VaultFileParts> parts = ParseVaultFile(input)) {
    static const Secret key(Bytes(32, std::byte{7}));
    (void)crypto::Aes256GcmOpen(key, parts->nonce, parts->sealed, parts->header);
  }
  Result<RecordSet> records = DecodeRecordDocument(input);
  if (records) {
    Result<Secret> again = EncodeRecordDocument(records->Items());
    if (!again) __builtin_trap();
    Result<RecordSet> round = DecodeRecordDocument(again->View());
    if (!round || round->size() != records->size()) __builtin_trap();
    records->Wipe();
  }
  return 0;
}
