#include "base/json/lenient.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock/thread_time_testing.h"

namespace kiv::json {
namespace {

struct Inner {
  Field<std::string> mode;
  Field<int64_t> depth;
  bool operator==(const Inner&) const = default;
  static const LenientMembers<Inner>& Members() {
    static const LenientMembers<Inner> table{
        ThreeState<&Inner::mode>("mode"),
        ThreeState<&Inner::depth>("depth"),
    };
    return table;
  }
};

struct Rec {
  std::string name;
  Field<std::string> folder;  // always written
  Field<bool> flag;
  Field<int64_t> count;
  Field<Inner> inner;
  std::vector<std::string> tags;
  Field<std::vector<std::string>> list;
  Field<std::map<std::string, std::string>> env;
  double zoom = 0;
  bool repair = false;
  int64_t plain_int = 0;
  bool operator==(const Rec&) const = default;
  static const LenientMembers<Rec>& Members() {
    static const LenientMembers<Rec> table{
        Plain<&Rec::name>("name"),
        ThreeStateAlways<&Rec::folder>("folderId"),
        ThreeState<&Rec::flag>("flag"),
        ThreeState<&Rec::count>("count"),
        ThreeState<&Rec::inner>("inner"),
        Plain<&Rec::tags>("tags"),
        ThreeState<&Rec::list>("list"),
        ThreeState<&Rec::env>("env"),
        Plain<&Rec::zoom>("zoom"),
        WhenTrue<&Rec::repair>("repair_required"),
        Plain<&Rec::plain_int>("plainInt"),
    };
    return table;
  }
};

std::string Encode(const Rec& r) {
  Result<std::string> out = EncodeCanonical(r);
  EXPECT_TRUE(out.has_value());
  return out ? *out : std::string();
}

// The three states through read and write, with the member's two writing marks, in one table.
TEST(LenientRecord, ThreeStatesReadAndWrite) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      // absent: left out when omitted-when-absent, null when always written
      {R"({})", R"({"name":"","folderId":null,"tags":[],"zoom":0,"plainInt":0})"},
      // explicit null stays null, with white space around the token
      {R"({"flag": null ,"folderId":  null})",
       R"({"name":"","folderId":null,"flag":null,"tags":[],"zoom":0,"plainInt":0})"},
      // false, 0, "" and [] are values and are written
      {R"({"flag":false,"count":0,"folderId":"","list":[]})",
       R"({"name":"","folderId":"","flag":false,"count":0,"tags":[],"list":[],"zoom":0,"plainInt":0})"},
      // the text "null" is a text, not the null
      {R"({"folderId":"null"})", R"({"name":"","folderId":"null","tags":[],"zoom":0,"plainInt":0})"},
      // a nested record: empty, with a null member
      {R"({"inner":{}})", R"({"name":"","folderId":null,"inner":{},"tags":[],"zoom":0,"plainInt":0})"},
      {R"({"inner":{"mode":null}})",
       R"({"name":"","folderId":null,"inner":{"mode":null},"tags":[],"zoom":0,"plainInt":0})"},
      // exact integers in any form
      {R"({"count":32.0,"plainInt":1.5e1})",
       R"({"name":"","folderId":null,"count":32,"tags":[],"zoom":0,"plainInt":15})"},
      // written only when true
      {R"({"repair_required":false})", R"({"name":"","folderId":null,"tags":[],"zoom":0,"plainInt":0})"},
      {R"({"repair_required":true})",
       R"({"name":"","folderId":null,"tags":[],"zoom":0,"repair_required":true,"plainInt":0})"},
      // map keys sorted by bytes
      {R"({"env":{"LC_ALL":"C","LANG":"en"}})",
       R"({"name":"","folderId":null,"tags":[],"env":{"LANG":"en","LC_ALL":"C"},"zoom":0,"plainInt":0})"},
      // a double in its shortest form
      {R"({"zoom":1.50})", R"({"name":"","folderId":null,"tags":[],"zoom":1.5,"plainInt":0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Rec r;
    ASSERT_TRUE(DecodeLenient(c.in, r)) << c.in;
    std::string out = Encode(r);
    EXPECT_EQ(out, c.out);
    // The canonical form reads back to the same record and writes the same bytes again.
    Rec again;
    ASSERT_TRUE(DecodeLenient(out, again));
    EXPECT_EQ(Encode(again), out);
  }
}

TEST(LenientRecord, AlwaysWrittenAbsentComesBackAsNull) {
  Rec r;
  ASSERT_TRUE(r.folder.is_absent());
  Rec back;
  ASSERT_TRUE(DecodeLenient(Encode(r), back));
  EXPECT_TRUE(back.folder.is_null());
  EXPECT_TRUE(back.flag.is_absent());
}

TEST(LenientRecord, LenientReadingRules) {
  struct Case {
    const char* what;
    std::string in;
    std::string name;
  };
  const Case cases[] = {
      {"names match without regard to case", R"({"NAME":"a"})", "a"},
      {"the later duplicate wins", R"({"name":"a","Name":"b"})", "b"},
      {"the later duplicate wins over an earlier bad value", R"({"name":5,"name":"c"})", "c"},
      {"unknown members are ignored", R"({"other":{"deep":[1,2,{}]},"name":"d"})", "d"},
      {"simple case folding beyond ASCII: KELVIN SIGN folds to k",
       "{\"\xE2\x84\xAA\":1,\"na\\u006de\":\"e\"}", "e"},
      {"invalid UTF-8 becomes U+FFFD", "{\"name\":\"a\xFF" "b\"}", "a\xEF\xBF\xBD" "b"},
      {"a truncated sequence becomes U+FFFD", "{\"name\":\"\xE2\x82\"}", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"an escaped lone surrogate becomes U+FFFD", R"({"name":"x\ud800y"})", "x\xEF\xBF\xBDy"},
      {"a surrogate pair stays", R"({"name":"\ud83d\ude00"})", "\xF0\x9F\x98\x80"},
      {"null leaves a plain text as it was", R"({"name":null})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rec r;
    Status s = DecodeLenient(c.in, r);
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(r.name, c.name);
  }
  // Folding beyond ASCII: U+017F LATIN SMALL LETTER LONG S folds to s.
  struct K {
    Field<std::string> settings;
    static const LenientMembers<K>& Members() {
      static const LenientMembers<K> t{ThreeState<&K::settings>("settings")};
      return t;
    }
  };
  K k;
  ASSERT_TRUE(DecodeLenient("{\"\xC5\xBF" "ettings\":\"x\"}", k));
  EXPECT_EQ(k.settings.value(), "x");
}

// Wherever a member stands, it is read into its own field: in table order, reversed, turned
// around, between unknown members, and with a later duplicate of another case (which wins).
TEST(LenientRecord, MembersAreFoundInAnyOrder) {
  const std::vector<std::string> members = {
      R"("name":"n")",  R"("folderId":"f")", R"("flag":true)", R"("count":3)",  R"("inner":{"depth":2,"mode":"m"})",
      R"("tags":["t"])", R"("list":["l"])", R"("env":{"k":"v"})", R"("zoom":1.5)", R"("repair_required":true)",
      R"("plainInt":7)"};
  Rec want;
  ASSERT_TRUE(DecodeLenient("{" + members[0] + "," + members[1] + "," + members[2] + "," + members[3] + "," +
                                members[4] + "," + members[5] + "," + members[6] + "," + members[7] + "," +
                                members[8] + "," + members[9] + "," + members[10] + "}",
                            want));
  ASSERT_EQ(want.name, "n");
  ASSERT_EQ(want.plain_int, 7);
  ASSERT_TRUE(want.repair);
  auto join = [](const std::vector<std::string>& parts) {
    std::string out = "{";
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "," : "") + parts[i];
    return out + "}";
  };
  std::vector<std::string> reversed(members.rbegin(), members.rend());
  std::vector<std::string> turned(members.begin() + 6, members.end());
  turned.insert(turned.end(), members.begin(), members.begin() + 6);
  std::vector<std::string> between;
  for (const std::string& m : reversed) {
    between.push_back(R"("other":1)");
    between.push_back(m);
  }
  std::vector<std::string> duplicate = reversed;
  duplicate.insert(duplicate.begin() + 2, R"("PLAININT":8)");
  duplicate.push_back(R"("NAME":"n")");
  const std::vector<std::pair<const char*, std::vector<std::string>>> orders = {
      {"reversed", reversed}, {"turned around", turned}, {"between unknown members", between}};
  for (const auto& [what, order] : orders) {
    SCOPED_TRACE(what);
    Rec r;
    ASSERT_TRUE(DecodeLenient(join(order), r));
    EXPECT_EQ(r, want);
  }
  Rec r;
  ASSERT_TRUE(DecodeLenient(join(duplicate), r));
  Rec changed = want;
  changed.plain_int = 8;
  EXPECT_EQ(r, changed);
}

TEST(LenientRecord, TypeMismatchesAreErrorsWithTheirPointer) {
  struct Case {
    const char* in;
    const Error& err;
    const char* pointer;
  };
  const Case cases[] = {
      {R"({"name":5})", ErrWrongType(), "/name"},
      {R"({"flag":"true"})", ErrWrongType(), "/flag"},
      {R"({"tags":"a"})", ErrWrongType(), "/tags"},
      {R"({"tags":["a",1]})", ErrWrongType(), "/tags/1"},
      {R"({"inner":[]})", ErrWrongType(), "/inner"},
      {R"({"inner":{"depth":1.5}})", ErrNotIntegral(), "/inner/depth"},
      {R"({"count":"5"})", ErrNotNumber(), "/count"},
      {R"({"plainInt":null})", ErrNotNumber(), "/plainInt"},
      {R"({"env":{"LANG":1}})", ErrWrongType(), "/env/LANG"},
      {R"([])", ErrWrongType(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Rec r;
    Status s = DecodeLenient(c.in, r);
    ASSERT_FALSE(s);
    EXPECT_TRUE(Is(s.error(), c.err)) << s.error().Text();
    const std::string* p = ErrorPointer(s.error());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(*p, c.pointer);
  }
  Rec r;
  Status s = DecodeLenient(R"({"name":5})", r);
  EXPECT_EQ(s.error().Text(), "json: wrong type: number");
  // Exact-integer errors keep their own text.
  s = DecodeLenient(R"({"count":1e-1})", r);
  EXPECT_EQ(s.error().Text(), "JSON number is not mathematically integral");
}

TEST(LenientRecord, SyntaxIsStillRefused) {
  struct Case {
    std::string in;
    const Error& err;
  };
  const Case cases[] = {
      {"", ErrSyntax()},
      {"{\"name\":}", ErrSyntax()},
      {"{} x", ErrTrailingData()},
      {"\xEF\xBB\xBF{}", ErrByteOrderMark()},
      {"{\"name\":\"\\ud800\\u12\"}", ErrSyntax()},
      {"{\xFF:1}", ErrSyntax()},
  };
  for (const Case& c : cases) {
    Rec r;
    Status s = DecodeLenient(c.in, r);
    ASSERT_FALSE(s) << c.in;
    EXPECT_TRUE(Is(s.error(), c.err)) << c.in << ": " << s.error().Text();
  }
}

TEST(LenientRecord, WriterEscapes) {
  Rec r;
  r.name = "<a>&\xE2\x80\xA8\xE2\x80\xA9\"\\\n\x01";
  EXPECT_EQ(Encode(r), "{\"name\":\"\\u003ca\\u003e\\u0026\\u2028\\u2029\\\"\\\\\\n\\u0001\","
                       "\"folderId\":null,\"tags\":[],\"zoom\":0,\"plainInt\":0}");
}

TEST(ExactInt64, FormsAndBoundaries) {
  struct Case {
    const char* in;
    int64_t want;
  };
  const Case ok[] = {
      {"15", 15},
      {"15.0", 15},
      {"1.5e1", 15},
      {"1.50E+1", 15},
      {"1500e-2", 15},
      {"-0", 0},
      {"0.000e-10000", 0},
      {"0e10000", 0},
      {"-0.0", 0},
      {" 7 ", 7},
      {"1e2", 100},
      {"1E2", 100},
      {"100e-2", 1},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"922337203685477580.7e1", INT64_MAX},
      {"92233720368547758070e-1", INT64_MAX},
      {"1e18", 1000000000000000000},
      {"1e10000e", 0},  // never reached: not JSON (checked below)
  };
  for (const Case& c : ok) {
    if (std::string_view(c.in) == "1e10000e") continue;
    SCOPED_TRACE(c.in);
    Result<int64_t> v = ExactInt64(c.in);
    ASSERT_TRUE(v) << v.error().Text();
    EXPECT_EQ(*v, c.want);
  }
  struct Bad {
    const char* in;
    const char* text;
  };
  const Bad bad[] = {
      {"1.5", "JSON number is not mathematically integral"},
      {"1e-1", "JSON number is not mathematically integral"},
      {"15e-1", "JSON number is not mathematically integral"},
      {"9223372036854775808", "integer out of int64 range"},
      {"-9223372036854775809", "integer out of int64 range"},
      {"1e19", "integer out of int64 range"},
      {"1e20", "integer out of int64 range"},
      {"0.1e20", "integer out of int64 range"},
      {"1e10001", "integer exponent out of range"},
      {"1e-10001", "integer exponent out of range"},
      {"0e10001", "integer exponent out of range"},
      {"1e99999999999", "integer exponent out of range"},
      {"\"5\"", "not a JSON number"},
      {"null", "not a JSON number"},
      {"true", "not a JSON number"},
      {"[1]", "not a JSON number"},
      {"{}", "not a JSON number"},
      {"1 2", "not one JSON number"},
      {"1 x", "not one JSON number"},
      {"1,", "not one JSON number"},
  };
  for (const Bad& c : bad) {
    SCOPED_TRACE(c.in);
    Result<int64_t> v = ExactInt64(c.in);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().Text(), c.text);
  }
  // Not JSON at all: the reader's own error, unchanged.
  for (const char* in : {"", "+1", ".5", "1.", "1e", "-"}) {
    Result<int64_t> v = ExactInt64(in);
    ASSERT_FALSE(v) << in;
    EXPECT_TRUE(Is(v.error(), ErrSyntax())) << in << ": " << v.error().Text();
  }
  // The two texts that the grammar never lets through, from number texts directly.
  EXPECT_EQ(ExactInt64Number("1e2e3").error().Text(), "invalid JSON integer");
  EXPECT_EQ(ExactInt64Number(".e1").error().Text(), "invalid integer coefficient");
  EXPECT_EQ(ExactInt64Number("1x").error().Text(), "invalid integer coefficient");
}

struct A {
  std::string mode;
  bool operator==(const A&) const = default;
  static const LenientMembers<A>& Members() {
    static const LenientMembers<A> t{Plain<&A::mode>("mode")};
    return t;
  }
};
struct B {
  std::string mode;
  int64_t schema_version = 0;
  bool operator==(const B&) const = default;
  static const LenientMembers<B>& Members() {
    static const LenientMembers<B> t{Plain<&B::mode>("mode"),
                                     Plain<&B::schema_version>("schemaVersion")};
    return t;
  }
};
const Error& ErrUnknownAB() {
  static const Error e = Error::New("unknown AB branch");
  return e;
}
const Error& ErrBadVersion() {
  static const Error e = Error::New("invalid version");
  return e;
}
struct AB {
  Ref<A> a;
  Ref<B> b1;
  Ref<B> b2;
  static const LenientUnion<AB>& Union() {
    static const LenientUnion<AB> u{
        "mode",
        {Branch<&AB::a>("a"), Branch<&AB::b1>("b", 1), Branch<&AB::b2>("b", 2)},
        ErrUnknownAB,
        ErrInvalidUnionState,
        ErrBadVersion,
    };
    return u;
  }
};

TEST(LenientUnion, BranchByDiscriminatorAndVersion) {
  struct Case {
    const char* in;
    int branch;  // 0 a, 1 b1, 2 b2, -1 error
    const char* err;
  };
  const Case cases[] = {
      {R"({"mode":"a"})", 0, nullptr},
      {R"({"mode":"b","schemaVersion":1})", 1, nullptr},
      {R"({"mode":"b","SCHEMAVERSION":2.0})", 2, nullptr},
      {R"({"mode":"b","schemaVersion":3})", -1, "invalid version"},
      {R"({"mode":"b","schemaVersion":"2"})", -1, "invalid version"},
      {R"({"mode":"b"})", -1, "invalid version"},
      {R"({"mode":"A"})", -1, "unknown AB branch"},
      {R"({"mode":null})", -1, "unknown AB branch"},
      {R"({"mode":""})", -1, "unknown AB branch"},
      {R"({"mode":5})", -1, "invalid discriminator"},
      {R"({"mode":{}})", -1, "invalid discriminator"},
      {R"({"MODE":"a"})", -1, "missing discriminator"},
      {R"({})", -1, "missing discriminator"},
      {R"(null)", -1, "missing discriminator"},
      {R"({"mode":"x","mode":"a"})", 0, nullptr},
      // A case variant that the branch would read as its own "mode" must say the same text.
      {R"({"mode":"a","Mode":"a"})", 0, nullptr},
      {R"({"mode":"a","MODE":"b","schemaVersion":1})", -1, "invalid discriminator"},
      {R"({"MODE":"b","mode":"a"})", -1, "invalid discriminator"},
      {R"({"mode":"a","MODE":null})", -1, "invalid discriminator"},
      {R"({"mode":"a","MODE":5})", -1, "invalid discriminator"},
      {R"({"mode":"a","\u004dode":"x"})", -1, "invalid discriminator"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    AB u;
    u.b2.emplace();  // a branch set before never survives a decode that reads the discriminator
    Status s = DecodeLenient(c.in, u);
    if (c.branch < 0) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(static_cast<bool>(u.a), c.branch == 0);
    EXPECT_EQ(static_cast<bool>(u.b1), c.branch == 1);
    EXPECT_EQ(static_cast<bool>(u.b2), c.branch == 2);
  }
  AB a;
  ASSERT_FALSE(DecodeLenient("[1]", a));
}

TEST(LenientUnion, OneWritesTheSinglePresentBranch) {
  AB u;
  EXPECT_EQ(EncodeCanonical(u).error().Text(), "invalid union state");
  u.a.emplace().mode = "a";
  EXPECT_EQ(*EncodeCanonical(u), R"({"mode":"a"})");
  u.b1.emplace();
  EXPECT_EQ(EncodeCanonical(u).error().Text(), "invalid union state");
}

TEST(LenientUnion, DiscriminatorOverBytes) {
  EXPECT_EQ(*Discriminator(R"({"type":"x","type":"y"})", "type"), "y");
  EXPECT_EQ(*Discriminator(R"({"type":null})", "type"), "");
  EXPECT_EQ(Discriminator(R"({"Type":"x"})", "type").error().Text(), "missing discriminator");
  EXPECT_EQ(Discriminator(R"({"type":true})", "type").error().Text(), "invalid discriminator");
  EXPECT_TRUE(Is(Discriminator(R"("x")", "type").error(), ErrWrongType()));
  EXPECT_TRUE(Is(Discriminator(R"({)", "type").error(), ErrSyntax()));
}

// Hostile documents cost what their size says, and their depth is bounded.
// The wire-record member types: unsigned integers, byte strings, raw values, optional values,
// and members left out when empty.
struct Wire {
  std::uint64_t big = 0;
  std::uint8_t small = 0;
  Bytes blob;
  Raw raw;
  Ref<Inner> inner;
  Ref<std::string> when;
  std::string note;
  std::vector<std::int64_t> list;
  bool operator==(const Wire&) const = default;
  static const LenientMembers<Wire>& Members() {
    static const LenientMembers<Wire> table{
        Plain<&Wire::big>("big"),          Plain<&Wire::small>("small"),
        OmitEmpty<&Wire::blob>("blob"),    OmitEmpty<&Wire::raw>("raw"),
        OmitEmpty<&Wire::inner>("inner"),  Plain<&Wire::when>("when"),
        OmitEmpty<&Wire::note>("note"),    OmitEmpty<&Wire::list>("list"),
    };
    return table;
  }
};

TEST(LenientWireMembers, EmptyMembersAreLeftOutAndTheRestRoundTrip) {
  Wire empty;
  EXPECT_EQ(*EncodeCanonical(empty), R"({"big":0,"small":0,"when":null})");
  Wire full;
  full.big = 18446744073709551615u;
  full.small = 255;
  full.blob = Bytes{std::byte{0xff}, std::byte{0}};
  full.raw.bytes = R"({"a": [1, "<"]})";  // copied through as written
  full.inner.emplace();
  full.when.emplace("t");
  full.note = "n";
  full.list = {0};
  const std::string want =
      R"({"big":18446744073709551615,"small":255,"blob":"/wA=","raw":{"a": [1, "<"]},)"
      R"("inner":{},"when":"t","note":"n","list":[0]})";
  Result<std::string> bytes = EncodeCanonical(full);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, want);
  Result<Wire> back = DecodeLenient<Wire>(*bytes);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_TRUE(*back == full);
  EXPECT_EQ(*EncodeCanonical(*back), *bytes);
}

TEST(LenientWireMembers, ReadingRules) {
  struct Case {
    std::string text;
    std::string_view error;  // empty: reads
  } cases[] = {
      {R"({"big":18446744073709551615})", ""},
      {R"({"big":1.8446744073709551615e19})", "json: number out of range"},
      {R"({"big":18446744073709551616})", "json: number out of range"},
      {R"({"big":-1})", "json: number out of range"},
      {R"({"big":2e1})", ""},
      {R"({"big":null})", "not a JSON number"},
      {R"({"small":256})", "json: number out of range"},
      {R"({"small":"1"})", "not a JSON number"},
      {R"({"blob":"/wA"})", "invalid base64"},
      {R"({"blob":"/w A="})", "invalid base64"},
      {R"({"blob":5})", "json: wrong type: number"},
      {R"({"blob":null,"raw":null,"inner":null,"when":null})", ""},
      {R"({"when":5})", "json: wrong type: number"},
  };
  for (const Case& c : cases) {
    Result<Wire> w = DecodeLenient<Wire>(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(w) << c.text << ": " << w.error().Text();
    } else {
      ASSERT_FALSE(w) << c.text;
      EXPECT_EQ(w.error().Text(), c.error) << c.text;
    }
  }
  Wire w = *DecodeLenient<Wire>(R"({"big":20,"raw":null,"inner":null,"blob":"AA=="})");
  EXPECT_EQ(w.big, 20u);
  EXPECT_EQ(w.raw.bytes, "null");  // a raw value is what was written, null included
  EXPECT_FALSE(w.inner);
  EXPECT_EQ(w.blob, Bytes{std::byte{0}});
}

TEST(LenientWireMembers, RawMustBeOneValueToBeWritten) {
  for (std::string_view bad : {"{", "1 2", "nul", "\"a"}) {
    Wire w;
    w.raw.bytes = std::string(bad);
    Result<std::string> b = EncodeCanonical(w);
    ASSERT_FALSE(b) << bad;
    EXPECT_TRUE(Is(b.error(), ErrInvalidRaw())) << bad;
  }
}

struct Closed {
  std::string a;
  static const LenientMembers<Closed>& Members() {
    static const LenientMembers<Closed> table{RefuseUnknownMembers{}, {Plain<&Closed::a>("a")}};
    return table;
  }
};

TEST(LenientRecord, ATableMayRefuseUnknownMembers) {
  Result<Closed> ok = DecodeLenient<Closed>(R"({"A":"x","a":"y"})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->a, "y");
  Result<Closed> extra = DecodeLenient<Closed>(R"({"a":"x","b\u0031":1})");
  ASSERT_FALSE(extra);
  EXPECT_TRUE(Is(extra.error(), ErrUnknownMember()));
  ASSERT_NE(ErrorPointer(extra.error()), nullptr);
  EXPECT_EQ(*ErrorPointer(extra.error()), "/b1");
}

TEST(LenientRecord, RepairTextReplacesOnlyWhatIsNotUtf8) {
  EXPECT_EQ(RepairText("\"a\xff\" \xc3\xa9"), "\"a\xef\xbf\xbd\" \xc3\xa9");
  EXPECT_EQ(RepairText(R"("\ud800x\ud83d\ude00")"), R"("\ufffdx\ud83d\ude00")");
}

TEST(LenientHostile, DepthIsBounded) {
  std::string deep(200000, '[');
  deep += std::string(200000, ']');
  Rec r;
  Status s = DecodeLenient(deep, r);
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrTooDeep()));
  // Deep inside an ignored member too.
  std::string inner = "{\"x\":" + std::string(129, '[') + std::string(129, ']') + "}";
  s = DecodeLenient(inner, r);
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrTooDeep()));
  std::string ok = "{\"x\":" + std::string(126, '[') + std::string(126, ']') + "}";
  EXPECT_TRUE(DecodeLenient(ok, r));
  LenientLimits small;
  small.max_bytes = 10;
  s = DecodeLenient(std::string(11, ' '), r, small);
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrTooLarge()));
}

