#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/context/context.h"
#include "clients/aitasks/model.h"
#include "clients/taskdiagnostics/taskdiagnostics.h"

namespace kiv::clients::aitasks::model {
namespace {

using taskdiagnostics::Row;

constexpr int64_t kW = 100;
constexpr int64_t kH = 50;

// A completed response around `output` items, with extra top-level members.
std::string Envelope(const std::string& output, const std::string& extra = "") {
  return R"({"id":"resp_1","status":"completed",)" + extra + R"("output":[)" + output + "]}";
}
std::string Call(const std::string& actions, const std::string& extra = "") {
  return R"({"type":"computer_call","call_id":"call_1",)" + extra + R"("actions":[)" + actions + "]}";
}
std::string Click(int x, int y, const std::string& extra = "") {
  return R"({"type":"click","x":)" + std::to_string(x) + R"(,"y":)" + std::to_string(y) + extra + "}";
}
std::string Repeat(const std::string& item, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += (i ? "," : "") + item;
  return s;
}

struct Parsed {
  Result<Response> result;
  std::vector<Row> rows;
};

Parsed Parse(const std::string& body, int64_t w = kW, int64_t h = kH) {
  auto rows = std::make_shared<std::vector<Row>>();
  auto ctx = taskdiagnostics::NewContext(Context::Background(), [rows](const Row& row) { rows->push_back(row); });
  Parsed p{parseCompute(ctx, body, w, h), {}};
  p.rows = *rows;
  return p;
}

// The one validation row of a failed parse (unknown-key rows aside).
const Row* Rejection(const Parsed& p) {
  const Row* found = nullptr;
  for (const auto& row : p.rows) {
    if (row.unknown_key) continue;
    EXPECT_EQ(found, nullptr) << "two rejections recorded";
    found = &row;
  }
  return found;
}

enum class Want { kUnrecognized, kFiltered };

TEST(ModelParseCompute, RefusalTable) {
  struct Case {
    const char* what;
    std::string body;
    Want error;
    uint64_t stage, rule, field;
  } cases[] = {
      {"not JSON", "{", Want::kUnrecognized, 5, 1, 0},
      {"not an object", "[1]", Want::kUnrecognized, 5, 1, 0},
      {"status incomplete", R"({"id":"r","status":"incomplete","output":[]})", Want::kUnrecognized, 6, 4, 2},
      {"status missing", R"({"id":"r","output":[]})", Want::kUnrecognized, 6, 4, 2},
      {"error member", Envelope("", R"("error":{"code":"x"},)"), Want::kUnrecognized, 6, 4, 4},
      {"incomplete details", Envelope("", R"("incomplete_details":{},)"), Want::kUnrecognized, 6, 4, 5},
      {"id with LF", R"({"id":"a\nb","status":"completed"})", Want::kUnrecognized, 6, 3, 1},
      {"id a number", R"({"id":7,"status":"completed"})", Want::kUnrecognized, 6, 3, 1},
      {"output an object", R"({"id":"r","status":"completed","output":{}})", Want::kUnrecognized, 6, 3, 3},
      {"filtered one level down in an item",
       Envelope(R"({"type":"message","content_filter_results":{"hate":{"filtered":true}}})"), Want::kFiltered, 6, 7, 3},
      {"filtered holding a string", Envelope(R"({"type":"message","content_filter_results":{"hate":{"filtered":"yes"}}})"),
       Want::kUnrecognized, 6, 3, 3},
      {"item filter results not an object", Envelope(R"({"type":"message","content_filter_results":[]})"),
       Want::kUnrecognized, 6, 3, 3},
      {"content_filters null", Envelope("", R"("content_filters":null,)"), Want::kUnrecognized, 6, 3, 60},
      {"content_filters blocked", Envelope("", R"("content_filters":[{"blocked":true}],)"), Want::kFiltered, 6, 7, 60},
      {"content_filters holding a number", Envelope("", R"("content_filters":[1],)"), Want::kUnrecognized, 6, 3, 60},
      {"top filter results a list", Envelope("", R"("content_filter_results":[],)"), Want::kUnrecognized, 6, 3, 19},
      {"top filter results nested block",
       Envelope("", R"("content_filter_results":{"a":{"content_filter_results":{"b":{"blocked":true}}}},)"),
       Want::kFiltered, 6, 7, 19},
      {"prompt filter results filtered", Envelope("", R"("prompt_filter_results":[{"x":{"filtered":true}}],)"),
       Want::kFiltered, 6, 7, 59},
      {"prompt filter results a string", Envelope("", R"("prompt_filter_results":"x",)"), Want::kUnrecognized, 6, 3, 59},
      {"refusal item", Envelope(R"({"type":"refusal","refusal":"no"})"), Want::kUnrecognized, 7, 5, 6},
      {"two computer calls", Envelope(Call(Click(1, 1)) + "," + Call(Click(1, 1))), Want::kUnrecognized, 10, 6, 3},
      {"call id missing", Envelope(R"({"type":"computer_call","actions":[]})"), Want::kUnrecognized, 7, 3, 11},
      {"call status in progress", Envelope(Call("", R"("status":"in_progress",)")), Want::kUnrecognized, 7, 4, 2},
      {"33 actions", Envelope(Call(Repeat(Click(1, 1), 33))), Want::kUnrecognized, 8, 3, 12},
      {"click at x = width", Envelope(Call(Click(kW, 0))), Want::kUnrecognized, 8, 3, 20},
      {"click at y = height", Envelope(Call(Click(0, kH))), Want::kUnrecognized, 8, 3, 21},
      {"click at x = -1", Envelope(Call(Click(-1, 0))), Want::kUnrecognized, 8, 3, 20},
      {"click x 1.0", Envelope(Call(R"({"type":"click","x":1.0,"y":1})")), Want::kUnrecognized, 8, 3, 20},
      {"click without y", Envelope(Call(R"({"type":"click","x":1})")), Want::kUnrecognized, 8, 3, 21},
      {"click button back", Envelope(Call(Click(1, 1, R"(,"button":"back")"))), Want::kUnrecognized, 8, 3, 22},
      {"click keys SHIFT", Envelope(Call(Click(1, 1, R"(,"keys":["SHIFT"])"))), Want::kUnrecognized, 8, 5, 25},
      {"scroll too far", Envelope(Call(R"({"type":"scroll","x":1,"y":1,"scroll_x":0,"scroll_y":32768})")),
       Want::kUnrecognized, 8, 3, 24},
      {"scroll x missing", Envelope(Call(R"({"type":"scroll","x":1,"y":1,"scroll_y":3})")), Want::kUnrecognized, 8, 3, 23},
      {"type empty text", Envelope(Call(R"({"type":"type","text":""})")), Want::kUnrecognized, 8, 3, 16},
      {"type text too long", Envelope(Call(R"({"type":"type","text":")" + std::string(4097, 'a') + "\"}")),
       Want::kUnrecognized, 8, 3, 16},
      {"keypress CTRL twice", Envelope(Call(R"({"type":"keypress","keys":["CTRL","ctrl"]})")), Want::kUnrecognized, 8, 3, 25},
      {"keypress unknown key", Envelope(Call(R"({"type":"keypress","keys":["HYPER"]})")), Want::kUnrecognized, 8, 3, 25},
      {"keypress no keys", Envelope(Call(R"({"type":"keypress","keys":[]})")), Want::kUnrecognized, 8, 3, 25},
      {"keypress 17 keys", Envelope(Call(R"({"type":"keypress","keys":[)" +
                                         Repeat("\"A\"", 0) + R"("A","B","C","D","E","F","G","H","I","J","K","L","M","N","O","P","Q"]})")),
       Want::kUnrecognized, 8, 3, 25},
      {"drag one point", Envelope(Call(R"({"type":"drag","path":[{"x":1,"y":1}]})")), Want::kUnrecognized, 8, 3, 26},
      {"drag point not an object", Envelope(Call(R"({"type":"drag","path":[{"x":1,"y":1},3]})")), Want::kUnrecognized, 8, 3,
       26},
      {"drag point without y", Envelope(Call(R"({"type":"drag","path":[{"x":1,"y":1},{"x":2}]})")), Want::kUnrecognized, 8, 2,
       21},
      {"drag point outside", Envelope(Call(R"({"type":"drag","path":[{"x":1,"y":1},{"x":2,"y":50}]})")),
       Want::kUnrecognized, 8, 3, 21},
      {"nine checks",
       Envelope(Call("", R"("pending_safety_checks":[)" + Repeat(R"({"id":"a"})", 9) + "],")), Want::kUnrecognized, 9, 3, 14},
      {"check not an object", Envelope(Call("", R"("pending_safety_checks":[1],)")), Want::kUnrecognized, 9, 3, 14},
      {"check without id", Envelope(Call("", R"("pending_safety_checks":[{"code":"c"}],)")), Want::kUnrecognized, 9, 2, 1},
      {"check ids repeat", Envelope(Call("", R"("pending_safety_checks":[{"id":"a"},{"id":"a"}],)")), Want::kUnrecognized, 9,
       3, 1},
      {"check id with NUL", Envelope(Call("", R"("pending_safety_checks":[{"id":"a\u0000"}],)")), Want::kUnrecognized, 9, 3,
       1},
      {"check code too long",
       Envelope(Call("", R"("pending_safety_checks":[{"id":"a","code":")" + std::string(129, 'c') + "\"}],")),
       Want::kUnrecognized, 9, 3, 27},
      {"checks an object", Envelope(Call("", R"("pending_safety_checks":{},)")), Want::kUnrecognized, 9, 3, 14},
      {"message from the user", Envelope(R"({"type":"message","role":"user","content":[]})"), Want::kUnrecognized, 7, 3, 8},
      {"message with a refusal part",
       Envelope(R"({"type":"message","role":"assistant","content":[{"type":"refusal","refusal":"no"}]})"),
       Want::kUnrecognized, 7, 3, 8},
      {"output_text item a number", Envelope(R"({"type":"output_text","text":5})"), Want::kUnrecognized, 7, 3, 16},
      {"candidate too long", Envelope(R"({"type":"output_text","text":")" + std::string(4097, 't') + "\"}"),
       Want::kUnrecognized, 7, 3, 16},
  };
  for (const auto& c : cases) {
    auto p = Parse(c.body);
    ASSERT_FALSE(p.result) << c.what;
    if (c.error == Want::kFiltered) {
      EXPECT_TRUE(p.result.error().SameAs(ErrContentFiltered())) << c.what;
    } else {
      EXPECT_TRUE(p.result.error().SameAs(ErrUnrecognizedResponse())) << c.what;
    }
    const Row* row = Rejection(p);
    ASSERT_NE(row, nullptr) << c.what;
    EXPECT_EQ(row->event, 32u) << c.what;
    EXPECT_EQ(row->fields.Stage, c.stage) << c.what;
    EXPECT_EQ(row->fields.Rule, c.rule) << c.what;
    EXPECT_EQ(row->fields.Field, c.field) << c.what;
  }
}

