#include "host/hostmanager/run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "host/hostmanager/rdp_testing.h"
#include "host/hostmanager/run_testing.h"
#include "host/hostpackage/privatestore.h"
#include "p2p/pairing/code.h"
#include "p2p/ruri/paired.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::host::hostmanager {
namespace {

namespace fs = std::filesystem;
using hostpackage::Mode;

using testing::Private;
using testing::PutPrivate;
using testing::RunFixture;
using testing::Slurp;

std::string Code(const Status& s) {
  if (s) return "ready";
  const std::string code = CheckCode(s.error());
  return code.empty() ? s.error().Text() : code;
}

TEST(PreviewRunTest, WindowCheck) {
  RunFixture f;
  struct Case {
    const char* name;
    uint64_t window;
    bool bound;
    std::string want;
  };
  const Case cases[] = {
      {"the page of this window", 7, true, "4"},
      {"a page that is not the window's current document", 7, false, "console-window"},
      {"a null window", 0, true, "console-window"},
      {"another process's window", 8, true, "console-window"},
      {"a destroyed window", 9, true, "console-window"},
      {"a handle that names no window", 5, true, "console-window"},
  };
  for (const Case& c : cases) {
    Result<uint32_t> got = CheckPreviewManagementWindow(f.setting, c.window, c.bound);
    EXPECT_EQ(got ? std::to_string(*got) : CheckCode(got.error()), c.want) << c.name;
  }
  // The session check's coded refusal is kept; any other failure is "console-unknown".
  Result<uint32_t> locked = checkPreviewWindow(f.setting, 7, true, [](const std::string&) -> Result<uint32_t> {
    return Fail(NewCheckError("console-locked"));
  });
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().Text(), "console-locked: <nil>");
  std::string asked;
  Result<uint32_t> unknown = checkPreviewWindow(f.setting, 7, true, [&](const std::string& sid) -> Result<uint32_t> {
    asked = sid;
    return Fail(Error::New("console username unavailable: <nil>"));
  });
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "console-unknown: console username unavailable: <nil>");
  EXPECT_EQ(asked, hostpackage::userSID());
}

TEST(PreviewRunTest, ReadinessCheck) {
  const Bytes key = [] {
    Bytes k(64);
    for (size_t i = 0; i < k.size(); ++i) k[i] = std::byte(i);
    return k;
  }();
  const std::string host_id = p2p::pairing::DeriveHostID(ByteView(key).subspan(32));
  struct Case {
    const char* name;
    uint8_t mode;
    std::function<void(RunFixture&)> arrange;
    std::string want;
    std::string facts;  // "host-id|paired", or empty when none are reported
  };
  const Case cases[] = {
      {"console, before anything is opened", 1,
       [](RunFixture& f) { f.setting.package.build.packageToken = "unpackaged"; }, "STREAM_CREDENTIAL_UNSUPPORTED",
       ""},
      {"no admission hook", 0, [](RunFixture& f) { f.runtime->Admission = nullptr; }, "console-window", ""},
      {"a build without a package", 0, [](RunFixture& f) { f.setting.package.build.packageToken = "unpackaged"; },
       "package-incomplete", ""},
      {"a state folder not made yet", 0, [](RunFixture&) {}, "ready", "|false"},
      {"vnc inspects the state, then is refused", 3, [](RunFixture&) {}, "mode-invalid", "|false"},
      {"native RDP not running", 0, [](RunFixture& f) { f.rdp.Running(false); }, "rdp-service", "|false"},
      {"a state with a store that binds no one", 0,
       [&](RunFixture& f) {
         f.State();
         f.Paired(false);
         PutPrivate(f.state + "/host.key", std::string(reinterpret_cast<const char*>(key.data()), key.size()));
       },
       "ready", host_id + "|false"},
      {"a paired state", 0,
       [&](RunFixture& f) {
         f.State();
         f.Paired(true);
         PutPrivate(f.state + "/host.key", std::string(reinterpret_cast<const char*>(key.data()), key.size()));
       },
       "ready", host_id + "|true"},
      {"a store without a host key", 0,
       [](RunFixture& f) {
         f.State();
         f.Paired(true);
       },
       "state-unsafe", ""},
      {"a host key of 63 bytes", 0,
       [](RunFixture& f) {
         f.State();
         f.Paired(true);
         PutPrivate(f.state + "/host.key", std::string(63, 'k'));
       },
       "state-unsafe", ""},
      {"a host key of 65 bytes", 0,
       [](RunFixture& f) {
         f.State();
         f.Paired(true);
         PutPrivate(f.state + "/host.key", std::string(65, 'k'));
       },
       "state-unsafe", ""},
      {"a store of 1,048,577 bytes", 0,
       [](RunFixture& f) {
         f.State();
         PutPrivate(f.state + "/host.key", std::string(64, 'k'));
         PutPrivate(f.state + "/paired.json", "[" + std::string(1048575, ' ') + "]");
       },
       "state-unsafe", ""},
      {"another mode's origin marker", 0,
       [](RunFixture& f) {
         f.State();
         PutPrivate(f.state + "/native-rdp-origin-v1.json", hostpackage::OriginMarker(Mode{1}));
       },
       "state-unsafe", ""},
      {"a run holds the package", 0,
       [](RunFixture& f) {
         auto held = std::make_shared<hostpackage::storage>();
         held->root = f.root;
         held->self = hostpackage::userSID();
         ASSERT_TRUE(held->takeLock());
         f.runtime->DetachMachine = [held] { return held != nullptr; };  // keeps the lock for the check
       },
       "port-occupied", ""},
  };
  for (const Case& c : cases) {
    RunFixture f;
    c.arrange(f);
    Status s = PreviewPreflight(Context::Background(), f.setting, Mode{c.mode}, f.runtime);
    EXPECT_EQ(Code(s), c.want) << c.name << ": " << (s ? "" : s.error().Text());
    const std::string facts = f.facts.empty() ? "" : f.facts["host-id"] + "|" + f.facts["paired"];
    EXPECT_EQ(facts, c.facts) << c.name;
    if (c.want != "STREAM_CREDENTIAL_UNSUPPORTED" && c.want != "console-window" && c.want != "package-incomplete") {
      EXPECT_EQ(f.runtime->paths.state, f.state) << c.name;
    }
  }
}