// The lists of a document are held to max_list_elements elements together (65,536 unless set;
// 0 lifts the limit), the elements of nested lists counting as well as their parent's.
TEST(LenientHostile, ListLengthIsBounded) {
  auto list = [](std::size_t n, const char* element) {
    std::string text = "[";
    for (std::size_t i = 0; i < n; ++i) text += std::string(i ? "," : "") + element;
    return text + "]";
  };
  struct Case {
    std::string text;
    std::size_t limit;  // max_list_elements
    bool ok;
  };
  const Case cases[] = {
      {list(65536, "1"), 65536, true},
      {list(65537, "1"), 65536, false},
      {list(1, "[1,2,3]"), 4, true},
      {list(4, "[1,2,3]"), 16, true},
      {list(4, "[1,2,3]"), 15, false},
      {list(4, "[1,2,3,4,5]"), 4, false},
      {list(5, "[]"), 4, false},
      {"[" + list(3, "1") + "," + list(3, "1") + "]", 8, true},
      {"[" + list(3, "1") + "," + list(3, "1") + "]", 7, false},
      {list(70000, "1"), 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 24) + " limit " + std::to_string(c.limit));
    LenientLimits limits;
    limits.max_list_elements = c.limit;
    std::vector<Raw> out;
    Status s = DecodeLenient(c.text, out, limits);
    EXPECT_EQ(static_cast<bool>(s), c.ok) << (s ? "" : s.error().Text());
    if (!s) {
      EXPECT_TRUE(Is(s.error(), ErrTooLarge()));
    }
  }
  std::vector<Raw> out;
  EXPECT_TRUE(Is(DecodeLenient(list(65537, "{}"), out).error(), ErrTooLarge()));
}

