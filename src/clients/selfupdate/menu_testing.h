// A client whose update service has a verified version staged, for the tests of the updates menu
// in the programs that carry it: a real store on a temporary install root with version 1
// installed, version 2 offered by the feed and staged by one check, the console scripted with
// the user in its active session, and the test launcher (KIV_TEST_LAUNCHER, copied in as
// KivConnectLauncher.exe with a detached signature of the test hierarchy) that a restart starts
// for real. The service is handed out once, with its close function.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/bytes/bytes.h"
#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/secret/secret.h"
#include "clients/selfupdate/admission.h"
#include "clients/selfupdate/processref.h"
#include "clients/selfupdate/restart.h"
#include "clients/selfupdate/service.h"
#include "clients/selfupdate/store.h"
#include "clients/selfupdate/version_testing.h"
#include "p2p/updatefeed/feed.h"
#include "p2p/updatefeed/feed_testing.h"
#include "platform/authenticode/signing_testing.h"
#include "platform/console/console.h"
#include "platform/dataprotection/dataprotection.h"
#include "platform/identity/identity.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::clients::selfupdate::testing {

// The feed's signed envelope, as read.
class EnvelopeFeed : public p2p::updatefeed::MetadataAuth {
 public:
  Result<Bytes> Open(const Context&, const p2p::updatefeed::Target&, size_t) override { return ToBytes(body); }
  std::string body;
};

class StagedClient {
 public:
  // `data` is the client data root the installation is bootstrapped for; `launcher` the test
  // launcher program.
  StagedClient(const std::string& base, std::string data, const std::string& launcher_program)
      : install(base + "/inst"), data(std::move(data)), launcher(install + "/KivConnectLauncher.exe") {
    v1 = MakeVersion(base + "/versions", 1, nullptr);
    v2 = MakeVersion(base + "/versions", 2, &v1);
    InstallVersion(store, install, this->data, v1);
    const std::string signature = pki().SignDetached(ReadBytes(launcher_program));
    EXPECT_EQ(std::system(("cp " + launcher_program + " " + launcher + " && chmod 0700 " + launcher).c_str()), 0);
    std::ofstream(launcher + ".p7s", std::ios::binary) << signature;

    reader.Root = install;
    reader.disk = &disk;
    reader.Transport = &server;
    server.serving = &v2;
    publisher.identity = v2.Identity();
    p2p::updatefeed::Runtime rt = InstalledRuntime(v1.Inventory());
    Result<std::unique_ptr<Service>> made =
        Service::New(&reader,
                     p2p::updatefeed::Config{&clock, &store, &feed, nullptr, &publisher,
                                             p2p::updatefeed::testing::TestProfile(), rt},
                     "1.0.0");
    EXPECT_TRUE(made) << made.error().Text();
    if (!made) return;
    service = std::move(*made);

    console.SetSession(1, platform::ConsoleSessionInfo{}, platform::SessionUser{});
    token.user_sid = "S-1-5-21-1-2-3-1001";
    token.session = 1;
    token.logon = 0x1234;
    token.groups = {{platform::LogonSIDOf(0x1234), platform::kGroupLogonId | platform::kGroupEnabled}};
    RestartSetup setup;
    setup.token = [](const Context&) -> Result<Secret> { return Secret(AsBytes(std::string("feed-read-key"))); };
    setup.data_root = this->data;
    setup.publisher_id = std::string(p2p::updatefeed::testing::kTestPublisher);
    setup.consent.console = &console;
    setup.consent.own_token = [this]() -> Result<platform::TokenFacts> { return token; };
    setup.consent.tick = [this] { return tick.load(); };
    setup.protection = &protection;
    const platform::PublisherProfile profile = pki().Profile();
    setup.verify_launcher = [profile](const Context& c, const platform::PinnedHandle& file) {
      return VerifyProgramFile(c, file, profile);
    };
    setup.clock = &clock;
    service->set_restart_setup(std::move(setup));
    feed.body = p2p::updatefeed::testing::EnvelopeJSON(
        p2p::updatefeed::testing::ReleaseDocumentJSON(v2.release, 2, clock.Now() - std::chrono::minutes(1),
                                                      clock.Now() + std::chrono::hours(1), v2.Art(), v2.Inventory()));
    Status checked = service->Check(Context::Background());
    EXPECT_TRUE(checked) << checked.error().Text();
    EXPECT_EQ(service->snapshot().Phase, kPhaseStaged);
  }

  // The staged service and its close function, once.
  std::pair<std::unique_ptr<Service>, std::function<Status()>> TakeService() {
    Service* s = service.get();
    return {std::move(service), [s] { return s->Close(); }};
  }
  // The staged artifact's id.
  std::string Candidate() const { return v2.Art().sha256; }
  // The installation record as the store reads it now.
  Result<Installation> Record() const { return store.ReadValid(); }

  std::string install, data, launcher;
  FakeClock clock;
  Store store{install, std::string(p2p::updatefeed::testing::kTestPublisher), &clock};
  Version v1, v2;
  VaultDisk disk;
  VersionServer server;
  FakePublisher publisher;
  EnvelopeFeed feed;
  Reader reader;
  platform::TempRoot protection_root = platform::TempRoot::Make().value();
  platform::DataProtection protection{protection_root.roots()};
  platform::ScriptedConsole console{platform::IdentityConfig{}};
  platform::TokenFacts token;
  std::atomic<uint64_t> tick{1000000};
  std::unique_ptr<Service> service;

 private:
  static platform::testing::SigningPKI& pki() {
    static std::unique_ptr<platform::testing::SigningFolder> folder = platform::testing::MakeSigningFolder();
    return *folder->pki;
  }
};

}  // namespace kiv::clients::selfupdate::testing
