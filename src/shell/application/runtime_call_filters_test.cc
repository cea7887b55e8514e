// The file dialogs' filters as a page gives them: bounded in number and size before any dialog
// is made, for both dialogs.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "shell/application/fake_window_testing.h"
#include "shell/application/runtime_call.h"

namespace kiv::shell::application {
namespace {

// A file dialog that answers one path and counts the requests it was shown, with their filters.
class CountingFileDialog final : public openFileDialogImpl {
 public:
  struct Seen {
    std::mutex mu;
    std::vector<size_t> filters;  // the filter count of each request shown
  };
  explicit CountingFileDialog(std::shared_ptr<Seen> seen) : seen_(std::move(seen)) {}
  Result<std::vector<std::string>> show(const FileDialogRequest& request) override {
    std::lock_guard lock(seen_->mu);
    seen_->filters.push_back(request.filters.size());
    return std::vector<std::string>{"/tmp/chosen"};
  }

 private:
  std::shared_ptr<Seen> seen_;
};

// `count` filters, the last with that display name and pattern.
std::string Filters(size_t count, const std::string& name, const std::string& pattern) {
  json::Array list;
  for (size_t i = 0; i < count; ++i) {
    const bool last = i + 1 == count;
    list.push_back(json::Value(json::Object{{"DisplayName", last ? name : "Text " + std::to_string(i)},
                                            {"Pattern", last ? pattern : "*.t" + std::to_string(i)}}));
  }
  return json::Encode(json::Value(json::Object{{"Filters", json::Value(std::move(list))}}), {});
}

TEST(MessageProcessorFileFilters, MoreThan256FiltersOrOneOver1024BytesAreRefusedBeforeAnyDialog) {
  auto seen = std::make_shared<CountingFileDialog::Seen>();
  FakeWindowApp env(nullptr, true, [&](AppDeps& deps) {
    deps.file_dialog = [seen] { return std::make_unique<CountingFileDialog>(seen); };
  });
  WebviewWindowOptions o;
  o.Name = "main";
  auto w = env.app().window_manager().NewWithOptions(o);
  ASSERT_TRUE(env.WaitFor([&] { return env.Impl(w->ID()) != nullptr; }));
  auto& p = env.app().Processor();
  const std::string k1024(1024, 'n'), k1025(1025, 'n');
  const std::string p1024 = "*." + std::string(1022, 'x'), p1025 = "*." + std::string(1023, 'x');
  struct Row {
    const char* name;
    size_t count;
    std::string display, pattern;
    std::string refusal;  // empty: the dialog is shown with every filter
  } rows[] = {
      {"256 filters", 256, "Last", "*.last", ""},
      {"257 filters", 257, "Last", "*.last", "too many file filters"},
      {"20,000 filters", 20000, "Last", "*.last", "too many file filters"},
      {"a 1,024-byte name", 3, k1024, "*.txt", ""},
      {"a 1,025-byte name", 3, k1025, "*.txt", "file filter too long"},
      {"a 1,024-byte pattern", 3, "Text", p1024, ""},
      {"a 1,025-byte pattern", 3, "Text", p1025, "file filter too long"},
      {"256 filters, one pattern too long", 256, "Text", p1025, "file filter too long"},
  };
  // OpenFile (one file and several) and SaveFile alike.
  struct Method {
    int64_t id;
    std::string extra;
    std::string answer;
  } methods[] = {{4, "", R"("/tmp/chosen")"}, {4, R"("AllowsMultipleSelection":true,)", R"(["/tmp/chosen"])"},
                 {5, "", R"("/tmp/chosen")"}};
  for (const Method& m : methods) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + " to method " + std::to_string(m.id) + " " + m.extra);
      std::string args = Filters(row.count, row.display, row.pattern);
      args.insert(1, m.extra);
      const size_t before = seen->filters.size();
      auto [result, st] = p.HandleRuntimeCallWithIDs(Context::Background(), RuntimeRequest{5, m.id, Args{args}, "main", 0, ""});
      std::lock_guard lock(seen->mu);
      if (row.refusal.empty()) {
        ASSERT_TRUE(st) << st.error().Text();
        EXPECT_EQ(json::Encode(*result, {}), m.answer);
        ASSERT_EQ(seen->filters.size(), before + 1);
        EXPECT_EQ(seen->filters.back(), row.count);
      } else {
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().Text(), "Invalid dialog call: " + row.refusal);
        const auto* fault = As<RuntimeCallFault>(st.error());
        ASSERT_NE(fault, nullptr);
        EXPECT_EQ(fault->kind, kInvalidDialogCall);
        EXPECT_EQ(seen->filters.size(), before) << "no dialog for a refused call";
      }
    }
  }
}

}  // namespace
}  // namespace kiv::shell::application
