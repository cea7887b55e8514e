#include "base/json/record.h"

#include <algorithm>

#include "base/encoding/casefold.h"
#include "base/encoding/encoding.h"
#include "base/json/pointer.h"

namespace kiv::json {

const Error& ErrWrongType() {
  static const Error e = Error::New("json: wrong type");
  return e;
}
const Error& ErrMissingMember() {
  static const Error e = Error::New("json: missing member");
  return e;
}
const Error& ErrUnknownMember() {
  static const Error e = Error::New("json: unknown member");
  return e;
}

const std::string* ErrorPointer(const Error& err) {
  const ErrorAt* at = As<ErrorAt>(err);
  return at ? &at->pointer : nullptr;
}

std::string Path::Pointer() const {
  if (!parent_) return {};
  std::string base = parent_->Pointer();
  return is_index_ ? AppendPointer(base, index_) : AppendPointer(base, name_);
}

Error ErrorAtPath(const Error& sentinel, const Path& path) {
  if (As<ErrorAt>(sentinel)) return sentinel;
  std::string pointer = path.Pointer();
  std::string after = " at \"" + pointer + "\"";
  return Error::Wrap("", sentinel, after).WithPayload(ErrorAt{std::move(pointer)});
}

namespace internal {

Result<MatchPlan> MatchMembers(const Object& object, const std::vector<std::string_view>& names,
                               const std::vector<bool>& required, UnknownMembers unknown,
                               NameMatch match, const Path& at) {
  const bool folded = match == NameMatch::kAsciiCaseInsensitive;
  MatchPlan plan;
  plan.field_of_member.assign(object.size(), -1);
  std::vector<bool> seen(names.size(), false);
  for (std::size_t i = 0; i < object.size(); ++i) {
    const std::string& name = object[i].name;
    if (folded) {
      // Names that differ only in case are one name here, whether the table knows it or not.
      for (std::size_t j = 0; j < i; ++j) {
        if (encoding::EqualAsciiFold(object[j].name, name)) {
          return Fail(ErrorAtPath(ErrDuplicateMember(), Path(at, name)));
        }
      }
    }
    int field = -1;
    for (std::size_t f = 0; f < names.size(); ++f) {
      if (folded ? encoding::EqualAsciiFold(names[f], name) : names[f] == name) {
        field = static_cast<int>(f);
        break;
      }
    }
    if (field < 0) {
      if (unknown == UnknownMembers::kRefuse) {
        return Fail(ErrorAtPath(ErrUnknownMember(), Path(at, name)));
      }
      continue;
    }
    if (seen[static_cast<std::size_t>(field)]) {
      return Fail(ErrorAtPath(ErrDuplicateMember(), Path(at, name)));
    }
    seen[static_cast<std::size_t>(field)] = true;
    plan.field_of_member[i] = field;
  }
  for (std::size_t f = 0; f < names.size(); ++f) {
    if (required[f] && !seen[f]) {
      return Fail(ErrorAtPath(ErrMissingMember(), Path(at, names[f])));
    }
  }
  return plan;
}

}  // namespace internal

Status Codec<Bytes>::Decode(const Value& in, Bytes& out, const Path& at,
                            const CodecOptions& options) {
  if (!options.bytes_as_numbers) {
    const std::string* s = in.if_string();
    if (!s) return Fail(ErrorAtPath(ErrWrongType(), at));
    Result<Bytes> b = encoding::Base64Decode(*s);
    if (!b) return Fail(ErrorAtPath(b.error(), at));
    out = std::move(*b);
    return Ok();
  }
  const Array* a = in.if_array();
  if (!a) return Fail(ErrorAtPath(ErrWrongType(), at));
  Bytes result;
  result.reserve(a->size());
  for (std::size_t i = 0; i < a->size(); ++i) {
    uint8_t byte = 0;
    Status s = Codec<uint8_t>::Decode((*a)[i], byte, Path(at, i), options);
    if (!s) return s;
    result.push_back(static_cast<std::byte>(byte));
  }
  out = std::move(result);
  return Ok();
}

Value Codec<Bytes>::Encode(const Bytes& in, const CodecOptions& options) {
  if (!options.bytes_as_numbers) return Value(encoding::Base64Encode(in));
  Array a;
  a.reserve(in.size());
  for (std::byte b : in) a.emplace_back(static_cast<unsigned>(b));
  return Value(std::move(a));
}

}  // namespace kiv::json
