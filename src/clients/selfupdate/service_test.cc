#include "clients/selfupdate/service.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/json/record.h"
#include "clients/selfupdate/store.h"
#include "clients/selfupdate/version_testing.h"
#include "p2p/updatefeed/feed.h"
#include "p2p/updatefeed/feed_testing.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::clients::selfupdate {
namespace {

namespace uf = p2p::updatefeed;

// Versions of the client, their programs "signed" by the fake publisher below.
using testing::MakeVersion;
using testing::Version;

class FakePublisher : public uf::PublisherVerifier {
 public:
  Result<Bytes> Verify(const Context&, const uf::File& file, const uf::ATSProfile&) override {
    if (refuse) return Fail(Error::New("not signed by the pinned publisher"));
    if (file.Name == kPrimaryProgram) return ToBytes(identity);
    return Bytes{};
  }
  std::string identity;
  bool refuse = false;
};

class Api : public Downloader {
 public:
  Status DownloadArtifact(const Context&, const uf::Artifact& a, int64_t, const uf::ArtifactWriter& writer) override {
    ++calls;
    if (!serving || serving->Art().sha256 != a.sha256) return Fail(Error::New("404 not found"));
    if (lie) return writer(AsBytes(*lie));
    return writer(AsBytes(serving->zip));
  }
  const Version* serving = nullptr;
  const std::string* lie = nullptr;  // served in place of the artifact's bytes
  int calls = 0;
};

// The feed; a call may be held until the test lets it go.
class Feed : public uf::MetadataAuth {
 public:
  Result<Bytes> Open(const Context&, const uf::Target&, size_t) override {
    std::unique_lock<std::mutex> lock(m);
    ++calls;
    cv.notify_all();
    cv.wait(lock, [&] { return !hold; });
    if (body.empty()) return Fail(Error::New("connection refused"));
    return ToBytes(body);
  }
  void WaitCalls(int n) {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return calls >= n; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(m);
    hold = false;
    cv.notify_all();
  }
  std::mutex m;
  std::condition_variable cv;
  bool hold = false;
  int calls = 0;
  std::string body;
};

struct Fixture {
  platform::TempRoot root = platform::TempRoot::Make(false).value();
  std::string install = root.path() + "/inst";
  FakeClock clock;
  Store store{install, std::string(uf::testing::kTestPublisher), &clock};
  Version v1 = MakeVersion(root.path(), 1, nullptr);
  Version v2 = MakeVersion(root.path(), 2, &v1);
  VaultDisk disk;
  Api api;
  FakePublisher publisher;
  Feed feed;
  Reader reader;
  std::unique_ptr<Service> service;
  Context ctx = Context::Background();