TEST(ModelParseCompute, ObservationDetails) {
  auto p = Parse(Envelope(Call(R"({"type":"keypress","keys":["CTRL","ctrl"]})")));
  ASSERT_NE(Rejection(p), nullptr);
  EXPECT_EQ(Rejection(p)->fields.KeyCategory, 2u);
  EXPECT_EQ(Rejection(p)->fields.ActionType, 6u);
  EXPECT_EQ(Rejection(p)->fields.ItemType, 3u);

  p = Parse(Envelope(Call(R"({"type":"click","x":1})")));
  EXPECT_TRUE(Rejection(p)->fields.Missing);
  EXPECT_FALSE(Rejection(p)->fields.Present);

  p = Parse(Envelope(Call(R"({"type":"click","x":1,"y":null})")));
  EXPECT_TRUE(Rejection(p)->fields.Null);
  EXPECT_EQ(Rejection(p)->fields.ActualType, 1u);
  EXPECT_EQ(Rejection(p)->fields.ExpectedType, 4u);

  p = Parse(Envelope(R"({"type":"reasoning"},{"type":"refusal"})", R"("error":5,)"));
  const auto& f = Rejection(p)->fields;
  EXPECT_EQ(f.Stage, 6u);
  EXPECT_EQ(f.OutputCount, 2u);
  EXPECT_EQ(f.ReasoningCount, 1u);
  EXPECT_EQ(f.ModelStatus, 1u);
  EXPECT_EQ(f.ExpectedType, 1u);

  p = Parse(Envelope(Call(Click(1, 1)), ""), 4097, 10);
  EXPECT_EQ(Rejection(p)->fields.Stage, 6u);
  EXPECT_EQ(Rejection(p)->fields.Field, 3u);
  EXPECT_TRUE(Rejection(p)->fields.Missing);
}

