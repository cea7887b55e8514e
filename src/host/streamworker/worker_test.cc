#include "host/streamworker/worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <cstring>
#include <thread>
#include <tuple>
#include <variant>
#include <vector>

#include "base/bytes/bytes.h"
#include "host/authority/authority.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"
#include "host/streamworker/gate_testing.h"
#include "host/streamworker/service.h"
#include "p2p/streamcredentialv1/streamcredential.h"
#include "p2p/streamhost/ingress.h"
#include "p2p/streamhost/provider.h"
#include "platform/winerror/winerror.h"

namespace kiv::host::streamworker {
namespace {

namespace sh = p2p::streamhost;
namespace sc = p2p::streamcredentialv1;
using namespace std::chrono_literals;
using testing::Seq;

// ---- A shadow library standing in for the real one -------------------------------------------

// The one library of the process, as the worker's exports reach it.
struct FakeLibrary {
  std::mutex mu;
  std::vector<std::string> calls;
  std::array<uint64_t, 8> callbacks{};
  std::array<std::byte, 152> block{};
  std::vector<std::string> paths;
  uintptr_t owner = 0x5eed;      // what prepare answers
  uintptr_t listening = 1;       // what start answers
  uintptr_t alive = 1;
  uintptr_t destroyed = 1;       // what destroy answers
  std::atomic<uintptr_t> failure{0};
  int fences = 0;
  int destroys = 0;