  Fixture() {
    uf::AuthenticatedInstallation a;
    a.release = v1.release;
    a.floors = Selection{v1.release, v1.Art(), v1.Inventory()}.Floors();
    a.primary = std::string(kPrimaryProgram);
    EXPECT_TRUE(store.Bootstrap(ctx, root.path() + "/data", &a, v1.Art().path, v1.Art().size, v1.Art().sha256));
    reader.Root = install;
    reader.disk = &disk;
    reader.Transport = &api;
    publisher.identity = v2.Identity();
    uf::Runtime rt = testing::InstalledRuntime(v1.Inventory());
    Result<std::unique_ptr<Service>> s = Service::New(
        &reader, uf::Config{&clock, &store, &feed, nullptr, &publisher, uf::testing::TestProfile(), rt}, "1.1.0");
    EXPECT_TRUE(s) << s.error().Text();
    if (s) service = std::move(*s);
  }
  void Offer(uint64_t sequence) { OfferOf(v2.release, v2.Art(), sequence); }
  void OfferOf(const uf::Release& release, const uf::Artifact& artifact, uint64_t sequence,
               Duration issued_ago = std::chrono::minutes(1), Duration expires_in = std::chrono::hours(1)) {
    feed.body = uf::testing::EnvelopeJSON(uf::testing::ReleaseDocumentJSON(
        release, sequence, clock.Now() - issued_ago, clock.Now() + expires_in, artifact, v2.Inventory()));
  }
  void NoUpdate(uint64_t sequence) {
    feed.body = uf::testing::EnvelopeJSON(uf::testing::NoUpdateJSON({"kiv-connect", "stable", "windows", "amd64"}, sequence,
                                                                      clock.Now() - std::chrono::minutes(1),
                                                                      clock.Now() + std::chrono::hours(1)));
  }
};

TEST(UpdateService, StartsIdleAndRefusesAnotherProduct) {
  Fixture f;
  ASSERT_TRUE(f.service);
  Snapshot s = f.service->snapshot();
  EXPECT_EQ(s.Phase, kPhaseIdle);
  EXPECT_EQ(s.InstalledVersion, "1.1.0");
  uf::Config host;
  host.Runtime.Target.Product = "kiv-host";
  EXPECT_TRUE(Is(Service::New(&f.reader, host, "1").error(), uf::ErrPackageMismatch()));
  EXPECT_TRUE(Is(Service::New(nullptr, uf::Config{}, "1").error(), uf::ErrPackageMismatch()));
}

TEST(UpdateService, AFeedWithNoUpdate) {
  Fixture f;
  f.NoUpdate(1);
  ASSERT_TRUE(f.service->Check(f.ctx));
  Snapshot s = f.service->snapshot();
  EXPECT_EQ(s.Phase, kPhaseEndpointChecked);
  EXPECT_EQ(s.Reason, "");
  EXPECT_EQ(s.LastCheck, f.clock.Now());
  EXPECT_EQ(s.CandidateVersion, "");
}

TEST(UpdateService, AFailedFetchAndAFailedDownload) {
  Fixture f;
  Status s = f.service->Check(f.ctx);  // no feed body: the fetch fails
  ASSERT_FALSE(s);
  Snapshot snap = f.service->snapshot();
  EXPECT_EQ(snap.Phase, kPhaseFailed);
  EXPECT_EQ(snap.Reason, "verification-or-credential");
  EXPECT_EQ(snap.LastCheck, Time{});
  EXPECT_FALSE(snap.Verified);

  f.Offer(1);  // the artifact is not served
  s = f.service->Check(f.ctx);
  ASSERT_FALSE(s);
  snap = f.service->snapshot();
  EXPECT_EQ(snap.Phase, kPhaseFailed);
  EXPECT_EQ(snap.Reason, "download-or-storage") << s.error().Text();
  EXPECT_EQ(snap.CandidateVersion, f.v2.release.version);
  EXPECT_EQ(snap.TotalBytes, f.v2.Art().size);
  EXPECT_EQ(f.service->candidate(), nullptr);
}

TEST(UpdateService, AnOfferIsDownloadedAndStaged) {
  Fixture f;
  f.Offer(1);
  f.api.serving = &f.v2;
  Status s = f.service->Check(f.ctx);
  ASSERT_TRUE(s) << s.error().Text();
  Snapshot snap = f.service->snapshot();
  EXPECT_EQ(snap.Phase, kPhaseStaged);
  EXPECT_EQ(snap.CandidateID, f.v2.Art().sha256);
  EXPECT_TRUE(snap.Verified);
  EXPECT_EQ(snap.DownloadedBytes, snap.TotalBytes);
  ASSERT_NE(f.service->candidate(), nullptr);
  EXPECT_TRUE(f.service->candidate()->open());
  // The next check drops the staged candidate before it starts.
  f.NoUpdate(2);
  ASSERT_TRUE(f.service->Check(f.ctx));
  EXPECT_EQ(f.service->candidate(), nullptr);
  EXPECT_EQ(f.service->snapshot().Phase, kPhaseEndpointChecked);
}

TEST(UpdateService, AfterCloseOrARestartNoCheckRuns) {
  for (bool restart : {false, true}) {
    Fixture f;
    f.Offer(1);
    f.api.serving = &f.v2;
    ASSERT_TRUE(f.service->Check(f.ctx));
    const Snapshot before = f.service->snapshot();
    if (restart) {
      f.service->set_restarting();
    } else {
      ASSERT_TRUE(f.service->Close());
    }
    Status s = f.service->Check(f.ctx);
    ASSERT_FALSE(s);
    EXPECT_TRUE(Is(s.error(), Canceled()));
    EXPECT_EQ(f.service->snapshot(), before);
    EXPECT_EQ(f.feed.calls, 1);
  }
}

TEST(UpdateService, ASecondCheckMeetingARunningOneReturnsAtOnce) {
  Fixture f;
  f.NoUpdate(1);
  f.feed.hold = true;
  std::thread first([&] { EXPECT_TRUE(f.service->Check(f.ctx)); });
  f.feed.WaitCalls(1);
  EXPECT_TRUE(f.service->Check(f.ctx));
  EXPECT_EQ(f.service->snapshot().Phase, kPhaseChecking);
  f.feed.Release();
  first.join();
  EXPECT_EQ(f.feed.calls, 1);
  EXPECT_EQ(f.service->snapshot().Phase, kPhaseEndpointChecked);
}

TEST(UpdateService, RunChecksAtOnceThenEverySixHours) {
  Fixture f;
  f.NoUpdate(1);
  Context on_clock = Context::Background(f.clock);
  auto cancellable = WithCancel(on_clock);
  const Context& ctx = cancellable.first;
  std::thread loop([&] { f.service->Run(ctx); });
  f.feed.WaitCalls(1);
  // The loop sleeps six hours from the end of the check.
  ASSERT_TRUE(f.clock.WaitForTimerDueIn(kCheckInterval));
  f.clock.Advance(kCheckInterval - std::chrono::seconds(1));
  EXPECT_EQ(f.feed.calls, 1);
  f.clock.Advance(std::chrono::seconds(1));
  f.feed.WaitCalls(2);
  ASSERT_TRUE(f.clock.WaitForTimerDueIn(kCheckInterval));
  cancellable.second();
  loop.join();
  EXPECT_EQ(f.feed.calls, 2);
}

// What a hostile or broken feed can hand the service, each with the reason the check ends on;
// `arrange` sets it up for the next metadata sequence and `after` puts the fixture right again.
struct Hostile {
  const char* name;
  const char* reason;
  std::function<void(Fixture&, uint64_t sequence)> arrange;
  std::function<void(Fixture&)> after = [](Fixture& f) {
    f.publisher.refuse = false;
    f.publisher.identity = f.v2.Identity();
    f.api.lie = nullptr;
  };
};

std::vector<Hostile> HostileFeeds() {
  static const std::string other_bytes = "PK not the artifact";
  return {
      {"a program not signed by the pinned publisher", "verification-or-credential",
       [](Fixture& f, uint64_t seq) {
         f.Offer(seq);
         f.publisher.refuse = true;
       }},
      {"a package whose signed identity is another release", "package-mismatch",
       [](Fixture& f, uint64_t seq) {
         f.Offer(seq);
         f.publisher.identity = f.v1.Identity();
       }},
      {"other bytes served for the artifact", "package-mismatch",
       [](Fixture& f, uint64_t seq) {
         f.Offer(seq);
         f.api.lie = &other_bytes;
         // An artifact already downloaded is not fetched again.
         std::filesystem::remove_all(f.install + "/" + std::string(kVersionsFolder));
       }},
      {"an artifact over the size limit", "package-mismatch",
       [](Fixture& f, uint64_t seq) {
         uf::Artifact big = f.v2.Art();
         big.size = (1 << 20) + 1;
         f.OfferOf(f.v2.release, big, seq);
       }},
      {"an expired document", "stale-feed",
       [](Fixture& f, uint64_t seq) {
         f.OfferOf(f.v2.release, f.v2.Art(), seq, std::chrono::hours(2), -std::chrono::hours(1));
       }},
      {"a document issued in the future", "stale-feed",
       [](Fixture& f, uint64_t seq) {
         f.OfferOf(f.v2.release, f.v2.Art(), seq, -std::chrono::hours(1), std::chrono::hours(2));
       }},
      {"an older document than one already seen", "rollback-refused", [](Fixture& f, uint64_t) { f.Offer(1); }},
      {"a feed body over its limit", "package-mismatch",
       [](Fixture& f, uint64_t seq) {
         f.Offer(seq);
         f.feed.body.insert(f.feed.body.size() - 1, std::string(300 * 1024, ' '));
       }},
      {"a cut feed body", "package-mismatch",
       [](Fixture& f, uint64_t seq) {
         f.Offer(seq);
         f.feed.body.resize(f.feed.body.size() / 2);
       }},
  };
}

// What every check leaves, whatever the feed did: a candidate is staged exactly when the snapshot
// says so, a failure names its reason, and the installation record holds no transaction and the
// floors of the installed version (nothing durable moves before a health check).
void ExpectSettled(Fixture& f, const std::string& where) {
  SCOPED_TRACE(where);
  const Snapshot s = f.service->snapshot();
  const bool staged = s.Phase == kPhaseStaged;
  EXPECT_EQ(s.Verified, staged);
  EXPECT_EQ(f.service->candidate() != nullptr, staged);
  if (staged) {
    EXPECT_TRUE(f.service->candidate()->open());
    EXPECT_EQ(s.CandidateID, f.v2.Art().sha256);
  } else {
    EXPECT_EQ(s.CandidateID, "");
  }
  EXPECT_EQ(s.Phase == kPhaseFailed, !s.Reason.empty());
  Result<Installation> record = f.store.ReadValid();
  ASSERT_TRUE(record) << record.error().Text();
  EXPECT_FALSE(record->Pending);
  EXPECT_EQ(record->State.floors, (Selection{f.v1.release, f.v1.Art(), f.v1.Inventory()}.Floors()));
}

// A refused offer that names the digest of a candidate verified earlier is refused before its
// artifact is opened: it wrote nothing, and what the verified candidate's download wrote stays.
TEST(UpdateService, ARefusedOfferOfAVerifiedDigestRemovesNothingItDidNotWrite) {
  Fixture f;
  f.api.serving = &f.v2;
  uint64_t sequence = 1;
  f.Offer(++sequence);
  ASSERT_TRUE(f.service->Check(f.ctx));
  const std::string version = f.install + "/" + std::string(kVersionsFolder) + "/" + f.v2.Art().sha256;
  const std::string bundle = version + "/" + std::string(kBundleFile);
  ASSERT_TRUE(std::filesystem::exists(bundle));
  uf::Artifact big = f.v2.Art();
  big.size = (1 << 20) + 1;
  f.OfferOf(f.v2.release, big, ++sequence);
  Status s = f.service->Check(f.ctx);
  ASSERT_FALSE(s) << "accepted";
  EXPECT_EQ(f.service->snapshot().Reason, "package-mismatch") << s.error().Text();
  EXPECT_TRUE(std::filesystem::exists(bundle)) << "the verified download was removed by a refusal that wrote nothing";
}

TEST(UpdateService, HostileFeedsEndOnTheirReasonStageNothingAndTheNextGoodOfferStages) {
  Fixture f;
  f.api.serving = &f.v2;
  uint64_t sequence = 1;
  f.Offer(++sequence);  // sequence 2 is seen first, so sequence 1 is a rollback
  ASSERT_TRUE(f.service->Check(f.ctx));
  const std::string versions = f.install + "/" + std::string(kVersionsFolder);
  for (const Hostile& h : HostileFeeds()) {
    SCOPED_TRACE(h.name);
    // Each hostile candidate is fetched and unpacked afresh.
    std::filesystem::remove_all(versions);
    h.arrange(f, ++sequence);
    Status s = f.service->Check(f.ctx);
    ASSERT_FALSE(s) << "accepted";
    EXPECT_EQ(f.service->snapshot().Phase, kPhaseFailed);
    EXPECT_EQ(f.service->snapshot().Reason, h.reason) << s.error().Text();
    ExpectSettled(f, "after the hostile check");
    // What the refused candidate wrote is gone: no version folder, archive or program.
    if (std::filesystem::exists(versions)) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(versions)) {
        ADD_FAILURE() << "left in the install root: " << entry.path();
      }
    }
    // Nothing staged, so no restart can start from it.
    Result<Restart> restart = f.service->StartRestart(f.ctx, f.v2.Art().sha256, RestartConsent{});
    ASSERT_FALSE(restart);
    EXPECT_TRUE(Is(restart.error(), uf::ErrStateCorrupt()));
    h.after(f);
    f.Offer(++sequence);
    s = f.service->Check(f.ctx);
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(f.service->snapshot().Phase, kPhaseStaged);
    ExpectSettled(f, "after the good check");
  }
}

