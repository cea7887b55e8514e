// The launcher the restart tests start in place of KivConnectLauncher.exe: started with "--apply"
// and a transaction id in the install root, it binds itself as the transaction's helper through
// the store's lease and echoes the id as its first line, as the real launcher does; the mode in
// KIV_TEST_LAUNCHER_MODE makes it get one of those steps wrong. It writes what it was started
// with into "launcher-start" of its working folder (arguments, the data root it was given, and
// whether an entry of the updates' own environment reached it).
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "base/context/context.h"
#include "clients/selfupdate/store.h"
#include "p2p/updatefeed/feed_testing.h"
#include "platform/process/process.h"

extern char** environ;

int main(int argc, char** argv) {
  using namespace kiv;
  using namespace kiv::clients::selfupdate;
  if (argc != 3 || std::string(argv[1]) != "--apply") return 2;
  const std::string id = argv[2];
  const char* mode_env = std::getenv("KIV_TEST_LAUNCHER_MODE");
  const std::string mode = mode_env != nullptr ? mode_env : "ok";
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return 2;
  {
    std::ofstream start(std::string(cwd) + "/launcher-start");
    start << argv[0] << " " << argv[1] << " " << argv[2] << "\n";
    const char* data = std::getenv("KIV_REMOTE_DATA_DIR");
    start << "data=" << (data != nullptr ? data : "") << "\n";
    bool update_entry = false;
    for (char** e = environ; *e != nullptr; ++e) update_entry |= std::strncmp(*e, "KIV_UPDATE_", 11) == 0;
    start << "update-entries=" << (update_entry ? "yes" : "no") << "\n";
    start << "stdin-null=" << (::lseek(0, 0, SEEK_CUR) == 0 ? "yes" : "no") << "\n";
  }
  if (mode != "unbound") {
    Result<platform::Process> self = platform::Process::Self();
    if (!self) return 3;
    Store store(cwd, std::string(p2p::updatefeed::testing::kTestPublisher));
    if (!store.BindHelper(Context::Background(), id, static_cast<uint32_t>(self->pid()), self->start())) return 4;
  }
  std::string line = id;
  if (mode == "upper") {
    for (char& c : line) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  if (mode == "other") line = "starting " + id;
  if (mode == "crlf") line += "\r";
  if (mode != "silent" && mode != "hold") {
    line += "\n";
    if (::write(1, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 5;
  }
  if (mode == "hold") {
    // Held until the test opens and closes the fifo it named.
    const char* fifo = std::getenv("KIV_TEST_LAUNCHER_FIFO");
    const int fd = fifo != nullptr ? ::open(fifo, O_RDONLY) : -1;
    char c;
    while (fd >= 0 && ::read(fd, &c, 1) > 0) {
    }
  }
  return mode == "fail" ? 7 : 0;
}
