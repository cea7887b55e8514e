#include "clients/hostlayout/binding.h"

#include <optional>
#include <utility>

#include "base/encoding/utf8.h"
#include "base/json/json.h"

namespace kiv::clients::hostlayout {

Result<std::unique_ptr<LayoutCheckpointBinding>> LayoutCheckpointBinding::New(Owner* owner, Document document,
                                                                              CurrentFunc current, CommitFunc commit) {
  if (owner == nullptr || !current || !commit) return Fail(ErrGenerationRejected());
  if (Status s = owner->Register(document); !s) return Fail(s.error());
  return std::unique_ptr<LayoutCheckpointBinding>(
      new LayoutCheckpointBinding(owner, document, std::move(current), std::move(commit)));
}

bool LayoutCheckpointBinding::CurrentNow() { return current_() && owner_->Current(document_); }

void LayoutCheckpointBinding::MarkCoreReady() {
  (void)commit_([this]() -> Status {
    std::lock_guard lock(mu_);
    if (retired_ || !CurrentNow()) return Fail(ErrGenerationRejected());
    ready_ = true;
    return Ok();
  });
}

void LayoutCheckpointBinding::Retire() {
  std::lock_guard lock(mu_);
  retired_ = true;
  ready_ = false;
  owner_->Retire(document_);
}

Result<std::string> LayoutCheckpointBinding::Inner(const std::string& operation, bool has_checkpoint,
                                                   const std::string* checkpoint) {
  std::lock_guard lock(mu_);
  if (retired_ || !CurrentNow()) return Fail(ErrGenerationRejected());
  if (operation == "save") {
    if (!ready_ || checkpoint == nullptr) return Fail(ErrGenerationRejected());
    auto decoded = Decode(AsBytes(*checkpoint));
    if (!decoded) return Fail(decoded.error());
    if (Status s = owner_->Save(document_, *decoded); !s) return Fail(s.error());
    return std::string(R"({"version":1,"status":"ok"})");
  }
  if (operation == "restore") {
    if (has_checkpoint) return Fail(ErrGenerationRejected());
    auto restored = owner_->Restore(document_, ready_);
    if (!restored) {
      if (Is(restored.error(), ErrCheckpointUnavailable()) || Is(restored.error(), ErrCheckpointConsumed())) {
        return std::string(R"({"version":1,"status":"missing"})");
      }
      return Fail(restored.error());
    }
    auto bytes = Encode(*restored);
    if (!bytes) return Fail(bytes.error());
    std::string reply = R"({"version":1,"status":"ok","checkpoint":)";
    json::AppendString(reply, AsText(*bytes), {});
    reply += "}";
    return reply;
  }
  return Fail(ErrGenerationRejected());
}

Result<std::string> LayoutCheckpointBinding::Handle(std::string_view request) {
  if (request.size() > kMaxRequestBytes || !encoding::IsValidUtf8(request)) return Fail(ErrCheckpointRejected());
  if (busy_.exchange(true)) return Fail(ErrCheckpointRejected());
  struct Clear {
    std::atomic<bool>& busy;
    ~Clear() { busy = false; }
  } clear{busy_};

  // An object of scalars: "version" an integer, "operation" a text, "checkpoint" a text or null,
  // each at most once, nothing else and nothing after it.
  static const json::Limits limits(
      kMaxRequestBytes, 1, json::DepthRule{json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel1});
  auto envelope = json::DecodeStrict(request, limits);
  if (!envelope || !envelope->is_object()) return Fail(ErrCheckpointRejected());
  std::optional<std::int64_t> version;
  std::optional<std::string> operation;
  bool has_checkpoint = false;
  std::optional<std::string> checkpoint;
  for (const json::Member& m : *envelope->if_object()) {
    if (m.name == "version") {
      auto n = m.value.is_number() ? m.value.ToInt64() : Result<std::int64_t>(Fail(ErrCheckpointRejected()));
      if (!n) return Fail(ErrCheckpointRejected());
      version = *n;
    } else if (m.name == "operation") {
      if (!m.value.if_string()) return Fail(ErrCheckpointRejected());
      operation = *m.value.if_string();
    } else if (m.name == "checkpoint") {
      if (!m.value.is_null() && !m.value.if_string()) return Fail(ErrCheckpointRejected());
      has_checkpoint = true;
      if (m.value.if_string()) checkpoint = *m.value.if_string();
    } else {
      return Fail(ErrCheckpointRejected());
    }
  }
  if (version != 1 || !operation) return Fail(ErrCheckpointRejected());

  std::optional<std::string> reply;
  const Status committed = commit_([&]() -> Status {
    auto r = Inner(*operation, has_checkpoint, checkpoint ? &*checkpoint : nullptr);
    if (!r) return Fail(r.error());
    reply = std::move(*r);
    return Ok();
  });
  if (!committed || !reply || !CurrentNow()) return Fail(ErrGenerationRejected());
  return std::move(*reply);
}

}  // namespace kiv::clients::hostlayout
