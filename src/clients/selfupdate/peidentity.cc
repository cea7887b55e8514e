#include "clients/selfupdate/peidentity.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "clients/selfupdate/store.h"
#include "platform/elf/elf.h"
#include "platform/pe/pe.h"

namespace kiv::clients::selfupdate {

namespace uf = p2p::updatefeed;

namespace {

constexpr uint32_t kSubdirectoryBit = 0x80000000;

uint16_t U16At(ByteView b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint16_t>(b[at]) | static_cast<uint16_t>(b[at + 1]) << 8);
}
uint32_t U32At(ByteView b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint32_t>(b[at + static_cast<size_t>(i)]);
  return v;
}

// Exactly `size` bytes of the file from `offset`.
Result<Bytes> ReadExactly(const uf::File& file, int64_t offset, size_t size) {
  Bytes out(size);
  size_t got = 0;
  while (got < size) {
    Result<size_t> n = file.Reader(offset + static_cast<int64_t>(got), std::span<std::byte>(out).subspan(got));
    if (!n || *n == 0) return Fail(uf::ErrPackageMismatch());
    got += *n;
  }
  return out;
}

// The offset, inside the directory bytes, that the one entry of a directory level carrying `id`
// points to; with `subdirectory` its high bit must be set (a further level), else clear (a data
// entry).
Result<uint32_t> Level(ByteView dir, uint32_t at, uint32_t id, bool subdirectory) {
  if (at > dir.size() || dir.size() - at < 16) return Fail(uf::ErrPackageMismatch());
  const uint32_t entries = uint32_t{U16At(dir, at + 12)} + U16At(dir, at + 14);
  if (entries > kMaxResourceEntries) return Fail(uf::ErrPackageMismatch());
  if (uint64_t{at} + 16 + uint64_t{entries} * 8 > dir.size()) return Fail(uf::ErrPackageMismatch());
  std::optional<uint32_t> found;
  for (uint32_t i = 0; i < entries; ++i) {
    const size_t e = size_t{at} + 16 + size_t{i} * 8;
    const uint32_t name = U32At(dir, e);
    if ((name & kSubdirectoryBit) != 0 || name != id) continue;  // a named entry, or another id
    if (found) return Fail(uf::ErrPackageMismatch());
    found = U32At(dir, e + 4);
  }
  if (!found || ((*found & kSubdirectoryBit) != 0) != subdirectory) return Fail(uf::ErrPackageMismatch());
  return *found & ~kSubdirectoryBit;
}

}  // namespace

Result<Bytes> ReadPEIdentity(const Context& ctx, const uf::File& file, std::string_view publisher_id) {
  if (file.Name != kPrimaryProgram) return Bytes{};
  if (Status s = ctx.Check(); !s) return Fail(s.error());
  if (!file.Reader || file.Size < 1) return Fail(uf::ErrPackageMismatch());
  Result<Bytes> head = ReadExactly(file, 0, static_cast<size_t>(std::min(file.Size, kPEHeaderPrefix)));
  if (!head) return Fail(head.error());
  Result<platform::PEImage> image = platform::ParsePE(*head);
  if (!image || image->machine != platform::kPEMachineAMD64 || image->magic != platform::kPEMagicPE32Plus ||
      image->directories.size() < 5) {
    return Fail(uf::ErrPackageMismatch());
  }
  const platform::PEDirectory resources = image->directories[platform::kDirResource];
  const uint64_t dir_end_rva = uint64_t{resources.address} + resources.size;
  const platform::PESection* section = nullptr;
  for (const platform::PESection& s : image->sections) {
    if (s.name != ".rsrc") continue;
    if (resources.address < s.virtual_address || dir_end_rva > uint64_t{s.virtual_address} + s.raw_size) continue;
    if (section != nullptr) return Fail(uf::ErrPackageMismatch());
    section = &s;
  }
  if (section == nullptr || (section->characteristics & platform::kPESectionMemWrite) != 0) {
    return Fail(uf::ErrPackageMismatch());
  }
  if (resources.size < 16 || resources.size > kMaxResourceDirectoryBytes) return Fail(uf::ErrPackageMismatch());
  const uint64_t dir_offset = uint64_t{resources.address - section->virtual_address} + section->raw_pointer;
  const uint64_t dir_end = dir_offset + resources.size;
  if (dir_end > static_cast<uint64_t>(file.Size)) return Fail(uf::ErrPackageMismatch());
  const uint32_t certificates = image->directories[platform::kDirSecurity].address;
  if (certificates == 0 || certificates < dir_end) return Fail(uf::ErrPackageMismatch());

  Result<Bytes> dir = ReadExactly(file, static_cast<int64_t>(dir_offset), resources.size);
  if (!dir) return Fail(dir.error());
  Result<uint32_t> by_type = Level(*dir, 0, kIdentityResourceType, true);
  if (!by_type) return Fail(by_type.error());
  Result<uint32_t> by_id = Level(*dir, *by_type, kIdentityResourceID, true);
  if (!by_id) return Fail(by_id.error());
  Result<uint32_t> by_language = Level(*dir, *by_id, kIdentityResourceLanguage, false);
  if (!by_language) return Fail(by_language.error());
  const uint32_t entry = *by_language;
  if (entry > dir->size() || dir->size() - entry < 16) return Fail(uf::ErrPackageMismatch());
  const uint32_t data_rva = U32At(*dir, entry);
  const uint32_t data_size = U32At(*dir, entry + 4);
  if (data_rva < resources.address || data_size < 1 || data_size > uf::kMaxDocumentBytes) {
    return Fail(uf::ErrPackageMismatch());
  }
  const uint64_t data_at = uint64_t{data_rva} - resources.address;
  if (data_at + data_size > dir->size()) return Fail(uf::ErrPackageMismatch());
  Bytes identity(dir->begin() + static_cast<ptrdiff_t>(data_at),
                 dir->begin() + static_cast<ptrdiff_t>(data_at + data_size));
  Result<uf::SignedIdentity> parsed = uf::ParseIdentity(identity, publisher_id);
  if (!parsed || parsed->primary != kPrimaryProgram || parsed->release.product != uf::kProductClient) {
    return Fail(uf::ErrPackageMismatch());
  }
  return identity;
}

Result<Bytes> ReadELFIdentity(const Context& ctx, std::string_view name, ByteView image, std::string_view publisher_id) {
  if (name != kPrimaryProgram) return Bytes{};
  if (Status s = ctx.Check(); !s) return Fail(s.error());
  Result<std::optional<ByteView>> section = platform::FindELFSection(image, kIdentitySection);
  if (!section || !section->has_value() || (*section)->empty() || (*section)->size() > uf::kMaxDocumentBytes) {
    return Fail(uf::ErrPackageMismatch());
  }
  Bytes identity((*section)->begin(), (*section)->end());
  Result<uf::SignedIdentity> parsed = uf::ParseIdentity(identity, publisher_id);
  if (!parsed || parsed->primary != kPrimaryProgram || parsed->release.product != uf::kProductClient) {
    return Fail(uf::ErrPackageMismatch());
  }
  return identity;
}

}  // namespace kiv::clients::selfupdate
