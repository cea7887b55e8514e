// The two response parses: strict, bounded, and in the compute parse the first deviation kept
// as one trace record.
#include <algorithm>
#include <array>

#include "base/json/value.h"
#include "clients/aitasks/model.h"
#include "clients/aitasks/taskwire.h"
#include "clients/taskdiagnostics/taskdiagnostics.h"

namespace kiv::clients::aitasks::model {

namespace {

using json::Value;
using taskdiagnostics::Fields;

constexpr taskdiagnostics::Code kValidationEvent = 32;
constexpr int kMaxSignalDepth = 32;
constexpr std::string_view kEmptyCandidate = "The model ended this turn without computer actions.";

// Stages and rules of a response refusal.
enum Stage : uint64_t { kBody = 5, kEnvelope = 6, kItems = 7, kActions = 8, kChecks = 9, kCalls = 10 };
enum Rule : uint64_t { kNotJSON = 1, kMissing = 2, kWrong = 3, kStatus = 4, kRefused = 5, kTwoCalls = 6, kFiltered = 7 };
enum TypeClass : uint64_t { kAbsent = 0, kNull = 1, kBool = 2, kString = 3, kNumber = 4, kObject = 5, kArray = 6 };

constexpr std::array<std::string_view, 64> kFieldNames = {
    "id", "status", "output", "error", "incomplete_details", "type", "role", "content", "summary", "encrypted_content",
    "call_id", "actions", "action", "pending_safety_checks", "phase", "text", "annotations", "logprobs",
    "content_filter_results", "x", "y", "button", "scroll_x", "scroll_y", "keys", "path", "code", "message", "object",
    "created_at", "model", "instructions", "previous_response_id", "tools", "tool_choice", "metadata", "usage",
    "reasoning", "truncation", "temperature", "top_p", "parallel_tool_calls", "store", "background",
    "max_output_tokens", "max_tool_calls", "service_tier", "user", "safety_identifier", "prompt_cache_key",
    "prompt_cache_retention", "top_logprobs", "access_programs", "conversation", "moderation", "prompt",
    "prompt_cache_diagnostics", "prompt_cache_options", "prompt_filter_results", "content_filters", "completed_at",
    "frequency_penalty", "presence_penalty", "output_text"};

constexpr std::array<std::string_view, 9> kActionTypes = {"click", "double_click", "move",       "scroll",    "type",
                                                          "keypress", "drag",      "wait",       "screenshot"};

uint64_t ClassOf(const Value* v) {
  if (!v) return kAbsent;
  switch (v->kind()) {
    case json::Kind::kNull: return kNull;
    case json::Kind::kBool: return kBool;
    case json::Kind::kString: return kString;
    case json::Kind::kNumber: return kNumber;
    case json::Kind::kObject: return kObject;
    case json::Kind::kArray: return kArray;
  }
  return kAbsent;
}

uint64_t StatusCode(const Value* v) {
  const auto* s = v ? v->if_string() : nullptr;
  if (!s) return 0;
  static constexpr std::array<std::string_view, 6> kStatuses = {"completed", "incomplete", "in_progress",
                                                                "failed",    "cancelled",  "queued"};
  for (size_t i = 0; i < kStatuses.size(); ++i) {
    if (*s == kStatuses[i]) return i + 1;
  }
  return 0;
}

bool IsString(const Value* v, std::string_view text) {
  const auto* s = v ? v->if_string() : nullptr;
  return s && *s == text;
}
bool Absent(const Value* v) { return !v || v->is_null(); }

bool Blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// The diagnostic state of one compute parse.
struct parseObservation {
  Fields f;
  bool rejected = false;

