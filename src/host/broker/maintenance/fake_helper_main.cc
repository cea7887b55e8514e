// A stand-in for the programs the broker starts for updates (KIVHostMaintenance with one verb,
// KIVHostPreview with --machine-service), for tests: it appends one line to
// "$SystemRoot/helper.log" (or under $KIV_PLATFORM_ROOT) naming its arguments, its folder and its environment, then, while
// "$SystemRoot/helper.hold" exists, waits to be killed.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

extern char** environ;

int main(int argc, char** argv) {
  const char* root = std::getenv("SystemRoot");
  if (!root) root = std::getenv("KIV_PLATFORM_ROOT");
  std::string base = root ? root : "/tmp";
  std::string line = "argv0=" + std::string(argv[0]);
  for (int i = 1; i < argc; ++i) line += " arg=" + std::string(argv[i]);
  char cwd[4096] = {0};
  if (getcwd(cwd, sizeof(cwd))) line += " cwd=" + std::string(cwd);
  int n = 0;
  for (char** e = environ; *e; ++e, ++n) line += " env=" + std::string(*e);
  line += " envs=" + std::to_string(n) + "\n";
  if (FILE* f = std::fopen((base + "/helper.log").c_str(), "a")) {
    std::fputs(line.c_str(), f);
    std::fclose(f);
  }
  if (access((base + "/helper.hold").c_str(), F_OK) == 0) {
    for (;;) pause();
  }
  return 0;
}
