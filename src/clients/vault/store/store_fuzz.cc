// The vault file and its record document as a hostile file presents them: the file's regions
// under a key the fuzzer controls as little as the file (a fixed one), and the document itself,
// decoded and encoded again, and read both ways (directly and through the JSON reader) alike.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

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
  // The direct reading, where it takes the text, gives what the JSON reader gives.
  if (std::optional<Result<RecordSet>> direct = kiv::clients::vault::detail::DecodeRecordDocumentDirect(input)) {
    Result<RecordSet> reader = kiv::clients::vault::detail::DecodeRecordDocumentByReader(input);
    if (bool(*direct) != bool(reader)) __builtin_trap();
    if (reader) {
      if ((*direct)->size() != reader->size()) __builtin_trap();
      for (const auto& [key, entry] : reader->entries()) {
        const RecordSet::Entry* other = (*direct)->Find(key);
        if (other == nullptr || other->null != entry.null || other->size != entry.size) __builtin_trap();
        if (entry.size != 0 &&
            std::memcmp((*direct)->ValueOf(*other).data(), reader->ValueOf(entry).data(), entry.size) != 0) {
          __builtin_trap();
        }
      }
    }
  }
  if (records) {
    Result<Secret> again = EncodeRecordDocument(records->Items());
    if (!again) __builtin_trap();
    Result<RecordSet> round = DecodeRecordDocument(again->View());
    if (!round || round->size() != records->size()) __builtin_trap();
    records->Wipe();
  }
  return 0;
}
