#include "host/streamworker/workerhandoff.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/authority/authority.h"
#include "host/machineservice/refusal.h"
#include "host/streamtypes/workerrecords.h"
#include "host/streamworker/gate_testing.h"
#include "platform/roots/temp_root_testing.h"
#include "platform/winerror/winerror.h"

namespace kiv::host::streamworker {
namespace {

using machineservice::Frame;
using testing::Binding;
using namespace std::chrono_literals;
namespace st = streamtypes;

constexpr uint64_t kNow = 2'000'000;

Frame WithFlags(uint32_t flags, bool zero_rest) {
  Frame f = Binding();
  f.Flags = flags;
  if (zero_rest) f.Sequence = f.Value = f.Window = 0;
  return f;
}

bool IsRefused(const Status& s) { return !s && Is(s.error(), machineservice::ErrAuthorityRefused()); }
bool IsRetired(const Status& s) { return !s && Is(s.error(), authority::ErrStreamSessionRetired()); }

const Error& ErrProof() {
  static const Error e = Error::New("connector proof failed");
  return e;
}

// What the fixture's connector proof answers and saw.
struct Proofs {
  std::mutex mu;
  int asked = 0;
  int claimed = 0;
  std::vector<machineservice::Instance> instances;
  std::optional<Error> fail_at;  // the proof fails from the asked-th call on
  int fail_from = 0;
  bool claim_ok = true;
};

class FakeConnector final : public StreamConnector {
 public:
  explicit FakeConnector(std::shared_ptr<Proofs> p) : p_(std::move(p)) {}
  Status claim() override {
    std::lock_guard lock(p_->mu);
    ++p_->claimed;
    if (!p_->claim_ok) return Fail(Error::New("claim failed"));
    return Ok();
  }

 private:
  std::shared_ptr<Proofs> p_;
};

class WorkerHandoffTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto root = platform::TempRoot::Make(true);
    ASSERT_TRUE(root);
    root_.emplace(std::move(*root));
    broker_ = Serve("\\\\.\\pipe\\KIVHost.Service.Stream.Worker.v1", worker_pipe_);
    ingress_server_ = Serve("\\\\.\\pipe\\KIVHost.Service.Stream.Ingress.v1.test", link_);
    ASSERT_TRUE(broker_ && ingress_server_ && worker_pipe_ && link_);
    auto dup = ingress_server_->DuplicateClient();
    ASSERT_TRUE(dup);
    taken_.ingress = durable::UniqueFd(*dup);
    // As the broker does once the worker holds it: the worker's copy is the only server end.
    ASSERT_TRUE(ingress_server_->Close());
    taken_.supervision = std::move(worker_pipe_);
    taken_.section = durable::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(taken_.section.valid());
    taken_.record.binding = Binding();
    taken_.record.link = {4242, 99};
    taken_.record.deadline = kNow + 3000;
    taken_.record.pixels.agent.fill(0x51);
    taken_.record.pixels.console = 1;
    taken_.record.pixels.desktop = 1;
    taken_.record.pixels.width = 1920;
    taken_.record.pixels.height = 1080;
  }
  void TearDown() override {
    h_.reset();
    link_.reset();
    worker_pipe_.reset();
    broker_.reset();
    ingress_server_.reset();
    taken_ = TakenStreamWorkerBootstrap{};
    proofs_ = std::make_shared<Proofs>();
    now_ = kNow;
    root_.reset();
  }

  std::unique_ptr<platform::PipeInstance> Serve(std::string_view name, std::unique_ptr<platform::PipeHandle>& client) {
    auto path = platform::PipePath(root_->roots().PipeNamespace(), name);
    if (!path) return nullptr;
    platform::PipeServerOptions o;
    o.path = *path;
    auto server = platform::PipeInstance::Create(o);
    if (!server) return nullptr;
    auto c = platform::ConnectPipe(*path, Context::Background());
    if (!c || !(*server)->Accept(Context::Background(), 5s)) return nullptr;
    client = std::move(*c);
    return std::move(*server);
  }

