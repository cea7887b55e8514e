#include "host/custody/updatestate.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <future>

#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/durable/kill_points_testing.h"
#include "host/custody/fixture_testing.h"
#include "host/custody/records.h"
#include "host/machineservice/refusal.h"
#include "platform/process/process.h"
#include "platform/process/spawn.h"

namespace kiv::host::custody {

using authority::UpdateSettings;
using authority::UpdateStatus;

namespace {

using machineservice::ErrAuthorityRefused;
using testing::PackageFixture;

UpdateTransaction ValidTx(const Installed& old) {
  return testing::SampleUpdateTransaction(
      old, "committed", {{"KIVHostBroker", "/x", "LocalSystem", 16}, {"RUZOzar", "/y", "NT SERVICE\\RUZOzar", 16}});
}

TEST(UpdateTransaction, Validity) {
  Installed old;
  old.Scope = std::string(kScopeFreshDevNativeRDP);
  old.PackageID = "1.4.0-x64";
  old.Release = 10;
  old.StateSchema = 3;
  old.ManifestSHA256 = std::string(64, 'c');
  old.InstallationID[0] = 5;
  EXPECT_TRUE(ValidTx(old).Valid());
  struct Case {
    const char* name;
    std::function<void(UpdateTransaction&)> edit;
  } cases[] = {
      {"new release equals old", [](UpdateTransaction& t) { t.Next.Release = t.Old.Release; t.Release.release_sequence = t.Old.Release; }},
      {"one SCM entry", [](UpdateTransaction& t) { t.SCM.resize(1); }},
      {"four SCM entries", [](UpdateTransaction& t) { t.SCM.resize(4); }},
      {"package id with upper case", [](UpdateTransaction& t) { t.Next.PackageID = "A"; t.Release.package_id = "A"; }},
      {"package id starting with a dot", [](UpdateTransaction& t) { t.Old.PackageID = ".x"; t.Floors.package_id = ".x"; }},
      {"upper-case artifact digest", [](UpdateTransaction& t) { t.Artifact.sha256 = std::string(64, 'A'); }},
      {"other installation in Next", [](UpdateTransaction& t) { t.Next.InstallationID[1] = 1; }},
      {"schema change", [](UpdateTransaction& t) { t.Next.StateSchema += 1; }},
      {"scope change", [](UpdateTransaction& t) { t.Next.Scope = std::string(kScopeAttendedStream); }},
      {"release record of another package", [](UpdateTransaction& t) { t.Release.package_id = "other"; }},
      {"floors of another release", [](UpdateTransaction& t) { t.Floors.release_sequence += 1; }},
      {"zero policy revision", [](UpdateTransaction& t) { t.PolicyRevision = 0; }},
      {"zero id", [](UpdateTransaction& t) { t.ID = {}; }},
      {"zero creation time", [](UpdateTransaction& t) { t.CreatedAt = "0001-01-01T00:00:00Z"; }},
  };
  for (const Case& c : cases) {
    UpdateTransaction tx = ValidTx(old);
    c.edit(tx);
    EXPECT_FALSE(tx.Valid()) << c.name;
  }
  // Phase, helper and failure are not part of validity.
  UpdateTransaction tx = ValidTx(old);
  tx.Phase = "anything";
  tx.Failure = "x";
  tx.Helper = {1, 2};
  EXPECT_TRUE(tx.Valid());
}

class FakeProcesses : public MaintenanceProcesses {
 public:
  bool LiveMaintenance(const TxInstance& helper, const std::string& image) override {
    asked_image = image;
    return helper == live && image == live_image;
  }
  Status StartRecovery(const Package& previous) override {
    ++recoveries;
    recovered_from = previous.Directory();
    return Ok();
  }
  TxInstance live{};
  std::string live_image;
  std::string asked_image;
  std::string recovered_from;
  int recoveries = 0;
};

class TransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f_ = PackageFixture::Make();
    ASSERT_TRUE(f_);
    f_->AddMember("KIVHostMaintenance.exe", "\x7f" "ELF maintenance");
    f_->Publish();
    // The previous package is the same tree, selected by maintenance/previous.json.
    f_->WriteFile(f_->install + "/maintenance/previous.json", EncodeDurable(f_->installed, Installed::JsonTable()));
    Result<Package> p = OpenPackage(f_->env, "installed.json", true);
    ASSERT_TRUE(p) << p.error().Text();
    package_.emplace(std::move(*p));
  }
  void WriteTx(const UpdateTransaction& tx) {
    f_->WriteFile(f_->install + "/maintenance/update-transaction.json", EncodeDurable(tx, UpdateTransaction::JsonTable()));
  }
  std::unique_ptr<PackageFixture> f_;
  std::optional<Package> package_;
};

