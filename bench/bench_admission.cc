// Session admissions under policy OFF, from the host channel's router to the release of the open
// to the serving loop, over a registered channel on a plain loopback WebSocket: the service sends
// "session-open-v3" with a signed lease, the host answers with its factor challenge, the
// unattended password's exchange runs (pake-a, pake-b, confirm-a), and the admitted open
// reaches the channel's inbound queue. The policy is a real durable "policy-state.v1" in
// confirmed effective OFF read through the file provider, the attempt budget the real durable
// "unattended-attempt-budget.v1"; both files lie in one folder, on tmpfs (/dev/shm) and on disk
// (a folder in the one named on the command line, else in $TMPDIR, else in /var/tmp). The fake
// clock moves 1 s per admission.
//
// The host's time of one admission is the sum of its three legs, each from the service's send to
// the host's answer (challenge, pake-b, release); the client's own work between the legs (the
// password's scrypt above all) is the remote device's and is left out. The base is the decoding of
// the same three frames plus the verification of the open's lease, in the same process and
// thread, in the same rounds (interleaved). Prints both rates and their ratio, per file system,
// the median of each leg, which says where the time goes, and the fsyncs an admission makes (each
// file's and folder's sync through base/durable's hook, by name) with their time.
//
// What an admission makes durable: the attempt budget's debit (when pake-a arrives, before any
// key work) and its success (when confirm-a's MAC is right), each one write of the budget file:
// the temporary file written and synced, then replaced with write-through (the folder synced). So
// four fsyncs an admission, two writes that a network round trip separates: the debit must be on
// disk before the key work it guards and the success is written only once the MAC is proven, so
// neither can wait for or join the other. The policy file is only read; nothing else is synced, so
// the fsyncs printed come to four an admission on both file systems.
//
// The ratio is an admission's time over the base's (the admission rate's inverse over the decode
// and verification rate's inverse: 1.0 = an admission as cheap as decoding its frames and
// verifying its lease), per file system. No aim is stated for it: the verdict lines at the end
// print each file system's ratio without a verdict. It follows the load and the disk.
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "bench_syncs.h"
#include "bench_timing.h"
#include "contract/contract.h"
#include "p2p/hostactivation/state_testing.h"
#include "p2p/hostactivation/store_testing.h"
#include "p2p/hostadapter/config_testing.h"
#include "p2p/hostchannel/admission_source.h"
#include "p2p/hostchannel/admission_source_testing.h"
#include "p2p/hostchannel/channel.h"
#include "p2p/hostchannel/channel_testing.h"
#include "p2p/hostchannel/registration.h"
#include "p2p/hostchannel/v3service_testing.h"
#include "p2p/pairing/budget.h"
#include "p2p/pairing/custody.h"
#include "p2p/pairing/factor.h"
#include "p2p/pairing/factorhost_testing.h"
#include "p2p/ruri/policystore.h"
#include "p2p/ruri/policystore_testing.h"
#include "p2p/ruzozarwirev3/message.h"
#include "p2p/session/lease_testing.h"

namespace {

using namespace kiv;
using namespace kiv::p2p;
namespace wire = ruzozarwirev3;
namespace golden = ruzozarcontrolv1::testing;
using hostchannel::testing::kPrincipal;
using hostchannel::testing::SidOf;

constexpr int kWarmup = 1;
constexpr int kRounds = 7;
constexpr int kAdmissionsPerRound = 40;  // below the 60 s setup timer's reach at 1 s each
constexpr int kBasePerRound = 400;
using Steady = std::chrono::steady_clock;

// The folders a run made, removed on a failure too (exit runs no destructor of a Rig).
std::vector<std::string>& Folders() {
  static std::vector<std::string> folders;
  return folders;
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_admission: %s\n", what.c_str());
  std::error_code ignored;
  for (const std::string& f : Folders()) std::filesystem::remove_all(f, ignored);
  std::exit(1);
}

class Policy final : public hostchannel::AdmissionPolicy {
 public:
  Policy(std::shared_ptr<ruri::FilePolicyProvider> p, std::shared_ptr<ruri::DurablePolicyStore> s)
      : provider_(std::move(p)), store_(std::move(s)) {}
  ruri::PolicyAvailability Observe() override { return provider_->Observe(); }
  Status SetAdmissionAuthorityOwner(std::shared_ptr<ruri::AdmissionAuthorityOwner> owner) override {
    if (Status s = store_->SetAdmissionAuthorityOwner(owner); !s) return s;
    return provider_->SetAdmissionAuthorityOwner(std::move(owner));
  }