// Every object read as a map is held to the same count of members, refused the same way at its
// first member too many before any member is read; duplicate names count as members. Records
// are not maps: their unknown members cost nothing and are not counted.
TEST(LenientHostile, MapSizeIsBounded) {
  auto map = [](std::size_t n, bool same_name) {
    std::string text = "{";
    for (std::size_t i = 0; i < n; ++i) {
      text += (i ? ",\"" : "\"") + (same_name ? std::string("k") : std::to_string(i)) + "\":1";
    }
    return text + "}";
  };
  struct Case {
    std::string text;
    std::size_t limit;  // max_list_elements
    std::size_t size;   // the map read, or 0 when refused
    const char* err;
  };
  const Case cases[] = {
      {map(65536, false), 65536, 65536, ""},
      {map(65537, false), 65536, 0, "json: document too large at byte "},
      {map(65537, true), 65536, 0, "json: document too large at byte "},
      {map(65536, true), 65536, 1, ""},
      {R"({"a":1,"b":2,"c":3})", 2, 0, "json: document too large at byte 13"},
      {R"({"a":1,"b":2})", 2, 2, ""},
      {map(70000, false), 0, 70000, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 24) + " limit " + std::to_string(c.limit));
    LenientLimits limits;
    limits.max_list_elements = c.limit;
    std::map<std::string, std::int64_t> out;
    Status s = DecodeLenient(c.text, out, limits);
    EXPECT_EQ(static_cast<bool>(s), c.size != 0) << (s ? "" : s.error().Text());
    if (s) {
      EXPECT_EQ(out.size(), c.size);
    } else {
      EXPECT_TRUE(Is(s.error(), ErrTooLarge()));
      EXPECT_EQ(s.error().Text().rfind(c.err, 0), 0u) << s.error().Text();
      EXPECT_TRUE(out.empty());
    }
  }
  // The first member too many, where the list's first element too many would be reported.
  std::map<std::string, std::int64_t> out;
  const std::string big = map(65537, false);
  EXPECT_EQ(DecodeLenient(big, out).error().Text(),
            "json: document too large at byte " + std::to_string(big.find("\"65536\"")));
  // A map nested in a record, and a record with as many unknown members as it likes.
  Rec r;
  EXPECT_TRUE(Is(DecodeLenient("{\"env\":" + map(65537, false) + "}", r).error(), ErrTooLarge()));
  EXPECT_TRUE(DecodeLenient(map(70000, false), r));
}

