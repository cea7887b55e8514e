// Durable JSON helpers of the host's state files: fixed-size byte arrays as arrays of numbers,
// maps as objects with sorted keys, and the policy's member table.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>

#include "base/json/record.h"
#include "host/custody/deps.h"

namespace kiv::host::custody {

// A member holding exactly N numbers 0..255.
template <class R, size_t N>
json::FieldSpec<R> FixedBytes(std::string name, std::array<uint8_t, N> R::*member) {
  json::FieldSpec<R> spec;
  spec.name = std::move(name);
  spec.required = true;
  spec.decode = [member](const json::Value& in, R& out, const json::Path& at) -> Status {
    const json::Array* a = in.if_array();
    if (!a || a->size() != N) return Fail(json::ErrorAtPath(json::ErrWrongType(), at));
    for (size_t i = 0; i < N; ++i) {
      uint8_t b = 0;
      if (Status s = json::Codec<uint8_t>::Decode((*a)[i], b, json::Path(at, i), {}); !s) return s;
      (out.*member)[i] = b;
    }
    return Ok();
  };
  spec.encode = [member](const R& in) {
    json::Array a;
    for (uint8_t b : in.*member) a.push_back(json::Codec<uint8_t>::Encode(b, {}));
    return json::Value(std::move(a));
  };
  spec.is_empty = [](const R&) { return false; };
  return spec;
}

// A member holding an object of text values, kept sorted by key.
template <class R>
json::FieldSpec<R> TextMap(std::string name, std::map<std::string, std::string> R::*member) {
  json::FieldSpec<R> spec;
  spec.name = std::move(name);
  spec.required = true;
  spec.decode = [member](const json::Value& in, R& out, const json::Path& at) -> Status {
    const json::Object* o = in.if_object();
    if (!o) return Fail(json::ErrorAtPath(json::ErrWrongType(), at));
    std::map<std::string, std::string> m;
    for (const json::Member& e : *o) {
      const std::string* s = e.value.if_string();
      if (!s) return Fail(json::ErrorAtPath(json::ErrWrongType(), json::Path(at, e.name)));
      if (!m.emplace(e.name, *s).second) return Fail(json::ErrorAtPath(json::ErrWrongType(), json::Path(at, e.name)));
    }
    out.*member = std::move(m);
    return Ok();
  };
  spec.encode = [member](const R& in) {
    json::Object o;
    for (const auto& [k, v] : in.*member) o.push_back(json::Member{k, json::Value(v)});
    return json::Value(std::move(o));
  };
  spec.is_empty = [](const R&) { return false; };
  return spec;
}

const json::Table<Policy>& PolicyTable();

// Compact encoding of a durable record, with "<", ">" and "&" escaped as the host's state files
// carry them.
template <class R>
std::string EncodeDurable(const R& record, const json::Table<R>& table) {
  json::WriteOptions options;
  options.escape_html = true;
  return json::Encode(json::EncodeWithTable(table, record), options);
}

}  // namespace kiv::host::custody
