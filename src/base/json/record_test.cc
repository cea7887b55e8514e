#include "base/json/record.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/encoding/encoding.h"

namespace kiv::json {
namespace {

const Limits kLimits(1 << 16, 16, DepthRule{DepthRule::Scalars::kCount, DepthRule::Root::kLevel0});

struct Key {
  std::string id;
  Bytes key;
  static const Table<Key>& JsonTable() {
    static const Table<Key> table{{
        Required("id", &Key::id),
        Required("key", &Key::key),
    }};
    return table;
  }
  bool operator==(const Key&) const = default;
};

struct Profile {
  std::string name;
  int32_t port = 0;
  bool enabled = false;
  Field<std::string> label;  // left out when absent
  Field<int64_t> folder;     // always written
  Bytes raw;                 // numbers
  Key main;
  std::vector<Key> keys;
  Value extra;
  static const Table<Profile>& JsonTable() {
    static const Table<Profile> table{{
        Required("name", &Profile::name),
        Required("port", &Profile::port),
        Optional("enabled", &Profile::enabled, kOmitEmpty),
        Optional("label", &Profile::label, kOmitEmpty),
        Optional("folder", &Profile::folder),
        Optional("raw", &Profile::raw, kOmitEmpty | kBytesAsNumbers),
        Required("main", &Profile::main),
        Optional("keys", &Profile::keys, kOmitEmpty),
        Optional("extra", &Profile::extra, kOmitEmpty),
    }};
    return table;
  }
};

// The same members, unknown ones ignored.
struct LooseKey {
  std::string id;
  static const Table<LooseKey>& JsonTable() {
    static const Table<LooseKey> table{{Required("id", &LooseKey::id)}, UnknownMembers::kIgnore};
    return table;
  }
};

struct Folded {
  std::string name;
  Field<int64_t> count;
  static const Table<Folded>& JsonTable() {
    static const Table<Folded> table{{
                                         Required("name", &Folded::name),
                                         Optional("count", &Folded::count, kOmitEmpty),
                                     },
                                     UnknownMembers::kIgnore,
                                     NameMatch::kAsciiCaseInsensitive};
    return table;
  }
};

void ExpectFailure(const Result<Profile>& got, const Error& sentinel, const std::string& pointer) {
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), sentinel)) << got.error().Text();
  const std::string* at = ErrorPointer(got.error());
  ASSERT_NE(at, nullptr) << got.error().Text();
  EXPECT_EQ(*at, pointer);
  EXPECT_EQ(got.error().Text(), sentinel.Text() + " at \"" + pointer + "\"");
}

TEST(RecordTest, ReencodesByteForByte) {
  const char* texts[] = {
      R"({"name":"a","port":22,"folder":null,"main":{"id":"k","key":"AAECAw=="}})",
      R"({"name":"a","port":-1,"enabled":true,"label":"x","folder":7,"raw":[0,1,255],"main":{"id":"k","key":""},"keys":[{"id":"1","key":"QQ=="},{"id":"2","key":"QUI="}],"extra":{"z":[1.50,null]}})",
      R"({"name":"\u003c\n","port":0,"label":null,"folder":null,"main":{"id":"","key":"QUJD"}})",
      R"({"name":"","port":2147483647,"label":"","folder":-9223372036854775808,"main":{"id":"k","key":"AA=="},"extra":false})",
  };
  WriteOptions html;
  html.escape_html = true;
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    Result<Profile> p = DecodeRecord<Profile>(text, kLimits);
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    EXPECT_EQ(EncodeRecord(*p, html), text);
  }
}

TEST(RecordTest, DecodedMembers) {
  Result<Profile> p = DecodeRecord<Profile>(
      R"({"main":{"key":"AAEC","id":"m"},"port":443,"name":"n","raw":[9,8],)"
      R"("keys":[{"id":"a","key":"QQ=="}],"extra":[true]})",
      kLimits);
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  EXPECT_EQ(p->name, "n");
  EXPECT_EQ(p->port, 443);
  EXPECT_FALSE(p->enabled);
  EXPECT_EQ(p->main, (Key{"m", Bytes{std::byte{0}, std::byte{1}, std::byte{2}}}));
  EXPECT_EQ(p->raw, (Bytes{std::byte{9}, std::byte{8}}));
  ASSERT_EQ(p->keys.size(), 1u);
  EXPECT_EQ(p->keys[0], (Key{"a", Bytes{std::byte{'A'}}}));
  EXPECT_EQ(p->extra, Value(Array{true}));
  // Written back in table order, the absent "folder" as null.
  EXPECT_EQ(EncodeRecord(*p, WriteOptions{}),
            R"({"name":"n","port":443,"folder":null,"raw":[9,8],"main":{"id":"m","key":"AAEC"},)"
            R"("keys":[{"id":"a","key":"QQ=="}],"extra":[true]})");
}

