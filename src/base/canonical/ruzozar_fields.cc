#include "base/canonical/ruzozar_fields.h"

#include <string>

#include "base/canonical/canonical.h"

namespace kiv::canonical {

RuzozarFields::RuzozarFields(std::string_view kind) {
  const std::string head = std::string("ruzozar/").append(kind).append("/v1");
  ByteView h = AsBytes(head);
  out_.assign(h.begin(), h.end());
  out_.push_back(std::byte{0});
}

RuzozarFields& RuzozarFields::Field(ByteView bytes) {
  if (bytes.size() > kMaxFieldSize) {
    too_long_ = true;
    return *this;
  }
  const auto n = static_cast<std::uint32_t>(bytes.size());
  for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<std::byte>(n >> shift));
  out_.insert(out_.end(), bytes.begin(), bytes.end());
  return *this;
}

RuzozarFields& RuzozarFields::Text(std::string_view text) { return Field(AsBytes(text)); }

RuzozarFields& RuzozarFields::Decimal(std::uint64_t value) { return Text(std::to_string(value)); }

RuzozarFields& RuzozarFields::Decimal(std::int64_t value) { return Text(std::to_string(value)); }

Result<kiv::Bytes> RuzozarFields::Take() {
  if (too_long_) return Fail(ErrFieldTooLong());
  return std::move(out_);
}

}  // namespace kiv::canonical
