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

// The compound file ends where its last sector in use ends, and its directory holds at most
// kMaxMSIEntries entries (its root's included), counted by following its sector chain through the
// allocation table, and its entries form one tree. The reader walks the entries' tree
// recursively, so a long directory would exhaust the stack before any bound of the walk below
// applies, and it loses what it allocated for an entry reached twice.
Status DirectoryBounded(ByteView file) {
  constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
  constexpr uint32_t kHeaderFatSlots = 109;
  if (file.size() < 512 || (Le32(file, 28) & 0xFFFF) != 0xFFFE) {
    return Fail(ErrPublisherAuthentication());
  }
  const uint32_t shift = Le32(file, 30) & 0xFFFF;
  if (shift != 9 && shift != 12) return Fail(ErrPublisherAuthentication());
  const uint64_t sector = uint64_t{1} << shift;
  const uint64_t sectors = file.size() / sector;  // after the header's sector
  const uint64_t per_sector = sector / 4;
  // The allocation table's sectors: the header's slots, then the chain of extension sectors.
  const uint64_t fat_count = Le32(file, 44);
  if (fat_count == 0 || fat_count > sectors) return Fail(ErrPublisherAuthentication());
  std::vector<uint32_t> fat;
  for (uint32_t i = 0; i < kHeaderFatSlots && fat.size() < fat_count; ++i) fat.push_back(Le32(file, 76 + 4 * i));
  for (uint32_t ext = Le32(file, 68); fat.size() < fat_count;) {
    if (uint64_t{ext} + 1 >= sectors + 1 || fat.size() > sectors) return Fail(ErrPublisherAuthentication());
    const uint64_t base = (uint64_t{ext} + 1) * sector;
    if (base + sector > file.size()) return Fail(ErrPublisherAuthentication());
    for (uint64_t i = 0; i + 1 < per_sector && fat.size() < fat_count; ++i) fat.push_back(Le32(file, base + 4 * i));
    ext = Le32(file, base + sector - 4);
  }
  // The file ends with the last sector the allocation table marks in use: the signature covers
  // the streams alone, so bytes after them (a partial or free sector past the last one in use)
  // would travel unsigned. The table's capacity runs past the file's end and bounds nothing.
  constexpr uint32_t kFreeSector = 0xFFFFFFFF;
  uint64_t in_use = 0;  // the count of sectors up to the last one in use
  for (uint64_t slot = 0; slot < fat.size(); ++slot) {
    const uint64_t base = (uint64_t{fat[slot]} + 1) * sector;
    if (uint64_t{fat[slot]} >= sectors || base + sector > file.size()) return Fail(ErrPublisherAuthentication());
    for (uint64_t i = 0; i < per_sector; ++i) {
      if (Le32(file, base + 4 * i) != kFreeSector) in_use = slot * per_sector + i + 1;
    }
  }
  if (file.size() != (in_use + 1) * sector) return Fail(ErrPublisherAuthentication());
  auto next = [&](uint32_t at) -> std::optional<uint32_t> {
    const uint64_t slot = at / per_sector;
    if (slot >= fat.size()) return std::nullopt;
    const uint64_t where = (uint64_t{fat[slot]} + 1) * sector + (at % per_sector) * 4;
    if (where + 4 > file.size()) return std::nullopt;
    return Le32(file, where);
  };
  const uint64_t most = (kMaxMSIEntries + sector / 128 - 1) / (sector / 128);
  std::vector<uint64_t> directory;  // the file offsets of the directory's sectors
  for (uint32_t at = Le32(file, 48); at != kEndOfChain;) {
    if (directory.size() == most || uint64_t{at} >= sectors) return Fail(ErrPublisherAuthentication());
    directory.push_back((uint64_t{at} + 1) * sector);
    if (directory.back() + sector > file.size()) return Fail(ErrPublisherAuthentication());
    std::optional<uint32_t> following = next(at);
    if (!following) return Fail(ErrPublisherAuthentication());
    at = *following;
  }
  // The entries form one tree from the root: each is reached once, by its parent's child link
  // or a sibling's link, and each reached entry is a stream or a storage (the root only first).
  constexpr uint32_t kNoEntry = 0xFFFFFFFF;
  const uint64_t per_directory_sector = sector / 128;
  const uint64_t slots = directory.size() * per_directory_sector;
  auto entry = [&](uint64_t i) { return directory[i / per_directory_sector] + (i % per_directory_sector) * 128; };
  if (slots == 0 || file[entry(0) + 66] != std::byte{5}) return Fail(ErrPublisherAuthentication());
  std::vector<bool> reached(slots, false);
  std::vector<uint32_t> pending = {0};
  reached[0] = true;
  while (!pending.empty()) {
    const uint64_t at = entry(pending.back());
    const bool root = pending.back() == 0;
    pending.pop_back();
    const auto type = static_cast<uint8_t>(file[at + 66]);
    if (!root && type != 1 && type != 2) return Fail(ErrPublisherAuthentication());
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