  WorkerHandoffOptions Options() {
    WorkerHandoffOptions o;
    o.broker_alive = [this] { return alive_.load(); };
    o.tick = [this] { return now_.load(); };
    o.worker_token = [] { return Ok(); };
    o.authenticate = [p = proofs_](platform::PipeHandle&,
                                   const machineservice::Instance& who) -> Result<std::unique_ptr<StreamConnector>> {
      std::lock_guard lock(p->mu);
      ++p->asked;
      p->instances.push_back(who);
      if (p->fail_at && p->asked >= p->fail_from) return Fail(*p->fail_at);
      return std::unique_ptr<StreamConnector>(new FakeConnector(p));
    };
    o.clock = &clock_;
    return o;
  }

  void LinkSends(const Frame& f) {
    auto bytes = f.Encode();
    ASSERT_TRUE(link_->Write(ByteView(bytes), Context::Background(), 2s));
  }
  void LinkSendsBytes(size_t n, uint8_t fill) {
    std::vector<std::byte> b(n, std::byte{fill});
    ASSERT_TRUE(link_->Write(ByteView(b.data(), b.size()), Context::Background(), 2s));
  }
  // The next message the link reads, or none when its end of the ingress has ended.
  std::optional<std::vector<std::byte>> LinkReads() {
    std::vector<std::byte> buf(8192);
    auto m = link_->Read(buf, Context::Background(), 10s);
    if (!m) return std::nullopt;
    buf.resize(m->size);
    return buf;
  }
  std::optional<Frame> LinkReadsFrame() {
    auto m = LinkReads();
    if (!m) return std::nullopt;
    auto f = machineservice::Decode(ByteView(m->data(), m->size()));
    if (!f) return std::nullopt;
    return *f;
  }
  // Both pipes of the worker have been closed: the link's and the broker's reads end.
  bool BothPipesClosed() {
    std::array<std::byte, 256> buf;
    auto broker_read = broker_->Read(buf, Context::Background(), 10s);
    return !LinkReads().has_value() && !broker_read;
  }

  Status OpenWith(const Frame& opening) {
    LinkSends(opening);
    auto h = StreamWorkerHandoff::Open(ctx_, std::move(taken_), Options());
    if (!h) return Fail(h.error());
    h_ = std::move(*h);
    return Ok();
  }
  // Opened and set up to the ready state.
  void Established() {
    ASSERT_TRUE(OpenWith(WithFlags(kIngressFlagOpening, false)));
    ASSERT_TRUE(h_->Prime());
    ASSERT_EQ(LinkReadsFrame(), WithFlags(kIngressFlagPrime, true));
    LinkSends(WithFlags(kIngressFlagCommit, true));
    ASSERT_TRUE(h_->Commit(ctx_));
    ASSERT_TRUE(h_->Ready());
    ASSERT_EQ(LinkReadsFrame(), WithFlags(kIngressFlagReady, true));
  }

  FakeClock clock_;
  Context ctx_ = Context::Background(clock_);
  std::optional<platform::TempRoot> root_;
  std::unique_ptr<platform::PipeInstance> broker_, ingress_server_;
  std::unique_ptr<platform::PipeHandle> worker_pipe_, link_;
  TakenStreamWorkerBootstrap taken_;
  std::atomic<bool> alive_{true};
  std::atomic<uint64_t> now_{kNow};
  std::shared_ptr<Proofs> proofs_ = std::make_shared<Proofs>();
  std::shared_ptr<StreamWorkerHandoff> h_;
};