// Elements are counted over all lists of a document together and members over all of its
// objects read as maps together, each count against the same limit, so spreading tiny values over
// many lists or maps buys nothing. A refusal names the byte of the first element or member too
// many. A record's own members are not map members.
TEST(LenientHostile, ElementsAndMembersAreCountedOverTheWholeDocument) {
  auto strings = [](std::size_t n) {
    std::string text = "[";
    for (std::size_t i = 0; i < n; ++i) text += std::string(i ? "," : "") + "\"\"";
    return text + "]";
  };
  auto map = [](std::size_t from, std::size_t n) {
    std::string text = "{";
    for (std::size_t i = from; i < from + n; ++i) text += (i > from ? ",\"" : "\"") + std::to_string(i) + "\":1";
    return text + "}";
  };
  using Lists = std::vector<std::vector<std::int64_t>>;
  using Maps = std::vector<std::map<std::string, std::int64_t>>;
  auto as_rec = [](const std::string& t, const LenientLimits& l) {
    Rec r;
    return DecodeLenient(t, r, l);
  };
  auto as_lists = [](const std::string& t, const LenientLimits& l) {
    Lists v;
    return DecodeLenient(t, v, l);
  };
  auto as_maps = [](const std::string& t, const LenientLimits& l) {
    Maps v;
    return DecodeLenient(t, v, l);
  };
  const std::string two_lists = "{\"tags\":" + strings(32768) + ",\"list\":" + strings(32768) + "}";
  const std::string two_lists_over = "{\"tags\":" + strings(32768) + ",\"list\":" + strings(32769) + "}";
  const std::string two_maps = "[" + map(0, 32768) + "," + map(32768, 32768) + "]";
  // 70,000 elements: of 40-byte strings (2.9 MB, room for one element per 32 bytes) and of empty
  // ones (210 KB, where the cap itself holds).
  const std::string long_elements = [] {
    std::string text = "{\"tags\":[";
    for (std::size_t i = 0; i < 70000; ++i) text += std::string(i ? "," : "") + "\"" + std::string(40, 'x') + "\"";
    return text + "]}";
  }();
  const std::string short_elements = "{\"tags\":" + strings(70000) + "}";
  const std::string two_maps_over = "[" + map(0, 32768) + "," + map(32768, 32769) + "]";
  struct Case {
    std::string text;
    std::size_t limit;  // max_list_elements
    std::function<Status(const std::string&, const LenientLimits&)> decode;
    std::size_t at;  // the byte of the refusal; npos: accepted
  };
  const std::size_t ok = std::string::npos;
  const Case cases[] = {
      // Two lists of a record, exactly at the cap and one past it.
      {R"({"tags":["a","b"],"list":["c","d","e"]})", 5, as_rec, ok},
      {R"({"tags":["a","b"],"list":["c","d","e"]})", 4, as_rec, 34},
      {two_lists, 65536, as_rec, ok},
      {two_lists_over, 65536, as_rec, two_lists_over.size() - 4},
      // Nested lists: the outer list's elements and the inner ones', in the order they begin.
      {"[[1,2],[3,4]]", 6, as_lists, ok},
      {"[[1,2],[3,4]]", 5, as_lists, 10},
      {"[[1,2],[3,4]]", 4, as_lists, 8},
      {"[[],[],[],[],[]]", 4, as_lists, 13},
      // Two maps: their members together, apart from the list's elements holding them.
      {R"([{"a":1,"b":2},{"c":3}])", 3, as_maps, ok},
      {R"([{"a":1,"b":2},{"c":3}])", 2, as_maps, 16},
      {R"([{"a":1,"b":2},{"c":3,"d":4}])", 3, as_maps, 22},
      {two_maps, 65536, as_maps, ok},
      {two_maps_over, 65536, as_maps, two_maps_over.rfind("\"65536\"")},
      // A record's members are not counted; a list under an unknown member is.
      {R"({"tags":["a"],"x":1,"y":2,"z":3})", 1, as_rec, ok},
      {R"({"tags":["a"],"x":[1]})", 1, as_rec, 19},
      {"[" + map(0, 40000) + "," + map(40000, 40000) + "]", 0, as_maps, ok},
      // A large document of longer elements has room in proportion to its size.
      {long_elements, 65536, as_rec, ok},
      {short_elements, 65536, as_rec, 9 + 65536 * 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 32) + " limit " + std::to_string(c.limit));
    LenientLimits limits;
    limits.max_list_elements = c.limit;
    Status s = c.decode(c.text, limits);
    EXPECT_EQ(static_cast<bool>(s), c.at == ok) << (s ? "" : s.error().Text());
    if (!s && c.at != ok) {
      EXPECT_TRUE(Is(s.error(), ErrTooLarge()));
      EXPECT_EQ(s.error().Text(), "json: document too large at byte " + std::to_string(c.at));
    }
  }
}