  void Note(const std::string& call) {
    std::lock_guard lock(mu);
    calls.push_back(call);
  }
  int Count(const std::string& call) {
    std::lock_guard lock(mu);
    return static_cast<int>(std::count(calls.begin(), calls.end(), call));
  }
};
FakeLibrary* lib = nullptr;

uintptr_t Prepare(uintptr_t block) {
  lib->Note("prepare");
  std::lock_guard lock(lib->mu);
  std::copy_n(reinterpret_cast<const std::byte*>(block), lib->block.size(), lib->block.begin());
  std::memcpy(lib->callbacks.data(), lib->block.data() + 88, 64);
  return lib->owner;
}
uintptr_t Start(uintptr_t owner, uintptr_t root, uintptr_t sam, uintptr_t cert, uintptr_t key) {
  lib->Note("start");
  EXPECT_EQ(owner, lib->owner);
  std::lock_guard lock(lib->mu);
  for (uintptr_t p : {root, sam, cert, key}) lib->paths.emplace_back(reinterpret_cast<const char*>(p));
  return lib->listening;
}
uintptr_t Fence(uintptr_t) {
  lib->Note("fence");
  std::lock_guard lock(lib->mu);
  ++lib->fences;
  return 0;
}
uintptr_t Alive(uintptr_t) { return lib->alive; }
uintptr_t Destroy(uintptr_t) {
  std::lock_guard lock(lib->mu);
  ++lib->destroys;
  return lib->destroyed;
}
uintptr_t Quiesce(uintptr_t) { return 1; }
uintptr_t Failure(uintptr_t) { return lib->failure.load(); }

ShadowExports FakeExports() {
  ShadowExports e;
  e.prepare = &Prepare;
  e.start = &Start;
  e.control.fence = &Fence;
  e.control.alive = &Alive;
  e.control.destroy = &Destroy;
  e.control.quiesce = &Quiesce;
  e.control.failure = &Failure;
  return e;
}

// The library's side of the callbacks, through the addresses the prepare block carried.
uintptr_t Call(size_t n, uintptr_t a = 0, uintptr_t b = 0, uintptr_t c = 0, uintptr_t d = 0, uintptr_t e = 0) {
  const uint64_t at = lib->callbacks[n - 1];
  switch (n) {
    case 1: case 2: case 6: return reinterpret_cast<uintptr_t (*)(uintptr_t)>(at)(a);
    case 3: return reinterpret_cast<uintptr_t (*)(uintptr_t, uintptr_t, uintptr_t)>(at)(a, b, c);
    case 4: case 5: return reinterpret_cast<uintptr_t (*)(uintptr_t, uintptr_t)>(at)(a, b);
    case 7: return reinterpret_cast<uintptr_t (*)(uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t)>(at)(a, b, c, d, e);
    default: return reinterpret_cast<uintptr_t (*)()>(at)();
  }
}

// ---- A hand-off standing in for the broker and the link -----------------------------------------

class Connector final : public StreamConnector {
 public:
  Status claim() override { return Ok(); }
};

struct Request {
  uint64_t kind;
  uint32_t value;
  std::array<uint8_t, 16> id;
  uint32_t p1, p2, p3;
};

class FakeHandoff final : public WorkerHandoffPort {
 public:
  FakeHandoff() {
    binding_ = testing::Binding();
    for (size_t i = 0; i < 16; ++i) {
      binding_.RequestID[i] = static_cast<uint8_t>(0x01 + i);  // the boot id of testing::Gen()
      binding_.Challenge[i] = static_cast<uint8_t>(0x11 + i);  // its worker id
    }
    binding_.Revision = 9;
    binding_.Generation = 7;
  }
  const machineservice::Frame& binding() const override { return binding_; }
  bool Current() const override { return !fenced_.load(); }
  bool SecurityFailed() const override { return security_failed_.load(); }
  void FailSecurity() override {
    security_failed_.store(true);
    fence();
  }
  void fence() override {
    std::lock_guard lock(mu_);
    fenced_.store(true);
    cv_.notify_all();
  }
  Result<WorkerPixels> Pixels() override {
    WorkerPixels p;
    p.section = 42;
    p.binding.agent.fill(0x51);
    p.binding.console = 1;
    p.binding.desktop = 1;
    p.binding.width = 1920;
    p.binding.height = 1080;
    return p;
  }
  Status Prime() override { return Step("prime"); }
  Status Commit(const Context&) override { return Step("commit"); }
  Status Ready() override { return Step("ready"); }
  // The next scripted connector message (or read error); a fenced pipe fails as closed.
  Status ConnectorMessage(size_t maximum, const std::function<Status(StreamConnector&, ByteView)>& handler) override {
    std::variant<Secret, Error> next;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return fenced_.load() || !script_.empty(); });
      if (script_.empty()) return Fail(platform::WinError("read", platform::kErrorBrokenPipe));
      next = std::move(script_.front());
      script_.pop_front();
    }
    if (auto* err = std::get_if<Error>(&next)) return Fail(*err);
    const Secret& message = std::get<Secret>(next);
    EXPECT_LE(message.size(), maximum);
    Connector connector;
    Status s = handler(connector, message.View());
    std::lock_guard lock(mu_);
    results_.push_back(s);
    cv_.notify_all();
    return s;
  }
  Status Report(ByteView bytes) override {
    Result<sh::ingressMessage> m = sh::decodeIngress(bytes);
    std::lock_guard lock(mu_);
    if (m && m->data() != nullptr) reports_.push_back(m->data()->kind);
    return report_result_;
  }
  Status Connection(const Context&, uint64_t kind, uint32_t value, const std::array<uint8_t, 16>& id, uint32_t p1,
                    uint32_t p2, uint32_t p3) override {
    std::lock_guard lock(mu_);
    requests_.push_back({kind, value, id, p1, p2, p3});
    if (refuse_kind_ == kind) return Fail(machineservice::ErrAuthorityRefused());
    return Ok();
  }
  Status Close(const Context&) override {
    std::lock_guard lock(mu_);
    steps_.push_back("close");
    return Ok();
  }

  void Send(Secret message) {
    std::lock_guard lock(mu_);
    script_.emplace_back(std::move(message));
    cv_.notify_all();
  }
  void SendError(const Error& err) {
    std::lock_guard lock(mu_);
    script_.emplace_back(err);
    cv_.notify_all();
  }
  // Waits (bounded) until n connector messages were handled.
  bool WaitHandled(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return results_.size() >= n; });
  }
  std::vector<std::string> steps() {
    std::lock_guard lock(mu_);
    return steps_;
  }
  std::vector<Request> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<uint64_t> request_kinds() {
    std::vector<uint64_t> kinds;
    for (const Request& r : requests()) kinds.push_back(r.kind);
    return kinds;
  }
  std::vector<IngressKind> reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }
  std::vector<Status> results() {
    std::lock_guard lock(mu_);
    return results_;
  }
  void RefuseKind(uint64_t kind) {
    std::lock_guard lock(mu_);
    refuse_kind_ = kind;
  }
  bool fenced() const { return fenced_.load(); }

 private:
  Status Step(const std::string& name) {
    std::lock_guard lock(mu_);
    steps_.push_back(name);
    return Ok();
  }

  machineservice::Frame binding_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::variant<Secret, Error>> script_;
  std::vector<Status> results_;
  std::vector<std::string> steps_;
  std::vector<Request> requests_;
  std::vector<IngressKind> reports_;
  Status report_result_ = Ok();
  uint64_t refuse_kind_ = 0;
  std::atomic<bool> fenced_{false};
  std::atomic<bool> security_failed_{false};
};