TEST_F(WorkerHandoffTest, SetupRunsInOrderAndProvesTheConnectorAtEachStep) {
  const st::StreamPixelBinding handed = taken_.record.pixels;
  Established();
  EXPECT_EQ(h_->state(), WorkerBootstrapState::kReady);
  EXPECT_TRUE(h_->Current());
  {
    std::lock_guard lock(proofs_->mu);
    EXPECT_EQ(proofs_->asked, 2);  // the opening and the commit
    EXPECT_EQ(proofs_->claimed, 2);
    for (const auto& who : proofs_->instances) EXPECT_EQ(who, (machineservice::Instance{4242, 99}));
  }
  // A connector message of the largest size reaches the handler whole, with the handler's result.
  LinkSendsBytes(kMaxConnectorMessage, 0x5a);
  const Error handler_said = Error::New("handler's own answer");
  size_t seen = 0;
  bool all_5a = false;
  Status got = h_->ConnectorMessage(kMaxConnectorMessage, [&](StreamConnector&, ByteView m) -> Status {
    seen = m.size();
    all_5a = std::all_of(m.begin(), m.end(), [](std::byte b) { return b == std::byte{0x5a}; });
    return Fail(handler_said);
  });
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), handler_said));
  EXPECT_EQ(seen, kMaxConnectorMessage);
  EXPECT_TRUE(all_5a);
  EXPECT_EQ(proofs_->asked, 3);
  EXPECT_FALSE(h_->SecurityFailed());
  // Reports reach the link; one over 4,096 bytes is refused.
  std::vector<std::byte> report(kMaxConnectorMessage, std::byte{7});
  ASSERT_TRUE(h_->Report(ByteView(report.data(), report.size())));
  EXPECT_EQ(LinkReads(), report);
  report.push_back(std::byte{7});
  EXPECT_TRUE(IsRefused(h_->Report(ByteView(report.data(), report.size()))));
  auto pixels = h_->Pixels();
  ASSERT_TRUE(pixels);
  EXPECT_EQ(pixels->binding, handed);
  EXPECT_GE(pixels->section, 0);
  ASSERT_TRUE(h_->Close(ctx_));
  EXPECT_FALSE(h_->Current());
  auto after = h_->Pixels();
  EXPECT_TRUE(!after && Is(after.error(), machineservice::ErrAuthorityRefused()));
  EXPECT_TRUE(BothPipesClosed());
}

