#include "shell/application/events.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <stdexcept>

#include "base/sync/worker_group.h"

namespace kiv::shell::application {
namespace {

using namespace std::chrono_literals;

// Counts what arrives and lets the test wait (bounded) for a total.
struct Tally {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, int> counts;
  std::vector<std::string> pages;
  void Add(const std::string& key) {
    std::lock_guard lock(mu);
    ++counts[key];
    cv.notify_all();
  }
  bool WaitFor(const std::function<bool()>& done) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, done);
  }
};

class Events : public ::testing::Test {
 protected:
  EventProcessor::TaskStarter Starter() {
    return [this](std::function<void()> task) {
      group.Go([this, task = std::move(task)](const Context&) {
        try {
          task();
        } catch (...) {
          tally.Add("panic");
        }
      });
    };
  }
  static std::shared_ptr<CustomEvent> Event(const std::string& name, int n = 0) {
    auto e = std::make_shared<CustomEvent>();
    e->Name = name;
    e->Data = n;
    return e;
  }

  Tally tally;
  sync::WorkerGroup group;
};

TEST_F(Events, ListenerCountsLimitDeliveries) {
  std::atomic<int> in_flight{0};
  bool overlapped = false;
  EventProcessor p(
      [&](const std::shared_ptr<CustomEvent>& e) {
        if (in_flight.fetch_add(1) != 0) overlapped = true;
        std::this_thread::yield();
        {
          std::lock_guard lock(tally.mu);
          tally.pages.push_back(e->Name + std::to_string(std::any_cast<int>(e->Data)));
        }
        in_flight.fetch_sub(1);
        tally.Add("page");
      },
      Starter(), [&](std::exception_ptr) { tally.Add("panic"); });
  struct Row {
    const char* key;
    int64_t count;
    int want;
  };
  Row rows[] = {{"three", 3, 3}, {"zero", 0, 1}, {"minus five", -5, 5}, {"once", 1, 1}};
  for (const Row& row : rows) {
    std::string key = row.key;
    p.OnMultiple("e", [this, key](const std::shared_ptr<CustomEvent>&) { tally.Add(key); }, row.count);
  }
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(p.Emit(Event("e", i)));
  ASSERT_TRUE(tally.WaitFor([&] {
    return tally.counts["three"] == 3 && tally.counts["zero"] == 1 && tally.counts["minus five"] == 5 && tally.counts["once"] == 1 && tally.counts["page"] == 5;
  }));
  group.Close();  // every task started has ended: nothing more can arrive
  for (const Row& row : rows) EXPECT_EQ(tally.counts[row.key], row.want) << row.key;
  EXPECT_EQ(tally.pages, (std::vector<std::string>{"e0", "e1", "e2", "e3", "e4"}));
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(p.QueuedPageDeliveries(), 0u);
}

TEST_F(Events, HooksRunInOrderAndACancellingHookStopsEverythingAfterIt) {
  std::vector<std::string> order;  // emitting thread only
  EventProcessor p([&](const std::shared_ptr<CustomEvent>&) { tally.Add("page"); }, Starter(), nullptr);
  p.RegisterHook("e", [&](const std::shared_ptr<CustomEvent>&) { order.push_back("first"); });
  p.RegisterHook("e", [&](const std::shared_ptr<CustomEvent>& e) {
    order.push_back("second");
    if (std::any_cast<int>(e->Data) == 1) e->Cancel();
  });
  auto third = p.RegisterHook("e", [&](const std::shared_ptr<CustomEvent>&) { order.push_back("third"); });
  p.On("e", [&](const std::shared_ptr<CustomEvent>&) { tally.Add("listener"); });
  auto cancelled = Event("e", 1);
  ASSERT_TRUE(p.Emit(cancelled));
  EXPECT_TRUE(cancelled->IsCancelled());
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
  third();
  third();  // a second removal does nothing more
  ASSERT_TRUE(p.Emit(Event("e", 2)));
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "first", "second"}));
  ASSERT_TRUE(tally.WaitFor([&] { return tally.counts["listener"] == 1 && tally.counts["page"] == 1; }));
  group.Close();
  EXPECT_EQ(tally.counts["listener"], 1);
  EXPECT_EQ(tally.counts["page"], 1);
}

TEST_F(Events, UnregisterOffAndAFailingPageDelivery) {
  std::atomic<int> pages{0};
  EventProcessor p(
      [&](const std::shared_ptr<CustomEvent>& e) {
        pages.fetch_add(1);
        tally.Add("page");
        if (e->Name == "bad") throw std::runtime_error("page delivery failed");
      },
      Starter(), [&](std::exception_ptr) { tally.Add("consumer panic"); });
  auto off = p.On("a", [&](const std::shared_ptr<CustomEvent>&) { tally.Add("a"); });
  p.On("b", [&](const std::shared_ptr<CustomEvent>&) { tally.Add("b"); });
  off();
  p.Off("b");
  ASSERT_TRUE(p.Emit(Event("a")));
  ASSERT_TRUE(p.Emit(Event("b")));
  ASSERT_TRUE(p.Emit(Event("bad")));
  ASSERT_TRUE(p.Emit(Event("after")));
  ASSERT_TRUE(p.Emit(nullptr));
  ASSERT_TRUE(tally.WaitFor([&] { return tally.counts["page"] == 4 && tally.counts["consumer panic"] == 1; }));
  group.Close();
  EXPECT_EQ(tally.counts["a"], 0);
  EXPECT_EQ(tally.counts["b"], 0);
  EXPECT_EQ(pages.load(), 4);
}


