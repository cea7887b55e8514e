// The desktop state projection's pass over 8 live documents and a library of 1,000 SSH profiles
// (16 credentials in an unlocked vault), against building and encoding the same 8 documents'
// five parts directly from the same reads.
//   measured: the DomainHost's projection tasks, one per document, woken by their 100 ms tick
//             on the host's clock: each reads the library and the vault's credentials, builds
//             and encodes its five parts with the projection's per-document state (revisions,
//             snapshot id, the paging cursor of the 968 profiles past the first page), compares
//             them with what it published last and publishes what differs. In the change pass
//             the library's revision moved before the tick, so each document makes a new
//             snapshot id and cursor and publishes its library part; in the idle pass nothing
//             moved and nothing is published.
//   base:     8 tasks of this benchmark's own, one per document, woken the same way by a tick
//             of a clock of their own: each makes the same reads and builds and encodes the same
//             five parts (the same 1,000 summaries built and sorted, the first page of 32, the
//             same vault status, credential page, capabilities and session list), with no state
//             kept from pass to pass.
// A pass ends when every task of its side waits on its next tick again. The rounds interleave
// the two sides. Two more lines part the figures: the direct build on this one thread against
// its 8 tasks, and the projection's parts made on this thread against the direct build there.
// Both sides' parts are compared after the timed rounds: the base builds what the projection
// published.
// The ratios are the projection's pass over the direct build's, with the library revision moved
// and with nothing moved (1.0 = the pass costs what building its parts directly costs), the
// direct build on one thread over its 8 tasks, and the projection's parts over the direct build
// on one thread. The aim: at most 1.5 for the pass with the library revision moved; none is
// stated for the other three. The verdict lines at the end judge the first against its aim and
// print the others without a verdict.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/json/json.h"
#include "base/json/lenient.h"
#include "base/json/record.h"
#include "base/secret/secret.h"
#include "base/sync/select.h"
#include "bench_timing.h"
#include "clients/credentials/records.h"
#include "clients/currentstate/frontier.h"
#include "clients/desktop/display.h"
#include "clients/desktop/domain_failure.h"
#include "clients/desktop/domain_host.h"
#include "clients/desktop/projection.h"
#include "clients/desktop/session_list.h"
#include "clients/prompts/prompts.h"
#include "clients/providers/providers.h"
#include "clients/resolver/resolver.h"
#include "clients/uiprocessor/processor_testing.h"
#include "clients/vault/privatefile/privatefile.h"
#include "clients/vault/service/service.h"
#include "clients/vault/store/store.h"
#include "platform/roots/temp_root_testing.h"

namespace {

using namespace kiv;
using namespace kiv::clients;
using namespace kiv::clients::desktop;
namespace v2 = kiv::clients::contract::desktopconnectv2;

constexpr int kProfiles = 1000;
constexpr int kCredentials = 16;
constexpr int kDocuments = 8;
constexpr int kWarmup = 2;
constexpr int kRounds = 15;

profile::ConnectionProfile SSHProfile(const std::string& id, const std::string& credential, int port) {
  const std::string text = R"({"id":")" + id + R"(","schemaVersion":1,"provider":"ssh","name":"Server )" + id +
                           R"(","folderId":null,"tags":["bench"],"target":{"kind":"direct","host":"host-)" + id +
                           R"(.example.test","port":)" + std::to_string(port) + R"(},"promptPolicy":"ifMissing",
      "templateId":null,"settings":{"ssh":{"agent":{"use":false},"sftp":{"enabled":false}}},
      "session":{"reconnect":"off","onClose":"keep"},"automotive":{"exposed":false,"allowedActions":[]},
      "connectCount":0,"updatedAt":"2026-03-02T10:00:00.000Z","credential":{"credentialId":")" +
                           credential + R"("}})";
  profile::ConnectionProfile out;
  if (Status read = json::DecodeLenient(text, out); !read) {
    std::fprintf(stderr, "bench_desktop_projection: profile: %s\n", read.error().Text().c_str());
    std::exit(1);
  }
  return out;
}