 private:
  std::shared_ptr<ruri::FilePolicyProvider> provider_;
  std::shared_ptr<ruri::DurablePolicyStore> store_;
};

class Secrets final : public hostchannel::AdmissionSecrets {
 public:
  explicit Secrets(std::shared_ptr<pairing::UnattendedSecretManager> m) : m_(std::move(m)) {}
  pairing::UnattendedSecretSnapshot ObserveUnattendedSecret() override { return m_->ObserveUnattendedSecret(); }
  Status SetLifecycle(std::shared_ptr<pairing::UnattendedSecretLifecycle> l) override {
    return m_->SetLifecycle(std::move(l));
  }

 private:
  std::shared_ptr<pairing::UnattendedSecretManager> m_;
};

// The three frames the host received for one admission, and its time on each leg.
struct Admission {
  std::string open, pake_a, confirm_a;
  double legs[3] = {0, 0, 0};
};

// One host with its policy and budget files in `folder`, registered on its own ws:// service.
class Rig {
 public:
  explicit Rig(const std::string& folder) : folder_(folder) {
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    Folders().push_back(folder_);
    ::setenv("TEST_TMPDIR", folder_.c_str(), 1);
    policy_ = std::make_unique<ruri::testing::PolicyStoreFixture>("bench");
    clock_ = &policy_->clock;
    host_ = std::string(golden::kHostID);

    manager_ = std::make_shared<pairing::UnattendedSecretManager>(
        host_, std::make_shared<pairing::testing::MemorySecretBackend>(),
        std::make_shared<pairing::testing::ApprovingOwner>());
    auto password = manager_->Set();
    if (!password) Die("password: " + password.error().Text());
    password_ = std::string(password->view());
    secret_ = manager_->ObserveUnattendedSecret();
    policy_->secrets->s = secret_;

    auto store = policy_->OpenOk();
    if (!store) Die("policy store did not open");
    store_ = store;
    const ruri::testing::PolicyStoreFixture::OffRun run = policy_->ToEffectiveOff(*store_);
    if (Status s = store_->ConfirmEffectiveOff(policy_->Evidence(run.ack)); !s) Die("confirm: " + s.error().Text());
    provider_ = store_->NewFilePolicyProvider(clock_);
    const ruri::PolicyAvailability a = provider_->Observe();
    if (a.Status != ruri::PolicyStatus::kReadyOff) Die("the policy file is not ready OFF");
    revision_ = a.Snapshot->Value.PolicyRevision;
    association_ = a.Snapshot->Value.AssociationGeneration;

    activation_.Put(hostactivation::testing::Encoded(hostactivation::testing::CompletedState()));
    auto budget = pairing::OpenDurableUnattendedAttemptBudget(policy_->dir.string() + "/state/" +
                                                                  std::string(pairing::kAttemptBudgetFileName),
                                                              clock_);
    if (!budget) Die("budget: " + budget.error().Text());

    const Bytes connector = hostadapter::testing::ConnectorKey();
    auto pair = crypto::Ed25519FromSeed(Secret(ByteView(connector).subspan(0, crypto::kEd25519SeedSize)));
    host_pub_ = Bytes(pair->public_key.begin(), pair->public_key.end());
    hostchannel::AdmissionConfig config;
    config.HostPriv = hostadapter::ClonedSecret(connector);
    verifier_.ExpectedIss = "https://signal.example.test";
    verifier_.Current = {"lk1", Bytes(lease_key_.public_key.begin(), lease_key_.public_key.end())};
    verifier_.Epochs = &epochs_;
    config.LeaseVerifier = verifier_;
    config.Policy = std::make_shared<Policy>(provider_, store_);
    targets_->Set({"7", {{"vnc", "127.0.0.1:5900"}}});
    config.Targets = targets_;
    config.Activation = activation_.store;
    config.Secrets = std::make_shared<Secrets>(manager_);
    config.Budget = std::move(*budget);
    config.Display = std::make_shared<hostchannel::testing::NoDisplay>();
    config.Now = [this] { return clock_->Now(); };
    config.FramePins = service_.Pins();
    config.HostSessionGeneration = "composition-1";
    auto source = hostchannel::AdmissionSourceImpl::New(config);
    if (!source) Die("admission source: " + source.error().Text());
    source_ = *source;
    Register(a.StateDigest);
  }
  ~Rig() {
    if (channel_) channel_->Close();
    channel_.reset();
    source_.reset();
    policy_.reset();
    std::filesystem::remove_all(folder_);
  }