// A record of about 4 KB, however short its text.
struct Big {
  std::array<char, 4000> pad{};
  int64_t n = 0;
  bool operator==(const Big&) const = default;
  static const LenientMembers<Big>& Members() {
    static const LenientMembers<Big> table{Plain<&Big::n>("n")};
    return table;
  }
};

// What the records read from a document hold is counted as they are made (here the list's room
// and each record held by pointer) and bounded by 16 times the text, 1 MiB at least: the element
// count does not decide, the text each element has to its record does.
TEST(LenientHostile, DecodedRecordsAreBoundedByTheirSizeNotTheirCount) {
  auto list = [](std::size_t n, const std::string& element) {
    std::string text = "[";
    for (std::size_t i = 0; i < n; ++i) text += (i ? "," : "") + element;
    return text + "]";
  };
  const std::size_t each = sizeof(Ref<Big>) + sizeof(Big);
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {list(200, "{}"), true},    // 0.8 MB of records: within the floor
      {list(300, "{}"), false},   // 1.2 MB
      {list(2000, R"({"x":")" + std::string(300, 'x') + R"("})"), true},   // 13 times its text
      {list(2000, R"({"x":")" + std::string(200, 'x') + R"("})"), false},  // 19 times
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.text.size()) + " bytes of text");
    Result<LenientDocument> doc = LenientDocument::Parse(c.text, {});
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->max_decoded_bytes(), std::max(kMinDecodedBytes, kDecodedBytesPerTextByte * c.text.size()));
    std::vector<Ref<Big>> out;
    Status s = ReadLenient(doc->root(), out);
    ASSERT_EQ(static_cast<bool>(s), c.ok) << (s ? "" : s.error().Text());
    EXPECT_LE(doc->decoded_bytes(), doc->max_decoded_bytes());
    if (s) {
      EXPECT_EQ(doc->decoded_bytes(), doc->root().size() * each);
    } else {
      EXPECT_TRUE(Is(s.error(), ErrTooLarge()));
      // Refused at the record that would pass the budget, every one before it counted.
      EXPECT_GT(doc->decoded_bytes() + each, doc->max_decoded_bytes());
    }
  }
}

