#include "base/canonical/labeled_fields.h"

namespace kiv::canonical {

namespace {

void AppendBigEndian(kiv::Bytes& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::byte>(v >> shift));
}

void AppendLittleEndian(kiv::Bytes& out, std::uint64_t v) {
  for (int shift = 0; shift < 64; shift += 8) out.push_back(static_cast<std::byte>(v >> shift));
}

}  // namespace

LabeledFields::LabeledFields(std::string_view label) {
  ByteView l = AsBytes(label);
  out_.assign(l.begin(), l.end());
}

LabeledFields& LabeledFields::Field(ByteView bytes) {
  AppendLittleEndian(out_, bytes.size());
  out_.insert(out_.end(), bytes.begin(), bytes.end());
  return *this;
}

LabeledFields& LabeledFields::Reserve(std::size_t bytes) {
  out_.reserve(out_.size() + bytes);
  return *this;
}

LabeledFields& LabeledFields::Text(std::string_view text) { return Field(AsBytes(text)); }

LabeledFields& LabeledFields::Uint64(std::uint64_t value) {
  AppendLittleEndian(out_, 8);
  AppendBigEndian(out_, value);
  return *this;
}

}  // namespace kiv::canonical
