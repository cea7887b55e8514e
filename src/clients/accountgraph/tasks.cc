#include "clients/accountgraph/tasks.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/encoding/utf8.h"
#include "base/json/json.h"
#include "clients/accountgraph/local.h"

namespace kiv::clients::accountgraph {

KIV_DEFINE_SENTINEL(ErrTaskRevisionConflict, "account-local task revision conflict")

namespace {

using aitasks::taskdata::ErrInvalidTaskData;
using aitasks::taskdata::ErrTaskCapacity;

constexpr std::size_t kDefinitionsMaxBytes = 524288;
constexpr std::size_t kHistoryMaxBytes = 65536;
constexpr int kMaxDepthBelowTop = 8;
constexpr std::size_t kMaxTaskString = 8192;
constexpr std::size_t kMaxTaskArray = 256;

// The shapes of the two records: each member's kind, and an array's element shape.
enum class Shape { kBool, kInteger, kText, kTaskArray, kRowArray, kTasksSnapshot, kHistorySnapshot };
using Members = std::vector<std::pair<std::string_view, Shape>>;

const Members& TaskMembers() {
  static const Members m = {{"id", Shape::kText},         {"revision", Shape::kInteger},
                            {"name", Shape::kText},       {"instruction", Shape::kText},
                            {"targetOS", Shape::kText},   {"deleted", Shape::kBool}};
  return m;
}
const Members& RowMembers() {
  static const Members m = {{"runId", Shape::kText},       {"taskId", Shape::kText},   {"taskRevision", Shape::kInteger},
                            {"name", Shape::kText},        {"targetOS", Shape::kText}, {"protocol", Shape::kText},
                            {"startedAt", Shape::kInteger}, {"finishedAt", Shape::kInteger},
                            {"outcome", Shape::kText},     {"reason", Shape::kText},   {"turn", Shape::kInteger},
                            {"actionCount", Shape::kInteger}};
  return m;
}
Members RecordMembers(Shape snapshot) {
  return {{"v", Shape::kInteger}, {"scopeKey", Shape::kText}, {"lifecycleEpoch", Shape::kInteger}, {"snapshot", snapshot}};
}

// No null, strings and arrays within their bounds, nesting at most 8 below the top.
bool WithinLimits(const json::Value& v, int depth) {
  if (depth > kMaxDepthBelowTop) return false;
  if (v.is_null()) return false;
  if (const std::string* s = v.if_string()) return s->size() <= kMaxTaskString;
  if (const json::Array* a = v.if_array()) {
    if (a->size() > kMaxTaskArray) return false;
    for (const json::Value& e : *a) {
      if (!WithinLimits(e, depth + 1)) return false;
    }
  }
  if (const json::Object* o = v.if_object()) {
    for (const json::Member& m : *o) {
      if (!WithinLimits(m.value, depth + 1)) return false;
    }
  }
  return true;
}

bool ObjectShaped(const json::Value& v, const Members& members);

bool Shaped(const json::Value& v, Shape shape) {
  switch (shape) {
    case Shape::kBool:
      return v.is_bool();
    case Shape::kInteger:
      return v.is_number();
    case Shape::kText:
      return v.is_string();
    case Shape::kTaskArray:
    case Shape::kRowArray: {
      const json::Array* a = v.if_array();
      if (!a) return false;
      for (const json::Value& e : *a) {
        if (!ObjectShaped(e, shape == Shape::kTaskArray ? TaskMembers() : RowMembers())) return false;
      }
      return true;
    }
    case Shape::kTasksSnapshot:
      return ObjectShaped(v, {{"revision", Shape::kInteger}, {"tasks", Shape::kTaskArray}});
    case Shape::kHistorySnapshot:
      return ObjectShaped(v, {{"revision", Shape::kInteger}, {"rows", Shape::kRowArray}});
  }
  return false;
}

bool ObjectShaped(const json::Value& v, const Members& members) {
  const json::Object* o = v.if_object();
  if (!o || o->size() != members.size()) return false;
  for (const auto& [name, shape] : members) {
    const json::Value* member = v.Find(name);
    if (!member || !Shaped(*member, shape)) return false;
  }
  return true;
}

// Steps 1-4 of the strict reading: ErrMalformed for anything outside the record's exact shape.
Result<json::Value> StrictTaskValue(std::string_view bytes, Shape snapshot) {
  if (!encoding::IsValidUtf8(bytes)) return Fail(ErrMalformed());
  json::Limits limits(vault::kMaxValueSize, kMaxDepthBelowTop + 2,
                      json::DepthRule{json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel1});
  Result<json::Value> value = json::DecodeStrict(bytes, limits);
  if (!value) return Fail(ErrMalformed());
  if (!WithinLimits(*value, 0) || !ObjectShaped(*value, RecordMembers(snapshot))) {
    json::WipeTexts(*value);
    return Fail(ErrMalformed());
  }
  return value;
}

Result<std::uint64_t> Unsigned(const json::Value& v) {
  Result<std::uint64_t> n = v.ToUint64();
  if (!n) return Fail(ErrMalformed());
  return *n;
}

struct Envelope {
  std::int64_t v = 0;
  std::string scopeKey;
  std::uint64_t epoch = 0;
};
Result<Envelope> EnvelopeOf(const json::Value& value) {
  Envelope e;
  Result<std::int64_t> v = value.Find("v")->ToInt64();
  Result<std::uint64_t> epoch = Unsigned(*value.Find("lifecycleEpoch"));
  if (!v || !epoch) return Fail(ErrMalformed());
  e.v = *v;
  e.scopeKey = *value.Find("scopeKey")->if_string();
  e.epoch = *epoch;
  return e;
}

Result<AITaskSnapshot> TasksOf(const json::Value& snapshot) {
  AITaskSnapshot out;
  Result<std::uint64_t> revision = Unsigned(*snapshot.Find("revision"));
  if (!revision) return Fail(revision.error());
  out.Revision = *revision;
  for (const json::Value& t : *snapshot.Find("tasks")->if_array()) {
    AITask task;
    Result<std::uint64_t> r = Unsigned(*t.Find("revision"));
    if (!r) return Fail(r.error());
    task.ID = *t.Find("id")->if_string();
    task.Revision = *r;
    task.Name = *t.Find("name")->if_string();
    task.Instruction = *t.Find("instruction")->if_string();
    task.TargetOS = *t.Find("targetOS")->if_string();
    task.Deleted = *t.Find("deleted")->if_bool();
    out.Tasks.push_back(std::move(task));
  }
  return out;
}

Result<HistorySnapshot> HistoryOf(const json::Value& snapshot) {
  HistorySnapshot out;
  Result<std::uint64_t> revision = Unsigned(*snapshot.Find("revision"));
  if (!revision) return Fail(revision.error());
  out.Revision = *revision;
  for (const json::Value& r : *snapshot.Find("rows")->if_array()) {
    HistoryRow row;
    Result<std::uint64_t> task_revision = Unsigned(*r.Find("taskRevision"));
    Result<std::uint64_t> started = Unsigned(*r.Find("startedAt"));
    Result<std::uint64_t> finished = Unsigned(*r.Find("finishedAt"));
    Result<std::uint64_t> turn = Unsigned(*r.Find("turn"));
    Result<std::uint64_t> actions = Unsigned(*r.Find("actionCount"));
    if (!task_revision || !started || !finished || !turn || !actions) return Fail(ErrMalformed());
    row.RunID = *r.Find("runId")->if_string();
    row.TaskID = *r.Find("taskId")->if_string();
    row.TaskRevision = *task_revision;
    row.Name = *r.Find("name")->if_string();
    row.TargetOS = *r.Find("targetOS")->if_string();
    row.Protocol = *r.Find("protocol")->if_string();
    row.StartedAt = *started;
    row.FinishedAt = *finished;
    row.Outcome = *r.Find("outcome")->if_string();
    row.Reason = *r.Find("reason")->if_string();
    row.Turn = *turn;
    row.ActionCount = *actions;
    out.Rows.push_back(std::move(row));
  }
  return out;
}

// One stored record read against the scope and epoch; every refusal is ErrMalformed.
template <class Snapshot>
Result<Snapshot> ReadRecord(const vault::Records& records, std::string_view key, std::size_t limit, Shape shape,
                            std::string_view scope_key, std::uint64_t epoch,
                            Result<Snapshot> (*typed)(const json::Value&), Status (*check)(const Snapshot&)) {
  std::optional<std::string> bytes = RecordBytes(records, key);
  if (!bytes) return Snapshot{};
  struct Wipe {
    std::optional<std::string>& text;
    ~Wipe() { WipeText(text); }
  } wipe{bytes};
  if (bytes->size() > limit) return Fail(ErrMalformed());
  Result<json::Value> value = StrictTaskValue(*bytes, shape);
  if (!value) return Fail(ErrMalformed());
  Result<Envelope> envelope = EnvelopeOf(*value);
  Result<Snapshot> snapshot = typed(*value->Find("snapshot"));
  json::WipeTexts(*value);
  if (!envelope || !snapshot || envelope->v != 1 || envelope->scopeKey != scope_key || envelope->epoch != epoch ||
      !check(*snapshot)) {
    return Fail(ErrMalformed());
  }
  return snapshot;
}

Status CheckTasks(const AITaskSnapshot& s) { return aitasks::taskdata::ValidateTasks(s.Revision, &s.Tasks); }
Status CheckHistory(const HistorySnapshot& s) { return aitasks::taskdata::ValidateHistory(s.Revision, &s.Rows); }

std::string EncodeRecord(std::string_view scope_key, std::uint64_t epoch, json::Value snapshot) {
  json::Value record = json::Object{{"v", std::int64_t{1}},
                                    {"scopeKey", std::string(scope_key)},
                                    {"lifecycleEpoch", epoch},
                                    {"snapshot", std::move(snapshot)}};
  std::string out = json::Encode(record, kRecordWrite);
  json::WipeTexts(record);
  return out;
}

}  // namespace

Result<AITaskSnapshot> taskDefinitions(const vault::Records& records, std::string_view scope_key, std::uint64_t epoch) {
  return ReadRecord<AITaskSnapshot>(records, kTaskDefinitionsKey, kDefinitionsMaxBytes, Shape::kTasksSnapshot,
                                    scope_key, epoch, TasksOf, CheckTasks);
}
Result<HistorySnapshot> taskHistory(const vault::Records& records, std::string_view scope_key, std::uint64_t epoch) {
  return ReadRecord<HistorySnapshot>(records, kTaskHistoryKey, kHistoryMaxBytes, Shape::kHistorySnapshot, scope_key,
                                     epoch, HistoryOf, CheckHistory);
}
std::string EncodeTaskDefinitions(std::string_view scope_key, std::uint64_t epoch, const AITaskSnapshot& snapshot) {
  return EncodeRecord(scope_key, epoch, aitasks::taskdata::TasksJSON(snapshot));
}
std::string EncodeTaskHistory(std::string_view scope_key, std::uint64_t epoch, const HistorySnapshot& snapshot) {
  return EncodeRecord(scope_key, epoch, aitasks::taskdata::HistoryJSON(snapshot));
}

Status validateManagedTasks(const vault::Records& records, const ScopeKind& kind, std::string_view scope_key,
                            std::uint64_t epoch) {
  if (!RecordBytes(records, kTaskDefinitionsKey) && !RecordBytes(records, kTaskHistoryKey)) return Ok();
  if (!((kind == kScopeAccount || kind == kScopeRetained) && epoch != 0)) return Fail(ErrMalformed());
  if (Result<AITaskSnapshot> d = taskDefinitions(records, scope_key, epoch); !d) return Fail(d.error());
  if (Result<HistorySnapshot> h = taskHistory(records, scope_key, epoch); !h) return Fail(h.error());
  return Ok();
}

Status advanceManagedTaskEpoch(vault::Records& records, std::string_view scope_key, std::uint64_t old_epoch,
                               std::uint64_t new_epoch) {
  if (RecordBytes(records, kTaskHistoryKey)) {
    Result<HistorySnapshot> h = taskHistory(records, scope_key, old_epoch);
    if (!h) return Fail(h.error());
    PutRecordBytes(records, kTaskHistoryKey, EncodeTaskHistory(scope_key, new_epoch, *h));
  }
  if (RecordBytes(records, kTaskDefinitionsKey)) {
    Result<AITaskSnapshot> d = taskDefinitions(records, scope_key, old_epoch);
    if (!d) return Fail(d.error());
    PutRecordBytes(records, kTaskDefinitionsKey, EncodeTaskDefinitions(scope_key, new_epoch, *d));
  }
  return Ok();
}

bool validTaskEdit(const AITaskSnapshot& before, AITaskSnapshot& after) {
  if (after.Revision != before.Revision || before.Revision >= kMaxJsonInteger) return false;
  const std::uint64_t next = before.Revision + 1;
  std::map<std::string, const AITask*> old;
  for (const AITask& t : before.Tasks) old[t.ID] = &t;
  std::set<std::string> present;
  int changes = 0;
  for (AITask& t : after.Tasks) {
    present.insert(t.ID);
    auto it = old.find(t.ID);
    const AITask* was = it == old.end() ? nullptr : it->second;
    if (was && t == *was) continue;
    if ((was && was->Deleted) || (!was && t.Deleted) || (was && t.Revision != was->Revision)) return false;
    if (!was) {
      if (t.Revision != 0) return false;
    } else if (t.Deleted) {
      if (t.Name != was->Name || t.Instruction != was->Instruction || t.TargetOS != was->TargetOS) return false;
    }
    t.Revision = next;
    ++changes;
  }
  for (const AITask& t : before.Tasks) {
    if (!present.count(t.ID)) return false;
  }
  return changes == 1;
}

void pruneTaskTombstones(std::vector<AITask>& tasks) {
  std::vector<const AITask*> tombstones;
  for (const AITask& t : tasks) {
    if (t.Deleted) tombstones.push_back(&t);
  }
  const std::int64_t t = static_cast<std::int64_t>(tombstones.size());
  const std::int64_t n = static_cast<std::int64_t>(tasks.size());
  const std::int64_t drop = std::min(t, std::max(t - static_cast<std::int64_t>(kMaxTaskTombstones),
                                                 n - static_cast<std::int64_t>(aitasks::taskdata::kMaxTasks)));
  if (drop < 1) return;
  std::sort(tombstones.begin(), tombstones.end(), [](const AITask* a, const AITask* b) {
    return a->Revision != b->Revision ? a->Revision < b->Revision : a->ID < b->ID;
  });
  std::set<std::string> dropped;
  for (std::int64_t i = 0; i < drop; ++i) dropped.insert(tombstones[static_cast<std::size_t>(i)]->ID);
  std::erase_if(tasks, [&](const AITask& task) { return task.Deleted && dropped.count(task.ID); });
}

// ---- the task store ----

namespace {

class managedTaskLocal final : public TaskLocalStore, public TaskHistoryStore {
 public:
  managedTaskLocal(std::shared_ptr<managedGraphStore> store, std::uint64_t epoch)
      : store_(std::move(store)), epoch_(epoch) {}