// The least of three decodes, so that a busy machine's pauses do not count as the reader's cost.
double SecondsToDecode(const std::string& text) {
  double least = 0;
  for (int i = 0; i < 3; ++i) {
    // The decoding thread's own processor time, so that a loaded machine does not add to it.
    const double start = kiv::testing::ThreadSeconds();
    Rec r;
    Status s = DecodeLenient(text, r);
    EXPECT_TRUE(s) << s.error().Text();
    const double took = kiv::testing::ThreadSeconds() - start;
    least = i == 0 ? took : std::min(least, took);
  }
  return least;
}

std::string ManyMembers(std::size_t n, bool same_name) {
  std::string text = "{";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) text += ',';
    text += same_name ? "\"name\":\"v\"" : "\"m" + std::to_string(i) + "\":1";
  }
  return text + "}";
}

// Doubling a document roughly doubles its cost: no member count, repetition or string length
// makes reading grow faster than the text.
TEST(LenientHostile, CostFollowsSize) {
  struct Shape {
    const char* what;
    std::string (*make)(std::size_t n);
  };
  const Shape shapes[] = {
      {"unknown members", [](std::size_t n) { return ManyMembers(n, false); }},
      {"one member repeated", [](std::size_t n) { return ManyMembers(n, true); }},
      {"names that fold beyond ASCII",
       [](std::size_t n) {
         std::string text = "{";
         for (std::size_t i = 0; i < n; ++i) {
           text += std::string(i ? "," : "") + "\"N\u00c4ME" + std::to_string(i) + "\":1,\"\u212aind\":2";
         }
         return text + "}";
       }},
      {"a long string", [](std::size_t n) { return "{\"name\":\"" + std::string(n * 16, 'a') + "\"}"; }},
      {"a long escaped string",
       [](std::size_t n) {
         std::string s = "{\"name\":\"";
         for (std::size_t i = 0; i < n; ++i) s += "\\u00e9\\ud800";
         return s + "\"}";
       }},
      {"invalid UTF-8", [](std::size_t n) { return "{\"name\":\"" + std::string(n * 8, '\xFF') + "\"}"; }},
      {"long number", [](std::size_t n) { return "{\"count\":1." + std::string(n * 8, '0') + "}"; }},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.what);
    const std::size_t n = 20000;
    double small = SecondsToDecode(shape.make(n));
    double large = SecondsToDecode(shape.make(n * 8));
    // Eight times the text in well under 64 times the time (a quadratic reader takes 64x).
    EXPECT_LT(large, small * 24 + 0.05) << small << " " << large;
  }
}

