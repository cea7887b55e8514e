// Member forms shared by the JSON tables of the authority's records, for the tables of other
// components that hold the same records in files of their own.
#pragma once

#include <string>

#include "base/clock/clock.h"
#include "base/json/record.h"
#include "base/timefmt/timefmt.h"

namespace kiv::host::authority {

// A member holding a time as RFC 3339 text: written with the fraction it has, read at any offset.
template <class R>
json::FieldSpec<R> TimeMember(std::string name, Time R::*member) {
  json::FieldSpec<R> spec;
  spec.name = std::move(name);
  spec.decode = [member](const json::Value& in, R& out, const json::Path& at) -> Status {
    const std::string* text = in.if_string();
    if (text == nullptr) return Fail(json::ErrorAtPath(json::ErrWrongType(), at));
    Result<Time> t = timefmt::Parse(*text);
    if (!t) return Fail(json::ErrorAtPath(t.error(), at));
    out.*member = *t;
    return Ok();
  };
  spec.encode = [member](const R& in) { return json::Value(timefmt::Format(in.*member)); };
  return spec;
}

}  // namespace kiv::host::authority