  Result<AITaskSnapshot> ReadTasks(const Context& ctx) override {
    if (!Admitted(ctx)) return Fail(ErrUnavailable());
    AITaskSnapshot out;
    Status s = store_->Hold([&](vault::ManagedHold& hold) -> Status {
      return WithCurrent(hold, [&](const vault::Records& records) -> Status {
        Result<AITaskSnapshot> read = taskDefinitions(records, store_->scopeKey, epoch_);
        if (!read) return Fail(ErrUnavailable());
        out = std::move(*read);
        return Ok();
      });
    });
    if (!s) return Fail(s.error());
    if (!Admitted(ctx)) return Fail(ErrUnavailable());
    return out;
  }

  Status EditTasks(const Context& ctx, std::uint64_t expected_revision,
                   const std::function<Status(AITaskSnapshot&)>& edit) override {
    if (!edit || !Admitted(ctx)) return Fail(ErrUnavailable());
    Status s = store_->Hold([&](vault::ManagedHold& hold) -> Status {
      std::string encoded;
      Status built = WithCurrent(hold, [&](const vault::Records& records) -> Status {
        Result<AITaskSnapshot> stored = taskDefinitions(records, store_->scopeKey, epoch_);
        if (!stored) return Fail(stored.error());
        if (stored->Revision != expected_revision) return Fail(ErrTaskRevisionConflict());
        AITaskSnapshot changed = *stored;
        if (Status e = edit(changed); !e) return e;
        if (!validTaskEdit(*stored, changed)) return Fail(ErrInvalidTaskData());
        changed.Revision = stored->Revision + 1;
        pruneTaskTombstones(changed.Tasks);
        if (Status v = CheckTasks(changed); !v) return v;
        encoded = EncodeTaskDefinitions(store_->scopeKey, epoch_, changed);
        return Ok();
      });
      if (!built) return built;
      Status written = WithCurrent(hold, [](const vault::Records&) { return Ok(); });
      if (written) {
        written = updateLocked(*store_, hold, epoch_, false, [&](vault::Records& records) -> Status {
          PutRecordBytes(records, kTaskDefinitionsKey, encoded);
          return Ok();
        });
      }
      WipeText(encoded);
      return written;
    });
    if (!s) return s;
    // The write stands; a caller whose authority lapsed meanwhile is told so.
    if (!Admitted(ctx)) return Fail(ErrUnavailable());
    return Ok();
  }