// Registered data types for the tests of this file only; cleared at the end.
struct RegisteredTypes {
  RegisteredTypes() {
    RegisterEventDataType("ping", EventDataType{.name = "Void", .is_void = true});
    RegisterEventDataType("count", EventDataType{
                                       .name = "int",
                                       .accepts = [](const std::any& v) { return std::any_cast<int>(&v) != nullptr; },
                                       .decode = [](const json::Value& v) -> Result<std::any> {
                                         if (!v.is_number()) return Fail(Error::New("not a number"));
                                         return std::any(static_cast<int>(*v.ToInt64()));
                                       },
                                   });
  }
  ~RegisteredTypes() { ClearEventDataTypes(); }
};

TEST_F(Events, DataOfARegisteredTypeIsCheckedOnEmitAndOnDecoding) {
  RegisteredTypes types;
  EventProcessor p([&](const std::shared_ptr<CustomEvent>&) { tally.Add("page"); }, Starter(), nullptr);
  struct Case {
    std::string name;
    std::any data;
    std::string error;  // empty: passes
  } cases[] = {
      {"ping", {}, ""},
      {"ping", std::any(std::string("x")), "data of type std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> > "
                                           "for event 'ping' does not match registered data type Void"},
      {"count", std::any(3), ""},
      {"count", {}, "data of type nil for event 'count' does not match registered data type int"},
      {"count", std::any(2.5), "data of type double for event 'count' does not match registered data type int"},
      {"unregistered", std::any(2.5), ""},
  };
  int passed = 0;
  for (const auto& c : cases) {
    auto e = std::make_shared<CustomEvent>();
    e->Name = c.name;
    e->Data = c.data;
    Status st = p.Emit(e);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name;
      EXPECT_FALSE(e->IsCancelled());
      ++passed;
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Text(), c.error);
      EXPECT_TRUE(e->IsCancelled()) << "a refused event is cancelled";
    }
  }
  ASSERT_TRUE(tally.WaitFor([&] { return tally.counts["page"] == passed; }));

  struct Decode {
    std::string name;
    std::string raw;
    std::string error;
  } decodes[] = {
      {"ping", "null", ""},
      {"ping", "{}", "non-null data for event 'ping' does not match registered data type Void"},
      {"count", "7", ""},
      {"count", "\"7\"", "not a number"},
      {"free", "[1,{\"a\":true}]", ""},
      {"free", "[1,", "json: syntax error at byte 3"},
  };
  for (const auto& d : decodes) {
    auto value = decodeEventData(d.name, d.raw);
    if (d.error.empty()) {
      EXPECT_TRUE(value) << d.name << " " << d.raw;
    } else {
      ASSERT_FALSE(value) << d.name << " " << d.raw;
      EXPECT_EQ(value.error().Text(), d.error);
    }
  }
  EXPECT_EQ(std::any_cast<int>(*decodeEventData("count", "7")), 7);
  EXPECT_TRUE(std::any_cast<json::Value>(*decodeEventData("free", "[1]")).is_array());
  group.Close();
}

// Where the inline event shim goes into a window's first HTML, and when it stays out.
TEST(InlineEventShim, PlacedAfterTheDoctypeElseInFrontAndOnlyOnce) {
  const std::string marker = "<script data-dravo-inline-event-shim>\n";
  const std::string shimmed = maybeInjectInlineEventShim("<p>x</p>", true);
  ASSERT_EQ(shimmed.rfind(marker, 0), 0u);
  ASSERT_TRUE(shimmed.ends_with("\n</script>\n<p>x</p>"));
  const std::string block = shimmed.substr(0, shimmed.size() - std::string("<p>x</p>").size());
  struct Case {
    std::string html;
    bool allowed;
    std::string want;
  } cases[] = {
      {"<!DOCTYPE html><p>x</p>", true, "<!DOCTYPE html>\n" + block + "<p>x</p>"},
      {"<!doctype html>", true, "<!doctype html>\n" + block},
      {"  <!DocType html >\n<p>", true, "  <!DocType html >\n" + block + "\n<p>"},
      // A doctype that never closes is no declaration to follow: the block goes in front.
      {"<!doctype html", true, block + "<!doctype html"},
      {"<p>x</p>", true, block + "<p>x</p>"},
      {"<!doctype html><p>x</p>", false, "<!doctype html><p>x</p>"},
      {"", true, ""},
      {shimmed, true, shimmed},
      {"<div data-dravo-inline-event-shim></div>", true, "<div data-dravo-inline-event-shim></div>"},
  };
  for (const auto& c : cases) EXPECT_EQ(maybeInjectInlineEventShim(c.html, c.allowed), c.want) << c.html.substr(0, 40);
}

}  // namespace
}  // namespace kiv::shell::application
