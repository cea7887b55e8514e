// Lenient record reading and canonical record writing, driven by declarative member tables.
//
// Stored and exchanged records whose strictness comes from a schema check run before them (the
// client's library records, the link's signalling catalogue) are read leniently and written
// canonically. A record declares its members once, in a table, and one reader and one writer
// serve every record:
//
//   struct Block {
//     json::Field<std::string> mode;      // three-state: absent, explicit null, or a value
//     json::Field<bool> shared;
//     std::string profile;                // plain
//     static const json::LenientMembers<Block>& Members() {
//       static const json::LenientMembers<Block> table{
//           json::ThreeState<&Block::mode>("mode"),            // left out when absent
//           json::ThreeStateAlways<&Block::shared>("shared"),  // written as null when absent
//           json::Plain<&Block::profile>("profile"),           // always written
//       };
//       return table;
//     }
//   };
//   Block b;
//   Status read = json::DecodeLenient(text, b);
//   Result<std::string> bytes = json::EncodeCanonical(b);
//
// Reading (DecodeLenient):
//   - Member names match the table's keys without regard to case, under Unicode simple case
//     folding ("MODE" and "mode" are one name; so are "\u212aind" and "kind"). Of several members
//     that match one key the last in the object wins; the earlier ones are not read at all.
//     Members that match no key are ignored, unless the table was made with
//     RefuseUnknownMembers (then ErrUnknownMember).
//   - Bytes that are not well-formed UTF-8, and escaped lone surrogates such as "\ud800", read as
//     U+FFFD; everything else must be JSON (ErrSyntax, ErrTrailingData, ErrByteOrderMark, with
//     the byte offset, as the strict reader reports them).
//   - A value of the wrong kind for its member is ErrWrongType, whose text names the kind met
//     ("json: wrong type: string"). JSON null leaves a plain text, boolean, number, record or
//     map member as it was and empties a plain list; a three-state member (Field) takes it as
//     its explicit-null state. Integer members are read by ExactInt64 below, which refuses null.
//   - A failure is the member type's own error, unchanged in text and identity, carrying the
//     JSON pointer of the member that failed as an ErrorAt payload (ErrorPointer reads it).
//   - The document is bounded by LenientLimits: ErrTooLarge before anything is read, ErrTooDeep
//     for a value nested deeper than max_depth (the root is depth 1), ErrTooLarge for more than
//     max_list_elements elements counted over all lists of the document together (at the byte
//     of the first one too many, before any record is read) and for more members than that
//     counted over all objects of the document read as maps together (at the first one too
//     many, before any member of its map is read). Reading keeps one index
//     entry per JSON value and recurses only as deep as the record types nest, never as deep as
//     the document does, so what a hostile document costs follows its size.
//   - What the records read from a document hold is counted as they are made (list and map
//     room, records held by pointer, texts and byte strings outside their objects) against
//     kDecodedBytesPerTextByte times the text (kMinDecodedBytes at least), whatever the element
//     count: a list of tiny elements that would each be a whole record is ErrTooLarge at the
//     value whose record would pass that.
// Writing (EncodeCanonical): compact, members in table order, map keys in byte order, "<", ">",
// "&", U+2028 and U+2029 escaped as \u003c, \u003e, \u0026, \u2028, \u2029, lists (empty ones
// too) as arrays. A three-state member is left out when absent (ThreeState) or written as null
// (ThreeStateAlways); WhenTrue writes a boolean only when it is true; OmitEmpty leaves a member
// out when it holds its type's empty value (an empty text, byte string, list or raw value, zero,
// false, an absent Ref).
//
// Further member types: unsigned integers (exact, in range), byte strings (standard padded
// base64, decoded strictly; null empties them), Raw (one JSON value copied through as written;
// writing checks it is one) and Ref<T> (an owned record or nothing; null reads as nothing,
// nothing is written as null).
//
// Unions hold one Ref per branch and declare a LenientUnion table: the member whose text picks
// the branch (Discriminator), and per branch its text and, where two branches share a text, the
// exact-integer "schemaVersion" that tells them apart. Reading picks the branch and reads the
// whole object into it; writing writes the single present branch (One), or fails with the
// union's own error.
#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/error/error.h"
#include "base/json/json.h"
#include "base/json/record.h"
#include "base/json/value.h"
#include "base/secret/secret_text.h"