  Result<HistorySnapshot> ReadHistory(const Context& ctx) override {
    if (!Admitted(ctx)) return Fail(ErrUnavailable());
    HistorySnapshot out;
    Status s = store_->Hold([&](vault::ManagedHold& hold) -> Status {
      return WithCurrent(hold, [&](const vault::Records& records) -> Status {
        Result<HistorySnapshot> read = taskHistory(records, store_->scopeKey, epoch_);
        if (!read) return Fail(read.error());
        out = std::move(*read);
        return Ok();
      });
    });
    if (!s) return Fail(s.error());
    if (!Admitted(ctx)) return Fail(ErrUnavailable());
    return out;
  }

  Status EditHistory(const Context& ctx, const std::function<Status(HistorySnapshot&)>& edit) override {
    if (!edit || !Admitted(ctx)) return Fail(ErrUnavailable());
    return store_->Hold([&](vault::ManagedHold& hold) -> Status {
      std::string encoded;
      Status built = WithCurrent(hold, [&](const vault::Records& records) -> Status {
        Result<HistorySnapshot> stored = taskHistory(records, store_->scopeKey, epoch_);
        if (!stored) return Fail(stored.error());
        if (stored->Revision >= kMaxJsonInteger) return Fail(ErrTaskCapacity());
        HistorySnapshot changed = *stored;
        if (Status e = edit(changed); !e) return e;
        if (changed.Revision != stored->Revision) return Fail(ErrInvalidTaskData());
        changed.Revision = stored->Revision + 1;
        if (Status v = CheckHistory(changed); !v) return v;
        encoded = EncodeTaskHistory(store_->scopeKey, epoch_, changed);
        return Ok();
      });
      if (!built) return built;
      Status written = WithCurrent(hold, [](const vault::Records&) { return Ok(); });
      if (written) {
        written = updateLocked(*store_, hold, epoch_, false, [&](vault::Records& records) -> Status {
          PutRecordBytes(records, kTaskHistoryKey, encoded);
          return Ok();
        });
      }
      WipeText(encoded);
      return written;
    });
  }