  // One admission end to end; the frames and the host's legs.
  Admission Admit() {
    const int n = ++admitted_;
    const std::string sid = SidOf(n);
    clock_->Advance(std::chrono::seconds(1));
    const std::uint64_t now = static_cast<std::uint64_t>(clock_->Now().UnixSeconds());
    session::LeaseClaimsV3 c = hostchannel::testing::LeaseClaimsFor(sid, host_);
    session::SessionAuthorization& az = c.Authorization;
    Bytes attempt(16, std::byte{0});
    for (int i = 0; i < 4; ++i) attempt[static_cast<std::size_t>(i)] = std::byte(static_cast<std::uint8_t>(n >> (8 * i)));
    az.AttemptIdBase64 = encoding::Base64UrlEncode(attempt);
    az.Target = "vnc";
    az.AssociationGeneration = association_;
    az.PolicyRevision = revision_;
    az.TwoFactorRequired = false;
    az.SecondFactor = "unattended-password";
    az.PolicyAckState = "effective-off";
    az.PasswordGeneration.Set(secret_.PasswordGeneration);
    az.KdfSaltBase64.Set(secret_.KDFSaltBase64);
    c.AuthorizationDigestBase64 = encoding::Base64UrlEncode(*session::SessionAuthorizationDigest(az));
    c.Epoch = static_cast<std::uint64_t>(n);
    c.Iat = c.Nbf = now - 1;
    c.Exp = now + 250;
    const std::string jws =
        session::testing::SignCompact(lease_key_, session::testing::Header("lk1"), *json::EncodeCanonical(c));

    Admission out;
    out.open = hostchannel::testing::V3Service::SessionOpen(sid, jws);
    auto t = Steady::now();
    peer_->Send(out.open);
    auto challenge_raw = peer_->Next(std::chrono::seconds(10));
    out.legs[0] = std::chrono::duration<double>(Steady::now() - t).count();
    if (!challenge_raw) Die("no challenge");
    auto challenge = wire::Decode(*challenge_raw);
    if (!challenge || !challenge->AsFactorChallenge().second) Die("not a challenge: " + *challenge_raw);

    pairing::ConnectFactorBinding binding{sid, az.AttemptIdBase64, host_, kPrincipal, "vnc", c.AuthorizationDigestBase64,
                                          "7", "composition-1", Time::FromUnixSeconds(static_cast<std::int64_t>(c.Exp))};
    auto client = pairing::ConnectFactorClient::NewUnattendedFactorClient(
        AsBytes(password_), challenge->AsFactorChallenge().first.Value, binding, secret_.PasswordGeneration,
        secret_.KDFSaltBase64, host_pub_, clock_->Now());
    if (!client) Die("client: " + client.error().Text());
    auto a = (*client)->MessageAAt(clock_->Now());
    if (!a) Die("pake-a: " + a.error().Text());
    out.pake_a = *wire::Encode(*wire::NewFactorPakeA(*a));
    t = Steady::now();
    peer_->Send(out.pake_a);
    auto b_raw = peer_->Next(std::chrono::seconds(10));
    out.legs[1] = std::chrono::duration<double>(Steady::now() - t).count();
    if (!b_raw) Die("no pake-b");
    auto b = wire::Decode(*b_raw);
    if (!b || !b->AsFactorPakeB().second) Die("not a pake-b: " + *b_raw);
    auto ca = (*client)->ConsumeBAt(clock_->Now(), b->AsFactorPakeB().first.Value);
    if (!ca) Die("confirm-a: " + ca.error().Text());
    out.confirm_a = *wire::Encode(*wire::NewFactorConfirmA(*ca));

    t = Steady::now();
    peer_->Send(out.confirm_a);
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
    auto released = channel_->Inbound().Receive(ctx);
    out.legs[2] = std::chrono::duration<double>(Steady::now() - t).count();
    if (!released || released->Raw != out.open) Die("the open was not released");
    auto confirm_b = peer_->Next(std::chrono::seconds(10));
    if (!confirm_b) Die("no confirm-b");
    return out;
  }

