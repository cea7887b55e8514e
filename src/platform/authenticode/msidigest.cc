#include "platform/authenticode/msidigest.h"

#include <gsf/gsf-infile-msole.h>
#include <gsf/gsf-infile.h>
#include <gsf/gsf-input-memory.h>
#include <gsf/gsf-input.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/authenticode/authenticode.h"

namespace kiv::platform {
namespace {

constexpr std::string_view kSignatureStream = "\x05" "DigitalSignature";
constexpr std::string_view kSignatureExStream = "\x05" "MsiDigitalSignatureEx";
constexpr size_t kReadChunk = 65536;

struct Unref {
  void operator()(void* p) const { g_object_unref(p); }
};
using InputPtr = std::unique_ptr<GsfInput, Unref>;
using MDPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// A name as the compound file stores it: UTF-16LE bytes.
std::string Utf16Bytes(const char* utf8) {
  glong units = 0;
  gunichar2* wide = g_utf8_to_utf16(utf8, -1, nullptr, &units, nullptr);
  if (!wide) return {};
  std::string out;
  for (glong i = 0; i < units; ++i) {
    out += static_cast<char>(wide[i] & 0xFF);
    out += static_cast<char>(wide[i] >> 8);
  }
  g_free(wide);
  return out;
}

bool NameBefore(const std::string& a, const std::string& b) {
  int diff = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
  return diff != 0 ? diff < 0 : a.size() < b.size();
}

class Walk {
 public:
  Walk(EVP_MD_CTX* md, uint64_t budget) : md_(md), budget_(budget) {}

  // Digests a storage: its children in name order, then its class id.
  Status Storage(GsfInfile* storage, size_t depth, MSISignedContent* out) {
    if (depth > kMaxMSIDepth) return Fail(ErrPublisherAuthentication());
    int count = gsf_infile_num_children(storage);
    if (count < 0 || static_cast<size_t>(count) > kMaxMSIEntries - entries_) return Fail(ErrPublisherAuthentication());
    entries_ += static_cast<size_t>(count);
    struct Child {
      std::string name;
      int index = 0;
    };
    std::vector<Child> children;
    for (int i = 0; i < count; ++i) {
      const char* name = gsf_infile_name_by_index(storage, i);
      if (!name) return Fail(ErrPublisherAuthentication());
      std::string wide = Utf16Bytes(name);
      if (wide.empty()) return Fail(ErrPublisherAuthentication());
      if (depth == 0 && (name == kSignatureStream || name == kSignatureExStream)) {
        // The signature is not part of what it signs; the pre-hash stream would be, and its
        // metadata digest is not computed here.
        if (name == kSignatureExStream) return Fail(ErrPublisherAuthentication());
        InputPtr stream(gsf_infile_child_by_index(storage, i));
        if (!stream || (GSF_IS_INFILE(stream.get()) && gsf_infile_num_children(GSF_INFILE(stream.get())) >= 0)) {
          return Fail(ErrPublisherAuthentication());
        }
        if (Status s = ReadSignature(stream.get(), out); !s) return s;
        continue;
      }
      children.push_back({std::move(wide), i});
    }
    std::sort(children.begin(), children.end(), [](const Child& a, const Child& b) { return NameBefore(a.name, b.name); });
    for (size_t i = 1; i < children.size(); ++i) {
      if (children[i - 1].name == children[i].name) return Fail(ErrPublisherAuthentication());
    }
    for (const Child& child : children) {
      InputPtr input(gsf_infile_child_by_index(storage, child.index));
      if (!input) return Fail(ErrPublisherAuthentication());
      GsfInfile* sub = GSF_IS_INFILE(input.get()) ? GSF_INFILE(input.get()) : nullptr;
      if (sub && gsf_infile_num_children(sub) >= 0) {
        if (Status s = Storage(sub, depth + 1, out); !s) return s;
      } else if (Status s = Stream(input.get()); !s) {
        return s;
      }
    }
    guint8 clsid[16] = {};
    if (!GSF_IS_INFILE_MSOLE(storage) || !gsf_infile_msole_get_class_id(GSF_INFILE_MSOLE(storage), clsid) ||
        EVP_DigestUpdate(md_, clsid, sizeof clsid) != 1) {
      return Fail(ErrPublisherAuthentication());
    }
    return Ok();
  }