TEST(ModelParseCompute, Accepted) {
  // An unknown action type between two clicks is skipped; wheel is the middle button.
  auto p = Parse(Envelope(Call(Click(1, 2) + R"(,{"type":"hover","x":1},)" + Click(kW - 1, kH - 1, R"(,"button":"wheel","keys":[])"))));
  ASSERT_TRUE(p.result);
  EXPECT_TRUE(p.rows.empty());
  ASSERT_EQ(p.result->Actions.size(), 2u);
  EXPECT_EQ(p.result->Actions[0].Button, "left");
  EXPECT_EQ(p.result->Actions[1].Button, "middle");
  EXPECT_EQ(p.result->Actions[1].X, kW - 1);
  EXPECT_EQ(p.result->ID, "resp_1");
  EXPECT_EQ(p.result->CallID, "call_1");

  EXPECT_EQ(Parse(Envelope(Call(Repeat(Click(1, 1), 32)))).result->Actions.size(), 32u);

  std::string path;
  for (int i = 0; i < 256; ++i) path += (i ? "," : "") + std::string(R"({"x":3,"y":4})");
  auto drag = Parse(Envelope(Call(R"({"type":"drag","path":[)" + path + "]}")));
  ASSERT_TRUE(drag.result);
  EXPECT_EQ(drag.result->Actions[0].Path.size(), 256u);

  auto keys = Parse(Envelope(Call(R"({"type":"keypress","keys":["ctrl","Return","cmd"]},{"type":"wait"},{"type":"screenshot"},)"
                                  R"({"type":"type","text":"hi"},{"type":"scroll","x":0,"y":0,"scroll_x":-32767,"scroll_y":32767})")));
  ASSERT_TRUE(keys.result);
  ASSERT_EQ(keys.result->Actions.size(), 5u);
  EXPECT_EQ(keys.result->Actions[0].Keys, (std::vector<Key>{2, 13, 4}));
  EXPECT_EQ(keys.result->Actions[3].Text, "hi");
  EXPECT_EQ(keys.result->Actions[4].ScrollX, -32767);

  // A single "action" member, and checks kept in order.
  auto single = Parse(Envelope(R"({"type":"computer_call","call_id":"c","action":)" + Click(5, 5) +
                               R"(,"pending_safety_checks":[{"id":"b","code":null,"message":"m"},{"id":"a","code":"k"}]})"));
  ASSERT_TRUE(single.result);
  EXPECT_EQ(single.result->Actions.size(), 1u);
  EXPECT_EQ(single.result->Checks, (std::vector<SafetyCheck>{{"b", "", "m"}, {"a", "k", ""}}));

  // "detected" alone passes, and prompt_filter_results null passes.
  EXPECT_TRUE(Parse(Envelope(R"({"type":"message","content_filter_results":{"x":{"detected":true,"filtered":false}}})",
                             R"("prompt_filter_results":null,)"))
                  .result);
}

