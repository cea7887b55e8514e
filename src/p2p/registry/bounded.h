// List and map members of the host-access records, read only when they could be canonical: no
// more elements than the record allows (0: no count of its own), and no more than the member's
// text could hold as canonical elements. Checked on the document's index before any element is
// read, so a list of empty items ("{},{},...") costs nothing beyond the index, where reading it
// would cost each item of three bytes a whole record and its canonical text written again.
#pragma once

#include <algorithm>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "base/json/lenient.h"

namespace kiv::p2p::registry {
namespace bounded_internal {

template <class P>
struct Member;
template <class R, class T>
struct Member<T R::*> {
  using Record = R;
  using Type = T;
};

// The length under which no canonical value of E is written: half that of an empty E. Each
// member an empty record writes, every canonical one writes too, under the same name and with
// the same separators, and no value's shortest form is under half its empty form ("" against
// null, true against false, {} inside a record as empty).
template <class E>
std::size_t ShortestCanonical() {
  static const std::size_t n = [] {
    std::string empty;
    if (!json::EncodeCanonicalAppend(empty, E{})) return std::size_t{1};
    return std::max<std::size_t>(empty.size() / 2, 1);
  }();
  return n;
}

template <class T>
struct Container;
template <class E>
struct Container<std::vector<E>> {
  static constexpr json::Kind kKind = json::Kind::kArray;
  static std::size_t Shortest() { return ShortestCanonical<E>(); }
};
template <class E>
struct Container<std::map<std::string, E>> {
  static constexpr json::Kind kKind = json::Kind::kObject;
  static std::size_t Shortest() { return 3 + ShortestCanonical<E>(); }  // "":value
};

}  // namespace bounded_internal

// A member written as json::Plain writes it, whose list or map holds at most kMax elements (0:
// any count) and at most what its text could hold in canonical elements; a longer one is
// ErrTooLarge at the member, before any of its elements is read.
template <auto M, std::size_t kMax = 0>
json::LenientMember<typename bounded_internal::Member<decltype(M)>::Record> BoundedPlain(std::string_view key) {
  using R = typename bounded_internal::Member<decltype(M)>::Record;
  using T = typename bounded_internal::Member<decltype(M)>::Type;
  using C = bounded_internal::Container<T>;
  json::LenientMember<R> m = json::Plain<M>(key);
  m.read = [](const json::LenientValue& in, R& out, const json::Path& at) -> Status {
    if (in.kind() == C::kKind) {
      const std::size_t n = in.size();
      const std::size_t shortest = n * C::Shortest() + (n > 0 ? n - 1 : 0) + 2;  // with separators
      if ((kMax > 0 && n > kMax) || shortest > in.raw().size()) {
        return Fail(json::LenientErrorAt(json::ErrTooLarge(), at));
      }
    }
    // As a plain member: replaced only by a successful read.
    T value = out.*M;
    Status s = json::Lenient<T>::Read(in, value, at);
    if (!s) return s;
    out.*M = std::move(value);
    return Ok();
  };
  return m;
}

}  // namespace kiv::p2p::registry
