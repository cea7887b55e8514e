#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/encoding/encoding.h"
#include "clients/aitasks/model.h"
#include "clients/aitasks/png_testing.h"
#include "clients/aitasks/taskwire.h"

namespace kiv::clients::aitasks::model {
namespace {

using testing::GreyPNG;

Image Shot(int w = 8, int h = 6) { return Image{GreyPNG(w, h), w, h}; }

json::Value Body(const Result<std::string>& encoded) {
  EXPECT_TRUE(encoded);
  auto v = taskwire::Decode(encoded ? *encoded : "{}");
  EXPECT_TRUE(v);
  return v ? *v : json::Value();
}

ComputeRequest First(std::string os = "linux") {
  ComputeRequest r;
  r.Instruction = "open the editor";
  r.TargetOS = std::move(os);
  r.Image = Shot();
  return r;
}

ComputeRequest CallOutput() {
  ComputeRequest r;
  r.Image = Shot();
  r.PreviousResponseID = "resp_1";
  r.CallID = "call_1";
  return r;
}

TEST(ModelKeys, NamesAndSecondNames) {
  struct Case {
    const char* name;
    std::optional<Key> code;
  } cases[] = {
      {"ALT", 1},     {"PAUSE", 31}, {"F1", 32},      {"F12", 43},     {"A", 44},      {"z", 69},       {"0", 70},
      {"9", 79},      {"`", 80},     {"/", 90},       {"return", 13},  {"Return", 13}, {"ENTER", 13},   {"cmd", 4},
      {"CmD", 4},     {"META", 4},   {"super", 4},    {"windows", 4},  {"PAGEUP", 22}, {"pgup", 22},    {"PAGEDOWN", 23},
      {"PGDN", 23},   {"escape", 14}, {"option", 1},  {"control", 2},  {"ArrowLeft", 26}, {"F13", std::nullopt},
      {"", std::nullopt}, {"CTRL+A", std::nullopt}, {"ENTER ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseKey(c.name), c.code) << c.name;
}

TEST(ModelKeys, EveryCodeOneToNinetyHasAName) {
  std::set<Key> codes;
  std::string names = "ALT CTRL SHIFT META LALT RALT LCTRL RCTRL LSHIFT RSHIFT LMETA RMETA ENTER ESC TAB SPACE BACKSPACE "
                      "DELETE INSERT HOME END PGUP PGDN UP DOWN LEFT RIGHT CAPSLOCK NUMLOCK PRINTSCREEN PAUSE";
  size_t at = 0;
  Key expected = 1;
  while (at < names.size()) {
    size_t end = names.find(' ', at);
    if (end == std::string::npos) end = names.size();
    EXPECT_EQ(ParseKey(names.substr(at, end - at)), expected++) << names.substr(at, end - at);
    at = end + 1;
  }
  for (char c : std::string("`-=[]\\;',./")) codes.insert(*ParseKey(std::string(1, c)));
  EXPECT_EQ(*codes.begin(), 80);
  EXPECT_EQ(*codes.rbegin(), 90);
  EXPECT_EQ(codes.size(), 11u);
}

TEST(ModelEncodeCompute, FirstTurn) {
  auto body = Body(EncodeCompute(First("mac")));
  EXPECT_EQ(*body.Find("model")->if_string(), "gpt-6.1-sol");
  EXPECT_EQ(*body.Find("truncation")->if_string(), "auto");
  EXPECT_EQ(*(*body.Find("tools")->if_array())[0].Find("type")->if_string(), "computer");
  EXPECT_EQ(body.Find("previous_response_id"), nullptr);
  const auto& input = *body.Find("input")->if_array();
  ASSERT_EQ(input.size(), 1u);
  EXPECT_EQ(*input[0].Find("role")->if_string(), "user");
  const auto& content = *input[0].Find("content")->if_array();
  ASSERT_EQ(content.size(), 2u);
  const std::string& prompt = *content[0].Find("text")->if_string();
  EXPECT_EQ(prompt.rfind("OPERATING SYSTEM: MAC. Use Command-based shortcuts for macOS; prefer scroll bars or navigation "
                         "keys when scrolling fails.\n",
                         0),
            0u);
  EXPECT_TRUE(prompt.ends_with("\nTask: open the editor"));
  const std::string& url = *content[1].Find("image_url")->if_string();
  ASSERT_TRUE(url.starts_with("data:image/png;base64,"));
  auto png = encoding::Base64Decode(url.substr(22));
  ASSERT_TRUE(png);
  EXPECT_EQ(*png, Shot().PNG);
}

TEST(ModelEncodeCompute, TurnKindsRefused) {
  auto with = [](ComputeRequest r, auto change) {
    change(r);
    return EncodeCompute(r);
  };
  SafetyCheck check{"sc_1", "", ""};
  struct Case {
    const char* what;
    Result<std::string> got;
  } cases[] = {
      {"first turn, capitalised OS", with(First(), [](auto& r) { r.TargetOS = "Windows"; })},
      {"first turn, no instruction", with(First(), [](auto& r) { r.Instruction.clear(); })},
      {"first turn, instruction too long", with(First(), [](auto& r) { r.Instruction.assign(8193, 'x'); })},
      {"first turn with a call id", with(First(), [](auto& r) { r.CallID = "c"; })},
      {"first turn with an answer", with(First(), [](auto& r) { r.Answer = "yes"; })},
      {"call output with an instruction", with(CallOutput(), [](auto& r) { r.Instruction = "x"; })},
      {"call output, call id with LF", with(CallOutput(), [](auto& r) { r.CallID = "a\nb"; })},
      {"call output, answer too long", with(CallOutput(), [](auto& r) { r.Answer.assign(4097, 'x'); })},
      {"call output, duplicate check ids", with(CallOutput(), [&](auto& r) { r.AcknowledgedChecks = {check, check}; })},
      {"call output, nine checks",
       with(CallOutput(),
            [](auto& r) {
              for (int i = 0; i < 9; ++i) r.AcknowledgedChecks.push_back({"sc" + std::to_string(i), "", ""});
            })},
      {"answer turn with a check",
       with(CallOutput(),
            [&](auto& r) {
              r.CallID.clear();
              r.Answer = "yes";
              r.AcknowledgedChecks = {check};
            })},
      {"answer turn, empty answer", with(CallOutput(), [](auto& r) { r.CallID.clear(); })},
      {"width 4097", with(First(), [](auto& r) { r.Image = Shot(4097, 1); })},
      {"header states another size", with(First(), [](auto& r) { r.Image.Width = 9; })},
      {"truncated PNG", with(First(), [](auto& r) { r.Image.PNG.resize(r.Image.PNG.size() - 13); })},
      {"no PNG", with(First(), [](auto& r) { r.Image.PNG.clear(); })},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.what;
    EXPECT_TRUE(c.got.error().SameAs(ErrUnrecognizedResponse())) << c.what;
  }
  // The same shapes pass with the fault taken away.
  EXPECT_TRUE(EncodeCompute(First("windows")));
  EXPECT_TRUE(EncodeCompute(CallOutput()));
  EXPECT_TRUE(with(First(), [](auto& r) { r.Image = Shot(4096, 1); }));
}

TEST(ModelEncodeCompute, CallOutputChecksAndAnswer) {
  auto r = CallOutput();
  r.AcknowledgedChecks = {{"sc_1", "malicious_instructions", "careful"}, {"sc_2", "", ""}, {"sc_3", "c", ""}};
  r.Answer = "go on";
  auto body = Body(EncodeCompute(r));
  EXPECT_EQ(*body.Find("previous_response_id")->if_string(), "resp_1");
  const auto& input = *body.Find("input")->if_array();
  ASSERT_EQ(input.size(), 2u);
  EXPECT_EQ(*input[0].Find("type")->if_string(), "computer_call_output");
  EXPECT_EQ(*input[0].Find("call_id")->if_string(), "call_1");
  EXPECT_EQ(*input[0].Find("output")->Find("type")->if_string(), "input_image");
  const auto& checks = *input[0].Find("acknowledged_safety_checks")->if_array();
  ASSERT_EQ(checks.size(), 3u);
  EXPECT_EQ(checks[0], (json::Value(json::Object{{"id", "sc_1"}, {"code", "malicious_instructions"}, {"message", "careful"}})));
  EXPECT_EQ(checks[1], (json::Value(json::Object{{"id", "sc_2"}})));
  EXPECT_EQ(*input[1].Find("role")->if_string(), "user");
  EXPECT_EQ(*(*input[1].Find("content")->if_array())[0].Find("text")->if_string(), "go on");

  auto bare = Body(EncodeCompute(CallOutput()));
  const auto& one = *bare.Find("input")->if_array();
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].Find("acknowledged_safety_checks"), nullptr);
}

TEST(ModelEncodeCompute, AnswerTurn) {
  auto r = CallOutput();
  r.CallID.clear();
  r.Answer = "the blue one";
  auto body = Body(EncodeCompute(r));
  const auto& input = *body.Find("input")->if_array();
  ASSERT_EQ(input.size(), 1u);
  const auto& content = *input[0].Find("content")->if_array();
  ASSERT_EQ(content.size(), 2u);
  EXPECT_EQ(*content[0].Find("text")->if_string(), "the blue one");
  EXPECT_EQ(*content[1].Find("type")->if_string(), "input_image");
}

TEST(ModelEncodeJudge, BodyAndRefusals) {
  auto shot = Shot();
  auto body = Body(EncodeJudge("close the window", shot.PNG, shot.Width, shot.Height));
  EXPECT_EQ(*body.Find("model")->if_string(), "gpt-5.4-mini");
  EXPECT_EQ(body.Find("tools"), nullptr);
  const auto& content = *(*body.Find("input")->if_array())[0].Find("content")->if_array();
  EXPECT_EQ(*content[0].Find("text")->if_string(),
            "Judge this task and fresh image. Return only JSON: verdict complete or incomplete, and reason. Task: close "
            "the window");
  EXPECT_FALSE(EncodeJudge("", shot.PNG, shot.Width, shot.Height));
  EXPECT_FALSE(EncodeJudge("x", shot.PNG, shot.Width, shot.Height + 1));
  EXPECT_FALSE(EncodeJudge("\xc3", shot.PNG, shot.Width, shot.Height));
}

}  // namespace
}  // namespace kiv::clients::aitasks::model