TEST(RecordTest, ThreeStateMember) {
  struct Case {
    const char* label_json;  // null: member left out
    bool absent, null, value;
    const char* written;  // how the label is written back (null: left out)
  };
  const Case cases[] = {
      {nullptr, true, false, false, nullptr},
      {"null", false, true, false, "null"},
      {"\"\"", false, false, true, "\"\""},
      {"\"text\"", false, false, true, "\"text\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label_json ? c.label_json : "(absent)");
    std::string label = c.label_json ? std::string(",\"label\":") + c.label_json : "";
    std::string text = R"({"name":"n","port":1)" + label + R"(,"folder":null,"main":{"id":"","key":""}})";
    Result<Profile> p = DecodeRecord<Profile>(text, kLimits);
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    EXPECT_EQ(p->label.is_absent(), c.absent);
    EXPECT_EQ(p->label.is_null(), c.null);
    EXPECT_EQ(p->label.has_value(), c.value);
    EXPECT_EQ(p->label.present(), !c.absent);
    if (c.value) {
      EXPECT_EQ("\"" + p->label.value() + "\"", c.label_json);
    }
    std::string out = EncodeRecord(*p, WriteOptions{});
    EXPECT_EQ(out, text);
    EXPECT_EQ(out.find("\"label\"") != std::string::npos, c.written != nullptr);
  }
  // Made in code: the always-written member in each state.
  Profile p;
  p.main.id = "m";
  EXPECT_NE(EncodeRecord(p, WriteOptions{}).find(R"("folder":null)"), std::string::npos);
  p.folder = Field<int64_t>::Null();
  EXPECT_NE(EncodeRecord(p, WriteOptions{}).find(R"("folder":null)"), std::string::npos);
  p.folder.Set(0);
  EXPECT_NE(EncodeRecord(p, WriteOptions{}).find(R"("folder":0)"), std::string::npos);
  p.label.Set("");
  EXPECT_NE(EncodeRecord(p, WriteOptions{}).find(R"("label":"")"), std::string::npos);
  p.label.Clear();
  EXPECT_EQ(EncodeRecord(p, WriteOptions{}).find("label"), std::string::npos);
}

TEST(RecordTest, FailuresNameTheMember) {
  const std::string main = R"("main":{"id":"k","key":""})";
  struct Case {
    std::string name;
    std::string text;
    const Error* sentinel;
    std::string pointer;
  };
  const Case cases[] = {
      {"unknown_top", R"({"name":"n","port":1,"zz":1,)" + main + "}", &ErrUnknownMember(), "/zz"},
      {"unknown_nested", R"({"name":"n","port":1,"main":{"id":"k","key":"","x":0}})",
       &ErrUnknownMember(), "/main/x"},
      {"unknown_escaped_name", R"({"name":"n","port":1,"a/b~c":1,)" + main + "}",
       &ErrUnknownMember(), "/a~1b~0c"},
      {"unknown_case_differs", R"({"Name":"n","port":1,)" + main + "}", &ErrUnknownMember(), "/Name"},
      {"missing_top", R"({"port":1,)" + main + "}", &ErrMissingMember(), "/name"},
      {"missing_nested", R"({"name":"n","port":1,"main":{"id":"k"}})", &ErrMissingMember(), "/main/key"},
      {"missing_in_array", R"({"name":"n","port":1,)" + main + R"(,"keys":[{"id":"1","key":""},{"key":""}]})",
       &ErrMissingMember(), "/keys/1/id"},
      {"wrong_type_string", R"({"name":5,"port":1,)" + main + "}", &ErrWrongType(), "/name"},
      {"null_for_plain_member", R"({"name":null,"port":1,)" + main + "}", &ErrWrongType(), "/name"},
      {"wrong_type_bool", R"({"name":"n","port":1,"enabled":1,)" + main + "}", &ErrWrongType(), "/enabled"},
      {"wrong_type_record", R"({"name":"n","port":1,"main":[]})", &ErrWrongType(), "/main"},
      {"wrong_type_array", R"({"name":"n","port":1,)" + main + R"(,"keys":{}})", &ErrWrongType(), "/keys"},
      {"wrong_type_in_field", R"({"name":"n","port":1,"label":7,)" + main + "}", &ErrWrongType(), "/label"},
      {"not_an_object", "[]", &ErrWrongType(), ""},
      {"port_too_big", R"({"name":"n","port":2147483648,)" + main + "}", &ErrNumberRange(), "/port"},
      {"port_too_small", R"({"name":"n","port":-2147483649,)" + main + "}", &ErrNumberRange(), "/port"},
      {"port_fraction", R"({"name":"n","port":1.0,)" + main + "}", &ErrNotInteger(), "/port"},
      {"port_as_text", R"({"name":"n","port":"1",)" + main + "}", &ErrWrongType(), "/port"},
      {"folder_fraction", R"({"name":"n","port":1,"folder":1e3,)" + main + "}", &ErrNotInteger(), "/folder"},
      {"byte_too_big", R"({"name":"n","port":1,"raw":[1,256],)" + main + "}", &ErrNumberRange(), "/raw/1"},
      {"byte_negative", R"({"name":"n","port":1,"raw":[-1],)" + main + "}", &ErrNumberRange(), "/raw/0"},
      {"byte_fraction", R"({"name":"n","port":1,"raw":[0.5],)" + main + "}", &ErrNotInteger(), "/raw/0"},
      {"byte_text", R"({"name":"n","port":1,"raw":["1"],)" + main + "}", &ErrWrongType(), "/raw/0"},
      {"bytes_as_base64_where_numbers", R"({"name":"n","port":1,"raw":"AA==",)" + main + "}",
       &ErrWrongType(), "/raw"},
      {"bytes_as_numbers_where_base64", R"({"name":"n","port":1,"main":{"id":"k","key":[0]}})",
       &ErrWrongType(), "/main/key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectFailure(DecodeRecord<Profile>(c.text, kLimits), *c.sentinel, c.pointer);
  }
}

TEST(RecordTest, Base64IsStrict) {
  struct Case {
    const char* key;
    bool ok;
  };
  const Case cases[] = {
      {"QQ==", true},   {"QUI=", true},    {"QUJD", true},    {"", true},
      {"QQ", false},    {"QQ=", false},    {"QR==", false},   {"QUJ=", false},
      {"QQ==\n", false}, {" QQ==", false}, {"QU JD", false},  {"QUJD====", false},
      {"QQ==QQ==", false}, {"Q-==", false}, {"Q_==", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    Value doc = Object{{"id", "k"}, {"key", c.key}};
    Result<Key> k = FromValue<Key>(doc);
    if (c.ok) {
      ASSERT_TRUE(k.has_value()) << k.error().Text();
      EXPECT_EQ(encoding::Base64Encode(k->key), c.key);
    } else {
      ASSERT_FALSE(k.has_value());
      EXPECT_TRUE(Is(k.error(), encoding::ErrInvalidBase64())) << k.error().Text();
      ASSERT_NE(ErrorPointer(k.error()), nullptr);
      EXPECT_EQ(*ErrorPointer(k.error()), "/key");
    }
  }
}

TEST(RecordTest, UnknownMembersIgnoredWhereTheTableSaysSo) {
  Result<LooseKey> k = DecodeRecord<LooseKey>(R"({"x":[1,{}],"id":"a","y":null})", kLimits);
  ASSERT_TRUE(k.has_value()) << k.error().Text();
  EXPECT_EQ(k->id, "a");
  EXPECT_EQ(EncodeRecord(*k, WriteOptions{}), R"({"id":"a"})");
  // A known member still may not occur twice (a value made in code can hold that).
  Value twice = Object{{"id", "a"}, {"id", "b"}};
  Result<LooseKey> dup = FromValue<LooseKey>(twice);
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(Is(dup.error(), ErrDuplicateMember()));
}

TEST(RecordTest, CaseInsensitiveNames) {
  struct Case {
    std::string text;
    const Error* sentinel;  // null: accepted
    std::string pointer;
  };
  const Case cases[] = {
      {R"({"NAME":"x","Count":3})", nullptr, ""},
      {R"({"nAmE":"x"})", nullptr, ""},
      {R"({"name":"x","Name":"y"})", &ErrDuplicateMember(), "/Name"},
      {R"({"COUNT":1,"name":"x","count":2})", &ErrDuplicateMember(), "/count"},
      // Folded duplicates of members the table ignores are refused too.
      {R"({"name":"x","other":1,"OTHER":2})", &ErrDuplicateMember(), "/OTHER"},
      {R"({"count":1})", &ErrMissingMember(), "/name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Folded> f = DecodeRecord<Folded>(c.text, kLimits);
    if (!c.sentinel) {
      ASSERT_TRUE(f.has_value()) << f.error().Text();
      EXPECT_EQ(f->name, "x");
      continue;
    }
    ASSERT_FALSE(f.has_value());
    EXPECT_TRUE(Is(f.error(), *c.sentinel)) << f.error().Text();
    ASSERT_NE(ErrorPointer(f.error()), nullptr);
    EXPECT_EQ(*ErrorPointer(f.error()), c.pointer);
  }
  // Written with the table's spelling.
  Result<Folded> f = DecodeRecord<Folded>(R"({"COUNT":3,"Name":"x"})", kLimits);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->count.has_value() ? f->count.value() : -1, 3);
  EXPECT_EQ(EncodeRecord(*f, WriteOptions{}), R"({"name":"x","count":3})");
}

TEST(RecordTest, ReaderErrorsPassThrough) {
  Result<Profile> p = DecodeRecord<Profile>(R"({"name":"n","name":"m"})", kLimits);
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(Is(p.error(), ErrDuplicateMember()));
  p = DecodeRecord<Profile>("{} x", kLimits);
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(Is(p.error(), ErrTrailingData()));
}

TEST(RecordTest, CustomFieldFromLambdas) {
  // A member kept in a different C++ shape: an enum written as text.
  enum class Mode { kOff, kOn };
  struct Switch {
    Mode mode = Mode::kOff;
  };
  FieldSpec<Switch> mode;
  mode.name = "mode";
  mode.required = true;
  mode.decode = [](const Value& in, Switch& out, const Path& at) -> Status {
    const std::string* s = in.if_string();
    if (!s || (*s != "on" && *s != "off")) return Fail(ErrorAtPath(ErrWrongType(), at));
    out.mode = *s == "on" ? Mode::kOn : Mode::kOff;
    return Ok();
  };
  mode.encode = [](const Switch& in) { return Value(in.mode == Mode::kOn ? "on" : "off"); };
  const Table<Switch> table{{mode}};

  Switch s;
  ASSERT_TRUE(DecodeWithTable(table, Object{{"mode", "on"}}, s, Path()).has_value());
  EXPECT_EQ(s.mode, Mode::kOn);
  EXPECT_EQ(Encode(EncodeWithTable(table, s), WriteOptions{}), R"({"mode":"on"})");
  Status bad = DecodeWithTable(table, Object{{"mode", "dim"}}, s, Path());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(*ErrorPointer(bad.error()), "/mode");
}

struct Fixed {
  std::array<uint8_t, 4> digest{};
  static const Table<Fixed>& JsonTable() {
    static const Table<Fixed> table{{Optional("digest", &Fixed::digest, kOmitEmpty)}};
    return table;
  }
};

TEST(RecordTest, FixedArraysHoldExactlyTheirLength) {
  auto ok = DecodeRecord<Fixed>(R"({"digest":[1,2,3,255]})", kLimits);
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(ok->digest, (std::array<uint8_t, 4>{1, 2, 3, 255}));
  EXPECT_EQ(EncodeRecord(*ok, WriteOptions{}), R"({"digest":[1,2,3,255]})");
  for (const char* bad : {R"({"digest":[1,2,3]})", R"({"digest":[1,2,3,4,5]})", R"({"digest":[1,2,3,256]})",
                          R"({"digest":"AQIDBA=="})"}) {
    EXPECT_FALSE(DecodeRecord<Fixed>(bad, kLimits).has_value()) << bad;
  }
  // All zero counts as empty, so the member is left out.
  EXPECT_EQ(EncodeRecord(Fixed{}, WriteOptions{}), "{}");
}

struct Lease {
  std::optional<uint64_t> epoch;
  std::optional<std::string> note;  // left out when empty
  static const Table<Lease>& JsonTable() {
    static const Table<Lease> table{{
        Optional("epoch", &Lease::epoch),
        Optional("note", &Lease::note, kOmitEmpty),
    }};
    return table;
  }
};

TEST(RecordTest, OptionalMemberIsNullOrAValue) {
  struct Case {
    const char* text;
    std::optional<uint64_t> epoch;
    std::optional<std::string> note;
    const char* written;
  };
  const Case cases[] = {
      {R"({})", std::nullopt, std::nullopt, R"({"epoch":null})"},
      {R"({"epoch":null,"note":null})", std::nullopt, std::nullopt, R"({"epoch":null})"},
      {R"({"epoch":0,"note":""})", 0u, std::string(), R"({"epoch":0,"note":""})"},
      {R"({"epoch":18446744073709551615,"note":"n"})", UINT64_MAX, std::string("n"),
       R"({"epoch":18446744073709551615,"note":"n"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Lease> got = DecodeRecord<Lease>(c.text, kLimits);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->epoch, c.epoch);
    EXPECT_EQ(got->note, c.note);
    EXPECT_EQ(EncodeRecord(*got, WriteOptions{}), c.written);
  }
  // A value that was set is cleared by an explicit null.
  Lease held;
  held.epoch = 5;
  ASSERT_TRUE(DecodeWithTable(Lease::JsonTable(), Object{{"epoch", nullptr}}, held, Path()).has_value());
  EXPECT_FALSE(held.epoch.has_value());
  // The value itself is still checked.
  for (const char* bad : {R"({"epoch":-1})", R"({"epoch":"1"})", R"({"epoch":1.5})", R"({"note":7})"}) {
    Result<Lease> got = DecodeRecord<Lease>(bad, kLimits);
    ASSERT_FALSE(got.has_value()) << bad;
    ASSERT_NE(ErrorPointer(got.error()), nullptr) << bad;
  }
}

}  // namespace
}  // namespace kiv::json