using testing::Encode;
using testing::Install;

std::string IPCCheckOf(const Error& err) {
  const machineservice::IPCFailure* f = As<machineservice::IPCFailure>(err);
  return f ? f->check : "";
}

class WorkerTest : public ::testing::Test {
 public:
  void SetUp() override { lib = &library_; }
  void TearDown() override { lib = nullptr; }

  WorkerOpening Opening() {
    WorkerOpening o;
    o.wait_handoff = [this](const Context&) -> Result<std::shared_ptr<WorkerHandoffPort>> {
      if (handoff_failure_) return Fail(*handoff_failure_);
      return std::shared_ptr<WorkerHandoffPort>(handoff_);
    };
    o.secret_exposure = [this] { ++exposure_checks_; };
    o.worker_token = [] { return Ok(); };
    o.open_library = [this]() -> Result<OpenedShadowLibrary> {
      if (library_failure_) return Fail(*library_failure_);
      return OpenedShadowLibrary{FakeExports(), [this] { return trace_off_.load(); }};
    };
    o.open_material = [this](const machineservice::Frame& binding) -> Result<workerMaterial> {
      EXPECT_EQ(binding.Challenge, handoff_->binding().Challenge);
      if (material_failure_) return Fail(*material_failure_);
      workerMaterial m;
      m.root = "/gen";
      m.sam = "/proc/self/fd/7";
      m.cert = "/proc/self/fd/8";
      m.key = "/proc/self/fd/9";
      return m;
    };
    o.secret_policy = [] { return Ok(); };
    o.check_listener = [this] { return listener_result_; };
    o.report_ipc = [this](const Error& err) {
      std::lock_guard lock(mu_);
      ipc_.push_back(IPCCheckOf(err));
    };
    o.write_event = [this](const std::string& text) {
      std::lock_guard lock(mu_);
      events_.push_back(text);
    };
    o.trace = [this](std::string_view stage, uint64_t generation, uint32_t kind, bool accepted, const ID16&) {
      std::lock_guard lock(mu_);
      traces_.push_back(std::string(stage) + "/" + std::to_string(generation) + "/" + std::to_string(kind) + "/" +
                        (accepted ? "1" : "0"));
    };
    o.clock = &clock_;
    return o;
  }

