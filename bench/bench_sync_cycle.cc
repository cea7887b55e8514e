// One library sync cycle of the client against the bare HTTP exchanges it is made of:
//   - measured: SecureTransport::Pull of the account's head (a 1,000-profile library), the blob
//     decoded, 10 locally changed profiles rebased onto the head's versions (last writer wins),
//     the blob encoded again and SecureTransport::Push of it on the pulled head: two signed
//     requests, each over a new TLS connection, each response through the transport's checks
//     and the blob through the contract check both ways (the push's while its connection is
//     made on a second thread: this process's CPU time is printed beside the wall times);
//   - base: libcurl in the same process and thread sending the same two requests with the same
//     bodies (the GET of the head, then the PUT of the body the client pushed), each over a new
//     TLS connection too, verifying the same test CA.
// Both talk to one sync service stand-in on loopback TLS (python, started here) in replay mode:
// no proof is checked for either side, and the head is reset to the same checkpoint before every
// run of either side (outside the timing), so each run pulls the same head and pushes on it.
// Rounds interleave after a warm-up; printed are both medians beside the median of the rounds'
// ratios, then the client's own work (what the measured side does besides the exchanges) stage
// by stage, the HTTP exchanges alone on either side (the transport's round trips, timed around
// its hardened outbound transport, against each libcurl request), the GET's phases (to the TLS
// handshake's end, to the reply's header, to the body's end) beside libcurl's own times of them,
// this process's CPU time in a run of either side with its ratio beside the wall time's, and the
// blob's contract check stage by stage.
// The ratio is the cycle's wall time over libcurl's two exchanges (1.0 = the cycle costs what its
// two HTTPS exchanges cost); the aim is at most 2, and the verdict line at the end judges the
// run's median against it. The processor-time ratio is printed beside it without an aim: the
// sync transport's checks (the blob's contract check on the pull and again on the push, its
// decode and encode) are work the base has no counterpart for, and the push's check runs while
// its connection is made, which is why the wall ratio is the lower.
#include <curl/curl.h>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context/context.h"
#include "base/json/lenient.h"
#include "bench_timing.h"
#include "clients/profile/sync.h"
#include "clients/sync/fixture_testing.h"
#include "clients/sync/rebase.h"
#include "clients/sync/transport.h"
#include "contract/boundary/inbound.h"
#include "contract/boundary/raw_check.h"
#include "contract/boundary/security.h"
#include "contract/boundary/state.h"
#include "contract/contract.h"
#include "contract/contractset/files.h"
#include "contract/validation/registry.h"

namespace {

using namespace kiv;
using namespace kiv::clients;
using sync::testing::SyncServiceFixture;

constexpr int kProfiles = 1000;
constexpr int kChanged = 10;
const std::string kAccount = "11111111-2222-3333-4444-555555555555:66666666-7777-8888-9999-000000000000";
const std::string kToken = "token-bench";
constexpr std::string_view kHeadTime = "2026-03-01T09:15:00.250Z";
constexpr std::string_view kEditTime = "2026-03-02T10:00:00.000Z";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Profile i of the library: the profile records' Windows 365 fixture under its own id and name.
std::string ProfileDoc(const std::string& fixture, int i, std::string_view name) {
  Result<profile::SafeConnectionProfile> doc = json::DecodeLenient<profile::SafeConnectionProfile>(fixture);
  if (!doc || !doc->Windows365) std::abort();
  char id[16];
  std::snprintf(id, sizeof id, "p%04d", i);
  doc->Windows365->ID = id;
  doc->Windows365->Name = std::string(name) + " " + id;
  doc->Windows365->FolderID = json::Field<std::string>::Null();
  doc->Windows365->Tags.clear();
  Result<std::string> text = json::EncodeCanonical(*doc);
  if (!text) std::abort();
  return *text;
}

std::string Record(int i, std::string_view wall, int counter, std::string_view actor, const std::string& doc) {
  char id[16];
  std::snprintf(id, sizeof id, "p%04d", i);
  return std::string(R"({"type":"profile","id":")") + id + R"(","revision":{"wallTime":")" + std::string(wall) +
         R"(","counter":)" + std::to_string(counter) + R"(,"actorId":")" + std::string(actor) +
         R"("},"deleted":false,"doc":)" + doc + "}";
}