 private:
  // A stream's bytes into the digest. The streams together cannot hold more than the file.
  Status Stream(GsfInput* stream) {
    gsf_off_t size = gsf_input_size(stream);
    if (size < 0 || static_cast<uint64_t>(size) > budget_) return Fail(ErrPublisherAuthentication());
    budget_ -= static_cast<uint64_t>(size);
    for (gsf_off_t left = size; left > 0;) {
      size_t n = static_cast<size_t>(std::min<gsf_off_t>(left, kReadChunk));
      const guint8* data = gsf_input_read(stream, n, nullptr);
      if (!data || EVP_DigestUpdate(md_, data, n) != 1) return Fail(ErrPublisherAuthentication());
      left -= static_cast<gsf_off_t>(n);
    }
    return Ok();
  }

  static Status ReadSignature(GsfInput* stream, MSISignedContent* out) {
    // A storage names each child once: a second signature stream would leave which one counts
    // to the order of the directory.
    if (!out->signature.empty()) return Fail(ErrPublisherAuthentication());
    gsf_off_t size = gsf_input_size(stream);
    if (size < 1 || static_cast<uint64_t>(size) > kMaxMSISignature) return Fail(ErrPublisherAuthentication());
    out->signature.resize(static_cast<size_t>(size));
    if (!gsf_input_read(stream, static_cast<size_t>(size), reinterpret_cast<guint8*>(out->signature.data()))) {
      return Fail(ErrPublisherAuthentication());
    }
    return Ok();
  }

  EVP_MD_CTX* md_;
  uint64_t budget_;
  size_t entries_ = 0;
};

uint32_t Le32(ByteView b, uint64_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint32_t>(b[at + static_cast<uint64_t>(i)]);
  return v;
}

uint64_t Le64(ByteView b, uint64_t at) { return uint64_t{Le32(b, at + 4)} << 32 | Le32(b, at); }

constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr uint32_t kFreeSector = 0xFFFFFFFF;
constexpr uint32_t kTableSector = 0xFFFFFFFD;
constexpr uint32_t kExtensionSector = 0xFFFFFFFC;
constexpr uint64_t kMiniSector = 64;
constexpr uint64_t kMiniCutoff = 4096;

// Which structure holds each sector (or mini sector) of the file: each is claimed once.
class Owners {
 public:
  explicit Owners(uint64_t count) : owned_(count, false) {}
  bool Claim(uint64_t at) {
    if (at >= owned_.size() || owned_[at]) return false;
    owned_[at] = true;
    ++claimed_;
    return true;
  }
  bool All() const { return claimed_ == owned_.size(); }