namespace kiv::json {

// The union helpers' errors.
const Error& ErrMissingDiscriminator();  // "missing discriminator"
const Error& ErrInvalidDiscriminator();  // "invalid discriminator"
const Error& ErrInvalidUnionState();     // "invalid union state"

// The exact-integer reader's errors.
const Error& ErrNotOneNumber();         // "not one JSON number"
const Error& ErrNotNumber();            // "not a JSON number"
const Error& ErrInvalidInteger();       // "invalid JSON integer"
const Error& ErrExponentRange();        // "integer exponent out of range"
const Error& ErrInvalidCoefficient();   // "invalid integer coefficient"
const Error& ErrNotIntegral();          // "JSON number is not mathematically integral"
const Error& ErrInt64Range();           // "integer out of int64 range"

// One JSON value (white space around it allowed) whose value is an exact signed 64-bit integer,
// in any number form: 15, 15.0, 1.5e1, 1500e-2. The number is never converted through a
// floating-point value. Exponents are limited to -10000..10000 and upward scaling to 19 decimal
// places before any arithmetic, so no text makes the arithmetic large. Input that is not JSON is
// the reader's ErrSyntax; the other refusals are the errors above.
Result<int64_t> ExactInt64(std::string_view bytes);
// The same rule for a number text the grammar already accepted (what a record member holds).
Result<int64_t> ExactInt64Number(std::string_view number_text);

// Raw's writing error: the value is not one JSON value.
const Error& ErrInvalidRaw();  // "json: raw value is not one JSON value"

// The text with every byte that starts no well-formed UTF-8 sequence replaced by U+FFFD, and
// every escaped surrogate that is not half of a high-then-low pair by the escape \ufffd, written
// into room made once. Grammar
// is left to the tokenizer: what is not JSON before stays not JSON. The lenient reader reads
// such text as its repaired form; so may any other reader that accepts what the lenient one does.
std::string RepairText(std::string_view text);

struct LenientLimits {
  std::size_t max_bytes = 16u << 20;  // a text of exactly max_bytes bytes passes
  int max_depth = 128;                // the root value is depth 1
  // Elements of all lists of the document together, and members of all objects of the document
  // read as maps together; 0: no limit. Counted while the document is indexed, so a document of
  // too many is refused before any record is read; counted per list or per map, a document of
  // many lists or maps would pass the cap's worth once for each of them. A document longer than
  // max_list_elements * kDocumentBytesPerElement bytes may hold one element (and one map member)
  // per kDocumentBytesPerElement bytes of its text instead, so a large library of ordinary
  // records stays readable. What the elements cost is bounded by the decoded size below, not by
  // their count: a list holds a whole record per element however short the element's text.
  std::size_t max_list_elements = 65536;
};
inline constexpr std::size_t kDocumentBytesPerElement = 32;
// The records read from a document may come to this many times its text, and to
// kMinDecodedBytes for any document however short (a short message may fill a large record).
inline constexpr std::size_t kDecodedBytesPerTextByte = 16;
inline constexpr std::size_t kMinDecodedBytes = 1u << 20;

// The bytes a text of `size` bytes holds outside its string object (none while it fits the
// string's own room).
std::size_t TextHeapBytes(std::size_t size);

class LenientDocument;

// One value of a LenientDocument; valid while the document lives.
class LenientValue {
 public:
  LenientValue() = default;  // no value: only to be assigned
  Kind kind() const;
  bool is_null() const { return kind() == Kind::kNull; }
  // The value's bytes as written (strings with their quotes).
  std::string_view raw() const;
  // A string's decoded text. Only for kString.
  std::string Text() const;
  // A number's text as written. Only for kNumber.
  std::string_view NumberText() const { return raw(); }
  bool Bool() const { return kind() == Kind::kBool && raw()[0] == 't'; }

  // Arrays and objects: elements or members in order.
  std::size_t size() const;
  bool has_first() const { return size() > 0; }
  LenientValue First() const;
  bool has_next() const;
  LenientValue Next() const;

  // A member value's name: as written between the quotes, whether that holds an escape, and
  // decoded.
  std::string_view RawName() const;
  bool name_escaped() const;
  std::string Name() const;

  // Of an object read as a map: counts its members toward those of every map of the document
  // read before it, once however often it is read, and is ErrTooLarge at its first member past
  // the document's element limit when they come to more than that.
  Status CheckMapSize() const;

  // Counts `bytes` of records made from this value toward what the records of the whole
  // document hold; ErrTooLarge at the value when they would come to more than the document's
  // decoded-size budget (nothing is counted then).
  Status Charge(std::size_t bytes) const;

 private:
  friend class LenientDocument;
  LenientValue(const LenientDocument* doc, std::uint32_t index) : doc_(doc), index_(index) {}
  const LenientDocument* doc_ = nullptr;
  std::uint32_t index_ = 0;
};

// A document parsed leniently into an index of its values. The text must outlive it, unless it
// had to be repaired (invalid UTF-8, lone surrogates), in which case the document keeps its own
// repaired copy.
class LenientDocument {
 public:
  static Result<LenientDocument> Parse(std::string_view text, const LenientLimits& limits);
  LenientValue root() const { return LenientValue(this, 0); }
  // The limit on the elements of all lists and on the members of all maps (0: none).
  std::size_t max_elements() const { return max_elements_; }
  // What the records read from the document hold so far, and the most they may.
  std::size_t decoded_bytes() const { return decoded_bytes_; }
  std::size_t max_decoded_bytes() const { return max_decoded_bytes_; }