TEST(PreviewRunTest, Preparation) {
  RunFixture f;
  ASSERT_TRUE(PreviewPreflight(Context::Background(), f.setting, Mode{0}, f.runtime));
  Options options;
  options.Mode = Mode{0};
  options.preview = f.runtime;
  Result<std::shared_ptr<prepared>> made = preparePreview(f.setting, options);
  ASSERT_TRUE(made) << made.error().Text();
  // The state folder, its origin marker and the configuration with the real state folder.
  EXPECT_EQ(Slurp(f.state + "/native-rdp-origin-v1.json"), R"({"v":1,"profile":"native-windows-dev-slice1"})");
  const std::string config = Slurp(f.state + "/native-rdp-config.json");
  EXPECT_NE(config.find("\"stateDir\":\"" + f.state + "\""), std::string::npos) << config;
  EXPECT_NE(config.find(R"("enabledTargets":["rdp"])"), std::string::npos) << config;
  struct stat st {};
  ASSERT_EQ(::stat(f.state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ((*made)->needsPair(), std::optional<bool>(true));
  // While the run holds the package, a readiness check of it is refused.
  EXPECT_EQ(Code(PreviewPreflight(Context::Background(), f.setting, Mode{0}, f.runtime)), "port-occupied");
  Result<bool> paired = PreviewInitialPair(f.setting, Mode{0});
  ASSERT_FALSE(paired);
  EXPECT_EQ(CheckCode(paired.error()), "port-occupied");
  ASSERT_TRUE((*made)->close());
  paired = PreviewInitialPair(f.setting, Mode{0});
  ASSERT_TRUE(paired) << paired.error().Text();
  EXPECT_FALSE(*paired);
  // A second run keeps the marker and the folder, and writes the configuration again.
  ::unlink((f.state + "/native-rdp-config.json").c_str());
  made = preparePreview(f.setting, options);
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_EQ(Slurp(f.state + "/native-rdp-config.json"), config);
  ASSERT_TRUE((*made)->close());
}

TEST(PreviewRunTest, PreparationRefusals) {
  struct Case {
    const char* name;
    std::function<void(RunFixture&)> arrange;
    std::string cause;  // the start of the cause's text
  };
  const Case cases[] = {
      {"a running program that is not the package's",
       [](RunFixture& f) { f.setting.package.program = f.root + "/KIVHostPreview.exe"; }, "package-incomplete"},
      {"a manager program that differs from the running one",
       [](RunFixture& f) {
         PutPrivate(f.root + "/other.exe", "another program");
         f.setting.package.program = f.bundle + "/KIVHOSTPREVIEW.EXE";
         ::rename((f.root + "/other.exe").c_str(), (f.bundle + "/KIVHOSTPREVIEW.EXE").c_str());
       },
       "package-incomplete"},
      {"a state folder with another mode's marker, never overwritten",
       [](RunFixture& f) {
         f.State();
         PutPrivate(f.state + "/native-rdp-origin-v1.json", hostpackage::OriginMarker(Mode{1}));
       },
       "invalid origin marker"},
      {"a bundle folder others may read", [](RunFixture& f) { ::chmod(f.bundle.c_str(), 0755); }, ""},
  };
  for (const Case& c : cases) {
    RunFixture f;
    f.runtime->paths = {f.root, f.bundle, f.state, f.root + "/shadow-state-win-slice2"};
    c.arrange(f);
    const std::string marker_before = Slurp(f.state + "/native-rdp-origin-v1.json");
    Options options;
    options.Mode = Mode{0};
    options.preview = f.runtime;
    Result<std::shared_ptr<prepared>> made = preparePreview(f.setting, options);
    ASSERT_FALSE(made) << c.name;
    const CheckError* check = FindCheckError(made.error());
    ASSERT_NE(check, nullptr) << c.name;
    EXPECT_EQ(check->Code, "state-unsafe") << c.name;
    ASSERT_TRUE(check->Cause) << c.name;
    EXPECT_EQ(check->Cause->Text().rfind(c.cause, 0), 0u) << c.name << ": " << check->Cause->Text();
    EXPECT_EQ(Slurp(f.state + "/native-rdp-origin-v1.json"), marker_before) << c.name;
    // Everything was released: the package's lock is free again.
    hostpackage::storage again;
    again.root = f.root;
    again.self = hostpackage::userSID();
    EXPECT_TRUE(again.takeLock()) << c.name;
  }
}

TEST(PreviewRunTest, RunRefusals) {
  RunFixture f;
  EXPECT_EQ(Code(RunPreview(Context::Background(), f.setting, Mode{0}, false, nullptr)), "package-incomplete");
  EXPECT_EQ(Code(RunPreview(Context::Background(), f.setting, Mode{1}, false, f.runtime)),
            "STREAM_CREDENTIAL_UNSUPPORTED");
  EXPECT_EQ(Code(RunPreview(Context::Background(), f.setting, Mode{3}, false, f.runtime)), "mode-invalid");
  // Sharing starts only once the window proves it holds the unlocked console: the hook is called,
  // not only required, and its refusal is returned before anything is prepared.
  int admissions = 0;
  f.runtime->Admission = [&admissions]() -> Result<uint32_t> {
    ++admissions;
    return Fail(NewCheckError("console-locked"));
  };
  EXPECT_EQ(Code(RunPreview(Context::Background(), f.setting, Mode{0}, false, f.runtime)), "console-locked");
  EXPECT_EQ(admissions, 1);
  EXPECT_FALSE(fs::exists(f.state)) << "the run was prepared past a refused console check";
  f.runtime->Admission = [] { return Result<uint32_t>(4u); };
  f.rdp.listener.Close();
  EXPECT_EQ(Code(RunPreview(Context::Background(), f.setting, Mode{0}, false, f.runtime)), "rdp-listener");
  EXPECT_FALSE(fs::exists(f.state)) << "nothing is prepared before the checks pass";
}

TEST(PreviewRunTest, ServesUntilItsContextEnds) {
  // A paired state: the run goes straight to serving, with the scripted connector as kiv-ruri.exe.
  RunFixture f;
  f.State();
  f.Paired(true);
  PutPrivate(f.state + "/host.key", std::string(64, 'k'));
  fs::copy_file(KIV_CONNECTOR_FIXTURE, f.bundle + "/kiv-ruri.exe");
  ASSERT_EQ(::chmod((f.bundle + "/kiv-ruri.exe").c_str(), 0700), 0);
  // The record goes out only once the argument file is written and closed: the run's context
  // ends after it, never while the child is still writing.
  PutPrivate(f.bundle + "/script", "argv " + f.bundle + "/argv.txt\n" +
                                       R"(emit {"v":1,"generation":{G},"sequence":1,"type":"registered","hostId":"h1"})" +
                                       "\nhang\n");
  f.rdp.Certificates("rdp.pem", {"abc"});
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> phases;
  f.runtime->Generation = 9;
  f.runtime->Phase = [&](std::string_view phase) {
    std::lock_guard lock(mu);
    phases.emplace_back(phase);
    cv.notify_all();
  };
  std::vector<std::string> events;
  f.runtime->Event = [&](const PreviewEvent& e) {
    std::lock_guard lock(mu);
    events.push_back(e.Type);
    cv.notify_all();
    return Ok();
  };
  auto scope = WithCancel(Context::Background());
  std::optional<Status> result;
  std::thread run([&] {
    Status s = RunPreview(scope.first, f.setting, Mode{0}, false, f.runtime);
    std::lock_guard lock(mu);
    result = s;
    cv.notify_all();
  });
  // The child runs with the written configuration and reports itself; then the run's context ends.
  // The bound only keeps a broken run from hanging the test.
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return !events.empty() || result; }));
  }
  const std::string argv_file = f.bundle + "/argv.txt";
  scope.second();
  run.join();
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result) << result->error().Text();
  EXPECT_EQ(phases, (std::vector<std::string>{"starting", "registering"}));
  EXPECT_EQ(events, (std::vector<std::string>{"registered"}));
  EXPECT_EQ(f.facts["certificate"].size(), 95u);
  const std::string argv = Slurp(argv_file);
  EXPECT_EQ(argv.rfind(f.bundle + "/kiv-ruri.exe\nrun\n--console\n--config\n" + f.state + "/native-rdp-config.json\n", 0),
            0u)
      << argv;
  EXPECT_NE(argv.find("--preview-generation\n9\n"), std::string::npos) << argv;
  // The run released the package.
  Result<bool> paired = PreviewInitialPair(f.setting, Mode{0});
  ASSERT_TRUE(paired) << paired.error().Text();
  EXPECT_TRUE(*paired);
}

}  // namespace
}  // namespace kiv::host::hostmanager