TEST_F(TransactionTest, SaveAndReadBack) {
  UpdateTransaction tx = ValidTx(f_->installed);
  ASSERT_TRUE(SaveUpdateTransaction(*package_, tx));
  auto [read, status] = ReadUpdateTransaction(*package_);
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(read, tx);
  UpdateTransaction other = tx;
  other.InstallationID[0] ^= 1;
  other.Old.InstallationID = other.Next.InstallationID = other.InstallationID;
  EXPECT_FALSE(SaveUpdateTransaction(*package_, other));
  WriteTx(other);
  auto [read_other, other_status] = ReadUpdateTransaction(*package_);
  EXPECT_FALSE(other_status);
  EXPECT_EQ(read_other, other) << "the decoded record is returned with the refusal";
}

TEST_F(TransactionTest, OversizedTransactionIsRefused) {
  UpdateTransaction tx = ValidTx(f_->installed);
  std::string text = EncodeDurable(tx, UpdateTransaction::JsonTable());
  tx.Failure = std::string(32769 - text.size(), 'x');
  text = EncodeDurable(tx, UpdateTransaction::JsonTable());
  ASSERT_EQ(text.size(), 32769u);
  f_->WriteFile(f_->install + "/maintenance/update-transaction.json", text);
  auto [read, status] = ReadUpdateTransaction(*package_);
  ASSERT_FALSE(status);
  EXPECT_TRUE(Is(status.error(), ErrAuthorityRefused()));
  tx.Failure.pop_back();
  WriteTx(tx);
  EXPECT_TRUE(ReadUpdateTransaction(*package_).status) << "32,768 bytes pass";
}

TEST_F(TransactionTest, NewTransactionBeginsOnlyAfterAFinishedOne) {
  const std::string journal = f_->install + "/maintenance/update-transaction.json";
  UpdateTransaction first = ValidTx(f_->installed);
  ASSERT_TRUE(BeginUpdateTransaction(*package_, first)) << "no journal yet";
  EXPECT_EQ(first.Phase, "staging");
  EXPECT_EQ(ReadUpdateTransaction(*package_).record.Phase, "staging");
  struct Row {
    std::string phase;
    bool begins;
  };
  std::vector<Row> rows = {{"scm-KIVHostBroker", false}};
  for (int i = 0; i <= static_cast<int>(UpdateTxPhase::kCommittedRepairRequired); ++i) {
    const auto phase = static_cast<UpdateTxPhase>(i);
    rows.push_back({std::string(UpdateTxPhaseText(phase)), phase == UpdateTxPhase::kComplete ||
                                                               phase == UpdateTxPhase::kDeferred ||
                                                               phase == UpdateTxPhase::kRestored});
  }
  for (const Row& row : rows) {
    UpdateTransaction old = ValidTx(f_->installed);
    old.Phase = row.phase;
    WriteTx(old);
    UpdateTransaction next = ValidTx(f_->installed);
    next.ID[1] ^= 0x55;
    Status s = BeginUpdateTransaction(*package_, next);
    EXPECT_EQ(static_cast<bool>(s), row.begins) << row.phase;
    const UpdateTransaction on_disk = ReadUpdateTransaction(*package_).record;
    if (row.begins) {
      EXPECT_EQ(on_disk, next) << row.phase;
    } else {
      EXPECT_TRUE(Is(s.error(), ErrAuthorityRefused())) << row.phase;
      EXPECT_EQ(on_disk, old) << row.phase << ": the journal stays as it was";
    }
  }
  // An unreadable journal refuses too and is left for the operator.
  f_->WriteFile(journal, "{\"Version\":1}");
  UpdateTransaction next = ValidTx(f_->installed);
  EXPECT_FALSE(BeginUpdateTransaction(*package_, next));
  std::ifstream in(journal);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{\"Version\":1}");
}