  LenientDocument(LenientDocument&&) noexcept = default;
  LenientDocument& operator=(LenientDocument&&) noexcept = default;

 private:
  friend class LenientValue;
  struct Node {
    std::uint32_t begin = 0, end = 0;            // the value's bytes
    std::uint32_t name_begin = 0, name_end = 0;  // a member's name, between the quotes
    std::uint32_t next = 0;                      // next sibling; 0 for none
    std::uint32_t count = 0;                     // elements or members
    Kind kind = Kind::kNull;
    bool escaped = false;
    bool name_escaped = false;
    // An object whose members were counted toward the maps' total.
    mutable bool map_counted = false;
  };
  LenientDocument() = default;
  Status Build(std::string_view text, const LenientLimits& limits, bool* repair);

  // Wiped when the document goes: the text may hold a secret.
  struct WipeOnDelete {
    void operator()(std::string* text) const noexcept;
  };
  std::unique_ptr<std::string, WipeOnDelete> repaired_;
  std::string_view text_;
  std::vector<Node> nodes_;
  std::size_t max_elements_ = 0;
  // Members of the objects read as maps so far.
  mutable std::size_t map_members_ = 0;
  std::size_t max_decoded_bytes_ = 0;
  mutable std::size_t decoded_bytes_ = 0;
};

// Where a lenient read failed: err with the pointer of `at` as its ErrorAt payload, unless it
// carries one already. Text and identity are kept.
Error LenientErrorAt(const Error& err, const Path& at);
// ErrWrongType naming the kind met ("json: wrong type: number"), at `at`.
Error WrongKind(std::string_view kind, const Path& at);
Error WrongKind(const LenientValue& v, const Path& at);

// Appends text as one JSON string, escaped as the canonical writer escapes.
void AppendCanonicalString(std::string& out, std::string_view text);

// A union branch: an owned record or nothing, copied deeply.
template <class T>
class Ref {
 public:
  Ref() = default;
  Ref(const Ref& other) : p_(other.p_ ? std::make_unique<T>(*other.p_) : nullptr) {}
  Ref(Ref&&) noexcept = default;
  Ref& operator=(const Ref& other) {
    if (this != &other) p_ = other.p_ ? std::make_unique<T>(*other.p_) : nullptr;
    return *this;
  }
  Ref& operator=(Ref&&) noexcept = default;
  explicit Ref(T value) : p_(std::make_unique<T>(std::move(value))) {}

  explicit operator bool() const { return p_ != nullptr; }
  T* get() const { return p_.get(); }
  T& operator*() const { return *p_; }
  T* operator->() const { return p_.get(); }
  T& emplace() {
    p_ = std::make_unique<T>();
    return *p_;
  }
  T& emplace(T value) {
    p_ = std::make_unique<T>(std::move(value));
    return *p_;
  }
  void reset() { p_.reset(); }
  bool operator==(const Ref& other) const {
    if (!p_ || !other.p_) return !p_ && !other.p_;
    return *p_ == *other.p_;
  }

