// The launcher the restart tests start in place of KivConnectLauncher.exe: started with "--apply"
// and a transaction id in the install root, it binds itself as the transaction's helper through
// the store's lease and echoes the id as its first line, as the real launcher does; the mode in
// KIV_TEST_LAUNCHER_MODE makes it get one of those steps wrong. It writes what it was started
// with into "launcher-start" of its working folder (arguments, the data root it was given, and
// whether an entry of the updates' own environment reached it).
//
// With KIV_TEST_LAUNCHER_FEED (a file holding the feed's signed envelope) it goes on as the real
// launcher does: it waits for the client's clean shutdown, activates the transaction through the
// store (the artifact already staged in the install root, the feed's publisher a stand-in that
// hands back the identity in KIV_TEST_LAUNCHER_IDENTITY, the time KIV_TEST_LAUNCHER_NOW in Unix
// seconds), runs the health self-test as its child, and recovers when the activation fails.
// KIV_TEST_LAUNCHER_KILL_AT=n ends it with SIGKILL at the n-th durable step or fsync boundary of
// that work, after writing the boundary's name into KIV_TEST_LAUNCHER_KILLED.
//
// Started as "--kiv-update-health <id>" it is that self-test: it stands in for the new version's
// program and follows its order (the admission, the live data seal before and after, the record
// read again, the acknowledgement).
//
// Its publisher is the test publisher unless KIV_TEST_LAUNCHER_PROFILE names another signer
// profile: the publisher identifier, the profile's EKU and the root's and the intermediate's
// SHA-256, separated by spaces (the pins of the program that is updated). With
// KIV_TEST_LAUNCHER_HEALTH=version the self-tests are the selected version's own KivConnect.exe
// instead of this program, their output streams in "health-output" of the install root.
// KIV_TEST_LAUNCHER_COMPAT names compatibility levels ("0123") run before the health self-test,
// each with the probe contract in KIV_TEST_LAUNCHER_CONTRACT (none when unset). Every run must
// acknowledge the selected version, a compatibility run its own level.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <functional>
#include <iterator>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "base/bytes/bytes.h"
#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/durable/durable.h"
#include "clients/selfupdate/admission.h"
#include "clients/selfupdate/bundle.h"
#include "clients/selfupdate/restart.h"
#include "clients/selfupdate/selftest.h"
#include "clients/selfupdate/store.h"
#include "clients/vault/privatefile/privatefile.h"
#include "p2p/updatefeed/feed.h"
#include "p2p/updatefeed/feed_testing.h"
#include "p2p/updatefeed/verifier.h"
#include "platform/process/process.h"
#include "platform/process/spawn.h"

extern char** environ;

namespace {

using namespace kiv;
using namespace kiv::clients::selfupdate;
namespace uf = kiv::p2p::updatefeed;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ---- The boundary at which the test ends this process --------------------------------------------

int kill_at = 0;
int boundaries = 0;
std::string killed_file;

void At(std::string_view label) {
  if (++boundaries != kill_at) return;
  std::ofstream(killed_file) << label;
  ::raise(SIGKILL);
}
void AtStep(std::string_view step) { At(step); }
void AtSync(durable::internal::SyncPoint point, std::string_view path) {
  using durable::internal::SyncPoint;
  const char* side = point == SyncPoint::kBeforeFileSync    ? "before file fsync "
                     : point == SyncPoint::kAfterFileSync   ? "after file fsync "
                     : point == SyncPoint::kBeforeFolderSync ? "before folder fsync "
                                                             : "after folder fsync ";
  At(side + std::string(path.substr(path.rfind('/') + 1)));
}

// ---- The stand-ins of the update API and the publisher ----------------------------------------------

class FileFeed final : public uf::MetadataAuth {
 public:
  explicit FileFeed(std::string body) : body_(std::move(body)) {}
  Result<Bytes> Open(const Context&, const uf::Target&, size_t) override { return ToBytes(body_); }

 private:
  std::string body_;
};

class IdentityPublisher final : public uf::PublisherVerifier {
 public:
  explicit IdentityPublisher(std::string identity) : identity_(std::move(identity)) {}
  Result<Bytes> Verify(const Context&, const uf::File& file, const uf::ATSProfile&) override {
    if (file.Name == kPrimaryProgram) return ToBytes(identity_);
    return Bytes{};
  }

