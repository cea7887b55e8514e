#include "host/hostmanager/preferences.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/roots/temp_root_testing.h"

namespace kiv::host::hostmanager {
namespace {

namespace fs = std::filesystem;

// A temporary platform root whose package root exists as a private folder.
struct Package {
  Result<platform::TempRoot> temp = platform::TempRoot::Make(false);
  std::string root;
  Package() {
    if (!temp) return;
    root = *PreviewPackageRoot(temp->roots());
    fs::create_directories(root);
    ::chmod(root.c_str(), 0700);
  }
  const platform::Roots& roots() const { return temp->roots(); }
  std::string File(const char* name) const { return root + "/" + name; }
  void Write(const char* name, const std::string& text, mode_t mode = 0600) const {
    std::ofstream(File(name)) << text;
    ::chmod(File(name).c_str(), mode);
  }
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(PreviewPreferences, ReadsOnlyTheTwoModesOfAPrivateFile) {
  struct Case {
    const char* name;
    std::string text;
    std::string mode;
  };
  const Case cases[] = {
      {"console", R"({"mode":"console"})", "console"},
      {"windows-rdp", R"({"mode":"windows-rdp"})", "windows-rdp"},
      {"name in another case", R"({"Mode":"console"})", "console"},
      {"other members ignored", R"({"mode":"console","theme":[1,2]})", "console"},
      {"vnc", R"({"mode":"vnc"})", ""},
      {"mode in another case", R"({"mode":"Console"})", ""},
      {"256 bytes", R"({"mode":"console"})" + std::string(256 - 18, ' '), "console"},
      {"padded to 300 bytes", R"({"mode":"console"})" + std::string(300 - 18, ' '), ""},
      {"not JSON", "console", ""},
      {"repeated after folding", R"({"mode":"console","MODE":"console"})", ""},
      {"a number", R"({"mode":1})", ""},
  };
  for (const Case& c : cases) {
    Package p;
    ASSERT_TRUE(p.temp) << p.temp.error().Text();
    p.Write("preferences.json", c.text);
    EXPECT_EQ(PreviewPreference(p.roots()), c.mode) << c.name;
  }
}

// A file that is not private reads as no preference: readable by others, another account's, a
// link, a second name.
TEST(PreviewPreferences, AFileThatIsNotPrivateReadsAsNone) {
  struct Case {
    const char* name;
    std::function<void(const Package&)> spoil;
  };
  const Case cases[] = {
      {"private", [](const Package&) {}},
      {"mode 0644", [](const Package& p) { ::chmod(p.File("preferences.json").c_str(), 0644); }},
      {"another account's", [](const Package& p) { ASSERT_EQ(::chown(p.File("preferences.json").c_str(), 65534, 65534), 0); }},
      {"a symbolic link",
       [](const Package& p) {
         fs::rename(p.File("preferences.json"), p.File("real.json"));
         fs::create_symlink(p.File("real.json"), p.File("preferences.json"));
       }},
      {"a hard link", [](const Package& p) { fs::create_hard_link(p.File("preferences.json"), p.File("second.json")); }},
  };
  for (const Case& c : cases) {
    Package p;
    ASSERT_TRUE(p.temp);
    p.Write("preferences.json", R"({"mode":"console"})");
    c.spoil(p);
    EXPECT_EQ(PreviewPreference(p.roots()), std::string(c.name) == std::string("private") ? "console" : "") << c.name;
  }
}

TEST(PreviewPreferences, SavesTheTwoModesOnly) {
  Package p;
  ASSERT_TRUE(p.temp);
  SavePreviewPreference(p.roots(), "vnc");
  EXPECT_FALSE(fs::exists(p.File("preferences.json")));
  SavePreviewPreference(p.roots(), "windows-rdp");
  EXPECT_EQ(Slurp(p.File("preferences.json")), R"({"mode":"windows-rdp"})");
  struct stat st {};
  ASSERT_EQ(::stat(p.File("preferences.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(PreviewPreference(p.roots()), "windows-rdp");
  SavePreviewPreference(p.roots(), "console");
  EXPECT_EQ(PreviewPreference(p.roots()), "console");
  // Nothing is left beside the file.
  size_t entries = 0;
  for (auto it = fs::directory_iterator(p.root); it != fs::directory_iterator(); ++it) ++entries;
  EXPECT_EQ(entries, 1u);
  // A root that is not private takes no write.
  ::chmod(p.root.c_str(), 0755);
  SavePreviewPreference(p.roots(), "windows-rdp");
  ::chmod(p.root.c_str(), 0700);
  EXPECT_EQ(PreviewPreference(p.roots()), "console");
}

TEST(PreviewPreferences, AFolderAboveTheRootDecidesWhetherItIsWritten) {
  // The folder holding the root: one any account may rename entries in could swap the root
  // under the write; a sticky one lets nobody move another's entries.
  struct Case {
    const char* name;
    mode_t parent_mode;
    gid_t group;  // the folder's group: another account's group is a foreign SID
    bool written;
  };
  const Case cases[] = {
      {"private", 0700, 0, true},
      {"readable by all", 0755, 0, true},
      {"sticky, writable by all", 01777, 0, true},
      {"writable by all", 0777, 0, false},
      {"writable by another account's group", 0770, 65534, false},
      {"readable by another account's group", 0750, 65534, true},
  };
  for (const Case& c : cases) {
    Package p;
    ASSERT_TRUE(p.temp);
    const std::string parent = fs::path(p.root).parent_path().string();
    ASSERT_EQ(::chown(parent.c_str(), ::getuid(), c.group == 0 ? ::getgid() : c.group), 0) << c.name;
    ASSERT_EQ(::chmod(parent.c_str(), c.parent_mode), 0) << c.name;
    SavePreviewPreference(p.roots(), "console");
    SavePreviewStreamDisclosure(p.roots(), 1);
    ::chmod(parent.c_str(), 0700);
    EXPECT_EQ(fs::exists(p.File("preferences.json")), c.written) << c.name;
    EXPECT_EQ(fs::exists(p.File("stream-disclosure.json")), c.written) << c.name;
  }
}

TEST(PreviewPreferences, StreamDisclosure) {
  struct Case {
    const char* name;
    std::string text;
    uint32_t version;
  };
  const Case cases[] = {
      {"one", "1", 1},
      {"text", "\"1\"", 0},
      {"negative", "-1", 0},
      {"first 65 bytes only", "1" + std::string(80, ' '), 1},
      {"too large", "4294967296", 0},
      {"largest", "4294967295", 4294967295u},
  };
  for (const Case& c : cases) {
    Package p;
    ASSERT_TRUE(p.temp);
    p.Write("stream-disclosure.json", c.text);
    EXPECT_EQ(PreviewStreamDisclosure(p.roots()), c.version) << c.name;
  }
  Package p;
  ASSERT_TRUE(p.temp);
  EXPECT_EQ(PreviewStreamDisclosure(p.roots()), 0u);
  SavePreviewStreamDisclosure(p.roots(), 1);
  EXPECT_EQ(Slurp(p.File("stream-disclosure.json")), "1");
  EXPECT_EQ(PreviewStreamDisclosure(p.roots()), 1u);
  // Without a package root (the machine-service setting) nothing is read, and nothing is made.
  fs::remove_all(p.root);
  EXPECT_EQ(PreviewStreamDisclosure(p.roots()), 0u);
  SavePreviewStreamDisclosure(p.roots(), 1);
  EXPECT_FALSE(fs::exists(p.root));
}

TEST(PreviewPreferences, Locale) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* locale;
  };
  const Case cases[] = {
      {{}, "en"},
      {{{"LANG", "pt_PT.UTF-8"}}, "pt-PT"},
      {{{"LANG", "pt_BR.UTF-8"}}, "pt-PT"},
      {{{"LANG", "pt"}}, "pt-PT"},
      {{{"LANG", "PT_pt"}}, "pt-PT"},
      {{{"LANG", "de_DE.UTF-8"}}, "en"},
      {{{"LANG", "pta"}}, "en"},
      {{{"LANGUAGE", "pt_BR:en"}, {"LANG", "en_US.UTF-8"}}, "pt-PT"},
      {{{"LANGUAGE", "en:pt"}, {"LANG", "pt_PT.UTF-8"}}, "en"},
      {{{"LC_ALL", "pt_PT@euro"}, {"LANG", "en_US"}}, "pt-PT"},
      {{{"LC_MESSAGES", "en_GB"}, {"LANG", "pt_PT"}}, "en"},
      {{{"LANGUAGE", ""}, {"LC_ALL", ""}, {"LANG", "pt_PT"}}, "pt-PT"},
  };
  for (const Case& c : cases) {
    const std::string got = PreviewLocaleFrom([&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    std::string label;
    for (const auto& [k, v] : c.env) label += k + "=" + v + " ";
    EXPECT_EQ(got, c.locale) << label;
  }
}

}  // namespace
}  // namespace kiv::host::hostmanager