  // What the base does with the same frames: decodes all three and verifies the open's lease.
  bool DecodeAndVerify(const Admission& a) {
    auto open = wire::Decode(a.open);
    auto pa = wire::Decode(a.pake_a);
    auto ca = wire::Decode(a.confirm_a);
    if (!open || !pa || !ca) return false;
    auto [body, ok] = open->AsSessionOpen();
    if (!ok) return false;
    const session::HostLeaseExpectation expect{body.Value.SID,           host_, {"vnc"}, association_, revision_, false,
                                               "unattended-password", secret_.PasswordGeneration,
                                               secret_.KDFSaltBase64};
    // A guard of its own for each: a lease is verified again and again, and the admissions' guard
    // has seen its epoch.
    session::EpochGuard epochs;
    session::LeaseVerifier v = verifier_;
    v.Epochs = &epochs;
    auto verified = v.VerifyLeaseV3ForHost(body.Value.LeaseJWS, clock_->Now(), expect);
    if (!verified) std::fprintf(stderr, "lease: %s\n", verified.error().Text().c_str());
    return static_cast<bool>(verified);
  }

 private:
  void Register(const std::string& digest) {
    auto c = hostadapter::testing::Settings(*clock_, "wss://127.0.0.1/signal",
                                            std::make_shared<hostadapter::testing::UnusedStore>(),
                                            std::make_shared<ruri::testing::FakePolicyStore>(), *outbound::Policy::New({}));
    c.FramePins = service_.Pins();
    c.Admission = source_;
    auto normal = hostadapter::normalize(c);
    if (!normal) Die("settings: " + normal.error().Text());
    hostadapter::SupervisorConfig settings = *normal;
    settings.SignalURL = service_.URL();  // ws://, which the serving settings only take on loopback here
    const hostchannel::testing::Tuple tuple{association_, revision_, digest};
    std::atomic<bool> served_done{false};
    hostchannel::testing::Seen seen;
    std::thread serve([&] {
      seen = service_.ServeRegistration(static_cast<std::uint64_t>(clock_->Now().UnixSeconds()), tuple);
      served_done = true;
    });
    auto [ctx, cancel] = WithTimeout(Context::Background(*clock_), std::chrono::seconds(10));
    auto r = hostchannel::Register(ctx, tuple.generation, tuple.revision, tuple.digest, settings);
    serve.join();
    if (!r) Die("register: " + r.error().Text());
    if (!seen.error.empty()) Die("service: " + seen.error);
    peer_ = seen.session;
    settings.servingInfo = r->registration.info;
    settings.servingStream = r->registration.streamSupport;
    channel_ = hostchannel::Channel::New(Context::Background(*clock_), std::move(r->ws), settings, r->registration.snapshot);
  }