// Seeded runs of good offers, no-update documents, hostile feeds, restart requests for unknown
// candidates and clock steps: after every step the service and the record are settled, and a
// good offer always stages (no feed leaves the service stuck).
TEST(UpdateService, SeededChecksOverHostileFeedsNeverLeaveTheServiceStuck) {
  const std::vector<Hostile> hostile = HostileFeeds();
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    Fixture f;
    f.api.serving = &f.v2;
    uint64_t sequence = 1;
    f.NoUpdate(++sequence);
    ASSERT_TRUE(f.service->Check(f.ctx));
    for (int step = 0; step < 40; ++step) {
      const std::string where = "step " + std::to_string(step);
      switch (random() % 5) {
        case 0: {
          f.Offer(++sequence);
          Status s = f.service->Check(f.ctx);
          ASSERT_TRUE(s) << where << ": " << s.error().Text();
          EXPECT_EQ(f.service->snapshot().Phase, kPhaseStaged) << where;
          break;
        }
        case 1:
          f.NoUpdate(++sequence);
          ASSERT_TRUE(f.service->Check(f.ctx)) << where;
          EXPECT_EQ(f.service->snapshot().Phase, kPhaseEndpointChecked) << where;
          break;
        case 2: {
          const Hostile& h = hostile[random() % hostile.size()];
          h.arrange(f, ++sequence);
          Status s = f.service->Check(f.ctx);
          EXPECT_FALSE(s) << where << ": " << h.name;
          EXPECT_EQ(f.service->snapshot().Reason, h.reason) << where << ": " << h.name;
          h.after(f);
          break;
        }
        case 3: {  // a restart for a candidate the service does not hold changes nothing
          const Snapshot before = f.service->snapshot();
          Result<Restart> restart = f.service->StartRestart(f.ctx, std::string(64, 'e'), RestartConsent{});
          EXPECT_FALSE(restart) << where;
          EXPECT_EQ(f.service->snapshot(), before) << where;
          break;
        }
        default:
          f.clock.Advance(std::chrono::minutes(static_cast<int>(random() % 30)));
          break;
      }
      ExpectSettled(f, where);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

TEST(UpdateService, Reasons) {
  struct Case {
    Error err;
    const char* reason;
  } cases[] = {
      {uf::ErrStaleMetadata(), "stale-feed"},
      {Error::Join({uf::ErrRollback(), uf::ErrStaleMetadata()}), "stale-feed"},
      {Error::Wrap("", uf::ErrStateCorrupt(), ": x"), "bootstrap-or-repair-required"},
      {uf::ErrRollback(), "rollback-refused"},
      {uf::ErrIncompatibleRelease(), "incompatible-release"},
      {uf::ErrPackageMismatch(), "package-mismatch"},
      {uf::ErrMalformedMetadata(), "package-mismatch"},
      {uf::ErrMetadataAuthentication(), "verification-or-credential"},
      {Canceled(), "download-or-storage"},
      {Error::New("disk full"), "download-or-storage"},
  };
  for (const Case& c : cases) EXPECT_EQ(Reason(c.err), c.reason) << c.err.Text();
  std::vector<std::string> formats = LocalDataFormats();
  ASSERT_EQ(formats.size(), 8u);
  EXPECT_EQ(formats.back().rfind("codec-", 0), 0u);
  EXPECT_TRUE(uf::IsDigest(formats.back().substr(6)));
}

TEST(UpdateService, LocaleChoice) {
  struct Case {
    std::vector<std::string> languages;
    const char* code;
  } cases[] = {
      {{"pt"}, "pt-PT"},          {{"pt-BR"}, "pt-BR"},   {{"pt_br"}, "pt-BR"},     {{"zh-HK"}, "zh-Hant"},
      {{"zh-Hant-CN"}, "zh-Hant"}, {{"zh-SG"}, "zh-Hans"}, {{"no-NO"}, "nb-NO"},     {{"nb"}, "nb-NO"},
      {{"de_AT"}, "de"},          {{"fil-PH", "ko-KR"}, "ko"}, {{}, "en"},          {{"xx", "yy"}, "en"},
      {{"JA-jp"}, "ja"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& l : c.languages) joined += l + " ";
    EXPECT_EQ(Locale(c.languages), c.code) << joined;
  }
}

}  // namespace
}  // namespace kiv::clients::selfupdate