// The library the Runtime reads, its revision moved by the change rounds. Readers copy it side by
// side (a reader lock), so the library read does not make either side's tasks take turns.
struct Library {
  std::shared_mutex mu;
  LibraryRead read;
  LibraryRead Read() {
    std::shared_lock lock(mu);
    return read;
  }
  void Move() {
    std::unique_lock lock(mu);
    ++read.Revision;
  }
};

// What the projection tasks published, by document and topic.
struct Sink {
  std::mutex mu;
  std::map<std::pair<const uiprocessor::NativeDocument*, std::string>, json::Value> last;
  std::size_t count = 0;
  Publisher Fn() {
    return [this](const std::shared_ptr<uiprocessor::NativeDocument>& native,
                  const uiprocessor::Publication& p) -> Status {
      std::lock_guard lock(mu);
      last[{native.get(), p.Topic}] = p.Data;
      ++count;
      return Ok();
    };
  }
  std::size_t Count() {
    std::lock_guard lock(mu);
    return count;
  }
  json::Value Last(const uiprocessor::NativeDocument* native, const std::string& topic) {
    std::lock_guard lock(mu);
    auto found = last.find({native, topic});
    return found == last.end() ? json::Value() : found->second;
  }
};

// What a pass cannot know without keeping state between passes: the revisions, the snapshot id
// and the cursor id, taken from what the projection published.
struct Kept {
  std::int64_t capabilities = 1, credentials = 0, vault = 0, sessions = 0;
  std::string snapshot_id;
  std::optional<std::string> cursor;
};

// The five parts of one document built and encoded directly from the reads.
struct Direct {
  desktopstate::Runtime& rt;
  Library& library;
  Clock& clock;

