#include "p2p/pairing/hostinfo.h"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "base/encoding/utf8.h"

namespace kiv::p2p::pairing {

const Error& ErrInvalidHostMetadata() {
  static const Error e = Error::New("pairing: invalid authenticated host metadata");
  return e;
}

namespace {

constexpr std::size_t kMaxNameInputBytes = 1024;
constexpr std::size_t kMaxNameInputChars = 256;
constexpr std::size_t kMaxNameBytes = 512;
constexpr std::size_t kMaxNameChars = 128;

std::size_t CountCodePoints(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

bool ToNFC(std::string_view in, std::string& out) {
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* nfc = unorm2_getNFCInstance(&status);
  if (U_FAILURE(status)) return false;
  std::u16string wide(in.size() + 1, u'\0');
  int32_t wide_len = 0;
  u_strFromUTF8(wide.data(), static_cast<int32_t>(wide.size()), &wide_len, in.data(),
                static_cast<int32_t>(in.size()), &status);
  if (U_FAILURE(status)) return false;
  // NFC of UTF-16 text grows by at most a factor of three.
  std::u16string normal(static_cast<std::size_t>(wide_len) * 3 + 1, u'\0');
  const int32_t normal_len = unorm2_normalize(nfc, wide.data(), wide_len, normal.data(),
                                              static_cast<int32_t>(normal.size()), &status);
  if (U_FAILURE(status)) return false;
  out.assign(static_cast<std::size_t>(normal_len) * 3 + 1, '\0');
  int32_t out_len = 0;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_len, normal.data(), normal_len, &status);
  if (U_FAILURE(status)) return false;
  out.resize(static_cast<std::size_t>(out_len));
  return true;
}

}  // namespace

Result<std::string> NormalizeHostNameV2(std::string_view name) {
  if (name.size() > kMaxNameInputBytes || !encoding::IsValidUtf8(name) ||
      CountCodePoints(name) > kMaxNameInputChars) {
    return Fail(ErrInvalidHostMetadata());
  }
  std::string collapsed;
  bool pending_space = false;
  std::size_t i = 0;
  while (i < name.size()) {
    const std::size_t start = i;
    UChar32 c = 0;
    U8_NEXT(name.data(), i, name.size(), c);
    if (c < 0) return Fail(ErrInvalidHostMetadata());
    switch (u_charType(c)) {
      case U_CONTROL_CHAR:
      case U_FORMAT_CHAR:
      case U_LINE_SEPARATOR:
      case U_PARAGRAPH_SEPARATOR:
        return Fail(ErrInvalidHostMetadata());
      case U_SPACE_SEPARATOR:
        pending_space = true;
        continue;
      default:
        break;
    }
    if (pending_space && !collapsed.empty()) collapsed.push_back(' ');
    pending_space = false;
    collapsed.append(name.substr(start, i - start));
  }
  std::string out;
  if (!ToNFC(collapsed, out) || out.size() > kMaxNameBytes || CountCodePoints(out) > kMaxNameChars) {
    return Fail(ErrInvalidHostMetadata());
  }
  return out;
}

namespace {

bool ValidConnectorVersion(std::string_view v) {
  if (v.empty() || v.size() > 64) return false;
  for (char c : v) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '+' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Result<std::string> CanonicalOSWord(std::string_view word) {
  if (word.size() > 16) return Fail(ErrInvalidHostMetadata());
  for (char c : word) {
    if (static_cast<unsigned char>(c) >= 0x80) return Fail(ErrInvalidHostMetadata());
  }
  const auto is_trim = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!word.empty() && is_trim(word.front())) word.remove_prefix(1);
  while (!word.empty() && is_trim(word.back())) word.remove_suffix(1);
  std::string lower(word);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower != "linux" && lower != "macos" && lower != "unknown" && lower != "windows") {
    return Fail(ErrInvalidHostMetadata());
  }
  return lower;
}

}  // namespace

Result<HostInfo> CanonicalHostInfoV2(const HostInfo& info) {
  if (info.HostID.empty() || !ValidConnectorVersion(info.ConnectorVersion)) return Fail(ErrInvalidHostMetadata());
  auto os = CanonicalOSWord(info.HostOS.empty() ? info.OS : info.HostOS);
  if (!os) return Fail(os.error());
  auto name = NormalizeHostNameV2(info.HostName);
  if (!name) return Fail(name.error());
  if (info.Targets.empty() || info.Targets.size() > 3) return Fail(ErrInvalidHostMetadata());
  std::vector<std::string> targets = info.Targets;
  std::sort(targets.begin(), targets.end());
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const std::string& t = targets[i];
    if (t != "rdp" && t != "vnc" && t != "stream") return Fail(ErrInvalidHostMetadata());
    if (i > 0 && targets[i - 1] == t) return Fail(ErrInvalidHostMetadata());
  }
  HostInfo out;
  out.HostID = info.HostID;
  out.ConnectorVersion = info.ConnectorVersion;
  out.HostOS = *os;
  out.OS = *os;
  out.HostName = std::move(*name);
  out.Targets = std::move(targets);
  return out;
}

namespace {
constexpr std::size_t kMaxLabelBytes = 512;
constexpr std::size_t kMaxLabelCharacters = 128;
}  // namespace

bool ValidAccessLabel(std::string_view label) {
  if (label.size() > kMaxLabelBytes || !encoding::IsValidUtf8(label)) return false;
  std::size_t characters = 0;
  for (std::size_t i = 0; i < label.size();) {
    std::size_t n = static_cast<unsigned char>(label[i]) < 0x80 ? 1 : encoding::Utf8SequenceLength(label, i);
    if (n == 0) return false;
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(label[i + k]); };
    UChar32 c = 0;
    if (n == 1) {
      c = byte(0);
    } else if (n == 2) {
      c = ((byte(0) & 0x1f) << 6) | (byte(1) & 0x3f);
    } else if (n == 3) {
      c = ((byte(0) & 0x0f) << 12) | ((byte(1) & 0x3f) << 6) | (byte(2) & 0x3f);
    } else {
      c = ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3f) << 12) | ((byte(2) & 0x3f) << 6) | (byte(3) & 0x3f);
    }
    const int8_t category = u_charType(c);
    if (category == U_CONTROL_CHAR || category == U_FORMAT_CHAR) return false;
    if (++characters > kMaxLabelCharacters) return false;
    i += n;
  }
  return true;
}

bool ValidDeviceLabel(std::string_view label) {
  return label.size() <= kMaxDeviceLabelBytes && ValidAccessLabel(label);
}

}  // namespace kiv::p2p::pairing
