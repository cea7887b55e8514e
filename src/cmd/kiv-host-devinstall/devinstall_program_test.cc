// kiv-host-devinstall's command line: the stream scope's options are taken together or not at
// all, each refusal said on standard error with exit code 2 before anything is laid out.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#if !defined(KIV_DEVINSTALL)
#error "KIV_DEVINSTALL names the program"
#endif

namespace {

namespace fs = std::filesystem;

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(DevInstallProgram, TheStreamScopeTakesAllOfItsOptions) {
  const fs::path t = fs::temp_directory_path() / ("kiv-devinstall-program-" + std::to_string(::getpid()));
  fs::create_directories(t / "root");
  const std::string root = (t / "root").string();
  std::string base = std::string(KIV_DEVINSTALL) + " --root " + root + " --signing " + (t / "no-signing").string() +
                     " --runtime-uid 61800 --owner-uid 65534";
  for (const char* member :
       {"KIVHostBroker.exe", "KIVHostSession.exe", "kiv-ruri.exe", "KIVHostPreview.exe", "KIVHostServiceSetup.exe"}) {
    base += std::string(" --program ") + member + "=/usr/bin/true";
  }
  std::string programs;
  for (const char* member :
       {"KIVHostStreamWorker.exe", "KIVHostStreamAgent.exe", "KIVHostSecureNotice.exe", "KIVHostSASPolicy.exe"}) {
    programs += std::string(" --stream-program ") + member + "=/usr/bin/true";
  }
  const std::string shadow =
      " --shadow-library /usr/bin/true --shadow-build-config /usr/bin/true --shadow-empty-object /usr/bin/true";
  struct Case {
    const char* what;
    std::string arguments;
    int exit_code;
    const char* says;
  };
  const Case cases[] = {
      {"no worker account", programs + shadow, 2, "the stream scope needs --worker-uid"},
      {"no shadow library", programs + " --worker-uid 61801 --shadow-build-config /usr/bin/true "
                                       "--shadow-empty-object /usr/bin/true",
       2, "the stream scope needs"},
      {"no build report library", programs + " --worker-uid 61801 --shadow-library /usr/bin/true "
                                             "--shadow-empty-object /usr/bin/true",
       2, "the stream scope needs"},
      {"no empty object", programs + " --worker-uid 61801 --shadow-library /usr/bin/true "
                                     "--shadow-build-config /usr/bin/true",
       2, "the stream scope needs"},
      {"a worker account alone", " --worker-uid 61801", 2, "the stream scope needs"},
      {"a worker account that is no number", programs + shadow + " --worker-uid 6180x", 2, "--worker-uid is a number"},
      {"a stream program without its file", " --stream-program KIVHostStreamWorker.exe", 2,
       "--stream-program takes <member>=<file>"},
      {"a stream program without its member", " --stream-program =/usr/bin/true", 2,
       "--stream-program takes <member>=<file>"},
      {"a stream program given twice", programs + shadow + " --worker-uid 61801 --stream-program KIVHostStreamWorker.exe=/x",
       2, "--stream-program KIVHostStreamWorker.exe is given twice"},
      // Taken: the install itself then fails on the signing folder, which is not there.
      {"every stream option", programs + shadow + " --worker-uid 61801", 1, "kiv-host-devinstall: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string said = (t / "said").string();
    const int status = std::system((base + c.arguments + " >/dev/null 2>" + said).c_str());
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), c.exit_code) << Read(said);
    EXPECT_NE(Read(said).find(c.says), std::string::npos) << Read(said);
    if (c.exit_code == 2) {
      EXPECT_TRUE(fs::is_empty(root)) << "laid out despite the refusal";
    }
  }
  fs::remove_all(t);
}

}  // namespace