std::string Blob(const std::vector<std::string>& records) {
  std::string out = R"({"v":1,"generatedAt":")" + std::string(kHeadTime) +
                    R"(","deviceId":"dev-head","libraryVersion":1,"records":[)";
  for (std::size_t i = 0; i < records.size(); ++i) out += (i ? "," : "") + records[i];
  return out + "]}";
}

json::LenientLimits BlobLimits() {
  json::LenientLimits limits;
  limits.max_bytes = sync::kMaxBlobBytes;
  limits.max_list_elements = 0;
  return limits;
}

// The version of a record that rebase compares.
sync::Candidate CandidateOf(const profile::SyncRecord& record) {
  const profile::ProfileSyncRecord& p = *record.Profile;
  Result<std::string> doc = json::EncodeCanonical(p.Doc.value());
  if (!doc) std::abort();
  return sync::Candidate{p.Revision, p.Deleted, "profile\x1f" + p.ID, *doc};
}

// Where an exchange's time went: to the connection (TCP and the TLS handshake done), from there
// to the reply's header, and from the header to the body's last byte.
struct Phases {
  double connection = 0, header = 0, body = 0;
};

struct Stages {
  double pull = 0, decode = 0, rebase = 0, encode = 0, push = 0;
  double get_exchange = 0, put_exchange = 0;  // the round trips inside pull and push
  Phases get_phases, put_phases;
};

// The transport's own outbound transport (as NewSecure hardened it), with the time of each round
// trip kept: the exchange alone, without the request's signing or the response's checks.
class TimedTransport : public p2p::outbound::Transport {
 public:
  explicit TimedTransport(std::shared_ptr<p2p::outbound::Transport> inner) : inner_(std::move(inner)) {}
  Result<p2p::outbound::Response> RoundTrip(const Context& ctx, p2p::outbound::Request& request) override {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    Clock::time_point connected = start, header = start, last_piece = start;
    auto trace = request.trace ? std::make_shared<p2p::outbound::RequestTrace>(*request.trace)
                               : std::make_shared<p2p::outbound::RequestTrace>();
    auto got_conn = trace->got_conn;
    trace->got_conn = [&, got_conn](std::shared_ptr<p2p::outbound::Socket> conn) {
      connected = Clock::now();
      if (got_conn) got_conn(std::move(conn));
    };
    request.trace = trace;
    if (request.on_header) {
      auto on_header = request.on_header;
      request.on_header = [&, on_header](const p2p::outbound::Response& head) {
        header = Clock::now();
        return on_header(head);
      };
    }
    if (request.body_sink) {
      auto sink = request.body_sink;
      request.body_sink = [&, sink](ByteView piece) {
        last_piece = Clock::now();
        return sink(piece);
      };
    }
    Result<p2p::outbound::Response> r = Fail(Error::New("not sent"));
    last_ = bench::Seconds([&] { r = inner_->RoundTrip(ctx, request); });
    auto seconds = [](Clock::time_point a, Clock::time_point b) {
      return std::chrono::duration<double>(b - a).count();
    };
    phases_ = Phases{seconds(start, connected), seconds(connected, header), seconds(header, last_piece)};
    return r;
  }
  double last() const { return last_; }
  const Phases& phases() const { return phases_; }

 private:
  std::shared_ptr<p2p::outbound::Transport> inner_;
  double last_ = 0;
  Phases phases_;
};

// The client's cycle: pull, decode, rebase the local changes, encode, push.
class Client {
 public:
  Client(const SyncServiceFixture& fixture, std::vector<profile::SyncRecord> local) : local_(std::move(local)) {
    auto credential = std::make_shared<sync::testing::TestCredential>();
    identity_ = std::make_shared<sync::testing::TestIdentity>(
        sync::ActorSession{kToken, kAccount, "1", fixture.Audience(), actor_, 1, credential});
    // A first transport hardens the fixture's client; the measured one runs on that same outbound
    // transport, timed (a transport of another kind than the standard one is used as it is). The
    // timed one hands each request to the standard transport with its trace, so it reports the
    // connection before writing as that one does.
    auto hardened = sync::SecureTransport::NewSecure(fixture.Origin(), identity_, fixture.Client());
    if (!hardened) std::abort();
    timed_ = std::make_shared<TimedTransport>((*hardened)->http_transport());
    auto t = sync::SecureTransport::NewSecure(fixture.Origin(), identity_,
                                              sync::SyncHttpClient{timed_, (*hardened)->timeout(), true});
    if (!t) std::abort();
    transport_ = *t;
  }
  const std::string& actor() const { return actor_; }