TEST_F(TransactionTest, FailedPhaseSaveKeepsTheRecordAsTheJournalHoldsIt) {
  UpdateTransaction tx = ValidTx(f_->installed);
  ASSERT_TRUE(BeginUpdateTransaction(*package_, tx));
  UpdateTransaction broken = tx;
  broken.SCM.clear();  // invalid: refused on save
  EXPECT_FALSE(RecordUpdatePhase(*package_, broken, "suspending"));
  EXPECT_EQ(broken.Phase, "staging");
  EXPECT_EQ(ReadUpdateTransaction(*package_).record.Phase, "staging");
  ASSERT_TRUE(RecordUpdatePhase(*package_, tx, "scm-KIVHostBroker"));
  EXPECT_EQ(ReadUpdateTransaction(*package_).record, tx);
}

TEST_F(TransactionTest, KilledPhaseSaveLeavesTheOldOrTheNewJournal) {
  UpdateTransaction tx = ValidTx(f_->installed);
  ASSERT_TRUE(BeginUpdateTransaction(*package_, tx));
  const std::string folder = f_->install + "/maintenance";
  int kills = 0;
  for (int kill_at = 1; kill_at < 32; ++kill_at) {
    std::optional<std::string> at = durable::testing::RunKilledAt(kill_at, [&] {
      UpdateTransaction next = tx;
      return static_cast<bool>(RecordUpdatePhase(*package_, next, "suspending"));
    });
    auto [read, status] = ReadUpdateTransaction(*package_);
    ASSERT_TRUE(status) << "killed at " << at.value_or("the end") << ": " << status.error().Text();
    EXPECT_TRUE(read.Phase == "staging" || read.Phase == "suspending") << read.Phase;
    if (!at) {
      EXPECT_EQ(read.Phase, "suspending");
      break;
    }
    ++kills;
    // The next run goes on from what the journal holds.
    UpdateTransaction again = read;
    ASSERT_TRUE(RecordUpdatePhase(*package_, again, "staging"));
  }
  EXPECT_GE(kills, 2);
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("update-transaction.json.", 0) == 0) std::filesystem::remove(entry.path());
  }
}

TEST_F(TransactionTest, EntryFenceByPhase) {
  Result<bool> none = UpdateEntryFenced(*package_);
  ASSERT_TRUE(none) << "no transaction: not fenced";
  EXPECT_FALSE(*none);
  struct Case {
    const char* phase;
    bool fenced;
    bool error;
  } cases[] = {{"complete", false, false}, {"deferred", false, false}, {"restored", false, false},
               {"failed", true, true},     {"committed", true, false}, {"staging", true, false}};
  for (const Case& c : cases) {
    UpdateTransaction tx = ValidTx(f_->installed);
    tx.Phase = c.phase;
    WriteTx(tx);
    Result<bool> fenced = UpdateEntryFenced(*package_);
    EXPECT_EQ(!fenced || *fenced, c.fenced) << c.phase << ": an error fences";
    EXPECT_EQ(!fenced, c.error) << c.phase;
  }
  f_->WriteFile(f_->install + "/maintenance/update-transaction.json", "{\"Version\":1}");
  EXPECT_FALSE(UpdateEntryFenced(*package_)) << "an unreadable transaction fences with its error";
}

// Every phase the broker tells apart, and one it does not: which lets the entry through, which
// refuses it, and which wait for a live maintenance helper.
TEST(UpdateEntryHold, EveryPhaseTheBrokerTellsApart) {
  std::pair<const char*, UpdateEntryHold> cases[] = {
      {"complete", UpdateEntryHold::kOpen},
      {"deferred", UpdateEntryHold::kOpen},
      {"restored", UpdateEntryHold::kOpen},
      {"failed", UpdateEntryHold::kRefused},
      {"health", UpdateEntryHold::kWhileHelperLives},
      {"resuming", UpdateEntryHold::kWhileHelperLives},
      {"committed", UpdateEntryHold::kWhileHelperLives},
      {"restoring", UpdateEntryHold::kWhileHelperLives},
      {"committing", UpdateEntryHold::kWhileHelperLives},
      {"staging", UpdateEntryHold::kFenced},
      {"Complete", UpdateEntryHold::kFenced},
      {"", UpdateEntryHold::kFenced},
  };
  for (const auto& [phase, hold] : cases) EXPECT_EQ(UpdateEntryHoldOf(phase), hold) << phase;
}