  // Runs the runtime on a task of its own; Join gives its result.
  void Run() {
    runner_ = std::thread([this] {
      result_.emplace(RunWorkerRuntime(Context::Background(clock_), Opening()));
      finished_.store(true);
    });
  }
  Error Join() {
    runner_.join();
    return *result_;
  }
  // Waits (bounded) until the library is prepared and the loop reads connector messages.
  bool WaitServing() {
    for (int i = 0; i < 1000; ++i) {
      if (handoff_->steps().size() >= 3 && handoff_->steps()[2] == "ready") return true;
      if (finished_.load()) {
        ADD_FAILURE() << "ended before serving: " << result_->Text();
        return false;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::vector<std::string> ipc() {
    std::lock_guard lock(mu_);
    return ipc_;
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

  FakeClock clock_;
  FakeLibrary library_;
  std::shared_ptr<FakeHandoff> handoff_ = std::make_shared<FakeHandoff>();
  std::optional<Error> handoff_failure_, library_failure_, material_failure_;
  Status listener_result_ = Ok();
  std::atomic<bool> trace_off_{true};
  std::atomic<int> exposure_checks_{0};
  std::mutex mu_;
  std::vector<std::string> ipc_, events_, traces_;
  std::thread runner_;
  std::optional<Error> result_;
  std::atomic<bool> finished_{false};
};

// The whole session: the stages in order, a connection admitted by its ticket, confirmed after
// NLA, viewing and sending input, closed; the link's end retires the worker with the broker's
// confirmation and the library destroyed.
TEST_F(WorkerTest, OrderlySessionRetiresWithTheBrokersConfirmation) {
  Run();
  ASSERT_TRUE(WaitServing());
  EXPECT_EQ(handoff_->steps(), (std::vector<std::string>{"prime", "commit", "ready"}));
  EXPECT_EQ(exposure_checks_.load(), 1);
  {
    std::lock_guard lock(library_.mu);
    EXPECT_EQ(library_.paths, (std::vector<std::string>{"/gen", "/proc/self/fd/7", "/proc/self/fd/8", "/proc/self/fd/9"}));
    // The block: size, version, the pixel binding and the binding's values.
    EXPECT_EQ(library_.block[0], std::byte{152});
    EXPECT_EQ(library_.block[4], std::byte{1});
    EXPECT_EQ(library_.block[16], std::byte{42});  // the section handle
    EXPECT_EQ(library_.block[64], std::byte{7});   // the desktop epoch
    EXPECT_EQ(library_.block[72], std::byte{9});   // the policy revision
  }
  EXPECT_EQ(Call(8), 1u);  // current

  const sh::ingressData install = Install(1);
  handoff_->Send(Encode(install));
  ASSERT_TRUE(handoff_->WaitHandled(1));
  ASSERT_TRUE(handoff_->results()[0]);

  // The library's side of one connection.
  const int fd = 17;
  ASSERT_EQ(Call(1, fd), 1u);
  const sh::Preface preface = sh::BuildPreface(ByteView(install.ticket));
  std::array<std::byte, 16> id{};
  ASSERT_EQ(Call(3, fd, reinterpret_cast<uintptr_t>(preface.data()), reinterpret_cast<uintptr_t>(id.data())), 1u);
  EXPECT_EQ(id, install.connection);
  EXPECT_EQ(Call(2, fd), 0u);
  EXPECT_EQ(Call(6, reinterpret_cast<uintptr_t>(id.data())), 0u);  // no view before NLA
  ASSERT_EQ(Call(4, fd, reinterpret_cast<uintptr_t>(id.data())), 1u);
  EXPECT_EQ(Call(6, reinterpret_cast<uintptr_t>(id.data())), 1u);
  EXPECT_EQ(Call(7, reinterpret_cast<uintptr_t>(id.data()), 3, 10, 20, 30), 1u);
  EXPECT_EQ(Call(5, fd, reinterpret_cast<uintptr_t>(id.data())), 0u);

  handoff_->SendError(authority::ErrEndOfFile());
  const Error result = Join();
  EXPECT_TRUE(Is(result, authority::ErrStreamSessionRetired())) << result.Text();
  EXPECT_EQ(handoff_->reports(), (std::vector<IngressKind>{IngressKind::kIngressReady,
                                                           IngressKind::kIngressAuthenticated,
                                                           IngressKind::kIngressClosed}));
  // View, input (its kind and words as they came), drain at the close, then prepare and confirm.
  EXPECT_EQ(handoff_->request_kinds(), (std::vector<uint64_t>{1, 2, 3, 4, 6}));
  const Request input = handoff_->requests()[1];
  EXPECT_EQ(std::make_tuple(input.value, input.p1, input.p2, input.p3), std::make_tuple(3u, 10u, 20u, 30u));
  EXPECT_EQ(handoff_->requests()[3].id, handoff_->binding().Challenge);
  EXPECT_EQ(library_.destroys, 1);
  EXPECT_EQ(handoff_->steps().back(), "close");
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(ipc().empty());
  EXPECT_EQ(Call(8), 0u);  // retired: no longer current, and no longer registered
}

// A failed stage before serving: its check name and event 606; after the library's open the
// library is stopped first, and only a stopped library lets material and hand-off go.
TEST_F(WorkerTest, FailedStagesEndWithTheirCheck) {
  struct Case {
    std::string name;
    std::function<void(WorkerTest&)> arrange;
    std::string check;
    bool closed;     // the hand-off closed
    int destroys;    // destroy calls
    bool security;   // the hand-off marked security-failed
  };
  const Error not_ready = sc::CodeError(sc::Code::kNotReady);
  const std::vector<Case> cases = {
      {"library open", [&](WorkerTest& t) { t.library_failure_ = sc::CodeError(sc::Code::kCustody); },
       "worker-native-open", true, 0, true},
      {"prepare gives no owner", [](WorkerTest& t) { t.library_.owner = 0; }, "worker-native-open", true, 0, true},
      {"material", [&](WorkerTest& t) { t.material_failure_ = sc::CodeError(sc::Code::kCustody); },
       "worker-material", true, 1, false},
      {"start not listening", [](WorkerTest& t) { t.library_.listening = 0; }, "worker-native-start", true, 1, false},
      {"listener", [&](WorkerTest& t) { t.listener_result_ = Fail(not_ready); }, "worker-listener", true, 1, false},
      {"library not destroyed", [&](WorkerTest& t) {
         t.listener_result_ = Fail(not_ready);
         t.library_.destroyed = 0;
       }, "worker-listener", false, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    library_.~FakeLibrary();
    new (&library_) FakeLibrary();
    handoff_ = std::make_shared<FakeHandoff>();
    material_failure_.reset();
    library_failure_.reset();
    listener_result_ = Ok();
    events_.clear();
    finished_.store(false);
    result_.reset();
    SetUp();
    c.arrange(*this);
    if (c.destroys < 0) {
      // The destroy is retried every 20 ms of the clock for the 3 s limit.
      Run();
      // Each retry waits on a timer of its own beside the limit's.
      for (int i = 0; i < 200 && !finished_.load(); ++i) {
        if (clock_.WaitForTimers(2, 10s)) clock_.Advance(20ms);
      }
      const Error result = Join();
      EXPECT_EQ(IPCCheckOf(result), c.check);
      // Tried every 20 ms for the 3 s limit.
      EXPECT_GE(library_.destroys, 100);
    } else {
      const Error result = RunWorkerRuntime(Context::Background(clock_), Opening());
      EXPECT_EQ(IPCCheckOf(result), c.check);
      EXPECT_EQ(library_.destroys, c.destroys);
    }
    const std::vector<std::string> steps = handoff_->steps();
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "close") == 1, c.closed);
    EXPECT_EQ(handoff_->SecurityFailed(), c.security);
    EXPECT_TRUE(handoff_->fenced());
    ASSERT_EQ(events().size(), 1u);
    EXPECT_NE(events()[0].find("KIVHost Stream worker runtime refused: stage="), std::string::npos);
  }
}

// A worker pipe the broker has not made yet ends the runtime quietly, still marked, so that the
// service tries again.
TEST_F(WorkerTest, MissingWorkerPipeEndsQuietlyAndMarked) {
  handoff_failure_ = WorkerPipeMissing(platform::WinError("connect", platform::kErrorFileNotFound));
  const Error result = RunWorkerRuntime(Context::Background(clock_), Opening());
  EXPECT_TRUE(IsWorkerPipeMissing(result));
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(library_.Count("prepare"), 0);
}

// The library's failure code, seen by the liveness monitor within a second: the worker fails
// closed (the broker told once), the library is fenced and never destroyed, and material and
// hand-off stay held.
TEST_F(WorkerTest, LibraryFailureCodeFailsClosedWithinASecond) {
  Run();
  ASSERT_TRUE(WaitServing());
  library_.failure.store(1);
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(1s);
  const Error result = Join();
  EXPECT_TRUE(Is(result, sc::CodeError(sc::Code::kCustody))) << result.Text();
  EXPECT_EQ(ipc(), (std::vector<std::string>{"stream-worker-native-header"}));
  EXPECT_EQ(handoff_->request_kinds(), (std::vector<uint64_t>{5}));
  EXPECT_TRUE(handoff_->SecurityFailed());
  EXPECT_EQ(library_.destroys, 0);
  EXPECT_GE(library_.fences, 1);
  const std::vector<std::string> steps = handoff_->steps();
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "close"), 0);
  ASSERT_EQ(events().size(), 1u);
}

// The trace logger switched back on: the next currentness check reports it once and the worker
// is no longer current, so the library's next socket is refused.
TEST_F(WorkerTest, TraceTurnedOnEndsCurrentness) {
  Run();
  ASSERT_TRUE(WaitServing());
  trace_off_.store(false);
  EXPECT_EQ(Call(8), 0u);
  EXPECT_EQ(Call(1, 5), 0u);
  EXPECT_EQ(ipc(), (std::vector<std::string>{"stream-worker-native-trace"}));
  // Either the monitor's next tick or the connector loop's own check (when it had not yet come
  // to its first read) ends the runtime: the monitor's second is given whenever it waits for it.
  for (int i = 0; i < 3000 && !finished_.load(); ++i) {
    if (clock_.PendingTimers() > 0) {
      clock_.Advance(1s);
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  ASSERT_TRUE(finished_.load());
  const Error result = Join();
  EXPECT_TRUE(Is(result, sc::CodeError(sc::Code::kCustody))) << result.Text();
  EXPECT_EQ(library_.destroys, 0);
}

// A refused retirement preparation: the worker does not retire; its effects stop and the
// runtime ends with a "connector-retirement" error after destroying the library.
TEST_F(WorkerTest, RefusedRetirementEndsWithConnectorRetirement) {
  handoff_->RefuseKind(4);
  Run();
  ASSERT_TRUE(WaitServing());
  handoff_->SendError(authority::ErrEndOfFile());
  const Error result = Join();
  const sh::retirementError* r = sh::AsRetirementError(result);
  ASSERT_NE(r, nullptr) << result.Text();
  EXPECT_EQ(r->operation, "connector-retirement");
  EXPECT_EQ(handoff_->request_kinds(), (std::vector<uint64_t>{4}));
  EXPECT_EQ(library_.destroys, 1);
  EXPECT_EQ(events().size(), 1u);
}

// A close reported for a connection never admitted is a security failure.
TEST_F(WorkerTest, CloseOfAnUnknownConnectionFailsClosed) {
  Run();
  ASSERT_TRUE(WaitServing());
  std::array<std::byte, 16> id = Seq<16>(0x70);
  EXPECT_EQ(Call(5, 9, reinterpret_cast<uintptr_t>(id.data())), 0u);
  EXPECT_EQ(ipc(), (std::vector<std::string>{"stream-worker-native-close-identity"}));
  const Error result = Join();
  EXPECT_TRUE(Is(result, sc::CodeError(sc::Code::kCustody))) << result.Text();
  EXPECT_EQ(handoff_->request_kinds(), (std::vector<uint64_t>{5}));
  EXPECT_EQ(library_.destroys, 0);
}

// The library's threads call in all at once while the connector loop serves, the monitor ticks
// and a failure code fails the worker closed: every answer is a clean 0 or 1, the broker is told
// at most once, the library is never destroyed and the worker is no longer current. Not exactly
// once: a consume refused in the race stops the worker's effects, and when that fences the
// hand-off before the monitor fails closed, the stale hand-off is told nothing. The single notice of a fail-closed on a current hand-off is shown above.
TEST_F(WorkerTest, SixteenLibraryThreadsWhileTheWorkerFailsClosed) {
  Run();
  ASSERT_TRUE(WaitServing());
  std::vector<sh::ingressData> installs;
  for (int n = 0; n < 16; ++n) {
    installs.push_back(Install(n));
    handoff_->Send(Encode(installs.back()));
  }
  ASSERT_TRUE(handoff_->WaitHandled(16));
  std::atomic<bool> go{false};
  std::atomic<int> odd{0};
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int n = 0; n < 16; ++n) {
    threads.emplace_back([&, n] {
      while (!go.load()) std::this_thread::yield();
      const int fd = 100 + n;
      const sh::Preface preface = sh::BuildPreface(ByteView(installs[n].ticket));
      for (int round = 0; round < 50; ++round) {
        std::array<std::byte, 16> id{};
        std::vector<uintptr_t> answers;
        answers.push_back(Call(1, fd));
        answers.push_back(Call(3, fd, reinterpret_cast<uintptr_t>(preface.data()), reinterpret_cast<uintptr_t>(id.data())));
        answers.push_back(Call(2, fd));
        answers.push_back(Call(4, fd, reinterpret_cast<uintptr_t>(id.data())));
        answers.push_back(Call(6, reinterpret_cast<uintptr_t>(id.data())));
        answers.push_back(Call(7, reinterpret_cast<uintptr_t>(id.data()), 1, 2, 3, 4));
        answers.push_back(Call(8));
        for (uintptr_t a : answers) {
          if (a > 1) odd.fetch_add(1);
        }
      }
      done.fetch_add(1);
    });
  }
  go.store(true);
  library_.failure.store(2);
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(1s);
  // The gate closed (every deadline timer stopped) once the library is fenced.
  for (int i = 0; i < 10000 && library_.Count("fence") == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_GT(library_.Count("fence"), 0);
  // A socket whose report failed at the fail-closed is retired, and its retirement waits (3 s of
  // the clock) for a close report this library never sends: the clock moves on while one waits.
  for (int i = 0; i < 1000 && done.load() < 16; ++i) {
    if (clock_.WaitForTimers(1, 50ms)) clock_.Advance(3s);
  }
  for (std::thread& t : threads) t.join();
  const Error result = Join();
  EXPECT_TRUE(Is(result, sc::CodeError(sc::Code::kCustody))) << result.Text();
  EXPECT_EQ(odd.load(), 0);
  const std::vector<uint64_t> kinds = handoff_->request_kinds();
  EXPECT_LE(std::count(kinds.begin(), kinds.end(), 5u), 1);
  EXPECT_EQ(library_.destroys, 0);
  EXPECT_EQ(Call(8), 0u);
}

}  // namespace
}  // namespace kiv::host::streamworker