  // Keeps only the first rejection of the parse.
  void reject(uint64_t stage, uint64_t rule, std::string_view name, const Value* value, bool present,
              uint64_t expected = kAbsent) {
    if (rejected) return;
    rejected = true;
    f.Stage = stage;
    f.Rule = rule;
    f.Field = fieldEnum(name);
    f.ActualType = ClassOf(value);
    f.ExpectedType = expected != kAbsent ? expected : expectedFieldType(name);
    f.Missing = !present;
    f.Null = present && value && value->is_null();
    f.Present = present;
  }
  // A member `name` of obj, as reject wants it.
  void RejectMember(uint64_t stage, uint64_t rule, const Value& obj, std::string_view name, uint64_t expected = kAbsent) {
    const Value* v = obj.Find(name);
    reject(stage, rule, name, v, v != nullptr, expected);
  }
  // The first required name obj lacks, as stage 7, rule 2.
  bool schema(const Value& obj, const std::vector<std::string_view>& names) {
    for (auto name : names) {
      if (!obj.Find(name)) {
        reject(kItems, kMissing, name, nullptr, false);
        return false;
      }
    }
    return true;
  }
  void count(const Value& top);
  void safetyFailure(const Value& checks);
};

void parseObservation::count(const Value& top) {
  f.ModelStatus = StatusCode(top.Find("status"));
  f.Incomplete = !Absent(top.Find("incomplete_details"));
  const Value* output = top.Find("output");
  const auto* items = output ? output->if_array() : nullptr;
  if (!items) return;
  f.OutputCount = items->size();
  for (const auto& item : *items) {
    if (!item.is_object()) continue;
    const Value* type = item.Find("type");
    if (IsString(type, "reasoning")) ++f.ReasoningCount;
    if (IsString(type, "message")) ++f.MessageCount;
    if (IsString(type, "computer_call")) ++f.CallCount;
    const Value* actions = item.Find("actions");
    if (actions && actions->is_array()) {
      f.ActionCount += actions->if_array()->size();
    } else if (!Absent(item.Find("action"))) {
      ++f.ActionCount;
    }
    const Value* checks = item.Find("pending_safety_checks");
    if (checks && checks->is_array()) f.CheckCount += checks->if_array()->size();
    const Value* content = item.Find("content");
    if (content && content->is_array()) {
      for (const auto& part : *content->if_array()) {
        if (part.is_object() && IsString(part.Find("type"), "refusal")) f.Refusal = true;
      }
    }
  }
}

void parseObservation::safetyFailure(const Value& checks) {
  const auto* list = checks.if_array();
  if (list && list->size() <= kMaxChecks) {
    std::vector<std::string> seen;
    for (size_t i = 0; i < list->size(); ++i) {
      const Value& c = (*list)[i];
      f.CheckIndex = i;
      if (!c.is_object()) return reject(kChecks, kWrong, "pending_safety_checks", &c, true, kObject);
      const Value* id = c.Find("id");
      if (!id) return reject(kChecks, kMissing, "id", nullptr, false);
      const auto* text = id->if_string();
      if (!text || !wireID(*text) || std::find(seen.begin(), seen.end(), *text) != seen.end()) {
        return reject(kChecks, kWrong, "id", id, true);
      }
      seen.push_back(*text);
      const Value* code = c.Find("code");
      if (!Absent(code) && !taskwire::String(*code, 0, kMaxCheckCode).second) return reject(kChecks, kWrong, "code", code, true);
      const Value* message = c.Find("message");
      if (!Absent(message) && !taskwire::String(*message, 0, kMaxCheckMessage).second) {
        return reject(kChecks, kWrong, "message", message, true);
      }
    }
  }
  reject(kChecks, kWrong, "pending_safety_checks", &checks, true, kArray);
}

// The result of a filter search.
enum class Signals { kClear, kUnrecognised, kFiltered };

Signals Combine(Signals a, Signals b) { return std::max(a, b); }

Signals filterSignals(const Value& v, int depth) {
  if (depth > kMaxSignalDepth) return Signals::kUnrecognised;
  Signals result = Signals::kClear;
  if (const auto* o = v.if_object()) {
    for (const auto& m : *o) {
      if (m.name == "blocked" || m.name == "filtered" || m.name == "detected") {
        const bool* b = m.value.if_bool();
        if (!b) {
          result = Signals::kUnrecognised;
        } else if (*b && m.name != "detected") {
          return Signals::kFiltered;
        }
      }
      result = Combine(result, filterSignals(m.value, depth + 1));
      if (result == Signals::kFiltered) return result;
    }
  } else if (const auto* a = v.if_array()) {
    for (const auto& e : *a) {
      result = Combine(result, filterSignals(e, depth + 1));
      if (result == Signals::kFiltered) return result;
    }
  }
  return result;
}

// Every object at any depth with a non-null "content_filter_results" must hold an object there,
// whose signals are searched.
Signals legacyFilterSignals(const Value& v) {
  Signals result = Signals::kClear;
  if (const auto* o = v.if_object()) {
    const Value* cfr = v.Find("content_filter_results");
    if (!Absent(cfr)) {
      result = cfr->is_object() ? filterSignals(*cfr, 0) : Signals::kUnrecognised;
      if (result == Signals::kFiltered) return result;
    }
    for (const auto& m : *o) {
      result = Combine(result, legacyFilterSignals(m.value));
      if (result == Signals::kFiltered) return result;
    }
  } else if (const auto* a = v.if_array()) {
    for (const auto& e : *a) {
      result = Combine(result, legacyFilterSignals(e));
      if (result == Signals::kFiltered) return result;
    }
  }
  return result;
}

Signals contentFilters(const Value& v) {
  const auto* list = v.if_array();
  if (!list) return Signals::kUnrecognised;
  for (const auto& e : *list) {
    if (!e.is_object()) return Signals::kUnrecognised;
  }
  return filterSignals(v, 0);
}

Error FilterError(Signals s) { return s == Signals::kFiltered ? ErrContentFiltered() : ErrUnrecognizedResponse(); }

// The checks both parses share; the decoded top-level object on success.
Result<Value> envelope(const Context* ctx, std::string_view body, parseObservation& obs) {
  auto decoded = taskwire::Decode(body);
  if (!decoded) {
    obs.reject(kBody, kNotJSON, "", nullptr, false);
    return tl::unexpected(ErrUnrecognizedResponse());
  }
  Value& top = *decoded;
  obs.count(top);
  if (ctx) {
    for (const auto& m : *top.if_object()) {
      if (fieldEnum(m.name) == 0) taskdiagnostics::RecordUnknownEnvelopeKey(*ctx, m.name);
    }
  }
  auto filtered = [&](std::string_view name, Signals s) -> tl::unexpected<Error> {
    obs.RejectMember(kEnvelope, s == Signals::kFiltered ? kFiltered : kWrong, top, name);
    return tl::unexpected(FilterError(s));
  };
  if (const Value* v = top.Find("content_filters")) {
    if (auto s = contentFilters(*v); s != Signals::kClear) return filtered("content_filters", s);
  }
  if (const Value* v = top.Find("content_filter_results"); !Absent(v)) {
    auto s = v->is_object() ? Combine(filterSignals(*v, 0), legacyFilterSignals(*v)) : Signals::kUnrecognised;
    if (s != Signals::kClear) return filtered("content_filter_results", s);
  }
  if (const Value* v = top.Find("prompt_filter_results"); !Absent(v)) {
    Signals s = Signals::kClear;
    const auto* list = v->if_array();
    if (!list || std::any_of(list->begin(), list->end(), [](const Value& e) { return !e.is_object(); })) {
      s = Signals::kUnrecognised;
    } else {
      s = filterSignals(*v, 0);
    }
    if (s != Signals::kClear) return filtered("prompt_filter_results", s);
  }
  if (const Value* v = top.Find("output")) {
    if (auto s = legacyFilterSignals(*v); s != Signals::kClear) return filtered("output", s);
  }
  const Value* id = top.Find("id");
  if (!id || !id->is_string() || !wireID(*id->if_string())) {
    obs.RejectMember(kEnvelope, kWrong, top, "id");
    return tl::unexpected(ErrUnrecognizedResponse());
  }
  if (!IsString(top.Find("status"), "completed")) {
    obs.RejectMember(kEnvelope, kStatus, top, "status");
    return tl::unexpected(ErrUnrecognizedResponse());
  }
  for (std::string_view name : {"error", "incomplete_details"}) {
    if (!Absent(top.Find(name))) {
      obs.RejectMember(kEnvelope, kStatus, top, name, kNull);
      return tl::unexpected(ErrUnrecognizedResponse());
    }
  }
  if (const Value* output = top.Find("output"); !Absent(output) && !output->is_array()) {
    obs.RejectMember(kEnvelope, kWrong, top, "output", kArray);
    return tl::unexpected(ErrUnrecognizedResponse());
  }
  return decoded;
}

// The text of a "message" output item, or none when the message is refused.
std::optional<std::string> assistant(const Value& item) {
  if (const Value* role = item.Find("role"); role && !IsString(role, "assistant")) return std::nullopt;
  if (const Value* status = item.Find("status"); !Absent(status) && !IsString(status, "completed")) return std::nullopt;
  const Value* content = item.Find("content");
  if (Absent(content)) return std::string();
  const auto* parts = content->if_array();
  if (!parts) return std::nullopt;
  std::string joined;
  bool first = true;
  for (const auto& part : *parts) {
    if (!part.is_object()) continue;
    const Value* type = part.Find("type");
    if (IsString(type, "refusal")) return std::nullopt;
    if (!IsString(type, "output_text")) continue;
    std::string text;
    if (const Value* t = part.Find("text"); !Absent(t)) {
      auto [s, ok] = taskwire::String(*t, 0, kMaxAssistantText);
      if (!ok) return std::nullopt;
      text = std::move(s);
    }
    if (!first) joined += '\n';
    first = false;
    joined += text;
    if (joined.size() > kMaxAssistantText) return std::nullopt;
  }
  return joined;
}

// The text of an "output_text" output item ("text" absent or null is empty).
std::optional<std::string> OutputText(const Value& item) {
  const Value* t = item.Find("text");
  if (Absent(t)) return std::string();
  auto [s, ok] = taskwire::String(*t, 0, kMaxAssistantText);
  if (!ok) return std::nullopt;
  return s;
}

// Reads a point's "x" and "y" members inside the screenshot.
bool point(const Value& obj, int64_t width, int64_t height, Point& out, parseObservation& obs) {
  const Value* x = obj.Find("x");
  const Value* y = obj.Find("y");
  auto [xv, xok] = x ? taskwire::Integer(*x, 0, width - 1) : std::pair<int64_t, bool>{0, false};
  auto [yv, yok] = y ? taskwire::Integer(*y, 0, height - 1) : std::pair<int64_t, bool>{0, false};
  if (xok && yok) {
    obs.f.InBounds = true;
    out = Point{xv, yv};
    return true;
  }
  obs.RejectMember(kActions, kWrong, obj, xok ? "y" : "x");
  return false;
}

bool PointerAction(size_t type) { return type <= 4 || type == 7; }

// One known action; type is its number 1..9.
std::optional<Action> action(const Value& obj, size_t type, int64_t width, int64_t height, parseObservation& obs) {
  obs.f.ActionType = type;
  Action a;
  a.Type = *obj.Find("type")->if_string();
  auto fail = [&](std::string_view name, uint64_t rule = kWrong, uint64_t expected = kAbsent) -> std::optional<Action> {
    obs.RejectMember(kActions, rule, obj, name, expected);
    return std::nullopt;
  };
  std::vector<std::string_view> required;
  switch (type) {
    case 1: case 2: case 3: {
      Point p;
      if (!point(obj, width, height, p, obs)) return std::nullopt;
      a.X = p.X;
      a.Y = p.Y;
      required = {"x", "y"};
      if (type == 1) {
        const Value* b = obj.Find("button");
        if (Absent(b) || IsString(b, "left")) {
          a.Button = "left";
        } else if (IsString(b, "right")) {
          a.Button = "right";
        } else if (IsString(b, "middle") || IsString(b, "wheel")) {
          a.Button = "middle";
        } else {
          return fail("button");
        }
      }
      break;
    }
    case 4: {
      Point p;
      if (!point(obj, width, height, p, obs)) return std::nullopt;
      a.X = p.X;
      a.Y = p.Y;
      const Value* sx = obj.Find("scroll_x");
      const Value* sy = obj.Find("scroll_y");
      auto [xv, xok] = sx ? taskwire::Integer(*sx, -kMaxScroll, kMaxScroll) : std::pair<int64_t, bool>{0, false};
      auto [yv, yok] = sy ? taskwire::Integer(*sy, -kMaxScroll, kMaxScroll) : std::pair<int64_t, bool>{0, false};
      if (!xok || !yok) return fail(xok ? "scroll_y" : "scroll_x");
      a.ScrollX = xv;
      a.ScrollY = yv;
      required = {"x", "y", "scroll_x", "scroll_y"};
      break;
    }
    case 5: {
      const Value* t = obj.Find("text");
      auto [s, ok] = t ? taskwire::String(*t, 1, kMaxTypeText) : std::pair<std::string, bool>{"", false};
      if (!ok) return fail("text");
      a.Text = std::move(s);
      required = {"text"};
      break;
    }
    case 6: {
      const Value* keys = obj.Find("keys");
      const auto* list = keys ? keys->if_array() : nullptr;
      if (!list || list->empty() || list->size() > kMaxKeys) return fail("keys");
      for (const auto& k : *list) {
        const auto* name = k.if_string();
        std::optional<Key> code = name ? ParseKey(*name) : std::nullopt;
        if (!code) {
          obs.f.KeyCategory = 1;
          return fail("keys");
        }
        if (std::find(a.Keys.begin(), a.Keys.end(), *code) != a.Keys.end()) {
          obs.f.KeyCategory = 2;
          return fail("keys");
        }
        a.Keys.push_back(*code);
      }
      required = {"keys"};
      break;
    }
    case 7: {
      const Value* path = obj.Find("path");
      const auto* list = path ? path->if_array() : nullptr;
      if (!list || list->size() < kMinPath || list->size() > kMaxPath) return fail("path");
      for (const auto& e : *list) {
        if (!e.is_object()) {
          obs.reject(kActions, kWrong, "path", &e, true, kObject);
          return std::nullopt;
        }
        for (std::string_view name : {"x", "y"}) {
          if (!e.Find(name)) {
            obs.reject(kActions, kMissing, name, nullptr, false);
            return std::nullopt;
          }
        }
        Point p;
        if (!point(e, width, height, p, obs)) return std::nullopt;
        a.Path.push_back(p);
      }
      required = {"path"};
      break;
    }
    default: break;  // wait, screenshot
  }
  if (PointerAction(type)) {
    const Value* keys = obj.Find("keys");
    if (!Absent(keys) && !(keys->is_array() && keys->if_array()->empty())) return fail("keys", kRefused, kArray);
  }
  if (!obs.schema(obj, required)) {
    obs.f.Stage = kActions;
    return std::nullopt;
  }
  return a;
}

// "pending_safety_checks" of a computer call; none when refused.
std::optional<std::vector<SafetyCheck>> decodeChecks(const Value* v) {
  std::vector<SafetyCheck> out;
  if (Absent(v)) return out;
  const auto* list = v->if_array();
  if (!list || list->size() > kMaxChecks) return std::nullopt;
  for (const auto& e : *list) {
    if (!e.is_object()) return std::nullopt;
    SafetyCheck c;
    const Value* id = e.Find("id");
    auto [ids, idok] = id ? taskwire::String(*id, 1, kMaxWireID) : std::pair<std::string, bool>{"", false};
    if (!idok) return std::nullopt;
    c.ID = std::move(ids);
    if (const Value* code = e.Find("code"); !Absent(code)) {
      auto [s, ok] = taskwire::String(*code, 0, kMaxCheckCode);
      if (!ok) return std::nullopt;
      c.Code = std::move(s);
    }
    if (const Value* message = e.Find("message"); !Absent(message)) {
      auto [s, ok] = taskwire::String(*message, 0, kMaxCheckMessage);
      if (!ok) return std::nullopt;
      c.Message = std::move(s);
    }
    out.push_back(std::move(c));
  }
  if (!validChecks(out)) return std::nullopt;
  return out;
}

size_t ActionNumber(const Value& obj) {
  const auto* t = obj.Find("type") ? obj.Find("type")->if_string() : nullptr;
  if (!t) return 0;
  for (size_t i = 0; i < kActionTypes.size(); ++i) {
    if (*t == kActionTypes[i]) return i + 1;
  }
  return 0;
}

uint64_t ItemKind(const Value* type) {
  if (IsString(type, "reasoning")) return 1;
  if (IsString(type, "message")) return 2;
  if (IsString(type, "computer_call")) return 3;
  return 0;
}

// The walk of parseCompute after the screenshot check; obs holds the first rejection.
Result<Response> ComputeBody(const Context& ctx, std::string_view body, int64_t width, int64_t height,
                             parseObservation& obs) {
  auto top = envelope(&ctx, body, obs);
  if (!top) return tl::unexpected(top.error());
  auto unrecognized = [] { return tl::unexpected(ErrUnrecognizedResponse()); };
  Response r;
  r.ID = *top->Find("id")->if_string();
  std::vector<std::string> texts;
  bool call_seen = false;
  const Value* output = top->Find("output");
  const json::Array empty;
  const json::Array& items = Absent(output) ? empty : *output->if_array();
  for (size_t i = 0; i < items.size(); ++i) {
    const Value& item = items[i];
    if (!item.is_object()) continue;
    const Value* type = item.Find("type");
    obs.f.ItemIndex = i;
    obs.f.ItemType = ItemKind(type);
    obs.f.ItemStatus = StatusCode(item.Find("status"));
    if (IsString(type, "refusal")) {
      obs.f.Refusal = true;
      obs.RejectMember(kItems, kRefused, item, "type");
      return unrecognized();
    }
    if (IsString(type, "computer_call")) {
      if (call_seen) {
        obs.reject(kCalls, kTwoCalls, "output", output, true);
        return unrecognized();
      }
      call_seen = true;
      const Value* call_id = item.Find("call_id");
      if (!call_id || !call_id->is_string() || !wireID(*call_id->if_string())) {
        obs.RejectMember(kItems, kWrong, item, "call_id");
        return unrecognized();
      }
      r.CallID = *call_id->if_string();
      if (const Value* status = item.Find("status"); !Absent(status) && !IsString(status, "completed")) {
        obs.RejectMember(kItems, kStatus, item, "status");
        return unrecognized();
      }
      std::vector<const Value*> actions;
      const Value* list = item.Find("actions");
      if (list && list->is_array()) {
        for (const auto& a : *list->if_array()) actions.push_back(&a);
      } else if (const Value* one = item.Find("action"); !Absent(one)) {
        actions.push_back(one);
      }
      for (size_t j = 0; j < actions.size(); ++j) {
        obs.f.ActionIndex = j;
        if (!actions[j]->is_object()) continue;
        size_t number = ActionNumber(*actions[j]);
        if (number == 0) continue;
        auto a = action(*actions[j], number, width, height, obs);
        if (!a) return unrecognized();
        r.Actions.push_back(std::move(*a));
        if (r.Actions.size() > kMaxActions) {
          obs.reject(kActions, kWrong, "actions", list, list != nullptr);
          return unrecognized();
        }
      }
      const Value* pending = item.Find("pending_safety_checks");
      auto checks = decodeChecks(pending);
      if (!checks) {
        obs.safetyFailure(*pending);
        return unrecognized();
      }
      r.Checks = std::move(*checks);
    } else if (IsString(type, "message")) {
      auto text = assistant(item);
      if (!text) {
        obs.RejectMember(kItems, kWrong, item, "content", kArray);
        return unrecognized();
      }
      texts.push_back(std::move(*text));
    } else if (IsString(type, "output_text")) {
      auto text = OutputText(item);
      if (!text) {
        obs.RejectMember(kItems, kWrong, item, "text");
        return unrecognized();
      }
      texts.push_back(std::move(*text));
    }
  }
  if (!call_seen) {
    std::string candidate;
    for (size_t i = 0; i < texts.size(); ++i) {
      if (i) candidate += '\n';
      candidate += texts[i];
    }
    if (Blank(candidate)) {
      const Value* top_text = top->Find("output_text");
      if (top_text && top_text->is_string()) candidate = *top_text->if_string();
    }
    if (Blank(candidate)) candidate = std::string(kEmptyCandidate);
    if (candidate.size() > kMaxCandidate) {
      obs.reject(kItems, kWrong, "text", nullptr, true);
      return unrecognized();
    }
    r.Candidate = std::move(candidate);
  }
  return r;
}

}  // namespace

uint64_t fieldEnum(std::string_view name) {
  for (size_t i = 0; i < kFieldNames.size(); ++i) {
    if (kFieldNames[i] == name) return i + 1;
  }
  return 0;
}

uint64_t expectedFieldType(std::string_view name) {
  if (fieldEnum(name) == 0) return kAbsent;
  for (std::string_view n : {"x", "y", "scroll_x", "scroll_y", "top_p", "created_at", "completed_at", "temperature",
                             "top_logprobs", "max_tool_calls", "presence_penalty", "frequency_penalty", "max_output_tokens"}) {
    if (n == name) return kNumber;
  }
  for (std::string_view n : {"keys", "path", "tools", "output", "actions", "content", "summary", "logprobs", "annotations",
                             "content_filters", "pending_safety_checks", "prompt_filter_results"}) {
    if (n == name) return kArray;
  }
  for (std::string_view n : {"store", "background", "parallel_tool_calls"}) {
    if (n == name) return kBool;
  }
  for (std::string_view n : {"usage", "action", "metadata", "reasoning", "content_filter_results"}) {
    if (n == name) return kObject;
  }
  return kString;
}

Result<Response> parseCompute(const Context& ctx, std::string_view body, int64_t width, int64_t height) {
  parseObservation obs;
  Result<Response> result;
  if (width < 1 || width > kMaxImageSide || height < 1 || height > kMaxImageSide) {
    obs.reject(kEnvelope, kWrong, "output", nullptr, false);
    result = tl::unexpected(ErrUnrecognizedResponse());
  } else {
    result = ComputeBody(ctx, body, width, height, obs);
  }
  if (!result) {
    if (obs.f.Rule == 0) {
      obs.f.Stage = kItems;
      obs.f.Rule = kWrong;
    }
    taskdiagnostics::Record(ctx, kValidationEvent, obs.f);
  }
  return result;
}

Result<JudgeVerdict> ParseJudge(std::string_view body) {
  parseObservation unused;
  auto top = envelope(nullptr, body, unused);
  if (!top) return tl::unexpected(top.error());
  auto unrecognized = [] { return tl::unexpected(ErrUnrecognizedResponse()); };
  std::string joined;
  bool first = true;
  if (const Value* output = top->Find("output"); !Absent(output)) {
    for (const auto& item : *output->if_array()) {
      if (!item.is_object()) continue;
      const Value* type = item.Find("type");
      std::optional<std::string> text;
      if (IsString(type, "message")) {
        text = assistant(item);
      } else if (IsString(type, "output_text")) {
        text = OutputText(item);
      } else if (IsString(type, "computer_call")) {
        return unrecognized();
      } else {
        continue;
      }
      if (!text) return unrecognized();
      if (!first) joined += '\n';
      first = false;
      joined += *text;
    }
  }
  if (Blank(joined)) {
    const Value* top_text = top->Find("output_text");
    joined = top_text && top_text->is_string() ? *top_text->if_string() : std::string();
  }
  auto verdict = taskwire::Decode(joined);
  if (!verdict) return unrecognized();
  const Value* v = verdict->Find("verdict");
  const Value* reason = verdict->Find("reason");
  if (!IsString(v, "complete") && !IsString(v, "incomplete")) return unrecognized();
  auto [text, ok] = reason ? taskwire::String(*reason, 1, kMaxCandidate) : std::pair<std::string, bool>{"", false};
  if (!ok) return unrecognized();
  return JudgeVerdict{IsString(v, "complete"), std::move(text)};
}

}  // namespace kiv::clients::aitasks::model