TEST(LenientHostile, LongNumberExponentLimits) {
  // 10000 zero digits scaled down by 10000 places is 1; one more place is a fraction.
  std::string one = "1" + std::string(10000, '0') + "e-10000";
  EXPECT_EQ(*ExactInt64(one), 1);
  std::string frac = "1" + std::string(9999, '0') + "e-10000";
  EXPECT_EQ(ExactInt64(frac).error().Text(), "JSON number is not mathematically integral");
  std::string big = "1" + std::string(100000, '0');
  EXPECT_EQ(ExactInt64(big).error().Text(), "integer out of int64 range");
}

// Exact integers at the edges the reader's rule draws.
TEST(ExactInt64, EdgesOfTheScalingRule) {
  struct Case {
    const char* in;
    int64_t want;
    const char* err;  // null: want applies
  } cases[] = {
      {"92233720368547758070e-1", INT64_MAX, nullptr},
      {"-92233720368547758080e-1", INT64_MIN, nullptr},
      {"-9223372036854775809", 0, "integer out of int64 range"},
      {"1e0000000000000000000000001", 10, nullptr},
      {"0.0000000000000000000000001e25", 1, nullptr},
      {"1e19", 0, "integer out of int64 range"},
      {"0.1e20", 0, "integer out of int64 range"},
      {"0e-10001", 0, "integer exponent out of range"},
      {"1e2147483648", 0, "integer exponent out of range"},
      {"-0.0e-0", 0, nullptr},
      {"5 ", 5, nullptr},
      {"5 5", 0, "not one JSON number"},
      {"\"5\"", 0, "not a JSON number"},
      {"100e-3", 0, "JSON number is not mathematically integral"},
  };
  for (const Case& c : cases) {
    Result<int64_t> v = ExactInt64(c.in);
    if (c.err) {
      EXPECT_FALSE(v.has_value()) << c.in;
      if (!v) {
        EXPECT_EQ(v.error().Text(), c.err) << c.in;
      }
    } else {
      EXPECT_TRUE(v.has_value()) << c.in << ": " << (v ? "" : v.error().Text());
      if (v) {
        EXPECT_EQ(*v, c.want) << c.in;
      }
    }
  }
}

}  // namespace
}  // namespace kiv::json