// Each named transaction phase keeps its text byte for byte, through the record's reader and
// writer too; an "scm-" phase and other texts name none, and fence the entry.
TEST(UpdateTransaction, PhaseTexts) {
  using P = UpdateTxPhase;
  const std::vector<std::pair<P, std::string_view>> phases = {
      {P::kStaging, "staging"},
      {P::kSuspending, "suspending"},
      {P::kFencing, "fencing"},
      {P::kSuspended, "suspended"},
      {P::kStopping, "stopping"},
      {P::kSelecting, "selecting"},
      {P::kPublishingPointer, "publishing-pointer"},
      {P::kHealth, "health"},
      {P::kCommitting, "committing"},
      {P::kCommitted, "committed"},
      {P::kResuming, "resuming"},
      {P::kComplete, "complete"},
      {P::kDeferred, "deferred"},
      {P::kRestoring, "restoring"},
      {P::kRestored, "restored"},
      {P::kFailed, "failed"},
      {P::kCommittedRepairRequired, "committed-repair-required"},
  };
  for (const auto& [phase, text] : phases) {
    EXPECT_EQ(UpdateTxPhaseText(phase), text);
    EXPECT_EQ(UpdateTxPhaseOf(text), phase) << text;
    UpdateTransaction tx;
    tx.SetPhase(phase);
    EXPECT_EQ(tx.Phase, text);
    EXPECT_EQ(tx.phase(), phase) << text;
  }
  for (std::string_view other : {"scm-KIVHostBroker", "", "Fencing", "restoring "}) {
    EXPECT_EQ(UpdateTxPhaseOf(other), std::nullopt) << other;
    EXPECT_EQ(UpdateEntryHoldOf(other), UpdateEntryHold::kFenced) << other;
  }
}

TEST_F(TransactionTest, ServiceEntryWaitsForALiveHelperOrStartsRecovery) {
  UpdateTransaction tx = ValidTx(f_->installed);
  tx.Helper = {4242, 99};
  WriteTx(tx);
  std::string old_image = f_->dir + "/KIVHostMaintenance.exe";

  FakeProcesses gone;
  Status s = UpdateServiceEntry(*package_, true, gone);
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrAuthorityRefused()));
  EXPECT_EQ(gone.asked_image, old_image);
  EXPECT_EQ(gone.recoveries, 1) << "recovery starts from the previous package";
  EXPECT_EQ(gone.recovered_from, f_->dir);

  FakeProcesses no_recover;
  EXPECT_FALSE(UpdateServiceEntry(*package_, false, no_recover));
  EXPECT_EQ(no_recover.recoveries, 0);

  FakeProcesses live;
  live.live = tx.Helper;
  live.live_image = old_image;
  EXPECT_TRUE(UpdateServiceEntry(*package_, true, live));
  EXPECT_EQ(live.recoveries, 0);

  FakeProcesses from_new;
  from_new.live = tx.Helper;
  from_new.live_image = f_->install + "/bin/" + tx.Next.PackageID + "/KIVHostMaintenance.exe";
  EXPECT_FALSE(UpdateServiceEntry(*package_, true, from_new)) << "a helper from the new package does not count";
  EXPECT_EQ(from_new.recoveries, 1);

  tx.Phase = "staging";
  WriteTx(tx);
  EXPECT_FALSE(UpdateServiceEntry(*package_, true, live)) << "a live helper in another phase still fences";

  // A previous package that differs from the transaction's Old is refused without recovery.
  tx.Phase = "committed";
  tx.Old.ProductCode = "{other}";
  tx.Floors.package_id = tx.Old.PackageID;
  WriteTx(tx);
  FakeProcesses mismatch;
  EXPECT_FALSE(UpdateServiceEntry(*package_, true, mismatch));
  EXPECT_EQ(mismatch.recoveries, 0);
}

// Starts program with one argument, as the given user, as a service starts a helper (with no
// login, also when the test runs under one); returns once it has been executed.
pid_t StartProgram(const std::string& program, uid_t uid) {
  int image = open(program.c_str(), O_RDONLY | O_CLOEXEC);
  if (image < 0) return -1;
  platform::SpawnSpec spec;
  spec.image_fd = image;
  spec.argv = {program, "30"};
  spec.clear_login = true;
  if (uid != 0) spec.account = platform::SpawnAccount{uid, uid, {uid}};
  Result<platform::SpawnedChild> child = platform::Spawn(spec);
  close(image);
  if (!child) return -1;
  if (!child->WaitExec(Context::Background(), "start")) {
    while (waitpid(child->pid(), nullptr, 0) < 0 && errno == EINTR) {
    }
    return -1;
  }
  return child->pid();
}