  Stages Cycle() {
    Stages s;
    Context ctx = Context::Background();
    Result<sync::SecureSnapshot> head;
    s.pull = bench::Seconds([&] { head = transport_->Pull(ctx, ""); });
    s.get_exchange = timed_->last();
    s.get_phases = timed_->phases();
    if (!head || head->Blob.empty()) {
      std::fprintf(stderr, "pull: %s\n", head ? "empty head" : head.error().Text().c_str());
      std::abort();
    }
    Result<profile::SyncBlobV1> blob;
    s.decode = bench::Seconds([&] { blob = json::DecodeLenient<profile::SyncBlobV1>(AsText(head->Blob), BlobLimits()); });
    if (!blob) std::abort();
    s.rebase = bench::Seconds([&] {
      std::map<std::string, std::size_t> at;
      for (std::size_t i = 0; i < blob->Records.size(); ++i) {
        if (blob->Records[i].Profile) at[blob->Records[i].Profile->ID] = i;
      }
      for (const profile::SyncRecord& mine : local_) {
        auto found = at.find(mine.Profile->ID);
        if (found == at.end()) std::abort();
        profile::SyncRecord& theirs = blob->Records[found->second];
        Result<sync::RebaseResult> r = sync::Rebase(CandidateOf(mine), CandidateOf(theirs));
        if (!r) std::abort();
        if (r->winner.Revision == mine.Profile->Revision) theirs = mine;
      }
    });
    Result<std::string> body;
    s.encode = bench::Seconds([&] { body = json::EncodeCanonical(*blob); });
    if (!body) std::abort();
    Result<sync::MutationResult> pushed;
    s.push = bench::Seconds([&] {
      pushed = transport_->Push(ctx, sync::testing::NewServiceID(), {head->ETag, head->Generation}, AsBytes(*body));
    });
    s.put_exchange = timed_->last();
    s.put_phases = timed_->phases();
    if (!pushed) {
      std::fprintf(stderr, "push: %s\n", pushed.error().Text().c_str());
      std::abort();
    }
    last_body_ = std::move(*body);
    head_etag_ = head->ETag;
    head_generation_ = head->Generation;
    return s;
  }
  const std::string& last_body() const { return last_body_; }
  const std::string& head_etag() const { return head_etag_; }
  uint64_t head_generation() const { return head_generation_; }

 private:
  std::string actor_ = sync::testing::NewServiceID();
  std::shared_ptr<sync::testing::TestIdentity> identity_;
  std::shared_ptr<TimedTransport> timed_;
  std::shared_ptr<sync::SecureTransport> transport_;
  std::vector<profile::SyncRecord> local_;
  std::string last_body_, head_etag_;
  uint64_t head_generation_ = 0;
};

size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One request with libcurl over a new connection; the reply's status, its body in `reply`, and
// libcurl's own times of it in `phases` when given: to the TLS handshake's end, from there to the
// reply's first byte, and from that to the end.
long Curl(const std::string& url, const std::string& ca_path, const std::string& method,
          const std::vector<std::string>& headers, const std::string* body, std::string& reply,
          Phases* phases = nullptr) {
  CURL* c = curl_easy_init();
  if (!c) std::abort();
  curl_slist* list = nullptr;
  for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CAINFO, ca_path.c_str());
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  long status = 0;
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (phases) {
    curl_off_t connected = 0, first_byte = 0, total = 0;  // microseconds from the start
    curl_easy_getinfo(c, CURLINFO_APPCONNECT_TIME_T, &connected);
    curl_easy_getinfo(c, CURLINFO_STARTTRANSFER_TIME_T, &first_byte);
    curl_easy_getinfo(c, CURLINFO_TOTAL_TIME_T, &total);
    *phases = Phases{static_cast<double>(connected) * 1e-6, static_cast<double>(first_byte - connected) * 1e-6,
                     static_cast<double>(total - first_byte) * 1e-6};
  }
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  return status;
}