  std::string folder_;
  std::unique_ptr<ruri::testing::PolicyStoreFixture> policy_;
  FakeClock* clock_ = nullptr;
  std::string host_;
  Bytes host_pub_;
  std::shared_ptr<pairing::UnattendedSecretManager> manager_;
  std::string password_;
  pairing::UnattendedSecretSnapshot secret_;
  std::shared_ptr<ruri::DurablePolicyStore> store_;
  std::shared_ptr<ruri::FilePolicyProvider> provider_;
  std::uint64_t revision_ = 0, association_ = 0;
  hostactivation::testing::StoreRig activation_;
  crypto::Ed25519KeyPair lease_key_ = crypto::Ed25519Generate();
  session::EpochGuard epochs_;
  session::LeaseVerifier verifier_;
  std::shared_ptr<hostchannel::testing::FakeTargets> targets_ = std::make_shared<hostchannel::testing::FakeTargets>();
  hostchannel::testing::V3Service service_{std::string(ruzozaractivationv1::testing::kIssuer),
                                          std::string(ruzozaractivationv1::testing::kEnvironment), /*tls=*/false};
  std::shared_ptr<hostchannel::AdmissionSourceImpl> source_;
  std::shared_ptr<hostchannel::Channel> channel_;
  std::shared_ptr<signal::fixture::Session> peer_;
  int admitted_ = 0;
};

// Where the host's time goes over one more round of admissions: perf's samples of the host's
// threads only (the main thread, which plays the client and runs the password's scrypt, is
// renamed before), by inclusive share. Skipped when perf is not on PATH.
void Profile(Rig& rig, const std::string& folder) {
  if (std::system("command -v perf >/dev/null 2>&1") != 0) {
    std::printf("perf is not on PATH: the legs above are the profile\n");
    return;
  }
  const std::string data = folder + "/perf.data";
  const pid_t perf = ::fork();
  if (perf < 0) return;
  if (perf == 0) {
    const std::string pid = std::to_string(::getppid());
    ::execlp("perf", "perf", "record", "-q", "-F", "499", "--call-graph", "dwarf,16384", "-p", pid.c_str(), "-o",
             data.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // perf attaches
  for (int i = 0; i < kAdmissionsPerRound; ++i) (void)rig.Admit();
  ::kill(perf, SIGINT);
  int status = 0;
  ::waitpid(perf, &status, 0);
  std::printf("where the host's threads spend their time (perf, inclusive, of the host's samples, over %d "
              "admissions):\n",
              kAdmissionsPerRound);
  std::fflush(stdout);
  const std::string report = "perf report -q -i " + data +
                             " --comm bench_admission --children --sort sym -g none --percentage relative "
                             "--percent-limit 4 2>/dev/null | grep -v '\\[k\\]' | head -30 | cut -c1-160";
  (void)std::system(report.c_str());
  std::filesystem::remove(data);
}

constexpr bench::Aim kAim = bench::NoAim();  // admission / decode + lease verification: none stated
// Each file system's comparison, for the verdict lines at the end (its base and measured swapped
// as printed: the admission's rate is `base`).
struct Comparison {
  std::string what;
  bench::Paired slow;
};
std::vector<Comparison> verdicts;

void Run(const std::string& folder, const std::string& label, bool profile) {
  Rig rig(folder);
  // The host's threads are all started by now and keep the program's name; the client's is renamed.
  ::pthread_setname_np(::pthread_self(), "bench-client");
  std::printf("\n%s\n", label.c_str());
  bench::PrintFileSystem(folder);
  std::vector<Admission> last;
  std::vector<double> legs[3];
  bench::SyncMeter::Start();
  (void)bench::SyncMeter::Take();
  bench::SyncTally syncs;  // over the admissions of every kept round
  int admissions = 0;
  const bench::Paired p = bench::Interleave(
      kWarmup, kRounds,
      [&] {
        if (last.empty()) last.push_back(rig.Admit());
        const auto start = Steady::now();
        for (int i = 0; i < kBasePerRound; ++i) {
          if (!rig.DecodeAndVerify(last[static_cast<std::size_t>(i) % last.size()])) Die("a base frame failed");
        }
        return kBasePerRound / std::chrono::duration<double>(Steady::now() - start).count();
      },
      [&] {
        last.clear();
        double host = 0;
        (void)bench::SyncMeter::Take();
        for (int i = 0; i < kAdmissionsPerRound; ++i) {
          Admission a = rig.Admit();
          for (int k = 0; k < 3; ++k) {
            host += a.legs[k];
            legs[k].push_back(a.legs[k]);
          }
          last.push_back(std::move(a));
        }
        const bench::SyncTally t = bench::SyncMeter::Take();
        syncs.syncs += t.syncs;
        syncs.seconds += t.seconds;
        for (const auto& [name, n] : t.of) syncs.of[name] += n;
        admissions += kAdmissionsPerRound;
        return kAdmissionsPerRound / host;
      });
  // The ratio is base over measured: how many times an admission costs a decode and verification.
  bench::Paired slow;
  for (std::size_t i = 0; i < p.base.size(); ++i) {
    slow.base.push_back(p.measured[i]);
    slow.measured.push_back(p.base[i]);
    slow.ratios.push_back(p.measured[i] > 0 ? p.base[i] / p.measured[i] : 0);
  }
  bench::PrintPaired("admissions per second", "Decode + lease verification", "OFF admission", slow,
                     bench::Figure::kPerSecond, "an admission as cheap as decoding its frames and verifying its lease");
  std::printf("host legs (median of %zu admissions): open to challenge %s, pake-a to pake-b %s, confirm-a to release %s\n",
              legs[0].size(), bench::Format(bench::Median(legs[0]), bench::Figure::kSeconds).c_str(),
              bench::Format(bench::Median(legs[1]), bench::Figure::kSeconds).c_str(),
              bench::Format(bench::Median(legs[2]), bench::Figure::kSeconds).c_str());
  std::printf("fsyncs per admission: %.2f, %s of them per admission (over %d admissions, the warm-up's included); "
              "of:",
              static_cast<double>(syncs.syncs) / admissions,
              bench::Format(syncs.seconds / admissions, bench::Figure::kSeconds).c_str(), admissions);
  for (const auto& [name, n] : syncs.of) std::printf(" %s %.2f,", name.c_str(), static_cast<double>(n) / admissions);
  std::printf("\n");
  bench::PrintLoad();
  verdicts.push_back({"OFF admission / decode + lease verification, " + label, slow});
  if (profile) Profile(rig, folder);
  ::pthread_setname_np(::pthread_self(), "bench_admission");
}

}  // namespace

int main(int argc, char** argv) {
  if (!contract::InitializeContracts()) Die("contracts");
  const std::string shm = "/dev/shm/kiv-bench-admission-" + std::to_string(::getpid());
  // A folder on disk: the one named, else the caller's TMPDIR, else /var/tmp.
  const char* tmpdir = std::getenv("TMPDIR");
  const std::string disk_parent = argc > 1                                ? std::string(argv[1])
                                  : tmpdir != nullptr && *tmpdir != '\0' ? std::string(tmpdir)
                                                                          : std::string("/var/tmp");
  const std::string disk = disk_parent +
                           "/kiv-bench-admission-" + std::to_string(::getpid());
  std::printf("OFF admissions over a ws:// loopback channel, %d rounds of %d admissions (fake clock 1 s each) "
              "interleaved with %d decodes and verifications of the last round's frames\n",
              kRounds, kAdmissionsPerRound, kBasePerRound);
  Run(shm, "policy and budget files on tmpfs", /*profile=*/false);
  Run(disk, "policy and budget files on disk", /*profile=*/true);
  for (const Comparison& c : verdicts) {
    bench::PrintVerdict(c.what, kAim, c.slow.ratios,
                        "OFF admission " + bench::Format(c.slow.base_median(), bench::Figure::kPerSecond),
                        "decode + lease verification " + bench::Format(c.slow.measured_median(), bench::Figure::kPerSecond));
  }
  return 0;
}