TEST(ModelParseCompute, Candidate) {
  EXPECT_EQ(Parse(Envelope("")).result->Candidate, "The model ended this turn without computer actions.");
  auto msg = R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"done"},{"type":"output_text","text":"really"}]})";
  EXPECT_EQ(Parse(Envelope(msg)).result->Candidate, "done\nreally");
  EXPECT_EQ(Parse(Envelope(std::string(msg) + "," + Call(Click(1, 1)))).result->Candidate, "");
  EXPECT_EQ(Parse(Envelope(R"({"type":"output_text","text":"  "})", R"("output_text":"from top",)")).result->Candidate,
            "from top");
}

TEST(ModelParseCompute, UnknownTopLevelMemberReportedOnce) {
  auto p = Parse(Envelope("", R"("novel_member":1,"usage":{},)"));
  ASSERT_TRUE(p.result);
  ASSERT_EQ(p.rows.size(), 1u);
  EXPECT_EQ(p.rows[0].unknown_key, "novel_member");
}

TEST(ModelParseJudge, Verdicts) {
  auto judge = [](const std::string& text) {
    std::string escaped;
    for (char c : text) {
      if (c == '"' || c == '\\') escaped += '\\';
      escaped += c;
    }
    return ParseJudge(Envelope(R"({"type":"output_text","text":")" + escaped + "\"}"));
  };
  auto ok = judge(R"({"verdict":"complete","reason":"the window is closed"})");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->Complete);
  EXPECT_EQ(ok->Reason, "the window is closed");
  auto no = judge(R"(  {"verdict":"incomplete","reason":"r","extra":1} )");
  ASSERT_TRUE(no);
  EXPECT_FALSE(no->Complete);
  for (const char* bad : {R"(Sure: {"verdict":"complete","reason":"r"})", R"({"verdict":"Complete","reason":"r"})",
                          R"({"verdict":"complete","reason":""})", R"({"verdict":"complete"})", "complete"}) {
    auto got = judge(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(got.error().SameAs(ErrUnrecognizedResponse())) << bad;
  }
  EXPECT_FALSE(ParseJudge(Envelope(Call(""))));
  auto filtered = ParseJudge(Envelope("", R"("content_filters":[{"blocked":true}],)"));
  ASSERT_FALSE(filtered);
  EXPECT_TRUE(filtered.error().SameAs(ErrContentFiltered()));
  EXPECT_TRUE(Is(filtered.error(), ErrUnrecognizedResponse()));
}

}  // namespace
}  // namespace kiv::clients::aitasks::model