  Result<ProjectionSnapshot> Parts(const std::shared_ptr<Document>& document, const Kept& kept) {
    if (Status admitted = rt.admit(document); !admitted) return Fail(admitted.error());
    LibraryRead read = library.Read();
    const vault::ServiceState state = rt.Vault->State();
    const Time now = clock.Now();

    v2::DesktopCapabilities caps;
    caps.Revision = kept.capabilities;
    caps.RemoteSessionProviders = {"ssh"};
    caps.NativeInteractions = {"vault.create", "vault.unlock", "credential.password.create", "credential.sshKey.create",
                               "credential.vncPassword.create"};
    caps.TerminalAttach = rt.Terminal != nullptr;

    v2::DesktopVaultStatus vault_status;
    vault_status.Epoch = static_cast<std::int64_t>(state.Epoch);
    vault_status.State = state.Unlocked ? "unlocked" : "locked";
    vault_status.InteractionInProgress = rt.interacting.load() || state.Busy;
    vault_status.Revision = kept.vault;

    Result<credentials::VersionedCredentials> listed = credentials::ListVersioned(rt.Vault.get(), state.Epoch);
    if (!listed) return Fail(listed.error());
    v2::DesktopCredentialPage device;
    for (const auto& m : listed->Credentials) {
      if (m.Kind == credentials::kKindPassword || m.Kind == credentials::kKindSSHKey) {
        device.Credentials.push_back(credentialSummary(now, m));
      }
    }
    std::sort(device.Credentials.begin(), device.Credentials.end(),
              [](const auto& a, const auto& b) { return a.ID < b.ID; });
    device.DeviceRevision = static_cast<std::int64_t>(listed->Revision);
    device.Revision = kept.credentials;
    device.Vault = vault_status;

    v2::DesktopLibraryPage page;
    page.Status = "available";
    page.Revision = static_cast<std::int64_t>(read.Revision);
    page.SnapshotId = kept.snapshot_id;
    page.Profiles.reserve(read.Value.Profiles.size());  // as the projection does
    resolver::SSHResolver resolve;                      // as the projection does
    // Each credential's user name and usability worked out once, as the projection does.
    struct Known {
      bool usable = false;
      std::optional<std::string> username;
    };
    std::unordered_map<std::string_view, Known> known;
    for (const auto& m : listed->Credentials) {
      Known& k = known[m.ID];
      k.usable = usableCredential(now, m);
      k.username.reset();
      if (m.Username.has_value()) k.username = boundedDisplay(m.Username.value(), "", kNameBound);
    }
    for (const profile::ConnectionProfile& p : read.Value.Profiles) {
      if (!p.SSH || !p.SSH->Target.Direct) continue;
      const profile::SSHConnectionProfile& ssh = *p.SSH;
      v2::DesktopSshProfileSummary& s = page.Profiles.emplace_back().Ssh.emplace();  // in place, as the projection
      s.ID = ssh.ID;
      s.Name = boundedDisplay(ssh.Name, kUnnamedProfile, kNameBound);
      s.Host = ssh.Target.Direct->Host;
      s.Port = ssh.Target.Direct->Port;
      if (ssh.Credential.has_value()) s.CredentialID = ssh.Credential.value().CredentialID;
      const Known* credential = nullptr;
      if (auto found = known.find(s.CredentialID); found != known.end()) credential = &found->second;
      if (credential && credential->username) s.Username = *credential->username;
      s.HostKeyPolicy = "prompt";
      s.KnownHostsScope = "app";
      s.Available = true;
      if (Status resolved = resolve.Check(p); !resolved) {
        s.Available = false;
        s.UnavailableCode = domainFailure(resolved.error()).Code;
      }
      if (!credential || !credential->usable) {
        s.Available = false;
        s.UnavailableCode = "CREDENTIAL_UNAVAILABLE";
      }
      if (!s.Available) s.Host = boundedDisplay(s.Host, kInvalidTarget, kHostBound);
      s.MigrationReview = false;
    }
    const auto by_id = [](const auto& a, const auto& b) { return a.Ssh->ID < b.Ssh->ID; };
    if (!std::is_sorted(page.Profiles.begin(), page.Profiles.end(), by_id)) {  // as the projection does
      std::sort(page.Profiles.begin(), page.Profiles.end(), by_id);
    }
    if (page.Profiles.size() > kPageSize) {
      page.Profiles.resize(kPageSize);
      page.NextCursor = kept.cursor;
    }

    std::vector<v2::DesktopHostKeyPrompt> prompts;  // none is raised in this benchmark
    if (!rt.Prompts->Snapshot(document->ID, document->Epoch).empty()) return Fail(Error::New("a prompt is pending"));
    v2::DesktopSessionListSnapshot sessions;
    sessions.Revision = kept.sessions;
    sessions.Sessions = ProjectSessions(rt, document, prompts);

    ProjectionSnapshot out;
    out.Capabilities = json::ToValue(caps);
    Result<json::Value> library_value = v2::EncodeDesktopLibraryPage(page);
    if (!library_value) return Fail(library_value.error());
    out.Library = std::move(*library_value);
    out.Credentials = json::ToValue(device);
    out.Vault = json::ToValue(vault_status);
    out.Sessions = json::ToValue(sessions);
    return out;
  }
};

// The base side's tasks: one per document, each building its parts once per tick of `clock`.
class DirectTasks {
 public:
  DirectTasks(Direct& direct, FakeClock& clock, std::vector<std::shared_ptr<Document>> documents,
              std::vector<Kept> kept)
      : direct_(direct), kept_(std::move(kept)), bounded_(WithCancel(Context::Background(clock))) {
    for (std::size_t i = 0; i < documents.size(); ++i) {
      tasks_.emplace_back([this, i, document = documents[i]] {
        for (;;) {
          Result<size_t> woke =
              sync::Select(bounded_.first, {sync::Case::After(kProjectionTick), sync::Case::Done(document->Context())});
          if (!woke || *woke == 1) return;
          Result<ProjectionSnapshot> parts = direct_.Parts(document, kept_[i]);
          std::lock_guard lock(mu_);
          if (!parts) ++failures_;
        }
      });
    }
  }
  ~DirectTasks() {
    bounded_.second();
    for (auto& t : tasks_) t.join();
  }
  int Failures() {
    std::lock_guard lock(mu_);
    return failures_;
  }

