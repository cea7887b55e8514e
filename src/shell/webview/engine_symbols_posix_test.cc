// The web engine binds its own inline code, not this program's: a program that exported its
// instances of the standard library's inline functions (shared_ptr's control block, say) had the
// engine's calls bound to them, so that a sanitized build ran its checks on the engine's objects
// and stopped ("invalid vptr" when the JavaScript machine was destroyed).
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <jsc/jsc.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace kiv::shell::webview {
namespace {

// The functions in the standard library's namespace that an ELF file's dynamic symbol table
// names: those it defines (offers to the other objects of a process) or, with `imports`, those it
// binds from them too.
std::set<std::string> StandardFunctions(const std::string& path, bool imports) {
  std::set<std::string> names;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) < sizeof(Elf64_Ehdr)) {
    if (fd >= 0) ::close(fd);
    return {"<unreadable " + path + ">"};
  }
  const auto size = static_cast<size_t>(st.st_size);
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (mapped == MAP_FAILED) return {"<unreadable " + path + ">"};
  const char* image = static_cast<const char*>(mapped);
  const auto* header = reinterpret_cast<const Elf64_Ehdr*>(image);
  const auto* sections = reinterpret_cast<const Elf64_Shdr*>(image + header->e_shoff);
  for (int i = 0; std::memcmp(image, ELFMAG, SELFMAG) == 0 && i < header->e_shnum; ++i) {
    if (sections[i].sh_type != SHT_DYNSYM) continue;
    const Elf64_Shdr& strings = sections[sections[i].sh_link];
    const auto* symbols = reinterpret_cast<const Elf64_Sym*>(image + sections[i].sh_offset);
    for (size_t k = 0; k < sections[i].sh_size / sizeof(Elf64_Sym); ++k) {
      const Elf64_Sym& sym = symbols[k];
      if (sym.st_shndx == SHN_UNDEF && !imports) continue;
      if (sym.st_shndx != SHN_UNDEF && ELF64_ST_TYPE(sym.st_info) != STT_FUNC) continue;
      std::string name = image + strings.sh_offset + sym.st_name;
      if (name.rfind("_ZNSt", 0) == 0 || name.rfind("_ZNKSt", 0) == 0 || name.rfind("_ZSt", 0) == 0) names.insert(name);
    }
  }
  ::munmap(mapped, size);
  return names;
}

// The files of the web engine's libraries loaded in this process.
std::vector<std::string> EngineLibraries() {
  std::vector<std::string> paths;
  dl_iterate_phdr([](dl_phdr_info* info, size_t, void* out) {
    std::string name = info->dlpi_name != nullptr ? info->dlpi_name : "";
    if (name.find("libjavascriptcoregtk") != std::string::npos || name.find("libwebkit2gtk") != std::string::npos) {
      static_cast<std::vector<std::string>*>(out)->push_back(name);
    }
    return 0;
  }, &paths);
  return paths;
}

TEST(EngineSymbols, TheProgramOffersTheEngineNoStandardLibraryCodeOfItsOwn) {
  // This test's own control blocks, as every program of the tree has them.
  auto held = std::make_shared<std::string>("held");
  std::weak_ptr<std::string> seen = held;
  const std::set<std::string> ours = StandardFunctions("/proc/self/exe", false);
  ASSERT_FALSE(ours.count("<unreadable /proc/self/exe>"));
  const std::vector<std::string> engine = EngineLibraries();
  ASSERT_FALSE(engine.empty());
  for (const std::string& library : engine) {
    SCOPED_TRACE(library);
    std::set<std::string> theirs = StandardFunctions(library, true);
    ASSERT_FALSE(theirs.empty());
    std::vector<std::string> shared;
    std::set_intersection(ours.begin(), ours.end(), theirs.begin(), theirs.end(), std::back_inserter(shared));
    EXPECT_EQ(shared, std::vector<std::string>{}) << "the engine's calls of these bind to this program's copies";
  }
  // The engine's machine made and destroyed runs its own shared pointers' releases.
  for (int i = 0; i < 3; ++i) {
    JSCContext* context = jsc_context_new();
    JSCValue* value = jsc_context_evaluate(context, "[1, 2, 3].map(x => x * 2).join()", -1);
    char* text = jsc_value_to_string(value);
    EXPECT_STREQ(text, "2,4,6");
    g_free(text);
    g_object_unref(value);
    g_object_unref(context);
  }
  EXPECT_FALSE(seen.expired());
}

}  // namespace
}  // namespace kiv::shell::webview
