#include <png.h>

#include <array>
#include <cctype>
#include <cstring>
#include <unordered_map>

#include "base/encoding/encoding.h"
#include "base/encoding/utf8.h"
#include "base/json/json.h"
#include "base/secret/secret.h"
#include "clients/aitasks/model.h"

namespace kiv::clients::aitasks::model {

KIV_DEFINE_SENTINEL(ErrUnrecognizedResponse, "unrecognized task response")

const Error& ErrContentFiltered() {
  static const Error kSentinel = Error::Wrap("AI response blocked by content filtering: ", ErrUnrecognizedResponse());
  return kSentinel;
}

namespace {

constexpr std::string_view kComputeModel = "gpt-6.1-sol";
constexpr std::string_view kJudgeModel = "gpt-5.4-mini";
constexpr std::string_view kJudgePrompt =
    "Judge this task and fresh image. Return only JSON: verdict complete or incomplete, and reason. Task: ";

tl::unexpected<Error> Unrecognized() { return tl::unexpected(ErrUnrecognizedResponse()); }

bool ValidText(std::string_view s, size_t min, size_t max) {
  return s.size() >= min && s.size() <= max && encoding::IsValidUtf8(s);
}

// The 92 key names: the table of codes 1..90 in order, then the two second names.
const std::unordered_map<std::string, Key>& KeyTable() {
  static const auto* table = [] {
    auto* t = new std::unordered_map<std::string, Key>();
    Key code = 1;
    for (const char* name : {"ALT", "CTRL", "SHIFT", "META", "LALT", "RALT", "LCTRL", "RCTRL", "LSHIFT", "RSHIFT", "LMETA",
                             "RMETA", "ENTER", "ESC", "TAB", "SPACE", "BACKSPACE", "DELETE", "INSERT", "HOME", "END", "PGUP",
                             "PGDN", "UP", "DOWN", "LEFT", "RIGHT", "CAPSLOCK", "NUMLOCK", "PRINTSCREEN", "PAUSE"}) {
      (*t)[name] = code++;
    }
    for (int f = 1; f <= 12; ++f) (*t)["F" + std::to_string(f)] = code++;
    for (char c = 'A'; c <= 'Z'; ++c) (*t)[std::string(1, c)] = code++;
    for (char c = '0'; c <= '9'; ++c) (*t)[std::string(1, c)] = code++;
    for (char c : std::string_view("`-=[]\\;',./")) (*t)[std::string(1, c)] = code++;
    (*t)["PAGEUP"] = (*t)["PGUP"];
    (*t)["PAGEDOWN"] = (*t)["PGDN"];
    return t;
  }();
  return *table;
}

// Proves the PNG whole: the header states width × height and every row decodes. The decoded
// pixels are screenshot content and are wiped before they are dropped.
bool WholePNG(ByteView png, int64_t width, int64_t height) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
    png_image_free(&image);
    return false;
  }
  if (static_cast<int64_t>(image.width) != width || static_cast<int64_t>(image.height) != height) {
    png_image_free(&image);
    return false;
  }
  image.format = PNG_FORMAT_GRAY;
  std::vector<png_byte> pixels(PNG_IMAGE_SIZE(image));
  bool ok = png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr) != 0;
  png_image_free(&image);
  Wipe(std::as_writable_bytes(std::span(pixels)));
  return ok;
}

json::Value TextPart(std::string_view text) {
  return json::Object{{"type", "input_text"}, {"text", std::string(text)}};
}
json::Value ImagePart(std::string url) {
  return json::Object{{"type", "input_image"}, {"image_url", std::move(url)}};
}
json::Value CheckJSON(const SafetyCheck& c) {
  json::Object o{{"id", c.ID}};
  if (!c.Code.empty()) o.push_back({"code", c.Code});
  if (!c.Message.empty()) o.push_back({"message", c.Message});
  return o;
}

std::string Serialise(json::Value body) {
  std::string out = json::Encode(body, json::WriteOptions{});
  json::WipeTexts(body);
  return out;
}

}  // namespace