void Reap(pid_t child) {
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
}

// The kernel's view of a helper: the recorded instance, still running, as SYSTEM in session 0,
// from exactly the expected image.
TEST(KernelMaintenanceProcesses, OnlyALiveSystemHelperFromTheImageCounts) {
  if (geteuid() != 0) GTEST_SKIP() << "needs to start a process as SYSTEM and as another user";
  std::optional<testing::BrokerDataRoot> made = testing::BrokerDataRoot::Make();
  ASSERT_TRUE(made);
  std::unique_ptr<MaintenanceProcesses> processes = KernelMaintenanceProcesses(made->SystemEnvironment());
  std::string program = std::filesystem::canonical("/bin/sleep");

  pid_t system_child = StartProgram(program, 0);
  ASSERT_GT(system_child, 0);
  Result<platform::Process> p = platform::Process::Open(system_child);
  ASSERT_TRUE(p) << p.error().Text();
  TxInstance helper{static_cast<uint32_t>(system_child), p->start()};
  EXPECT_TRUE(processes->LiveMaintenance(helper, program));
  EXPECT_FALSE(processes->LiveMaintenance(helper, program + "x")) << "another image";
  EXPECT_FALSE(processes->LiveMaintenance(TxInstance{helper.PID, helper.Start + 1}, program)) << "another instance";
  Reap(system_child);
  EXPECT_FALSE(processes->LiveMaintenance(helper, program)) << "exited";

  pid_t user_child = StartProgram(program, 65534);
  ASSERT_GT(user_child, 0);
  Result<platform::Process> u = platform::Process::Open(user_child);
  ASSERT_TRUE(u) << u.error().Text();
  ASSERT_EQ(u->ImagePath().value_or(""), program) << "only the user differs";
  EXPECT_FALSE(processes->LiveMaintenance(TxInstance{static_cast<uint32_t>(user_child), u->start()}, program))
      << "another user";
  Reap(user_child);
}

// A package whose maintenance program is a shell, which runs the script "recover-update" of its
// working folder when started for recovery.
std::unique_ptr<PackageFixture> ShellMaintenancePackage() {
  std::unique_ptr<PackageFixture> f = PackageFixture::Make();
  if (!f) return nullptr;
  std::ifstream shell("/bin/sh", std::ios::binary);
  f->AddMember("KIVHostMaintenance.exe", std::string(std::istreambuf_iterator<char>(shell), {}));
  if (chmod((f->dir + "/KIVHostMaintenance.exe").c_str(), 0755) != 0) return nullptr;
  f->Publish();
  return f;
}

// Recovery runs the verified maintenance program of the previous package with the single
// argument "recover-update", in that package's folder, with SystemRoot, the platform root and the
// service control channel (when there is one) as its whole environment, and with SIGPIPE at its
// default action even though the broker ignores it. The program here is a shell, so
// "recover-update" is the script it runs; the script reports through a FIFO, which the test reads
// to its end.
TEST(KernelMaintenanceProcesses, RecoveryRunsTheVerifiedProgramWithOneArgument) {
  if (geteuid() != 0) GTEST_SKIP() << "needs a package owned by SYSTEM";
  for (const std::string& control : {std::string(), std::string("/run/kiv/service-control.sock")}) {
    SCOPED_TRACE("control channel '" + control + "'");
    std::unique_ptr<PackageFixture> f = ShellMaintenancePackage();
    ASSERT_TRUE(f);
    Result<Package> previous = OpenPackage(f->env, "installed.json", true);
    ASSERT_TRUE(previous) << previous.error().Text();

    std::string fifo = f->root().path() + "/recovery.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    f->WriteFile(f->dir + "/recover-update",
                 "{ echo \"$0|$#\"; pwd; export -p; grep '^SigIgn:' /proc/$$/status; } > '" + fifo + "'\n");
    std::unique_ptr<MaintenanceProcesses> processes = KernelMaintenanceProcesses(f->env, control);
    struct sigaction ignore {}, before {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &before), 0);
    Status started = processes->StartRecovery(*previous);
    sigaction(SIGPIPE, &before, nullptr);
    ASSERT_TRUE(started) << started.error().Text();

    std::ifstream in(fifo);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_GE(lines.size(), 2u);
    std::string ignored = lines.back();
    lines.pop_back();
    std::string dir = std::filesystem::canonical(f->dir);
    std::vector<std::string> expected = {"recover-update|0", dir,
                                         "export KIV_PLATFORM_ROOT='" + f->env.roots.Root() + "'"};
    if (!control.empty()) expected.push_back("export KIV_SERVICE_CONTROL='" + control + "'");
    expected.push_back("export PWD='" + dir + "'");
    expected.push_back("export SystemRoot='" + f->env.roots.Root() + "'");
    EXPECT_EQ(lines, expected) << "PWD is the shell's own; nothing else of the caller's environment passes";
    ASSERT_EQ(ignored.rfind("SigIgn:", 0), 0u);
    EXPECT_EQ(std::stoull(ignored.substr(7), nullptr, 16) & (uint64_t{1} << (SIGPIPE - 1)), 0u) << ignored;
  }
}

