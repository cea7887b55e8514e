#include "base/canonical/canonical.h"

#include "base/encoding/utf8.h"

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


Builder::Builder(std::string_view tag, std::uint16_t version) {
  if (tag.empty()) {
    error_ = ErrEmptyTag();
  } else if (tag.find('\0') != std::string_view::npos) {
    error_ = ErrTagHasZeroByte();
  } else if (!encoding::IsValidUtf8(tag)) {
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
  } else if (!encoding::IsValidUtf8(text)) {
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