bool wireID(std::string_view id) {
  if (!ValidText(id, 1, kMaxWireID)) return false;
  return id.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool validChecks(const std::vector<SafetyCheck>& checks) {
  if (checks.size() > kMaxChecks) return false;
  for (size_t i = 0; i < checks.size(); ++i) {
    const auto& c = checks[i];
    if (!wireID(c.ID) || !ValidText(c.Code, 0, kMaxCheckCode) || !ValidText(c.Message, 0, kMaxCheckMessage)) return false;
    for (size_t j = 0; j < i; ++j) {
      if (checks[j].ID == c.ID) return false;
    }
  }
  return true;
}

Result<std::string> imageURL(ByteView png, int64_t width, int64_t height) {
  if (png.empty() || png.size() > kMaxPNG) return Unrecognized();
  if (width < 1 || width > kMaxImageSide || height < 1 || height > kMaxImageSide) return Unrecognized();
  if (!WholePNG(png, width, height)) return Unrecognized();
  return "data:image/png;base64," + encoding::Base64Encode(png);
}

std::string firstTurnPrompt(std::string_view target_os, std::string_view instruction) {
  std::string upper(target_os);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string out = "OPERATING SYSTEM: " + upper + ". ";
  if (target_os == "windows") {
    out += "Use Ctrl-based shortcuts and the Windows key for Windows.";
  } else if (target_os == "mac") {
    out += "Use Command-based shortcuts for macOS; prefer scroll bars or navigation keys when scrolling fails.";
  } else {
    out += "Use Ctrl-based shortcuts for Linux and follow the visible desktop environment.";
  }
  out += '\n';
  out +=
      "Analyse the screenshot and carry out the task with the computer tool; ask the user only for decisions or missing "
      "information. "
      "Batch several actions in order only when later actions do not depend on seeing an earlier result. Make at most one "
      "click that changes the interface per response, and wait for the fresh screenshot before aiming at a menu or dialog "
      "that has just opened. "
      "Check the effect of your actions in the next screenshot, change approach when one fails, and use screenshot "
      "coordinates inside the image. "
      "Never mix claims of completion with computer actions; when you are finished, describe the result you observed, "
      "since completion is verified independently.";
  out += "\nTask: ";
  out += instruction;
  return out;
}

Result<std::string> EncodeCompute(const ComputeRequest& r) {
  auto url = imageURL(r.Image.PNG, r.Image.Width, r.Image.Height);
  if (!url) return Unrecognized();
  json::Object body{{"model", std::string(kComputeModel)},
                    {"tools", json::Array{json::Object{{"type", "computer"}}}},
                    {"truncation", "auto"}};
  json::Array input;
  if (r.PreviousResponseID.empty()) {
    if (!r.CallID.empty() || !r.AcknowledgedChecks.empty() || !r.Answer.empty()) return Unrecognized();
    if (!ValidText(r.Instruction, 1, kMaxInstruction)) return Unrecognized();
    if (r.TargetOS != "windows" && r.TargetOS != "mac" && r.TargetOS != "linux") return Unrecognized();
    input.push_back(json::Object{{"role", "user"},
                                 {"content", json::Array{TextPart(firstTurnPrompt(r.TargetOS, r.Instruction)),
                                                         ImagePart(std::move(*url))}}});
  } else if (!r.CallID.empty()) {
    if (!wireID(r.PreviousResponseID) || !wireID(r.CallID)) return Unrecognized();
    if (!r.Instruction.empty() || !r.TargetOS.empty()) return Unrecognized();
    if (!ValidText(r.Answer, 0, kMaxAnswer) || !validChecks(r.AcknowledgedChecks)) return Unrecognized();
    body.push_back({"previous_response_id", r.PreviousResponseID});
    json::Object output{{"type", "computer_call_output"},
                        {"call_id", r.CallID},
                        {"output", json::Object{{"type", "input_image"}, {"image_url", std::move(*url)}}}};
    if (!r.AcknowledgedChecks.empty()) {
      json::Array checks;
      for (const auto& c : r.AcknowledgedChecks) checks.push_back(CheckJSON(c));
      output.push_back({"acknowledged_safety_checks", std::move(checks)});
    }
    input.push_back(std::move(output));
    if (!r.Answer.empty()) {
      input.push_back(json::Object{{"role", "user"}, {"content", json::Array{TextPart(r.Answer)}}});
    }
  } else {
    if (!wireID(r.PreviousResponseID)) return Unrecognized();
    if (!r.Instruction.empty() || !r.TargetOS.empty() || !r.AcknowledgedChecks.empty()) return Unrecognized();
    if (!ValidText(r.Answer, 1, kMaxAnswer)) return Unrecognized();
    body.push_back({"previous_response_id", r.PreviousResponseID});
    input.push_back(
        json::Object{{"role", "user"}, {"content", json::Array{TextPart(r.Answer), ImagePart(std::move(*url))}}});
  }
  body.push_back({"input", std::move(input)});
  return Serialise(std::move(body));
}

Result<std::string> EncodeJudge(std::string_view instruction, ByteView png, int64_t width, int64_t height) {
  if (!ValidText(instruction, 1, kMaxInstruction)) return Unrecognized();
  auto url = imageURL(png, width, height);
  if (!url) return Unrecognized();
  std::string prompt(kJudgePrompt);
  prompt += instruction;
  json::Object body{
      {"model", std::string(kJudgeModel)},
      {"truncation", "auto"},
      {"input", json::Array{json::Object{{"role", "user"}, {"content", json::Array{TextPart(prompt), ImagePart(std::move(*url))}}}}}};
  return Serialise(std::move(body));
}

std::optional<Key> ParseKey(std::string_view name) {
  std::string upper(name);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static const std::unordered_map<std::string_view, std::string_view> kAliases = {
      {"CMD", "META"},       {"WIN", "META"},          {"SUPER", "META"},        {"COMMAND", "META"},
      {"WINDOWS", "META"},   {"ESCAPE", "ESC"},        {"OPTION", "ALT"},        {"RETURN", "ENTER"},
      {"CONTROL", "CTRL"},   {"ARROWUP", "UP"},        {"ARROWDOWN", "DOWN"},    {"ARROWLEFT", "LEFT"},
      {"ARROWRIGHT", "RIGHT"}};
  if (auto a = kAliases.find(upper); a != kAliases.end()) upper = std::string(a->second);
  const auto& table = KeyTable();
  auto it = table.find(upper);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

}  // namespace kiv::clients::aitasks::model
