#include "base/json/shape.h"

#include "base/json/lenient.h"

namespace kiv::json {

const Value* Folded(const Object& members, std::string_view name) {
  const std::string folded = internal::FoldKey(name);
  const Value* found = nullptr;
  for (const Member& m : members) {
    if (internal::FoldKey(m.name) == folded) found = &m.value;
  }
  return found;
}

const Value* Folded(const Value& object, std::string_view name) {
  const Object* members = object.if_object();
  return members ? Folded(*members, name) : nullptr;
}

namespace {
bool OfKind(const Value& v, StrictKind kind) {
  switch (kind) {
    case StrictKind::kText:
      return v.is_string();
    case StrictKind::kTextOrNull:
      return v.is_string() || v.is_null();
    case StrictKind::kInteger:
      return static_cast<bool>(v.ToInt64());
    case StrictKind::kUnsigned:
      return static_cast<bool>(v.ToUint64());
    case StrictKind::kAny:
      return true;
    case StrictKind::kArray:
      return v.is_array();
    case StrictKind::kObject:
      return v.is_object();
  }
  return false;
}

}  // namespace

bool Shaped(const Value& v, const StrictShape& shape) {
  const Object* members = v.if_object();
  if (!members) return false;
  for (const Member& m : *members) {
    bool declared = false;
    for (const StrictMember& d : shape) declared = declared || internal::FoldKey(m.name) == internal::FoldKey(d.name);
    if (!declared) return false;
  }
  for (const StrictMember& d : shape) {
    const Value* member = Folded(v, d.name);
    if (!member) {
      if (d.required) return false;
      continue;
    }
    if (!OfKind(*member, d.kind)) return false;
  }
  return true;
}

bool EveryElement(const Value* array, const StrictShape& shape) {
  if (!array || !array->is_array()) return false;
  for (const Value& e : *array->if_array()) {
    if (!Shaped(e, shape)) return false;
  }
  return true;
}

std::string TextOf(const Value& object, std::string_view name) {
  const Value* v = Folded(object, name);
  const std::string* s = v ? v->if_string() : nullptr;
  return s ? *s : std::string();
}
bool IsNull(const Value& object, std::string_view name) {
  const Value* v = Folded(object, name);
  return v && v->is_null();
}
std::uint64_t UnsignedOf(const Value& object, std::string_view name) {
  const Value* v = Folded(object, name);
  Result<std::uint64_t> n = v ? v->ToUint64() : Result<std::uint64_t>(0);
  return n ? *n : 0;
}
std::int64_t IntegerOf(const Value& object, std::string_view name) {
  const Value* v = Folded(object, name);
  Result<std::int64_t> n = v ? v->ToInt64() : Result<std::int64_t>(0);
  return n ? *n : 0;
}

}  // namespace kiv::json