 private:
  std::unique_ptr<T> p_;
};

// How one C++ type reads and writes:
//   static Status Read(const LenientValue& in, T& out, const Path& at);
//   static Status Write(std::string& out, const T& in);
template <class T, class Enable = void>
struct Lenient;

template <class R>
class LenientMembers;
template <class U>
struct LenientUnion;

template <class T, class = void>
struct HasLenientMembers : std::false_type {};
template <class T>
struct HasLenientMembers<T, std::void_t<decltype(T::Members())>> : std::true_type {};
template <class T, class = void>
struct HasLenientUnion : std::false_type {};
template <class T>
struct HasLenientUnion<T, std::void_t<decltype(T::Union())>> : std::true_type {};

// An exact integer from 0 to max; ErrNotNumber for another kind (null included), ErrNumberRange
// outside the range.
Result<std::uint64_t> ReadUnsignedNumber(const LenientValue& in, const Path& at, std::uint64_t max);

template <>
struct Lenient<bool> {
  static Status Read(const LenientValue& in, bool& out, const Path& at) {
    if (in.is_null()) return Ok();
    if (in.kind() != Kind::kBool) return Fail(WrongKind(in, at));
    out = in.Bool();
    return Ok();
  }
  static Status Write(std::string& out, bool in) {
    out.append(in ? "true" : "false");
    return Ok();
  }
};

template <>
struct Lenient<std::string> {
  static Status Read(const LenientValue& in, std::string& out, const Path& at) {
    if (in.is_null()) return Ok();
    if (in.kind() != Kind::kString) return Fail(WrongKind(in, at));
    std::string text = in.Text();
    if (Status c = in.Charge(TextHeapBytes(text.size())); !c) return c;
    out = std::move(text);
    return Ok();
  }
  static Status Write(std::string& out, const std::string& in) {
    AppendCanonicalString(out, in);
    return Ok();
  }
};

// Integers: exact signed 64-bit integers in any number form.
template <>
struct Lenient<int64_t> {
  static Status Read(const LenientValue& in, int64_t& out, const Path& at);
  static Status Write(std::string& out, int64_t in);
};

// Floating-point numbers: any number that a double holds; written in the shortest form that
// reads back to the same double.
template <>
struct Lenient<double> {
  static Status Read(const LenientValue& in, double& out, const Path& at);
  static Status Write(std::string& out, double in);
};

template <class T>
struct Lenient<std::vector<T>> {
  static Status Read(const LenientValue& in, std::vector<T>& out, const Path& at) {
    if (in.is_null()) {
      out.clear();
      return Ok();
    }
    if (in.kind() != Kind::kArray) return Fail(WrongKind(in, at));
    // The list grows by what was read, not by the element count: a long list of elements that
    // are refused would otherwise cost a whole element's size each up front. Its room doubles,
    // up to the element count, and is counted as it grows.
    std::vector<T> result;
    if (in.has_first()) {
      LenientValue e = in.First();
      for (std::size_t i = 0;; ++i) {
        T value{};
        Status s = Lenient<T>::Read(e, value, Path(at, i));
        if (!s) return s;
        if (result.size() == result.capacity()) {
          const std::size_t room = std::min(in.size(), std::max<std::size_t>(1, 2 * result.capacity()));
          if (Status c = e.Charge((room - result.capacity()) * sizeof(T)); !c) return c;
          result.reserve(room);
        }
        result.push_back(std::move(value));
        if (!e.has_next()) break;
        e = e.Next();
      }
    }
    out = std::move(result);
    return Ok();
  }
  static Status Write(std::string& out, const std::vector<T>& in) {
    out.push_back('[');
    for (std::size_t i = 0; i < in.size(); ++i) {
      if (i) out.push_back(',');
      Status s = Lenient<T>::Write(out, in[i]);
      if (!s) return s;
    }
    out.push_back(']');
    return Ok();
  }
};

// Maps from text: any member names, the last of equal names winning; written in byte order.
template <class T>
struct Lenient<std::map<std::string, T>> {
  static Status Read(const LenientValue& in, std::map<std::string, T>& out, const Path& at) {
    if (in.is_null()) {
      out.clear();
      return Ok();
    }
    if (in.kind() != Kind::kObject) return Fail(WrongKind(in, at));
    if (Status size = in.CheckMapSize(); !size) return size;
    std::map<std::string, T> result;
    if (in.has_first()) {
      for (LenientValue m = in.First();; m = m.Next()) {
        std::string name = m.Name();
        // An entry of its own (the tree's links beside the name and the value) per member.
        if (Status c = m.Charge(sizeof(std::pair<const std::string, T>) + 4 * sizeof(void*) +
                                TextHeapBytes(name.size()));
            !c) {
          return c;
        }
        T value{};
        Status s = Lenient<T>::Read(m, value, Path(at, name));
        if (!s) return s;
        result[std::move(name)] = std::move(value);
        if (!m.has_next()) break;
      }
    }
    out = std::move(result);
    return Ok();
  }
  static Status Write(std::string& out, const std::map<std::string, T>& in) {
    out.push_back('{');
    bool first = true;
    for (const auto& [name, value] : in) {
      if (!first) out.push_back(',');
      first = false;
      AppendCanonicalString(out, name);
      out.push_back(':');
      Status s = Lenient<T>::Write(out, value);
      if (!s) return s;
    }
    out.push_back('}');
    return Ok();
  }
};

template <class T>
struct Lenient<Field<T>> {
  static Status Read(const LenientValue& in, Field<T>& out, const Path& at) {
    if (in.is_null()) {
      out.SetNull();
      return Ok();
    }
    // A value too large to sit in the field is held by pointer.
    if constexpr (sizeof(T) > kFieldInlineBytes) {
      if (Status c = in.Charge(sizeof(T)); !c) return c;
    }
    T value{};
    Status s = Lenient<T>::Read(in, value, at);
    if (!s) return s;
    out.Set(std::move(value));
    return Ok();
  }
  static Status Write(std::string& out, const Field<T>& in) {
    if (!in.has_value()) {
      out.append("null");
      return Ok();
    }
    return Lenient<T>::Write(out, in.value());
  }
};

// Unsigned integers: exact integers within the type's range (ErrNumberRange outside it), in any
// number form up to 2^63 - 1 and as plain digits above it.
template <class U>
struct Lenient<U, std::enable_if_t<std::is_integral_v<U> && std::is_unsigned_v<U> &&
                                   !std::is_same_v<U, bool>>> {
  static Status Read(const LenientValue& in, U& out, const Path& at) {
    Result<std::uint64_t> v = ReadUnsignedNumber(in, at, std::numeric_limits<U>::max());
    if (!v) return Fail(v.error());
    out = static_cast<U>(*v);
    return Ok();
  }
  static Status Write(std::string& out, U in) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof(buf), static_cast<std::uint64_t>(in));
    out.append(buf, r.ptr);
    return Ok();
  }
};