 private:
  std::string identity_;
};

// The signer profile of the releases this launcher applies (see the top).
uf::ATSProfile LauncherProfile() {
  std::istringstream named(Env("KIV_TEST_LAUNCHER_PROFILE"));
  uf::ATSProfile p;
  if (named >> p.PublisherID >> p.ProfileEKU >> p.RootDER_SHA256 >> p.IntermediateDER_SHA256) return p;
  return uf::testing::TestProfile();
}

std::string VersionProgram(const std::string& root, const Selection& selection) {
  return root + "/versions/" + selection.Artifact.sha256 + "/payload/" + std::string(kPrimaryProgram);
}

// ---- The health self-test --------------------------------------------------------------------

int HealthSelfTest(const std::string& id) {
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return 20;
  const std::string root = cwd;
  const std::string publisher = LauncherProfile().PublisherID;
  static VaultDisk disk;
  AdmissionSystem system;
  system.restrict_library_search = [] { return Ok(); };
  system.install_root = [root]() -> Result<std::string> { return root; };
  system.data_root = []() -> Result<std::string> { return Env("KIV_REMOTE_DATA_DIR"); };
  system.parent_pid = [] { return static_cast<uint32_t>(::getppid()); };
  system.executable_path = [root, publisher]() -> Result<std::string> {
    Result<Installation> record = Store(root, publisher).ReadValid();
    if (!record || !record->Pending) return Fail(uf::ErrStateCorrupt());
    return VersionProgram(root, record->Pending->New);
  };
  system.authenticate = [](const Context& ctx, Reader& reader, const Selection& selection) {
    return reader.Open(ctx, selection.Artifact);
  };
  system.retain = [](uint32_t pid, uint64_t created, const std::string&, const RestartConsent&) -> Result<platform::Process> {
    Result<platform::Process> p = platform::Process::Open(static_cast<pid_t>(pid));
    if (!p) return Fail(p.error());
    if (p->start() != created) return Fail(uf::ErrStateCorrupt());
    return p;
  };
  system.verify_launcher = [](const Context&, const platform::PinnedHandle&) { return Ok(); };
  system.publisher_id = publisher;
  Result<Admission> admitted = ProbeAdmission(id, system);
  if (!admitted) return 21;
  struct Release {
    std::function<void()> fn;
    ~Release() { fn(); }
  } release{admitted->Release};
  const Pending& pending = *admitted->installation.Pending;
  Result<std::string> before = LiveDataSeal(admitted->installation.DataRoot);
  if (!before) return 22;
  Result<std::string> after = LiveDataSeal(admitted->installation.DataRoot);
  if (!after || *after != *before) return 23;
  Result<Installation> again = Store(root, publisher).ReadValid();
  if (!again || !again->Pending || again->Pending->ID != id || again->Pending->Phase != kPhaseSelected) return 24;
  ProbeAcknowledgement ack{id, pending.New.Artifact.sha256, "", *after, 0};
  return WriteProbeAcknowledgement(root, id, ack) ? 0 : 25;
}

// ---- The update ------------------------------------------------------------------------------------

// The launcher's own part after the echo: the version switch through the store, or its recovery.
int Apply(const std::string& root, const std::string& id, const std::string& self) {
  const uf::ATSProfile profile = LauncherProfile();
  const std::string publisher = profile.PublisherID;
  FakeClock clock(Time::FromUnixSeconds(std::stoll(Env("KIV_TEST_LAUNCHER_NOW"))));
  Store store(root, publisher, &clock);
  // The client reports its clean shutdown once its window shell has ended. A read without the
  // store's lease may meet the client's change half way (the backup beside the record): it is
  // read again.
  for (int i = 0;; ++i) {
    Result<Installation> record = store.ReadValid();
    if (record && (!record->Pending || record->Pending->ID != id)) return 10;
    if (record && record->Pending->Native && record->Pending->Native->ShutdownClean) break;
    if (i == 6000) return 11;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The change is seen before its writer is done with it (the backup is removed after the
  // replace): once the store's lease is free again, the client's change is complete.
  for (int i = 0;; ++i) {
    Result<clients::vault::privatefile::PrivateFileLease> lease =
        clients::vault::privatefile::AcquirePrivateFileLease(store.InstallationPath());
    if (lease) {
      (void)lease->Close();
      break;
    }
    if (i == 6000) return 15;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Result<Installation> record = store.ReadValid();
  if (!record) return 12;

  kill_at = std::atoi(Env("KIV_TEST_LAUNCHER_KILL_AT").c_str());
  killed_file = Env("KIV_TEST_LAUNCHER_KILLED");
  if (kill_at > 0) {
    durable::internal::SetStepObserverForTest(AtStep);
    durable::internal::SetSyncObserverForTest(AtSync);
  }

  static VaultDisk disk;
  Reader reader;
  reader.Root = root;
  reader.disk = &disk;
  FileFeed feed(ReadAll(Env("KIV_TEST_LAUNCHER_FEED")));
  IdentityPublisher identity(ReadAll(Env("KIV_TEST_LAUNCHER_IDENTITY")));
  uf::Runtime rt;
  rt.Target = {"kiv-connect", record->Active.Release.channel, "windows", "amd64"};
  rt.WindowsMajor = 11;
  rt.Updater = 1;
  rt.HostProtocol = 1;
  rt.StateSchema = record->State.floors.state_schema;
  rt.InstalledRelease = record->State.floors.release_sequence;
  rt.InstalledInventory = record->State.floors.inventory_sha256;
  rt.DataFormats = {"library"};
  rt.MaxArtifactBytes = kMaxArtifactBytes;
  rt.MaxExpandedBytes = kMaxExpandedBytes;
  Result<std::unique_ptr<uf::Verifier>> verifier =
      uf::Verifier::New(uf::Config{&clock, &store, &feed, &reader, &identity, profile, rt});
  if (!verifier) return 13;
  const Context ctx = Context::Background();
  Result<uf::MetadataResult> metadata = (*verifier)->CheckMetadata(ctx);

  // The self-tests as this program's children, in the install root: the compatibility levels
  // asked for, then the health self-test; this program again, or the selected version's program.
  const bool version_health = Env("KIV_TEST_LAUNCHER_HEALTH") == "version";
  const std::string levels = Env("KIV_TEST_LAUNCHER_COMPAT");
  HealthCheck health = [&](const Context&, const std::string& tx, const Selection& selected) -> Status {
    const std::string program = version_health ? VersionProgram(root, selected) : self;
    // One run; its acknowledgement, which must name the selected version.
    auto run = [&](const char* option) -> Result<ProbeAcknowledgement> {
      ::unlink(AckPath(root, tx).c_str());
      const int output = version_health ? ::open((root + "/health-output").c_str(),
                                                 O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)
                                        : -1;
      const pid_t child = ::fork();
      if (child < 0) {
        if (output >= 0) ::close(output);
        return Fail(Error::New("fork the self-test"));
      }
      if (child == 0) {
        if (output >= 0) {
          ::dup2(output, 1);
          ::dup2(output, 2);
        }
        ::execl(program.c_str(), program.c_str(), option, tx.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
      }
      if (output >= 0) ::close(output);
      Result<int> waited = platform::WaitChild(child);
      if (!waited) return Fail(Error::Wrap("wait for the self-test: ", waited.error()));
      const int status = *waited;
      const std::string what = std::string(option) == "--kiv-update-health" ? "health" : "compatibility";
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Fail(Error::New("the " + what + " self-test failed"));
      Result<ProbeAcknowledgement> ack = json::DecodeLenient<ProbeAcknowledgement>(ReadAll(AckPath(root, tx)));
      if (!ack || ack->Transaction != tx || ack->Artifact != selected.Artifact.sha256) {
        return Fail(Error::New("no acknowledgement of the " + what + " self-test"));
      }
      return ack;
    };
    for (char level : levels) {
      const CompatibilityControl control{static_cast<uint64_t>(level - '0'), Env("KIV_TEST_LAUNCHER_CONTRACT")};
      Result<std::string> bytes = json::EncodeCanonical(control);
      if (!bytes) return Fail(bytes.error());
      if (Status s = clients::vault::privatefile::WritePrivateFile(ProbePath(root, tx), AsBytes(*bytes)); !s) return s;
      Result<ProbeAcknowledgement> ack = run("--kiv-update-compat");
      if (!ack) return Fail(ack.error());
      if (ack->Step != control.Step) return Fail(Error::New("the compatibility self-test acknowledged another level"));
    }
    Result<ProbeAcknowledgement> ack = run("--kiv-update-health");
    if (!ack) return Fail(ack.error());
    return Ok();
  };
  Status activated = metadata && metadata->Offer
                         ? store.Activate(ctx, id, verifier->get(), &*metadata->Offer, health, {[] { return Ok(); }})
                         : Status(Fail(uf::ErrStateCorrupt()));
  if (activated) return 0;
  // Why, for the test's messages.
  std::ofstream(root + "/launcher-result") << activated.error().Text() << "\n";
  // Back to the version the floors name; its package must still open whole.
  Status recovered = store.Recover(ctx, [&](const Context& c, const Selection& selection) -> Status {
    Result<std::unique_ptr<uf::Package>> opened = reader.Open(c, selection.Artifact);
    if (!opened) return Fail(opened.error());
    return (*opened)->Close();
  });
  return recovered ? 6 : 14;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--kiv-update-health") return HealthSelfTest(argv[2]);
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
    Store store(cwd, LauncherProfile().PublisherID);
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
  if (mode == "fail") return 7;
  if (!Env("KIV_TEST_LAUNCHER_FEED").empty()) {
    ::close(1);  // the echo is all the client reads
    return Apply(cwd, id, std::string(cwd) + "/" + std::string(kLauncherProgram));
  }
  return 0;
}