 private:
  Direct& direct_;
  std::vector<Kept> kept_;
  std::pair<Context, Canceler> bounded_;
  std::mutex mu_;
  int failures_ = 0;
  std::vector<std::thread> tasks_;
};

// One pass of the tasks waiting on `clock`: their tick falls due, and the pass has ended once
// each waits on its next tick.
double Pass(FakeClock& clock, std::size_t tasks) {
  if (!clock.WaitForTimers(tasks)) {
    std::fprintf(stderr, "bench_desktop_projection: the tasks did not wait on their tick\n");
    std::exit(1);
  }
  return bench::Seconds([&] {
    clock.Advance(kProjectionTick);
    if (!clock.WaitForTimers(tasks, std::chrono::milliseconds(60'000))) {
      std::fprintf(stderr, "bench_desktop_projection: a pass did not end\n");
      std::exit(1);
    }
  });
}

Kept KeptOf(Sink& sink, const uiprocessor::NativeDocument* native) {
  Kept k;
  Result<v2::DesktopLibraryPage> page =
      v2::DecodeDesktopLibraryPage(json::Encode(sink.Last(native, "desktop.library"), {}));
  Result<v2::DesktopCredentialPage> credentials =
      json::FromValue<v2::DesktopCredentialPage>(sink.Last(native, "desktop.credentials"));
  Result<v2::DesktopSessionListSnapshot> sessions =
      json::FromValue<v2::DesktopSessionListSnapshot>(sink.Last(native, "desktop.sessions"));
  Result<v2::DesktopCapabilities> caps =
      json::FromValue<v2::DesktopCapabilities>(sink.Last(native, "desktop.capabilities"));
  if (!page || !credentials || !sessions || !caps) {
    std::fprintf(stderr, "bench_desktop_projection: a published part does not decode\n");
    std::exit(1);
  }
  k.capabilities = caps->Revision;
  k.credentials = credentials->Revision;
  k.vault = credentials->Vault.Revision;
  k.sessions = sessions->Revision;
  k.snapshot_id = page->SnapshotId;
  k.cursor = page->NextCursor;
  return k;
}

int Run() {
  Result<platform::TempRoot> root = platform::TempRoot::Make(false);
  if (!root) return 1;
  const std::string dir = root->path() + "/data";
  if (!vault::privatefile::PreparePrivateDirectory(dir)) return 1;
  const std::string vault_path = dir + "/credentials.vault";

  desktopstate::Runtime runtime(currentstate::NewFrontier(), currentstate::NewFrontier());
  runtime.Prompts = prompts::Broker::New(nullptr);
  runtime.providers = *providers::NewProviderSet("windows", false, false, true);
  runtime.vaultPath = vault_path;
  runtime.Vault = std::make_unique<vault::Service>(
      vault_path,
      vault::StoreOptions{crypto::Argon2idParams{.time_cost = 1, .memory_kib = 64, .lanes = 1, .length = 32}});
  const std::string passphrase = "projection benchmark passphrase";
  if (Status unlocked = runtime.Vault->Unlock(Context::Background(), true, AsBytes(passphrase)); !unlocked) {
    std::fprintf(stderr, "bench_desktop_projection: unlock: %s\n", unlocked.error().Text().c_str());
    return 1;
  }
  for (int i = 0; i < kCredentials; ++i) {
    credentials::Record r;
    r.Metadata.ID = "cred-" + std::to_string(100 + i);
    r.Metadata.Name = "Credential " + std::to_string(i);
    r.Metadata.Kind = std::string(credentials::kKindPassword);
    r.Metadata.Username = json::Field<std::string>("user" + std::to_string(i));
    r.Metadata.UpdatedAt = "2026-03-01T09:15:00.250Z";
    r.Material.Password = Secret(AsBytes("pw-" + std::to_string(i)));
    const std::uint64_t epoch = runtime.Vault->State().Epoch;
    if (!runtime.Vault->Update(epoch, [&](vault::Tx& tx) { return credentials::Put(&tx, r); })) return 1;
  }
  Library library;
  library.read.Revision = 1;
  for (int i = 0; i < kProfiles; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "p-%04d", i);
    library.read.Value.Profiles.push_back(SSHProfile(id, "cred-" + std::to_string(100 + i % kCredentials), 22 + i % 3));
  }

  FakeClock clock, base_clock;
  std::unique_ptr<Projection> projection;
  DomainHost host(
      runtime, [&projection](const std::shared_ptr<Document>& d) { return projection->Parts(d); }, clock);
  projection = std::make_unique<Projection>(
      host, [&library](const std::shared_ptr<Document>&) { return library.Read(); }, clock);
  Sink sink;
  host.SetPublisher(sink.Fn());
  std::vector<std::shared_ptr<uiprocessor::NativeDocument>> natives;
  std::vector<std::shared_ptr<Document>> documents;
  for (int i = 0; i < kDocuments; ++i) {
    natives.push_back(
        uiprocessor::testing::Rig::NewDocument(std::make_shared<uiprocessor::testing::FakeWindow>(1, "main")));
    Result<std::shared_ptr<Document>> made = host.document(natives.back());
    if (!made) {
      std::fprintf(stderr, "bench_desktop_projection: document: %s\n", made.error().Text().c_str());
      return 1;
    }
    documents.push_back(*made);
  }
  // The first pass publishes every part of every document.
  Pass(clock, kDocuments);
  if (sink.Count() != 5u * kDocuments) {
    std::fprintf(stderr, "bench_desktop_projection: the first pass published %zu parts, not %d\n", sink.Count(),
                 5 * kDocuments);
    return 1;
  }
  std::vector<Kept> kept;
  for (const auto& native : natives) kept.push_back(KeptOf(sink, native.get()));
  if (!kept[0].cursor) {
    std::fprintf(stderr, "bench_desktop_projection: the library page has no cursor\n");
    return 1;
  }

  Direct direct{runtime, library, clock};
  DirectTasks base(direct, base_clock, documents, kept);
  std::printf("%d profiles, %d credentials, %d documents, %zu profiles a page\n", kProfiles, kCredentials, kDocuments,
              kPageSize);

  // The change pass: the library's revision moved before each tick.
  std::size_t published_before = sink.Count();
  auto change = bench::Interleave(
      kWarmup, kRounds, [&] { return Pass(base_clock, kDocuments); },
      [&] {
        library.Move();
        return Pass(clock, kDocuments);
      });
  const std::size_t change_published = sink.Count() - published_before;
  if (change_published != static_cast<std::size_t>(kDocuments) * (kWarmup + kRounds)) {
    std::fprintf(stderr, "bench_desktop_projection: the change passes published %zu parts, not one a document a pass\n",
                 change_published);
    return 1;
  }
  bench::PrintPaired("projection pass, library revision moved", "DomainHost projection tasks", "direct build", change,
                     bench::Figure::kSeconds, "the pass costs what building its parts directly costs");

  // The idle pass: nothing moved.
  published_before = sink.Count();
  auto idle = bench::Interleave(
      kWarmup, kRounds, [&] { return Pass(base_clock, kDocuments); }, [&] { return Pass(clock, kDocuments); });
  if (sink.Count() != published_before) {
    std::fprintf(stderr, "bench_desktop_projection: an idle pass published %zu parts\n",
                 sink.Count() - published_before);
    return 1;
  }
  bench::PrintPaired("projection pass, nothing moved", "DomainHost projection tasks", "direct build", idle,
                     bench::Figure::kSeconds, "the pass costs what building its parts directly costs");
  std::printf("idle pass against the %lld ms tick: %s, %.1f%% of the tick\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(kProjectionTick).count()),
              bench::Format(idle.measured_median(), bench::Figure::kSeconds).c_str(),
              100 * idle.measured_median() / std::chrono::duration<double>(kProjectionTick).count());

  // The same build on this one thread, the documents in turn: what the 8 tasks' layout adds or
  // saves on this machine.
  auto serial = bench::Interleave(
      kWarmup, kRounds, [&] { return Pass(base_clock, kDocuments); },
      [&] {
        return bench::Seconds([&] {
          for (int i = 0; i < kDocuments; ++i) {
            if (!direct.Parts(documents[static_cast<std::size_t>(i)], kept[static_cast<std::size_t>(i)])) std::exit(1);
          }
        });
      });
  bench::PrintPaired("direct build of the 8 documents' parts", "on one thread, in turn", "on 8 tasks woken by the tick",
                     serial, bench::Figure::kSeconds, "one thread builds them as fast as the 8 tasks");
  // The projection's own work without its tasks: its parts of the 8 documents (nothing moved)
  // made on this thread in turn, against the direct build on this thread in turn. The tasks wait
  // on their tick meanwhile.
  auto own = bench::Interleave(
      kWarmup, kRounds,
      [&] {
        return bench::Seconds([&] {
          for (int i = 0; i < kDocuments; ++i) {
            if (!direct.Parts(documents[static_cast<std::size_t>(i)], kept[static_cast<std::size_t>(i)])) std::exit(1);
          }
        });
      },
      [&] {
        return bench::Seconds([&] {
          for (const auto& document : documents) {
            if (!projection->Parts(document)) std::exit(1);
          }
        });
      });
  bench::PrintPaired("the 8 documents' parts on one thread, in turn", "Projection::Parts", "direct build", own,
                     bench::Figure::kSeconds, "the projection's state and comparisons cost nothing");

  // The base built what the projection published: each document's parts, with the state the
  // projection kept, equal what it published last.
  if (base.Failures() != 0) {
    std::fprintf(stderr, "bench_desktop_projection: the direct build failed %d times\n", base.Failures());
    return 1;
  }
  static const char* kTopics[5] = {"desktop.capabilities", "desktop.library", "desktop.credentials", "desktop.vault",
                                   "desktop.sessions"};
  for (int i = 0; i < kDocuments; ++i) {
    const auto* native = natives[static_cast<std::size_t>(i)].get();
    Result<ProjectionSnapshot> built = direct.Parts(documents[static_cast<std::size_t>(i)], KeptOf(sink, native));
    if (!built) return 1;
    const json::Value* values[5] = {&built->Capabilities, &built->Library, &built->Credentials, &built->Vault,
                                    &built->Sessions};
    for (int t = 0; t < 5; ++t) {
      if (*values[t] != sink.Last(native, kTopics[t])) {
        std::fprintf(stderr, "bench_desktop_projection: document %d: the direct %s differs from the published one\n", i,
                     kTopics[t]);
        return 1;
      }
    }
  }
  bench::PrintLoad();
  bench::Verdicts verdicts;  // an aim stated for the change pass alone
  verdicts.Add("projection pass / direct build, library revision moved", bench::AtMost(1.5), change, bench::Figure::kSeconds,
               "projection", "direct build");
  verdicts.Add("projection pass / direct build, nothing moved", bench::NoAim(), idle, bench::Figure::kSeconds,
               "projection", "direct build");
  verdicts.Add("direct build on one thread / on 8 tasks", bench::NoAim(), serial, bench::Figure::kSeconds, "one thread",
               "8 tasks");
  verdicts.Add("Projection::Parts / direct build, one thread", bench::NoAim(), own, bench::Figure::kSeconds, "projection",
               "direct build");
  verdicts.Print();
  return 0;
}

}  // namespace

int main() { return Run(); }