// Byte strings: standard padded base64, decoded strictly (encoding::ErrInvalidBase64).
template <>
struct Lenient<Bytes> {
  static Status Read(const LenientValue& in, Bytes& out, const Path& at);
  static Status Write(std::string& out, const Bytes& in);
};

// Secret texts (a bearer token, a relay credential): read as texts are, without leaving a copy
// in freed memory, and written escaped as texts are. Within EncodeCanonical and
// EncodeCanonicalAppend the text's place is held by filler of its written length until the
// whole document is written, and only then filled in, so no block the output outgrows on the
// way holds any of it; the output then carries the secret and is the caller's to wipe.
template <>
struct Lenient<SecretText> {
  static Status Read(const LenientValue& in, SecretText& out, const Path& at);
  static Status Write(std::string& out, const SecretText& in);
};

namespace internal {
// Where the secret texts of one document being written go once it is whole.
class SecretPlaces {
 public:
  SecretPlaces();
  ~SecretPlaces();
  SecretPlaces(const SecretPlaces&) = delete;
  SecretPlaces& operator=(const SecretPlaces&) = delete;
  // Writes every secret text into its place in out.
  void Fill(std::string& out);
  // The innermost document being written on this thread, or null.
  static SecretPlaces* Current();
  // Appends filler for `text`, whose written form is `length` bytes, to be filled in later.
  void Hold(std::string& out, const SecretText& text, std::size_t length);

 private:
  struct Place {
    std::size_t offset = 0;
    std::size_t length = 0;
    const SecretText* text = nullptr;
  };
  SecretPlaces* outer_;
  std::vector<Place> places_;
};
}  // namespace internal

// One JSON value kept as its bytes: read as written (null as "null"), written unchanged once
// checked to be one JSON value. Empty means none, written as null.
struct Raw {
  std::string bytes;
  bool empty() const { return bytes.empty(); }
  bool operator==(const Raw&) const = default;
};
template <>
struct Lenient<Raw> {
  static Status Read(const LenientValue& in, Raw& out, const Path& at);
  static Status Write(std::string& out, const Raw& in);
};

// An owned value or nothing (a record, or a text that may be absent): null reads as nothing,
// nothing is written as null.
template <class T>
struct Lenient<Ref<T>> {
  static Status Read(const LenientValue& in, Ref<T>& out, const Path& at) {
    if (in.is_null()) {
      out.reset();
      return Ok();
    }
    if (Status c = in.Charge(sizeof(T)); !c) return c;
    T value{};
    if (out) value = *out;
    Status s = Lenient<T>::Read(in, value, at);
    if (!s) return s;
    out.emplace(std::move(value));
    return Ok();
  }
  static Status Write(std::string& out, const Ref<T>& in) {
    if (!in) {
      out.append("null");
      return Ok();
    }
    return Lenient<T>::Write(out, *in);
  }
};

// A value's emptiness, for OmitEmpty members.
template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (HasLenientMembers<T>::value) {
    return false;  // a record is never empty
  } else if constexpr (requires { v.is_absent(); }) {
    return v.is_absent();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return !static_cast<bool>(v);  // Ref
  }
}

// ---- Records

enum class MemberForm : std::uint8_t {
  kPlain,             // always written
  kThreeState,        // a Field, left out when absent
  kThreeStateAlways,  // a Field, written as null when absent
  kWhenTrue,          // a boolean, written only when true
  kOmitEmpty,         // left out when it holds its type's empty value
};

template <class R>
struct LenientMember {
  std::string key;
  std::string folded;  // the key under simple case folding
  std::string prefix;  // "key": as written
  MemberForm form = MemberForm::kPlain;
  Status (*read)(const LenientValue& in, R& out, const Path& at) = nullptr;
  Status (*write)(std::string& out, const R& in) = nullptr;
  bool (*skip)(const R& in) = nullptr;  // kThreeState, kWhenTrue, kOmitEmpty: leave it out
};