// The contract check the transport runs on the pulled and on the pushed blob (the same entry,
// operation and limits, its record walk left empty), and then each of its stages alone on the
// same blob: the raw stage (parse, depth and numbers), the schema, the security shape.
struct CheckFigures {
  double whole = 0, raw = 0, schema = 0, security = 0;
};
CheckFigures ContractCheck(const std::string& blob, const std::string& actor) {
  namespace boundary = kiv::contract::boundary;
  boundary::InboundOptions<bool> options;
  options.Operation = "sync.download";
  boundary::AuthenticatedInputContext input{kAccount, actor, "1", "1", sync::testing::NewServiceID()};
  options.Authenticated = input;
  options.ExpectedAuthenticated = input;
  options.MaxBytes = static_cast<int64_t>(sync::kMaxBlobBytes);
  options.MaxDepth = 48;
  options.SemanticChecks = [](Bytes&) { return kiv::contract::validation::Valid(); };
  options.Decode = [](Bytes&) -> Result<bool> { return true; };
  const std::string entry = kiv::contract::contractset::ContractId("/contracts/client/entries/v1/sync-blob");
  CheckFigures f;
  Result<bool> r;
  f.whole = bench::Seconds([&] { r = boundary::ValidateInboundBeforeDecode(AsBytes(blob), entry, options); });
  if (!r) {
    std::fprintf(stderr, "contract check: %s\n", r.error().Text().c_str());
    std::abort();
  }
  boundary::RawOutcome raw;
  f.raw = bench::Seconds([&] {
    raw = boundary::ValidateRawWithPolicy(blob, entry, options.Operation, options.MaxBytes, options.MaxDepth,
                                          boundary::ProcessNumericPolicy(), boundary::ProcessNumberWalks());
  });
  const kiv::Result<const kiv::contract::validation::Registry*> registry = kiv::contract::validation::DefaultRegistry();
  kiv::contract::validation::Result schema, security;
  f.schema = bench::Seconds([&] { schema = (*registry)->Validate(entry, raw.value); });
  f.security = bench::Seconds([&] {
    security =
        boundary::ValidateInboundSecurityWith(boundary::ProcessSecuritySchemas(), raw.value, entry, options.Operation,
                                              nullptr, &input, &input, boundary::ProcessShapeWalks());
  });
  if (!raw.result.OK || !schema.OK || !security.OK) std::abort();
  return f;
}

// CPU seconds this process has used so far, over all its threads (the transport's I/O thread
// and the caller's; libcurl's exchanges run on the caller's alone).
double ProcessCPU() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace

int main() {
  if (!contract::InitializeContracts()) return 1;
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return 1;
  const std::string fixture_doc = ReadFile(KIV_PROFILE_TESTDATA "/profile-windows365.json");

  // The head: 1,000 profiles of another device. The local changes: 10 of them renamed later.
  std::vector<std::string> head_records;
  for (int i = 0; i < kProfiles; ++i) head_records.push_back(Record(i, kHeadTime, 1, "actor-head", ProfileDoc(fixture_doc, i, "Cloud PC")));
  const std::string head_blob = Blob(head_records);
  std::vector<profile::SyncRecord> local;
  for (int i = 0; i < kChanged; ++i) {
    const int at = i * (kProfiles / kChanged) + 7;
    Result<profile::SyncRecord> r = json::DecodeLenient<profile::SyncRecord>(
        Record(at, kEditTime, 2, "actor-local", ProfileDoc(fixture_doc, at, "Renamed")));
    if (!r) return 1;
    local.push_back(*r);
  }

  SyncServiceFixture::Options options;
  options.replay = true;
  SyncServiceFixture fixture({{kToken, kAccount}}, {}, options);
  if (!fixture.started()) {
    std::fprintf(stderr, "the sync service stand-in did not start: %s\n", fixture.Output().c_str());
    return 1;
  }
  const std::string base = fixture.Origin();
  const std::string library = base + "billing/sync/v1/library";
  const std::string ca = fixture.CAPath();
  auto control = [&](const char* what) {
    std::string reply;
    if (Curl(base + "fixture/" + what, ca, "POST", {}, nullptr, reply) != 204) {
      std::fprintf(stderr, "fixture %s refused\n", what);
      std::abort();
    }
  };

  // Seed the head with a first push on the empty one and keep it as the checkpoint.
  Client client(fixture, local);
  {
    auto credential = std::make_shared<sync::testing::TestCredential>();
    auto identity = std::make_shared<sync::testing::TestIdentity>(
        sync::ActorSession{kToken, kAccount, "1", fixture.Audience(), sync::testing::NewServiceID(), 1, credential});
    auto seeder = sync::SecureTransport::NewSecure(base, identity, fixture.Client());
    if (!seeder) return 1;
    Result<sync::SecureSnapshot> empty = (*seeder)->Pull(Context::Background(), "");
    if (!empty) return 1;
    Result<sync::MutationResult> seeded = (*seeder)->Push(Context::Background(), sync::testing::NewServiceID(),
                                                         {empty->ETag, empty->Generation}, AsBytes(head_blob));
    if (!seeded) {
      std::fprintf(stderr, "seed: %s\n", seeded.error().Text().c_str());
      return 1;
    }
  }
  control("checkpoint");
  control("reset");
  client.Cycle();  // the body the base side sends
  const std::string pushed = client.last_body();
  const std::string etag = client.head_etag();
  const uint64_t generation = client.head_generation();

  std::vector<Stages> stages;
  std::vector<double> base_cpu, cycle_cpu;  // this process's CPU time (all its threads) in each run
  std::vector<double> curl_get, curl_put;   // each libcurl request of a base run
  std::vector<Phases> curl_get_phases;
  std::size_t pulled_bytes = 0;
  const bench::Paired cycle = bench::Interleave(
      3, 21,
      [&] {
        control("reset");
        const double cpu0 = ProcessCPU();
        double get = 0, put = 0;
        const double t = bench::Seconds([&] {
          std::string reply;
          Phases phases;
          get = bench::Seconds([&] {
            if (Curl(library, ca, "GET", {"Authorization: Bearer " + kToken}, nullptr, reply, &phases) != 200) {
              std::abort();
            }
          });
          curl_get_phases.push_back(phases);
          pulled_bytes = reply.size();
          std::string none;
          const std::vector<std::string> headers = {"Authorization: Bearer " + kToken, "Content-Type: application/json",
                                                    "If-Match: " + etag,
                                                    "X-Kiv-Base-Generation: " + std::to_string(generation),
                                                    "X-Kiv-Request-Id: " + sync::testing::NewServiceID()};
          put = bench::Seconds([&] {
            if (Curl(library, ca, "PUT", headers, &pushed, none) != 204) std::abort();
          });
        });
        curl_get.push_back(get);
        curl_put.push_back(put);
        base_cpu.push_back(ProcessCPU() - cpu0);
        return t;
      },
      [&] {
        control("reset");
        Stages s;
        const double cpu0 = ProcessCPU();
        const double t = bench::Seconds([&] { s = client.Cycle(); });
        cycle_cpu.push_back(ProcessCPU() - cpu0);
        stages.push_back(s);
        return t;
      });
  if (client.last_body().size() != pushed.size()) std::abort();

  std::printf("library: %d profiles (%zu bytes pulled, %zu bytes pushed), %d changed locally\n", kProfiles,
              pulled_bytes, pushed.size(), kChanged);
  bench::PrintPaired("sync cycle", "pull + rebase + push (SecureTransport, Rebase)",
                     "libcurl GET + PUT of the same bodies", cycle, bench::Figure::kSeconds,
                     "the cycle costs what its two HTTPS exchanges cost");
  // The client's own work, stage by stage (medians over the kept rounds): the exchanges include
  // the request proof, the response checks and the blob's contract check; decode, rebase and
  // encode have no network in them.
  std::vector<double> pull, decode, rebase, encode, push, get_exchange, put_exchange;
  std::vector<double> get_connection, get_header, get_body, curl_connection, curl_header, curl_body;
  std::vector<double> put_connection, put_header;
  for (std::size_t i = 3; i < curl_get_phases.size(); ++i) {
    curl_connection.push_back(curl_get_phases[i].connection);
    curl_header.push_back(curl_get_phases[i].header);
    curl_body.push_back(curl_get_phases[i].body);
  }
  for (std::size_t i = 3; i < stages.size(); ++i) {
    get_connection.push_back(stages[i].get_phases.connection);
    get_header.push_back(stages[i].get_phases.header);
    get_body.push_back(stages[i].get_phases.body);
    put_connection.push_back(stages[i].put_phases.connection);
    put_header.push_back(stages[i].put_phases.header);
    get_exchange.push_back(stages[i].get_exchange);
    put_exchange.push_back(stages[i].put_exchange);
    pull.push_back(stages[i].pull);
    decode.push_back(stages[i].decode);
    rebase.push_back(stages[i].rebase);
    encode.push_back(stages[i].encode);
    push.push_back(stages[i].push);
  }
  auto f = [](const std::vector<double>& v) { return bench::Format(bench::Median(v), bench::Figure::kSeconds); };
  std::printf("client stages: pull %s, decode %s, rebase %s, encode %s, push %s\n", f(pull).c_str(), f(decode).c_str(),
              f(rebase).c_str(), f(encode).c_str(), f(push).c_str());
  // The warm-up's runs left out, as the interleaving leaves them out of the figures above.
  curl_get.erase(curl_get.begin(), curl_get.begin() + 3);
  curl_put.erase(curl_put.begin(), curl_put.begin() + 3);
  std::printf(
      "the HTTP exchanges alone (connection, TLS handshake, request and response; medians): the transport's GET %s, "
      "PUT %s; libcurl's GET %s, PUT %s\n",
      f(get_exchange).c_str(), f(put_exchange).c_str(), f(curl_get).c_str(), f(curl_put).c_str());
  // The transport's header is taken when its reply head has been read, libcurl's at the reply's
  // first byte; the body runs from there to the last byte on either side.
  std::printf(
      "the GET's phases (medians): connection and TLS handshake %s against libcurl's %s, then the header %s against "
      "%s, the body %s against %s\n",
      f(get_connection).c_str(), f(curl_connection).c_str(), f(get_header).c_str(), f(curl_header).c_str(),
      f(get_body).c_str(), f(curl_body).c_str());
  // The push checks its blob while the PUT's connection is made; the request waits at the
  // connection for the verdict, so the wait is in the time from the connection to the header.
  std::printf("the PUT's phases (medians): connection and TLS handshake %s, then the check's end, the body and the "
              "header %s\n",
              f(put_connection).c_str(), f(put_header).c_str());
  base_cpu.erase(base_cpu.begin(), base_cpu.begin() + 3);
  cycle_cpu.erase(cycle_cpu.begin(), cycle_cpu.begin() + 3);
  // The wall ratio above beside the processor-time one: the push checks its blob on a second
  // thread while its connection is made, which the wall time hides and the processor time does not.
  const bench::Paired cpu = bench::PairRounds(base_cpu, cycle_cpu);
  bench::PrintPaired("sync cycle, processor time of this process (every thread)", "the cycle", "libcurl", cpu,
                     bench::Figure::kSeconds, "the cycle's threads work as much as libcurl's");
  std::printf("side by side (medians of %zu interleaved rounds): wall ratio %s, processor-time ratio %s\n",
              cpu.ratios.size(), bench::FormatRatio(cycle.ratio_median()).c_str(),
              bench::FormatRatio(cpu.ratio_median()).c_str());
  std::vector<double> check, raw, schema, security;
  for (int i = 0; i < 11; ++i) {
    const CheckFigures c = ContractCheck(pushed, client.actor());
    check.push_back(c.whole);
    raw.push_back(c.raw);
    schema.push_back(c.schema);
    security.push_back(c.security);
  }
  std::printf(
      "of which inside pull and push, each: the blob's contract check %s; its stages alone: raw parse and numbers %s, "
      "schema %s, security shape %s (medians of %zu, in the same process)\n",
      f(check).c_str(), f(raw).c_str(), f(schema).c_str(), f(security).c_str(), check.size());
  std::printf("client's own work beyond the base side: %s (median of the rounds' differences)\n",
              bench::Format(bench::Median([&] {
                              std::vector<double> d;
                              for (std::size_t i = 0; i < cycle.base.size(); ++i) d.push_back(cycle.measured[i] - cycle.base[i]);
                              return d;
                            }()),
                            bench::Figure::kSeconds)
                  .c_str());
  // The machine's load beside the figures: the ratio moves with how busy a shared machine is.
  if (std::FILE* load = std::fopen("/proc/loadavg", "r")) {
    double one = 0, five = 0;
    if (std::fscanf(load, "%lf %lf", &one, &five) == 2) {
      std::printf("load average: %.2f (1 min), %.2f (5 min) on %u processors\n", one, five,
                  std::thread::hardware_concurrency());
    }
    std::fclose(load);
  }
  constexpr bench::Aim kAim = bench::AtMost(2);  // the cycle's wall time / libcurl's two exchanges
  bench::PrintVerdict("sync cycle / libcurl's two exchanges, wall time", kAim, cycle, bench::Figure::kSeconds, "cycle",
                      "libcurl");
  bench::PrintVerdict("the same, processor time of this process", bench::NoAim(), cpu, bench::Figure::kSeconds, "cycle",
                      "libcurl");
  curl_global_cleanup();
  return 0;
}