 private:
  std::vector<bool> owned_;
  uint64_t claimed_ = 0;
};

// Claims the chain from `first` through `next`: exactly `length` sectors, then its end.
template <typename Next>
bool ClaimChain(uint32_t first, uint64_t length, Next next, Owners& owners) {
  uint32_t at = first;
  for (uint64_t i = 0; i < length; ++i) {
    if (!owners.Claim(at)) return false;
    std::optional<uint32_t> following = next(at);
    if (!following) return false;
    at = *following;
  }
  return at == kEndOfChain;
}

uint64_t SectorsFor(uint64_t size, uint64_t sector) { return size / sector + (size % sector != 0 ? 1 : 0); }

// An unused directory entry: zero, its three links zero or all none.
bool UnusedEntry(ByteView file, uint64_t at) {
  for (uint64_t i = 0; i < 128; ++i) {
    if (i == 68) {
      const bool none = Le32(file, at + 68) == kFreeSector && Le32(file, at + 72) == kFreeSector &&
                        Le32(file, at + 76) == kFreeSector;
      if (none) i = 79;
      continue;
    }
    if (file[at + i] != std::byte{0}) return false;
  }
  return true;
}

// The signature covers the streams alone, so every byte of the file outside them would travel
// unsigned. The file is its header and whole sectors, each held by exactly one structure: an
// allocation table sector (marked so), an extension sector of the table's list (marked so and
// chained from the header), the directory, the mini table, the mini stream (the root entry's
// chain) or one large stream; each chain exactly as long as its content needs. Within the mini
// stream every mini sector is likewise held by exactly one small stream. Unused table entries,
// header slots and directory entries hold their empty values, and the header sector nothing
// beyond its header.
//
// The directory holds at most kMaxMSIEntries entries (its root's included), and its entries
// form one tree. The reader walks the entries' tree recursively, so a long directory would
// exhaust the stack before any bound of the walk below applies, and it loses what it allocated
// for an entry reached twice.
Status DirectoryBounded(ByteView file) {
  constexpr uint32_t kHeaderFatSlots = 109;
  if (file.size() < 512 || (Le32(file, 28) & 0xFFFF) != 0xFFFE) {
    return Fail(ErrPublisherAuthentication());
  }
  const uint32_t shift = Le32(file, 30) & 0xFFFF;
  if (shift != 9 && shift != 12) return Fail(ErrPublisherAuthentication());
  const uint64_t sector = uint64_t{1} << shift;
  if (file.size() % sector != 0 || file.size() < 2 * sector) return Fail(ErrPublisherAuthentication());
  const uint64_t sectors = file.size() / sector - 1;  // after the header's sector
  const uint64_t per_sector = sector / 4;
  for (uint64_t i = 512; i < sector; ++i) {
    if (file[i] != std::byte{0}) return Fail(ErrPublisherAuthentication());
  }
  if (Le32(file, 56) != kMiniCutoff) return Fail(ErrPublisherAuthentication());
  Owners owners(sectors);
  // The allocation table's sectors: the header's slots, then the chain of extension sectors.
  const uint64_t fat_count = Le32(file, 44);
  if (fat_count == 0 || fat_count > sectors) return Fail(ErrPublisherAuthentication());
  std::vector<uint32_t> fat;
  for (uint32_t i = 0; i < kHeaderFatSlots; ++i) {
    const uint32_t slot = Le32(file, 76 + 4 * i);
    if (fat.size() < fat_count) {
      fat.push_back(slot);
    } else if (slot != kFreeSector) {
      return Fail(ErrPublisherAuthentication());
    }
  }
  std::vector<uint32_t> extension;
  uint32_t ext = Le32(file, 68);
  while (fat.size() < fat_count) {
    if (!owners.Claim(ext)) return Fail(ErrPublisherAuthentication());
    extension.push_back(ext);
    const uint64_t base = (uint64_t{ext} + 1) * sector;
    for (uint64_t i = 0; i + 1 < per_sector; ++i) {
      const uint32_t slot = Le32(file, base + 4 * i);
      if (fat.size() < fat_count) {
        fat.push_back(slot);
      } else if (slot != kFreeSector) {
        return Fail(ErrPublisherAuthentication());
      }
    }
    ext = Le32(file, base + sector - 4);
  }
  if (extension.size() != Le32(file, 72) || (ext != kEndOfChain && ext != kFreeSector)) {
    return Fail(ErrPublisherAuthentication());
  }
  for (uint32_t at : fat) {
    if (!owners.Claim(at)) return Fail(ErrPublisherAuthentication());
  }
  auto fat_entry = [&](uint64_t at) { return Le32(file, (uint64_t{fat[at / per_sector]} + 1) * sector + (at % per_sector) * 4); };
  // The table's capacity past the file's end is free.
  for (uint64_t at = sectors; at < fat.size() * per_sector; ++at) {
    if (fat_entry(at) != kFreeSector) return Fail(ErrPublisherAuthentication());
  }
  for (uint32_t at : fat) {
    if (fat_entry(at) != kTableSector) return Fail(ErrPublisherAuthentication());
  }
  for (uint32_t at : extension) {
    if (fat_entry(at) != kExtensionSector) return Fail(ErrPublisherAuthentication());
  }
  auto next = [&](uint32_t at) -> std::optional<uint32_t> {
    if (at >= sectors) return std::nullopt;
    return fat_entry(at);
  };
  const uint64_t most = (kMaxMSIEntries + sector / 128 - 1) / (sector / 128);
  std::vector<uint64_t> directory;  // the file offsets of the directory's sectors
  for (uint32_t at = Le32(file, 48); at != kEndOfChain;) {
    if (directory.size() == most || !owners.Claim(at)) return Fail(ErrPublisherAuthentication());
    directory.push_back((uint64_t{at} + 1) * sector);
    at = *next(at);
  }
  // The mini table: as many sectors as the header counts.
  std::vector<uint64_t> mini_table;  // the file offsets of its sectors
  const uint32_t mini_count = Le32(file, 64);
  for (uint32_t at = Le32(file, 60), i = 0; i < mini_count; ++i) {
    if (!owners.Claim(at)) return Fail(ErrPublisherAuthentication());
    mini_table.push_back((uint64_t{at} + 1) * sector);
    at = *next(at);
    if ((i + 1 == mini_count) != (at == kEndOfChain)) return Fail(ErrPublisherAuthentication());
  }
  if (mini_count == 0 && Le32(file, 60) != kEndOfChain) return Fail(ErrPublisherAuthentication());
  // The entries form one tree from the root: each is reached once, by its parent's child link
  // or a sibling's link, and each reached entry is a stream or a storage (the root only first).
  constexpr uint32_t kNoEntry = 0xFFFFFFFF;
  const uint64_t per_directory_sector = sector / 128;
  const uint64_t slots = directory.size() * per_directory_sector;
  auto entry = [&](uint64_t i) { return directory[i / per_directory_sector] + (i % per_directory_sector) * 128; };
  if (slots == 0 || file[entry(0) + 66] != std::byte{5}) return Fail(ErrPublisherAuthentication());
  // A size as the entry gives it: files of 512-byte sectors use its low half only.
  auto size_of = [&](uint64_t at) { return shift == 9 ? uint64_t{Le32(file, at + 120)} : Le64(file, at + 120); };
  std::vector<bool> reached(slots, false);
  std::vector<uint32_t> pending = {0};
  std::vector<uint64_t> streams;  // the offsets of the stream entries
  reached[0] = true;
  while (!pending.empty()) {
    const uint64_t at = entry(pending.back());
    const bool root = pending.back() == 0;
    pending.pop_back();
    const auto type = static_cast<uint8_t>(file[at + 66]);
    if (!root && type != 1 && type != 2) return Fail(ErrPublisherAuthentication());
    if (type == 2) streams.push_back(at);
    for (uint64_t link : {at + 68, at + 72, at + 76}) {
      const uint32_t target = Le32(file, link);
      // The root has no siblings; a stream no children.
      if (target == kNoEntry) continue;
      if ((root && link != at + 76) || (type == 2 && link == at + 76)) return Fail(ErrPublisherAuthentication());
      if (target >= slots || reached[target]) return Fail(ErrPublisherAuthentication());
      reached[target] = true;
      pending.push_back(target);
    }
  }
  for (uint64_t i = 0; i < slots; ++i) {
    if (!reached[i] && !UnusedEntry(file, entry(i))) return Fail(ErrPublisherAuthentication());
  }
  // The mini stream, and each stream in it or in sectors of its own.
  const uint64_t mini_stream = size_of(entry(0));
  if (mini_stream > file.size() || !ClaimChain(Le32(file, entry(0) + 116), SectorsFor(mini_stream, sector), next, owners)) {
    return Fail(ErrPublisherAuthentication());
  }
  const uint64_t per_mini_table = mini_table.size() * per_sector;
  const uint64_t mini_sectors = SectorsFor(mini_stream, kMiniSector);
  if (mini_sectors > per_mini_table) return Fail(ErrPublisherAuthentication());
  auto mini_entry = [&](uint64_t at) { return Le32(file, mini_table[at / per_sector] + (at % per_sector) * 4); };
  // The mini table's capacity past the mini stream is free; the signing tool marks the one
  // entry just past it as a chain's end, which holds no byte.
  for (uint64_t at = mini_sectors; at < per_mini_table; ++at) {
    const uint32_t value = mini_entry(at);
    if (value != kFreeSector && !(at == mini_sectors && value == kEndOfChain)) {
      return Fail(ErrPublisherAuthentication());
    }
  }
  auto mini_next = [&](uint32_t at) -> std::optional<uint32_t> {
    if (at >= mini_sectors) return std::nullopt;
    return mini_entry(at);
  };
  Owners mini_owners(mini_sectors);
  for (uint64_t at : streams) {
    const uint64_t size = size_of(at);
    if (size == 0) continue;
    const uint32_t first = Le32(file, at + 116);
    const bool held = size < kMiniCutoff ? ClaimChain(first, SectorsFor(size, kMiniSector), mini_next, mini_owners)
                                         : ClaimChain(first, SectorsFor(size, sector), next, owners);
    if (!held) return Fail(ErrPublisherAuthentication());
  }
  if (!owners.All() || !mini_owners.All()) return Fail(ErrPublisherAuthentication());
  return Ok();
}

}  // namespace

Result<MSISignedContent> ReadMSISignedContent(ByteView package) {
  if (package.empty()) return Fail(ErrPublisherAuthentication());
  if (Status s = DirectoryBounded(package); !s) return Fail(s.error());
  // The input reads the caller's bytes in place.
  InputPtr input(gsf_input_memory_new(reinterpret_cast<const guint8*>(package.data()),
                                      static_cast<gsf_off_t>(package.size()), FALSE));
  if (!input) return Fail(ErrPublisherAuthentication());
  GError* error = nullptr;
  std::unique_ptr<GsfInfile, Unref> root(gsf_infile_msole_new(input.get(), &error));
  if (error) g_error_free(error);
  if (!root) return Fail(ErrPublisherAuthentication());
  MDPtr md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return Fail(ErrPublisherAuthentication());
  MSISignedContent out;
  Walk walk(md.get(), package.size());
  if (Status s = walk.Storage(root.get(), 0, &out); !s) return Fail(s.error());
  if (out.signature.empty()) return Fail(ErrPublisherAuthentication());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(md.get(), digest, &len) != 1) return Fail(ErrPublisherAuthentication());
  out.digest.assign(reinterpret_cast<const std::byte*>(digest), reinterpret_cast<const std::byte*>(digest) + len);
  return out;
}

}  // namespace kiv::platform