namespace internal {
template <class P>
struct MemberPointer;
template <class R, class T>
struct MemberPointer<T R::*> {
  using Record = R;
  using Type = T;
};
template <class T>
struct IsField : std::false_type {};
template <class T>
struct IsField<Field<T>> : std::true_type {};

std::string FoldKey(std::string_view key);
std::string KeyPrefix(std::string_view key);
// The index of the key that `name` matches in `folded` (each a folded key), or -1. The search
// starts at key `from` and wraps around: members written in table order match the key after the
// one matched last at once.
int MatchKey(const std::vector<std::string_view>& folded, std::string_view raw_name, bool escaped,
             std::size_t from = 0);
// The last member of an object whose decoded name is exactly `name`; false when none.
bool FindExact(const LenientValue& object, std::string_view name, LenientValue* found);
// The last member whose name matches `name` without regard to case; false when none.
bool FindFolded(const LenientValue& object, std::string_view name, LenientValue* found);
// Whether every member whose name matches `name` only without regard to case holds the text
// `text`. The branch reads its members without regard to case, the later winning, so such a
// member that says otherwise would change the branch's own discriminator.
bool FoldedVariantsAgree(const LenientValue& object, std::string_view name, std::string_view text);

// The record a member belongs to: the member pointer's class, or Rec when given (a record that
// extends a base whose members it lists).
template <auto M, class Rec>
using RecordOf =
    std::conditional_t<std::is_void_v<Rec>, typename MemberPointer<decltype(M)>::Record, Rec>;

template <auto M, class Rec>
LenientMember<RecordOf<M, Rec>> MakeMember(std::string_view key, MemberForm form) {
  using R = RecordOf<M, Rec>;
  using T = typename MemberPointer<decltype(M)>::Type;
  LenientMember<R> m;
  m.key = std::string(key);
  m.folded = FoldKey(key);
  m.prefix = KeyPrefix(key);
  m.form = form;
  m.read = [](const LenientValue& in, R& out, const Path& at) -> Status {
    if constexpr (IsField<T>::value) {
      return Lenient<T>::Read(in, out.*M, at);
    } else {
      // A plain member is replaced only by a successful read.
      T value = out.*M;
      Status s = Lenient<T>::Read(in, value, at);
      if (!s) return s;
      out.*M = std::move(value);
      return Ok();
    }
  };
  m.write = [](std::string& out, const R& in) -> Status { return Lenient<T>::Write(out, in.*M); };
  if constexpr (IsField<T>::value) {
    m.skip = [](const R& in) { return (in.*M).is_absent(); };
  } else if constexpr (std::is_same_v<T, bool>) {
    m.skip = [](const R& in) { return !(in.*M); };
  }
  return m;
}
}  // namespace internal

// A member always written with its value.
template <auto M, class Rec = void>
auto Plain(std::string_view key) {
  return internal::MakeMember<M, Rec>(key, MemberForm::kPlain);
}
// A three-state member left out when absent.
template <auto M, class Rec = void>
auto ThreeState(std::string_view key) {
  static_assert(internal::IsField<typename internal::MemberPointer<decltype(M)>::Type>::value,
                "a three-state member is a json::Field");
  return internal::MakeMember<M, Rec>(key, MemberForm::kThreeState);
}
// A three-state member written as null when absent.
template <auto M, class Rec = void>
auto ThreeStateAlways(std::string_view key) {
  static_assert(internal::IsField<typename internal::MemberPointer<decltype(M)>::Type>::value,
                "a three-state member is a json::Field");
  return internal::MakeMember<M, Rec>(key, MemberForm::kThreeStateAlways);
}
// A boolean written only when true.
template <auto M, class Rec = void>
auto WhenTrue(std::string_view key) {
  static_assert(std::is_same_v<typename internal::MemberPointer<decltype(M)>::Type, bool>,
                "a member written only when true is a bool");
  return internal::MakeMember<M, Rec>(key, MemberForm::kWhenTrue);
}

// A member left out when it holds its type's empty value.
template <auto M, class Rec = void>
auto OmitEmpty(std::string_view key) {
  using R = internal::RecordOf<M, Rec>;
  auto m = internal::MakeMember<M, Rec>(key, MemberForm::kOmitEmpty);
  m.skip = [](const R& in) { return IsEmptyValue(in.*M); };
  return m;
}

// Marks a member table whose record refuses members it does not list (ErrUnknownMember, at the
// member's pointer) instead of ignoring them.
struct RefuseUnknownMembers {};

// A record's member table, in writing order.
template <class R>
class LenientMembers {
 public:
  static constexpr std::size_t kMaxMembers = 64;

  LenientMembers(RefuseUnknownMembers, std::initializer_list<LenientMember<R>> members)
      : LenientMembers(members) {
    refuse_unknown_ = true;
  }

  LenientMembers(std::initializer_list<LenientMember<R>> members) : members_(members) {
    if (members_.size() > kMaxMembers) std::abort();
    Index();
  }

  // A table that begins with members made elsewhere (those of a base every extending record
  // lists first) and goes on with more.
  LenientMembers(std::vector<LenientMember<R>> head, std::initializer_list<LenientMember<R>> more)
      : members_(std::move(head)) {
    members_.insert(members_.end(), more.begin(), more.end());
    if (members_.size() > kMaxMembers) std::abort();
    Index();
  }

  const std::vector<LenientMember<R>>& members() const { return members_; }