TEST_F(WorkerHandoffTest, OpeningCases) {
  struct Case {
    const char* name;
    std::function<void(WorkerHandoffTest&, Frame&)> arrange;
    enum { kAccepted, kRefused, kProofError } want;
  };
  const std::vector<Case> cases = {
      {"the binding with Flags 5", [](auto&, Frame&) {}, Case::kAccepted},
      {"a setup expiry exactly 5,000 ms ahead", [](auto& t, Frame&) { t.taken_.record.deadline = kNow + 5000; },
       Case::kAccepted},
      {"a setup expiry 5,001 ms ahead", [](auto& t, Frame&) { t.taken_.record.deadline = kNow + 5001; },
       Case::kRefused},
      {"a setup expiry already reached", [](auto& t, Frame&) { t.taken_.record.deadline = kNow; }, Case::kRefused},
      {"an opening with the binding's own Flags", [](auto&, Frame& f) { f.Flags = st::kStreamFlagBinding; },
       Case::kRefused},
      {"an opening of another epoch", [](auto&, Frame& f) { f.Epoch[3] ^= 1; }, Case::kRefused},
      {"an opening of another worker", [](auto&, Frame& f) { f.Sequence = 4321; }, Case::kRefused},
      {"no connector process id", [](auto& t, Frame&) { t.taken_.record.link.PID = 0; }, Case::kRefused},
      {"no connector creation time", [](auto& t, Frame&) { t.taken_.record.link.Start = 0; }, Case::kRefused},
      {"a connector that fails its proof",
       [](auto& t, Frame&) {
         t.proofs_->fail_at = ErrProof();
         t.proofs_->fail_from = 1;
       },
       Case::kProofError},
      {"a connector whose claim fails", [](auto& t, Frame&) { t.proofs_->claim_ok = false; }, Case::kRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Frame opening = WithFlags(kIngressFlagOpening, false);
    c.arrange(*this, opening);
    Status opened = OpenWith(opening);
    switch (c.want) {
      case Case::kAccepted:
        ASSERT_TRUE(opened) << opened.error().Text();
        EXPECT_TRUE(h_->Current());
        EXPECT_EQ(h_->state(), WorkerBootstrapState::kHandedOver);
        break;
      case Case::kRefused:
        EXPECT_TRUE(IsRefused(opened));
        EXPECT_TRUE(BothPipesClosed());
        break;
      case Case::kProofError:
        ASSERT_FALSE(opened);
        EXPECT_TRUE(Is(opened.error(), ErrProof()));
        EXPECT_TRUE(BothPipesClosed());
        break;
    }
  }
}

TEST_F(WorkerHandoffTest, StepsOutOfTheirStateRefuseWithoutFencing) {
  ASSERT_TRUE(OpenWith(WithFlags(kIngressFlagOpening, false)));
  EXPECT_TRUE(IsRefused(h_->Commit(ctx_)));
  EXPECT_TRUE(IsRefused(h_->Ready()));
  EXPECT_TRUE(IsRetired(h_->ConnectorMessage(16, [](StreamConnector&, ByteView) { return Ok(); })));
  ASSERT_TRUE(h_->Prime());
  EXPECT_TRUE(IsRefused(h_->Prime()));
  EXPECT_TRUE(IsRefused(h_->Ready()));
  EXPECT_TRUE(h_->Current());
  EXPECT_EQ(h_->state(), WorkerBootstrapState::kPrimed);
  // Past the setup expiry no step is taken.
  now_ = kNow + 3000;
  LinkSends(WithFlags(kIngressFlagCommit, true));
  EXPECT_TRUE(IsRefused(h_->Commit(ctx_)));
  EXPECT_EQ(h_->state(), WorkerBootstrapState::kPrimed);
}

TEST_F(WorkerHandoffTest, ACommitOutOfRuleFences) {
  struct Case {
    const char* name;
    std::function<void(WorkerHandoffTest&)> send;
  };
  const std::vector<Case> cases = {
      {"the ready frame instead", [](auto& t) { t.LinkSends(WithFlags(kIngressFlagReady, true)); }},
      {"a commit with a value",
       [](auto& t) {
         Frame f = WithFlags(kIngressFlagCommit, true);
         f.Value = 1;
         t.LinkSends(f);
       }},
      {"a commit of another generation",
       [](auto& t) {
         Frame f = WithFlags(kIngressFlagCommit, true);
         f.Generation = 8;
         t.LinkSends(f);
       }},
      {"a message that is no frame", [](auto& t) { t.LinkSendsBytes(40, 1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    ASSERT_TRUE(OpenWith(WithFlags(kIngressFlagOpening, false)));
    ASSERT_TRUE(h_->Prime());
    ASSERT_EQ(LinkReadsFrame(), WithFlags(kIngressFlagPrime, true));
    c.send(*this);
    EXPECT_TRUE(IsRefused(h_->Commit(ctx_)));
    EXPECT_FALSE(h_->Current());
    EXPECT_TRUE(BothPipesClosed());
  }
}

TEST_F(WorkerHandoffTest, ConnectorMessageCases) {
  struct Case {
    const char* name;
    size_t maximum;
    size_t sent;        // 0: nothing sent
    bool proof_fails;
    bool retired;       // "Stream session endpoint retired" without reading
    bool security;      // the security failure marked and the hand-off fenced
  };
  const std::vector<Case> cases = {
      {"a maximum of 0", 0, 0, false, true, false},
      {"a maximum of 4,097", 4097, 0, false, true, false},
      {"a message over the maximum", 64, 65, false, false, true},
      {"a sender that fails its proof", 64, 64, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Established();
    if (c.proof_fails) {
      proofs_->fail_at = ErrProof();
      proofs_->fail_from = 3;
    }
    if (c.sent != 0) LinkSendsBytes(c.sent, 3);
    bool handled = false;
    Status got = h_->ConnectorMessage(c.maximum, [&](StreamConnector&, ByteView) {
      handled = true;
      return Ok();
    });
    ASSERT_FALSE(got);
    EXPECT_FALSE(handled);
    if (c.retired) {
      EXPECT_TRUE(IsRetired(got));
    }
    if (c.proof_fails) {
      EXPECT_TRUE(Is(got.error(), ErrProof()));
    }
    EXPECT_EQ(h_->SecurityFailed(), c.security);
    EXPECT_EQ(h_->Current(), !c.security);
  }
}

TEST_F(WorkerHandoffTest, TheSupervisionsEndOrTheLifesEndFencesTheIngressToo) {
  Established();
  // The broker goes away: the supervision ends, and the link's end of the ingress with it.
  ASSERT_TRUE(broker_->Close());
  EXPECT_FALSE(LinkReads().has_value());
  EXPECT_FALSE(h_->Current());
  EXPECT_TRUE(IsRefused(h_->Report(ByteView())));

  TearDown();
  SetUp();
  auto [life, end] = WithCancel(ctx_);
  LinkSends(WithFlags(kIngressFlagOpening, false));
  auto h = StreamWorkerHandoff::Open(life, std::move(taken_), Options());
  ASSERT_TRUE(h);
  h_ = std::move(*h);
  ASSERT_TRUE(h_->Current());
  end();
  EXPECT_FALSE(h_->Current());
  EXPECT_TRUE(BothPipesClosed());
  EXPECT_FALSE(h_->SecurityFailed());
}

}  // namespace
}  // namespace kiv::host::streamworker