// A recovery whose program cannot be executed did not start: the broker is told so, instead of
// a start that never ran being taken for one that did.
TEST(KernelMaintenanceProcesses, RecoveryThatCannotExecuteReportsFailure) {
  if (geteuid() != 0) GTEST_SKIP() << "needs a package owned by SYSTEM";
  std::ifstream shell("/bin/sh", std::ios::binary);
  const std::string program(std::istreambuf_iterator<char>(shell), {});
  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
    bool remove_after_open;  // else exec itself fails
  } cases[] = {
      {"a program without execute permission", program, 0644, false},
      {"an executable file that is no program", "\x7f" "ELF but not really", 0755, false},
      {"a program removed after the package was opened", program, 0755, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<PackageFixture> f = PackageFixture::Make();
    ASSERT_TRUE(f);
    f->AddMember("KIVHostMaintenance.exe", c.content);
    const std::string image = f->dir + "/KIVHostMaintenance.exe";
    ASSERT_EQ(chmod(image.c_str(), c.mode), 0);
    f->Publish();
    Result<Package> previous = OpenPackage(f->env, "installed.json", true);
    ASSERT_TRUE(previous) << previous.error().Text();
    if (c.remove_after_open) {
      ASSERT_EQ(unlink(image.c_str()), 0);
    }
    std::unique_ptr<MaintenanceProcesses> processes = KernelMaintenanceProcesses(f->env);
    Status started = processes->StartRecovery(*previous);
    ASSERT_FALSE(started);
    if (c.remove_after_open) {
      EXPECT_TRUE(Is(started.error(), machineservice::ErrStreamSecurityBoundary())) << started.error().Text();
    } else {
      EXPECT_EQ(started.error().Text().rfind("recover-update: exec", 0), 0u) << started.error().Text();
    }
  }
}

// The recovery runs in the previous package's folder as the package holds it: a folder that took
// that folder's name after the package was opened is refused, even though the program's name
// still leads to the file the package holds (a second link to it in the new folder), and nothing
// runs there.
TEST(KernelMaintenanceProcesses, RecoveryRefusesAFolderThatTookThePackageFoldersName) {
  if (geteuid() != 0) GTEST_SKIP() << "needs a package owned by SYSTEM";
  std::unique_ptr<PackageFixture> f = ShellMaintenancePackage();
  ASSERT_TRUE(f);
  Result<Package> previous = OpenPackage(f->env, "installed.json", true);
  ASSERT_TRUE(previous) << previous.error().Text();

  const std::string pinned = f->dir + ".pinned", marker = f->root().path() + "/ran";
  ASSERT_EQ(rename(f->dir.c_str(), pinned.c_str()), 0);
  ASSERT_EQ(mkdir(f->dir.c_str(), 0755), 0);
  ASSERT_EQ(link((pinned + "/KIVHostMaintenance.exe").c_str(), (f->dir + "/KIVHostMaintenance.exe").c_str()), 0);
  f->WriteFile(f->dir + "/recover-update", "echo > '" + marker + "'\n");
  ASSERT_NE(previous->Member("KIVHostMaintenance.exe"), nullptr) << "the program's name still leads to the held file";

  std::unique_ptr<MaintenanceProcesses> processes = KernelMaintenanceProcesses(f->env);
  Status started = processes->StartRecovery(*previous);
  ASSERT_FALSE(started) << "started in " << f->dir;
  EXPECT_TRUE(Is(started.error(), machineservice::ErrStreamSecurityBoundary())) << started.error().Text();
  EXPECT_NE(access(marker.c_str(), F_OK), 0);
}

class UpdateStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::optional<testing::BrokerDataRoot> made = testing::BrokerDataRoot::Make();
    ASSERT_TRUE(made);
    deps_.env = made->SystemEnvironment();
    root_.emplace(std::move(*made->root));
    data_ = made->data;
    broker_ = made->broker;
    installation_[0] = 3;
  }
  void WriteRaw(const std::string& name, const std::string& content) {
    std::ofstream(broker_ + "/" + name, std::ios::binary | std::ios::trunc) << content;
    chmod((broker_ + "/" + name).c_str(), 0660);
  }
  std::string ReadRaw(const std::string& name) const {
    std::ifstream in(broker_ + "/" + name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  machineservice::Peer AdminPeer() {
    machineservice::Peer p;
    p.roles = {machineservice::Role::Admin, machineservice::Role::Elevated};
    p.Identity.Session = 1;
    return p;
  }
  std::optional<platform::TempRoot> root_;
  std::string data_, broker_;
  StoreDeps deps_;
  ID16 installation_{};
};

TEST_F(UpdateStoreTest, SettingsLifecycle) {
  auto store = UpdateStateStore::Open(deps_, data_, installation_);
  ASSERT_TRUE(store) << store.error().Text();
  Context ctx = Context::Background();
  EXPECT_FALSE((*store)->EnsureSettings(ctx)) << "no updates.lock yet";
  ASSERT_TRUE((*store)->Lock(ctx, true));
  ASSERT_TRUE((*store)->EnsureSettings(ctx));
  auto [settings, status] = (*store)->Settings();
  ASSERT_TRUE(status);
  EXPECT_EQ(settings, DefaultUpdateSettings(installation_));

  UpdateSettings next = settings;
  next.Revision = 2;
  next.Channel = "stable";
  machineservice::Peer user;
  user.Identity.Session = 1;
  EXPECT_FALSE((*store)->CommitSettings(ctx, next, user)) << "not an elevated administrator";
  UpdateSettings skip = next;
  skip.Revision = 3;
  EXPECT_FALSE((*store)->CommitSettings(ctx, skip, AdminPeer())) << "revision must rise by one";
  ASSERT_TRUE((*store)->CommitSettings(ctx, next, AdminPeer()));
  EXPECT_EQ((*store)->Settings().record, next);

  UpdateSettings auto_stable = next;
  auto_stable.Install = "automatic-beta";
  auto_stable.BetaConsentVersion = 1;
  auto_stable.Principal = "S-1-5-21-1-2-3-1000";
  WriteRaw("updates-policy.json", EncodeDurable(auto_stable, UpdateSettingsTable()));
  EXPECT_FALSE((*store)->Settings().status) << "automatic-beta on stable";

  // A status of another installation is refused even with valid settings.
  WriteRaw("updates-policy.json", EncodeDurable(next, UpdateSettingsTable()));
  UpdateStatus st;
  st.Version = 1;
  st.InstallationID = installation_;
  st.InstallationID[0] ^= 1;
  st.Settings = next;
  WriteRaw("updates-status.json", EncodeDurable(st, UpdateStatusTable()));
  EXPECT_FALSE((*store)->ReadStatus().status);
  st.InstallationID = installation_;
  st.Settings = DefaultUpdateSettings(installation_);
  WriteRaw("updates-status.json", EncodeDurable(st, UpdateStatusTable()));
  auto [status_read, status_ok] = (*store)->ReadStatus();
  ASSERT_TRUE(status_ok);
  EXPECT_EQ(status_read.Settings, next) << "the settings in force replace the file's";
}

// The status file holds the record the broker answers with: its two times are read as times (any
// offset), so they reach a client as the same instants, and a text that is no time is refused.
TEST_F(UpdateStoreTest, StatusTimesAreReadAsTimes) {
  auto store = UpdateStateStore::Open(deps_, data_, installation_);
  ASSERT_TRUE(store) << store.error().Text();
  WriteRaw("updates-policy.json", EncodeDurable(DefaultUpdateSettings(installation_), UpdateSettingsTable()));
  UpdateStatus st = custody::testing::SampleUpdateStatus(installation_, "downloading");
  st.NoticeUntil = Time::FromUnixNanos(1'800'000'000'250'000'000);
  st.LastCheck = Time::FromUnixSeconds(1'799'990'000);
  std::string file = EncodeDurable(st, UpdateStatusTable());
  EXPECT_NE(file.find("\"NoticeUntil\":\"2027-01-15T08:00:00.25Z\""), std::string::npos) << file;
  // The maintenance program may write another offset.
  const std::string utc = "\"LastCheck\":\"2027-01-15T05:13:20Z\"";
  ASSERT_NE(file.find(utc), std::string::npos) << file;
  std::string offset = file;
  offset.replace(offset.find(utc), utc.size(), "\"LastCheck\":\"2027-01-15T06:13:20+01:00\"");
  WriteRaw("updates-status.json", offset);
  auto [read, ok] = (*store)->ReadStatus();
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(read, st);
  std::string body = json::Encode(json::EncodeWithTable(UpdateStatus::JsonTable(), read), json::WriteOptions{});
  EXPECT_NE(body.find("\"NoticeUntil\":\"2027-01-15T08:00:00.25Z\""), std::string::npos) << body;
  EXPECT_NE(body.find(utc), std::string::npos) << body;

  for (const char* bad : {"\"soon\"", "\"\"", "0"}) {
    std::string broken = file;
    broken.replace(broken.find(utc), utc.size(), std::string("\"LastCheck\":") + bad);
    WriteRaw("updates-status.json", broken);
    EXPECT_FALSE((*store)->ReadStatus().status) << bad;
  }
}

TEST_F(UpdateStoreTest, PublishedStatusReadsBackAsWritten) {
  auto store = UpdateStateStore::Open(deps_, data_, installation_);
  ASSERT_TRUE(store) << store.error().Text();
  WriteRaw("updates-policy.json", EncodeDurable(DefaultUpdateSettings(installation_), UpdateSettingsTable()));
  UpdateStatus st = custody::testing::SampleUpdateStatus(installation_, "notice");
  st.CandidateID = std::string(64, 'c');
  st.NoticeUntil = Time::FromUnixSeconds(1'800'000'060);
  ASSERT_TRUE((*store)->PublishStatus(st));
  EXPECT_EQ(ReadRaw("updates-status.json"), EncodeDurable(st, UpdateStatusTable()));
  auto [read, ok] = (*store)->ReadStatus();
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(read, st);

  UpdateStatus other = st;
  other.InstallationID[0] ^= 1;
  other.Phase = "complete";
  EXPECT_TRUE(Is((*store)->PublishStatus(other).error(), ErrAuthorityRefused()));
  EXPECT_EQ((*store)->ReadStatus().record.Phase, "notice") << "the refused status is not written";
}

TEST_F(UpdateStoreTest, LockFileMustBeEmpty) {
  auto store = UpdateStateStore::Open(deps_, data_, installation_);
  ASSERT_TRUE(store);
  WriteRaw("updates.lock", "x");
  UpdateSettings next = DefaultUpdateSettings(installation_);
  next.Revision = 2;
  Status s = (*store)->CommitSettings(Context::Background(), next, AdminPeer());
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrUpdateStateCorrupt()));
}

TEST_F(UpdateStoreTest, SettingsChangeWaitsForTheLockOnlyUntilItsDeadline) {
  auto store = UpdateStateStore::Open(deps_, data_, installation_);
  ASSERT_TRUE(store);
  FakeClock clock;
  Context background = Context::Background(clock);
  Result<platform::PinnedHandle> held = (*store)->Lock(background, true);
  ASSERT_TRUE(held);
  ASSERT_TRUE(UpdateStateStore::Open(deps_, data_, installation_));
  auto [ctx, cancel] = WithDeadline(background, clock.Monotonic() + std::chrono::seconds(2));
  UpdateSettings next = DefaultUpdateSettings(installation_);
  next.Revision = 2;
  std::future<Status> result = std::async(std::launch::async, [&, c = ctx] {
    return (*store)->CommitSettings(c, next, AdminPeer());
  });
  for (int i = 0; i < 100 && result.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready; ++i) {
    clock.Advance(std::chrono::milliseconds(25));
  }
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  Status s = result.get();
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), DeadlineExceeded())) << s.error().Text();
}

TEST_F(UpdateStoreTest, OpenNeedsAMaintenanceToken) {
  StoreDeps user = deps_;
  user.env.process_token = [] { return Result<platform::TokenFacts>(testing::UserToken()); };
  EXPECT_FALSE(UpdateStateStore::Open(user, data_, installation_));
  EXPECT_FALSE(UpdateStateStore::Open(deps_, data_, ID16{}));
}

}  // namespace
}  // namespace kiv::host::custody