  Status Read(const LenientValue& in, R& out, const Path& at) const {
    if (in.is_null()) return Ok();
    if (in.kind() != Kind::kObject) return Fail(WrongKind(in, at));
    std::array<LenientValue, kMaxMembers> last{};
    std::array<bool, kMaxMembers> seen{};
    if (in.has_first()) {
      std::size_t next = 0;  // the key after the one matched last
      for (LenientValue m = in.First();; m = m.Next()) {
        // A name written as the key after the one matched last is that key: what the search
        // from there finds first (an ASCII key folds to ASCII, and so does the name).
        const std::string_view raw = m.RawName();
        const bool as_next =
            next < members_.size() && ascii_[next] && !m.name_escaped() && raw == members_[next].key;
        int k = as_next ? static_cast<int>(next) : internal::MatchKey(folded_, raw, m.name_escaped(), next);
        if (k >= 0) next = static_cast<std::size_t>(k) + 1;
        if (k < 0 && refuse_unknown_) {
          return Fail(LenientErrorAt(ErrUnknownMember(), Path(at, m.Name())));
        }
        if (k >= 0) {
          last[static_cast<std::size_t>(k)] = m;
          seen[static_cast<std::size_t>(k)] = true;
        }
        if (!m.has_next()) break;
      }
    }
    for (std::size_t k = 0; k < members_.size(); ++k) {
      if (!seen[k]) continue;
      Status s = members_[k].read(last[k], out, Path(at, members_[k].key));
      if (!s) return s;
    }
    return Ok();
  }

  Status Write(std::string& out, const R& in) const {
    out.push_back('{');
    bool first = true;
    for (const LenientMember<R>& m : members_) {
      if (m.skip &&
          (m.form == MemberForm::kThreeState || m.form == MemberForm::kWhenTrue ||
           m.form == MemberForm::kOmitEmpty) &&
          m.skip(in)) {
        continue;
      }
      if (!first) out.push_back(',');
      first = false;
      out.append(m.prefix);
      Status s = m.write(out, in);
      if (!s) return s;
    }
    out.push_back('}');
    return Ok();
  }

 private:
  void Index() {
    for (const LenientMember<R>& m : members_) {
      folded_.push_back(m.folded);
      ascii_.push_back(
          std::none_of(m.key.begin(), m.key.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }));
    }
  }

  std::vector<LenientMember<R>> members_;
  std::vector<std::string_view> folded_;
  std::vector<uint8_t> ascii_;  // per member, 1 where its key is ASCII
  bool refuse_unknown_ = false;
};

// Records: types with a static Members() table (of their own type or of a base they extend).
template <class R>
struct Lenient<R, std::enable_if_t<HasLenientMembers<R>::value>> {
  static Status Read(const LenientValue& in, R& out, const Path& at) {
    return R::Members().Read(in, out, at);
  }
  static Status Write(std::string& out, const R& in) { return R::Members().Write(out, in); }
};

// ---- Unions

// The text of member `name` of an object, which picks a union's branch: the name matched
// exactly (the last such member winning); ErrMissingDiscriminator when there is none (or the
// value is null), ErrInvalidDiscriminator when its value is not a text; JSON null reads as the
// empty text. A value that is not an object is ErrWrongType.
Result<std::string> Discriminator(const LenientValue& document, std::string_view name);
// The same over document bytes.
Result<std::string> Discriminator(std::string_view document, std::string_view name,
                                  const LenientLimits& limits = {});

template <class U>
struct LenientBranch {
  std::string_view value;    // the discriminator's text that picks it
  std::int64_t version = 0;  // non-zero: the "schemaVersion" that picks it among equal texts
  // A second text for the branch before it ("lxc" after "qemu"): not counted again on writing.
  bool same_as_previous = false;
  bool (*present)(const U& in) = nullptr;
  void (*clear)(U& out) = nullptr;
  // Reads the whole object into a new branch record and attaches it to `out` (on failure only
  // when attach_on_failure says so).
  Status (*read)(const LenientValue& in, U& out, const Path& at, bool attach_on_failure) = nullptr;
  Status (*write)(std::string& out, const U& in) = nullptr;
};

template <auto M>
auto Branch(std::string_view value, std::int64_t version = 0) {
  using U = typename internal::MemberPointer<decltype(M)>::Record;
  using RefT = typename internal::MemberPointer<decltype(M)>::Type;
  using B = std::remove_reference_t<decltype(*std::declval<RefT>())>;
  LenientBranch<U> b;
  b.value = value;
  b.version = version;
  b.present = [](const U& in) { return static_cast<bool>(in.*M); };
  b.clear = [](U& out) { (out.*M).reset(); };
  b.read = [](const LenientValue& in, U& out, const Path& at, bool attach_on_failure) -> Status {
    if (Status c = in.Charge(sizeof(B)); !c) return c;
    B record{};
    Status s = Lenient<B>::Read(in, record, at);
    if (s || attach_on_failure) (out.*M).emplace(std::move(record));
    return s;
  };
  b.write = [](std::string& out, const U& in) -> Status { return Lenient<B>::Write(out, *(in.*M)); };
  return b;
}
// Another text that picks the branch declared just before.
template <auto M>
auto AlsoBranch(std::string_view value) {
  auto b = Branch<M>(value);
  b.same_as_previous = true;
  return b;
}

