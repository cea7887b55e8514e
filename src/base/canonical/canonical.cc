#include "base/canonical/canonical.h"

#include "base/canonical/utf8.h"

namespace kiv::canonical {

const Error& ErrEmptyTag() {
  static const Error e = Error::New("canonical tag is empty");
  return e;
}
const Error& ErrTagHasZeroByte() {
  static const Error e = Error::New("canonical tag contains a zero byte");
  return e;
}
const Error& ErrInvalidUtf8() {
  static const Error e = Error::New("canonical text is not valid UTF-8");
  return e;
}
const Error& ErrFieldTooLong() {
  static const Error e = Error::New("canonical field is too long");
  return e;
}

bool internal::ValidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char b = *p;
    if (b < 0x80) {
      ++p;
      continue;
    }
    int extra;
    unsigned char lo = 0x80, hi = 0xbf;  // allowed range of the second byte
    if (b >= 0xc2 && b <= 0xdf) {
      extra = 1;
    } else if (b >= 0xe0 && b <= 0xef) {
      extra = 2;
      if (b == 0xe0) lo = 0xa0;  // overlong
      if (b == 0xed) hi = 0x9f;  // surrogates
    } else if (b >= 0xf0 && b <= 0xf4) {
      extra = 3;
      if (b == 0xf0) lo = 0x90;  // overlong
      if (b == 0xf4) hi = 0x8f;  // above U+10FFFF
    } else {
      return false;  // continuation byte, overlong 0xc0/0xc1, or 0xf5..0xff
    }
    if (end - p <= extra) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (int i = 2; i <= extra; ++i) {
      if (p[i] < 0x80 || p[i] > 0xbf) return false;
    }
    p += extra + 1;
  }
  return true;
}

Builder::Builder(std::string_view tag, std::uint16_t version) {
  if (tag.empty()) {
    error_ = ErrEmptyTag();
  } else if (tag.find('\0') != std::string_view::npos) {
    error_ = ErrTagHasZeroByte();
  } else if (!internal::ValidUtf8(tag)) {
    error_ = ErrInvalidUtf8();
  }
  if (error_) return;
  out_.reserve(tag.size() + 3 + 64);
  const ByteView t = AsBytes(tag);
  out_.insert(out_.end(), t.begin(), t.end());
  out_.push_back(std::byte{0});
  out_.push_back(static_cast<std::byte>(version >> 8));
  out_.push_back(static_cast<std::byte>(version & 0xff));
}

Builder& Builder::Text(std::string_view text) {
  if (error_) return *this;
  // The length first, so an oversized field is refused before it is read.
  if (text.size() > kMaxFieldSize) {
    error_ = ErrFieldTooLong();
  } else if (!internal::ValidUtf8(text)) {
    error_ = ErrInvalidUtf8();
  } else {
    Field(AsBytes(text));
  }
  return *this;
}

Builder& Builder::Bytes(ByteView bytes) {
  if (error_) return *this;
  if (bytes.size() > kMaxFieldSize) {
    error_ = ErrFieldTooLong();
  } else {
    Field(bytes);
  }
  return *this;
}

void Builder::Field(ByteView bytes) {
  const auto n = static_cast<std::uint32_t>(bytes.size());
  out_.push_back(static_cast<std::byte>(n >> 24));
  out_.push_back(static_cast<std::byte>((n >> 16) & 0xff));
  out_.push_back(static_cast<std::byte>((n >> 8) & 0xff));
  out_.push_back(static_cast<std::byte>(n & 0xff));
  out_.insert(out_.end(), bytes.begin(), bytes.end());
}

Result<kiv::Bytes> Builder::Finish() const {
  if (error_) return Fail(*error_);
  return out_;
}

}  // namespace kiv::canonical
