#include "clients/hostlayout/binding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/json.h"

namespace kiv::clients::hostlayout {
namespace {

// A document whose currentness the test sets and whose commit runs the function only while
// current, counting its runs.
struct FakeDocument {
  bool current = true;
  int commits = 0;
  std::function<void()> inside;  // run inside the commit, before the function

  LayoutCheckpointBinding::CurrentFunc Current() {
    return [this] { return current; };
  }
  LayoutCheckpointBinding::CommitFunc Commit() {
    return [this](const std::function<Status()>& f) -> Status {
      ++commits;
      if (inside) inside();
      if (!current) return Fail(Error::New("native document authority revoked"));
      return f();
    };
  }
};

const std::string kCheckpoint =
    R"({"version":1,"sessionVisible":true,"destination":"tasks","route":{"kind":"master"},"selectedIds":{},)"
    R"("masterScrollAnchors":{"computers":0,"tasks":2,"you":0},"detailScrollAnchor":0})";

std::string Save(const std::string& checkpoint = kCheckpoint) {
  std::string out = R"({"version":1,"operation":"save","checkpoint":)";
  json::AppendString(out, checkpoint, {});
  return out + "}";
}
const std::string kRestore = R"({"version":1,"operation":"restore"})";

std::string Outcome(const Result<std::string>& r) { return r ? *r : r.error().Text(); }

std::unique_ptr<LayoutCheckpointBinding> Make(Owner& owner, FakeDocument& doc, Document d) {
  auto b = LayoutCheckpointBinding::New(&owner, d, doc.Current(), doc.Commit());
  EXPECT_TRUE(b) << b.error().Text();
  return b ? std::move(*b) : nullptr;
}

TEST(LayoutCheckpointBinding, SavesAfterCoreReadyAndTheNextGenerationRestoresOnce) {
  Owner owner;
  FakeDocument doc1, doc2;
  auto g1 = Make(owner, doc1, {9, 1});
  ASSERT_TRUE(g1);
  EXPECT_EQ(Outcome(g1->Handle(Save())), "layout document generation rejected");  // core not ready
  g1->MarkCoreReady();
  EXPECT_EQ(Outcome(g1->Handle(Save())), R"({"version":1,"status":"ok"})");
  g1->Retire();
  EXPECT_EQ(Outcome(g1->Handle(Save())), "layout document generation rejected");
  EXPECT_EQ(Outcome(g1->Handle(kRestore)), "layout document generation rejected");

  auto g2 = Make(owner, doc2, {9, 2});
  ASSERT_TRUE(g2);
  EXPECT_EQ(Outcome(g2->Handle(kRestore)), "layout document generation rejected");  // before its core is ready
  g2->MarkCoreReady();
  EXPECT_EQ(Outcome(g2->Handle(kRestore)),
            R"({"version":1,"status":"ok","checkpoint":)" + json::Encode(json::Value(kCheckpoint), {}) + "}");
  EXPECT_EQ(Outcome(g2->Handle(kRestore)), R"({"version":1,"status":"missing"})");
  EXPECT_EQ(Outcome(g2->Handle(Save())), R"({"version":1,"status":"ok"})");
}

TEST(LayoutCheckpointBinding, MalformedEnvelopesAreRefusedBeforeTheCommit) {
  Owner owner;
  FakeDocument doc;
  auto b = Make(owner, doc, {1, 1});
  ASSERT_TRUE(b);
  b->MarkCoreReady();
  const int before = doc.commits;
  std::string big = kRestore;
  big.insert(1, std::string(kMaxRequestBytes + 1 - big.size(), ' '));
  ASSERT_EQ(big.size(), kMaxRequestBytes + 1);
  for (const std::string& request : {
           std::string(R"({"version":2,"operation":"restore"})"),
           std::string(R"({"version":1,"operation":"restore","extra":1})"),
           std::string(R"({"version":1,"version":1,"operation":"restore"})"),
           std::string(R"({"version":1,"operation":"restore"} x)"),
           std::string(R"({"version":"1","operation":"restore"})"),
           std::string(R"({"operation":"restore"})"),
           std::string(R"({"version":1})"),
           std::string(R"({"version":1,"operation":"save","checkpoint":{}})"),
           std::string(R"([1])"),
           std::string("{\"version\":1,\"operation\":\"\xc0\"}"),
           big,
       }) {
    EXPECT_EQ(Outcome(b->Handle(request)), "layout checkpoint rejected") << request.substr(0, 80);
  }
  EXPECT_EQ(doc.commits, before);
  // Of exactly the bound, white space padding a valid request: accepted.
  std::string at_bound = kRestore;
  at_bound.insert(1, std::string(kMaxRequestBytes - at_bound.size(), ' '));
  EXPECT_EQ(Outcome(b->Handle(at_bound)), R"({"version":1,"status":"missing"})");
}

TEST(LayoutCheckpointBinding, RefusalsInsideTheDocumentAuthority) {
  Owner owner;
  FakeDocument doc;
  auto b = Make(owner, doc, {1, 1});
  ASSERT_TRUE(b);
  b->MarkCoreReady();
  for (const std::string& request : {
           std::string(R"({"version":1,"operation":"restore","checkpoint":null})"),
           std::string(R"({"version":1,"operation":"save","checkpoint":null})"),
           std::string(R"({"version":1,"operation":"save"})"),
           Save(R"({"version":1})"),
           std::string(R"({"version":1,"operation":"delete"})"),
       }) {
    EXPECT_EQ(Outcome(b->Handle(request)), "layout document generation rejected") << request;
  }
  // A document that stopped being current: nothing runs inside.
  doc.current = false;
  EXPECT_EQ(Outcome(b->Handle(Save())), "layout document generation rejected");
  doc.current = true;
  EXPECT_EQ(Outcome(b->Handle(Save())), R"({"version":1,"status":"ok"})");
}

TEST(LayoutCheckpointBinding, ASecondRequestWhileOneRunsIsRefused) {
  Owner owner;
  FakeDocument doc;
  auto b = Make(owner, doc, {1, 1});
  ASSERT_TRUE(b);
  b->MarkCoreReady();
  std::string nested;
  bool once = true;
  doc.inside = [&] {
    if (!once) return;
    once = false;
    nested = Outcome(b->Handle(kRestore));
  };
  EXPECT_EQ(Outcome(b->Handle(Save())), R"({"version":1,"status":"ok"})");
  EXPECT_EQ(nested, "layout checkpoint rejected");
  // The flag is cleared when the call returns.
  EXPECT_EQ(Outcome(b->Handle(Save())), R"({"version":1,"status":"ok"})");
  // A document never restores its own save.
  EXPECT_EQ(Outcome(b->Handle(kRestore)), "layout document generation rejected");
}

TEST(LayoutCheckpointBinding, MakingOne) {
  Owner owner;
  FakeDocument doc;
  EXPECT_EQ(LayoutCheckpointBinding::New(nullptr, {1, 1}, doc.Current(), doc.Commit()).error().Text(),
            "layout document generation rejected");
  EXPECT_EQ(LayoutCheckpointBinding::New(&owner, {1, 1}, nullptr, doc.Commit()).error().Text(),
            "layout document generation rejected");
  EXPECT_EQ(LayoutCheckpointBinding::New(&owner, {1, 1}, doc.Current(), nullptr).error().Text(),
            "layout document generation rejected");
  auto first = LayoutCheckpointBinding::New(&owner, {1, 1}, doc.Current(), doc.Commit());
  ASSERT_TRUE(first);
  // The owner's refusal of a stale generation is the binding's.
  EXPECT_EQ(LayoutCheckpointBinding::New(&owner, {1, 1}, doc.Current(), doc.Commit()).error().Text(),
            "layout document generation rejected");
  // Not current when its core becomes ready: restores stay refused.
  doc.current = false;
  (*first)->MarkCoreReady();
  doc.current = true;
  EXPECT_EQ(Outcome((*first)->Handle(kRestore)), "layout document generation rejected");
}

// The binding's states, each made afresh, against a save and a restore: made (registered, core not
// ready), ready, saved, not current, retired; and a next generation of the same window line
// after the first saved and retired: made, ready, restored.
TEST(LayoutCheckpointBinding, StateTable) {
  const std::string rejected = "layout document generation rejected";
  const std::string ok = R"({"version":1,"status":"ok"})";
  const std::string missing = R"({"version":1,"status":"missing"})";
  const std::string restored = R"({"version":1,"status":"ok","checkpoint":)" + json::Encode(json::Value(kCheckpoint), {}) + "}";
  // What a setup leaves: the binding under test and the document it speaks for.
  struct Scene {
    Owner owner;
    FakeDocument first, second;
    std::unique_ptr<LayoutCheckpointBinding> older, binding;
  };
  using Setup = std::function<void(Scene&)>;
  const Setup made = [](Scene& s) { s.binding = Make(s.owner, s.first, {9, 1}); };
  const Setup ready = [&](Scene& s) {
    made(s);
    s.binding->MarkCoreReady();
  };
  const Setup next_made = [&](Scene& s) {
    ready(s);
    EXPECT_EQ(Outcome(s.binding->Handle(Save())), ok);
    s.binding->Retire();
    s.older = std::move(s.binding);
    s.binding = Make(s.owner, s.second, {9, 2});
  };
  const Setup next_ready = [&](Scene& s) {
    next_made(s);
    s.binding->MarkCoreReady();
  };
  struct Row {
    const char* state;
    Setup setup;
    std::string save, restore;
    // The first document (the binding's in the rows that set it) stops being current after the
    // setup.
    bool not_current = false;
  } const rows[] = {
      {"made", made, rejected, rejected},
      {"ready", ready, ok, missing},
      {"ready, saved by itself",
       [&](Scene& s) {
         ready(s);
         EXPECT_EQ(Outcome(s.binding->Handle(Save())), ok);
       },
       ok, rejected},
      {"ready, not current", ready, rejected, rejected, true},
      {"core ready while not current",
       [&](Scene& s) {
         made(s);
         s.first.current = false;
         s.binding->MarkCoreReady();
         s.first.current = true;
       },
       rejected, rejected},
      {"retired",
       [&](Scene& s) {
         ready(s);
         s.binding->Retire();
       },
       rejected, rejected},
      {"next generation, made", next_made, rejected, rejected},
      // The older generation's checkpoint must be restored before this one saves.
      {"next generation, ready", next_ready, rejected, restored},
      {"next generation, restored",
       [&](Scene& s) {
         next_ready(s);
         EXPECT_EQ(Outcome(s.binding->Handle(kRestore)), restored);
       },
       ok, missing},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.state);
    for (bool save : {true, false}) {
      Scene scene;
      row.setup(scene);
      ASSERT_TRUE(scene.binding);
      if (row.not_current) scene.first.current = false;
      EXPECT_EQ(Outcome(scene.binding->Handle(save ? Save() : kRestore)), save ? row.save : row.restore)
          << (save ? "save" : "restore");
    }
  }
}

}  // namespace
}  // namespace kiv::clients::hostlayout