template <class U>
struct LenientUnion {
  using ErrorFn = const Error& (*)();
  std::string_view discriminator;  // empty: `select` picks the branch
  std::vector<LenientBranch<U>> branches;
  ErrorFn unknown = nullptr;      // no branch has the discriminator's text
  ErrorFn invalid = nullptr;      // writing without exactly one present branch
  ErrorFn bad_version = nullptr;  // a versioned text without a matching "schemaVersion"
  // Picks the branch (an index of `branches`) without a discriminator.
  std::size_t (*select)(const LenientValue& in) = nullptr;
  // The branch read is attached even when reading it failed (else the union keeps its state).
  bool attach_on_failure = true;
  // All branches are cleared before one is read.
  bool clear_before_read = true;
  // The other branches are cleared once one was read.
  bool clear_others_on_success = false;
};

namespace internal {
template <class U>
Status ReadUnion(const LenientUnion<U>& u, const LenientValue& in, U& out, const Path& at) {
  std::size_t chosen = u.branches.size();
  if (u.select) {
    if (in.kind() != Kind::kObject && !in.is_null()) return Fail(WrongKind(in, at));
    chosen = u.select(in);
  } else {
    Result<std::string> d = Discriminator(in, u.discriminator);
    if (!d) return Fail(LenientErrorAt(d.error(), at));
    // A case variant of the discriminator naming another text would land in the branch's own
    // discriminator member: the record would then say another branch than the one it is.
    if (!FoldedVariantsAgree(in, u.discriminator, *d)) {
      return Fail(LenientErrorAt(ErrInvalidDiscriminator(), at));
    }
    if (u.clear_before_read) {
      for (const LenientBranch<U>& b : u.branches) b.clear(out);
    }
    bool versioned = false;
    for (std::size_t i = 0; i < u.branches.size(); ++i) {
      if (u.branches[i].value != *d) continue;
      if (u.branches[i].version != 0) {
        versioned = true;
        continue;
      }
      chosen = i;
      break;
    }
    if (chosen == u.branches.size() && versioned) {
      LenientValue sv = in;
      Result<int64_t> version = Fail(u.bad_version());
      if (FindFolded(in, "schemaVersion", &sv) && sv.kind() == Kind::kNumber) {
        version = ExactInt64Number(sv.NumberText());
      }
      if (version) {
        for (std::size_t i = 0; i < u.branches.size(); ++i) {
          if (u.branches[i].value == *d && u.branches[i].version == *version) chosen = i;
        }
      }
      if (chosen == u.branches.size()) return Fail(LenientErrorAt(u.bad_version(), at));
    }
    if (chosen == u.branches.size()) return Fail(LenientErrorAt(u.unknown(), at));
  }
  Status s = u.branches[chosen].read(in, out, at, u.attach_on_failure);
  if (s && u.clear_others_on_success) {
    std::size_t own = chosen;
    while (own > 0 && u.branches[own].same_as_previous) --own;
    for (std::size_t i = 0; i < u.branches.size(); ++i) {
      if (i != own && !u.branches[i].same_as_previous) u.branches[i].clear(out);
    }
  }
  return s;
}
}  // namespace internal

// The one present branch of a union written as its object, or the union's own error when none
// or several are present.
template <class U>
Status One(const LenientUnion<U>& u, std::string& out, const U& in) {
  const LenientBranch<U>* present = nullptr;
  for (const LenientBranch<U>& b : u.branches) {
    if (!b.present(in)) continue;
    if (b.same_as_previous) continue;
    if (present) return Fail(u.invalid());
    present = &b;
  }
  if (!present) return Fail(u.invalid());
  return present->write(out, in);
}

template <class U>
struct Lenient<U, std::enable_if_t<HasLenientUnion<U>::value>> {
  static Status Read(const LenientValue& in, U& out, const Path& at) {
    return internal::ReadUnion(U::Union(), in, out, at);
  }
  static Status Write(std::string& out, const U& in) { return One(U::Union(), out, in); }
};

// ---- Documents

template <class T>
Status ReadLenient(const LenientValue& in, T& out) {
  return Lenient<T>::Read(in, out, Path());
}

template <class T>
Status DecodeLenient(std::string_view text, T& out, const LenientLimits& limits = {}) {
  Result<LenientDocument> doc = LenientDocument::Parse(text, limits);
  if (!doc) return Fail(doc.error());
  return Lenient<T>::Read(doc->root(), out, Path());
}

template <class T>
Result<T> DecodeLenient(std::string_view text, const LenientLimits& limits = {}) {
  T out{};
  Status s = DecodeLenient(text, out, limits);
  if (!s) return Fail(s.error());
  return out;
}

template <class T>
Status EncodeCanonicalAppend(std::string& out, const T& in) {
  internal::SecretPlaces secrets;
  Status s = Lenient<T>::Write(out, in);
  if (s) secrets.Fill(out);
  return s;
}

template <class T>
Result<std::string> EncodeCanonical(const T& in) {
  std::string out;
  Status s = EncodeCanonicalAppend(out, in);
  if (!s) return Fail(s.error());
  return out;
}

}  // namespace kiv::json