 private:
  // The task authority for this account, checked with no lock of the store held.
  bool Admitted(const Context& ctx) const {
    return store_ && store_->kind == kScopeAccount && epoch_ != 0 &&
           aitasks::taskauthority::Check(&ctx, store_->accountPrincipal);
  }
  // The graph writable at the task store's epoch and valid as a whole; fn reads its records.
  Status WithCurrent(vault::ManagedHold& hold, const std::function<Status(const vault::Records&)>& fn) {
    if (!store_->store || hold.closed()) return Fail(ErrUnavailable());
    vault::Records records = CopyRecords(hold.records());
    struct Wipe {
      vault::Records& records;
      ~Wipe() { vault::WipeRecords(records); }
    } wipe{records};
    std::optional<std::string> mode_bytes = RecordBytes(records, kModeKey);
    Result<managedModeRecord> mode = mode_bytes ? strictDecode<managedModeRecord>(*mode_bytes)
                                                : Result<managedModeRecord>(Fail(ErrReadOnly()));
    if (!mode || mode->Mode != kModeWritable || mode->LifecycleEpoch != epoch_ || store_->epoch != epoch_) {
      return Fail(ErrReadOnly());
    }
    if (Status v = validate(*store_, records, epoch_); !v) return v;
    return fn(records);
  }

  std::shared_ptr<managedGraphStore> store_;
  std::uint64_t epoch_;
};

}  // namespace

std::shared_ptr<TaskLocalStore> NewManagedTaskLocal(std::shared_ptr<managedGraphStore> store) {
  if (!store || store->kind != kScopeAccount || store->epoch == 0) return nullptr;
  const std::uint64_t epoch = store->epoch;
  return std::make_shared<managedTaskLocal>(std::move(store), epoch);
}

}  // namespace kiv::clients::accountgraph
