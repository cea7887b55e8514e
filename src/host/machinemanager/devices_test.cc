// Access device commands against a scripted broker and a scripted import pipe: the road each
// command takes, the fresh request id, the ticket and import checks, the removal's end on the
// same connection, and hostile device responses.
#include "host/machinemanager/devices.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/json/json.h"
#include "host/authority/authority.h"
#include "host/machinemanager/broker_testing.h"
#include "host/machineservice/strictjson.h"

namespace kiv::host::machinemanager {
namespace {

using namespace std::chrono_literals;
namespace ms = host::machineservice;
using authority::DeviceCommand;
using authority::DeviceResult;

constexpr std::string_view kImport = "\\\\.\\pipe\\KIVHost.Service.Import.dev1.v1";
const std::string kDevice(64, 'd');

DeviceCommand List() {
  DeviceCommand c;
  c.Generation = 9;
  c.RequestId = std::string(32, 'f');
  c.Action = "list";
  return c;
}
DeviceCommand Remove() {
  DeviceCommand c = List();
  c.Action = "remove";
  c.Principal = "11111111-2222-3333-4444-555555555555:66666666-7777-8888-9999-aaaaaaaaaaaa";
  c.DeviceId = kDevice;
  c.ConfirmFingerprint = kDevice;
  c.EnrollmentId = "enrollment-0001-abcd";
  return c;
}

template <class T>
T Decode(const json::Value& v) {
  T out{};
  EXPECT_TRUE(json::DecodeWithTable(T::JsonTable(), v, out, json::Path{}).has_value());
  return out;
}

// A broker and a link runtime that answer device commands correctly unless a test spoils them.
class DevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AllowPairSourceQueriesHook() = [this]() -> Status {
      ++inspections;
      return Ok();
    };
  }
  void TearDown() override { AllowPairSourceQueriesHook() = nullptr; }

  void Serve(ms::Mode mode, uint32_t flags) {
    ms::Frame hello = testing::ScriptedBroker::Hello();
    hello.Mode = mode;
    hello.Flags = flags;
    fresh->Serve(kControlPipe, hello);
    fresh->Serve(kImport);
    fresh->SetScript([this](const std::string& pipe, const ms::Frame& req) { return Answer(pipe, req); });
  }

  testing::Answer Answer(const std::string& pipe, const ms::Frame& req) {
    testing::Answer a;
    if (pipe == kImport && req.Operation == ms::kOpDeviceRequest) {
      DeviceRequest request;
      EXPECT_TRUE(ms::StrictJSON(fresh->LastPrivateBody(), request, 2048).has_value());
      DeviceResponse response{kDeviceWireVersion, request.Command.Generation + generation_skew, ResultFor(request.Command)};
      std::string text = response_text ? response_text(request.Command) : json::EncodeRecord(response, json::WriteOptions{});
      a.raw_body = Bytes(AsBytes(text).begin(), AsBytes(text).end());
      return a;
    }
    switch (req.Operation) {
      case ms::kOpBeginDeviceRevoke: {
        DeviceCommand command = Decode<DeviceCommand>(fresh->Requests().back().body.DeviceCommand);
        authority::DeviceRevokeTicket ticket;
        ticket.Command = command;
        ticket.Phase = "authorized";
        a.body.DeviceRevoke = json::EncodeWithTable(authority::DeviceRevokeTicket::JsonTable(), ticket);
        if (command.Action == "list") a.body.DeviceResult = json::ToValue(ResultFor(command));
        return a;
      }
      case ms::kOpCommitDeviceRevoke: {
        if (refuse_commit) {
          a.frame.Flags = ms::kFlagRefused;
          return a;
        }
        auto ticket = Decode<authority::DeviceRevokeTicket>(fresh->Requests().back().body.DeviceRevoke);
        a.body.DeviceResult = json::ToValue(ResultFor(ticket.Command));
        return a;
      }
      case ms::kOpBeginDeviceManagement:
      case ms::kOpManagementTicketStatus: {
        authority::MigrationTicket t = Ticket();
        a.body.Ticket = json::EncodeWithTable(authority::MigrationTicket::JsonTable(), t);
        if (req.Operation == ms::kOpManagementTicketStatus && ++polls >= publish_on_poll) {
          a.body.ImportPipe = std::string(kImport);
        }
        return a;
      }
      default:
        return a;
    }
  }
  authority::MigrationTicket Ticket() {
    authority::MigrationTicket t;
    t.Version = 2;
    t.Action = 2;
    const ms::Frame hello = testing::ScriptedBroker::Hello();
    t.Epoch = hello.Epoch;
    t.Generation = hello.Generation;
    t.PolicyRevision = hello.Revision;
    t.Deadline = Time::FromUnixSeconds(deadline_base) + ticket_life;
    return t;
  }
  static DeviceResult ResultFor(const DeviceCommand& c) {
    DeviceResult r;
    r.LocalCompleted = true;
    r.RequestId = c.RequestId;
    return r;
  }
  std::vector<ms::Operation> Operations() const {
    std::vector<ms::Operation> out;
    for (const testing::Seen& s : fresh->Requests()) out.push_back(s.frame.Operation);
    return out;
  }

  std::unique_ptr<testing::ScriptedBroker> fresh = std::make_unique<testing::ScriptedBroker>();
  std::atomic<int> inspections{0};
  std::atomic<int> polls{0};
  int publish_on_poll = 1;
  int64_t deadline_base = SystemClock().Now().UnixNanos() / 1'000'000'000;
  Duration ticket_life = 60s;
  uint64_t generation_skew = 0;
  bool refuse_commit = false;
  std::function<std::string(const DeviceCommand&)> response_text;
};

TEST_F(DevicesTest, EachCommandTakesItsRoad) {
  struct Case {
    const char* name;
    ms::Mode mode;
    uint32_t flags;
    DeviceCommand command;
    std::vector<ms::Operation> ops;
  } cases[] = {
      {"stream serving, list", ms::kModeStream, ms::kFlagServing, List(), {38}},
      {"stream serving, remove", ms::kModeStream, ms::kFlagServing, Remove(), {38, 39, 40}},
      {"stream serving, repair", ms::kModeStream, ms::kFlagServing, [] {
         DeviceCommand c = List();
         c.Action = "repair";
         return c;
       }(), {22, 24, 23}},
      {"not serving, list", ms::kModeStream, 0, List(), {22, 24, 23}},
      {"native RDP serving, list", ms::kModeNativeRDP, ms::kFlagServing, List(), {22, 24, 23}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh = std::make_unique<testing::ScriptedBroker>();
    polls = 0;
    Serve(c.mode, c.flags);
    testing::TestMachine m(*fresh);
    Result<DeviceResult> got = MachineDevices(m.sys, Context::Background(), c.command);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(Operations(), c.ops);
    // The caller's request id is never used: the result carries the fresh one that was sent.
    EXPECT_NE(got->RequestId, c.command.RequestId);
    EXPECT_EQ(got->RequestId.size(), 32u);
    if (c.ops[0] == 38) {
      EXPECT_EQ(Decode<DeviceCommand>(fresh->Requests()[0].body.DeviceCommand).RequestId, got->RequestId);
      // One connection carries the whole removal.
      for (const testing::Seen& s : fresh->Requests()) EXPECT_EQ(s.connection, fresh->Requests()[0].connection);
    }
  }
  EXPECT_EQ(inspections.load(), 5);
}

TEST_F(DevicesTest, AFailedCommitStillEndsTheRemovalOnTheSameConnection) {
  Serve(ms::kModeStream, ms::kFlagServing);
  refuse_commit = true;
  testing::TestMachine m(*fresh);
  Result<DeviceResult> got = MachineDevices(m.sys, Context::Background(), Remove());
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), ms::ErrAuthorityRefused()));
  ASSERT_EQ(Operations(), (std::vector<ms::Operation>{38, 39, 40}));
  const auto seen = fresh->Requests();
  EXPECT_EQ(seen[2].connection, seen[0].connection);
  EXPECT_EQ(seen[2].body.DeviceRevoke, seen[1].body.DeviceRevoke);
}

TEST_F(DevicesTest, TicketsTooLongOrAlreadyOverAreRefusedBeforeAnyPoll) {
  for (Duration life : {Duration(121s), Duration(-1s), Duration(0s)}) {
    ticket_life = life;
    fresh = std::make_unique<testing::ScriptedBroker>();
    Serve(ms::kModeNone, 0);
    testing::TestMachine m(*fresh);
    Result<DeviceResult> got = MachineDevices(m.sys, Context::Background(), List());
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(Is(got.error(), ms::ErrAuthorityRefused()));
    EXPECT_EQ(Operations(), std::vector<ms::Operation>{22});
  }
}

TEST_F(DevicesTest, TheImportPipeIsAwaitedInPollsOf100ms) {
  publish_on_poll = 4;
  Serve(ms::kModeNone, 0);
  testing::TestMachine m(*fresh);
  const MonoTime start = SystemClock().Monotonic();
  Result<DeviceResult> got = MachineDevices(m.sys, Context::Background(), List());
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_GE(SystemClock().Monotonic() - start, 400ms);
  EXPECT_EQ(Operations(), (std::vector<ms::Operation>{22, 24, 24, 24, 24, 23}));
}

TEST_F(DevicesTest, AnImportPipeNeverPublishedIsRefusedAfterTenSeconds) {
  publish_on_poll = 1'000'000;
  FakeClock clock(SystemClock().Now());
  deadline_base = clock.Now().UnixNanos() / 1'000'000'000;
  Serve(ms::kModeNone, 0);
  testing::TestMachine m(*fresh, clock);
  std::optional<Result<DeviceResult>> got;
  std::atomic<bool> got_set{false};
  const MonoTime start = clock.Monotonic();
  std::thread t([&] {
    got = MachineDevices(m.sys, Context::Background(clock), List());
    got_set = true;
  });
  while (!got_set) {
    if (clock.WaitForTimerDueIn(kImportPoll, 200ms)) clock.Advance(kImportPoll);
  }
  t.join();
  ASSERT_FALSE(got->has_value());
  EXPECT_TRUE(Is(got->error(), ms::ErrAuthorityRefused()));
  EXPECT_EQ(clock.Monotonic() - start, kImportPublishLimit);
  EXPECT_EQ(fresh->Requests(ms::kOpManagementTicketStatus).size(), 100u);
  EXPECT_TRUE(fresh->Requests(ms::kOpDeviceRequest).empty());
}

TEST_F(DevicesTest, HostileDeviceResponsesAreRefused) {
  struct Case {
    const char* name;
    std::function<std::string(const DeviceCommand&)> text;
    uint64_t skew;
  } cases[] = {
      {"other generation", nullptr, 1},
      {"generation zero",
       [](const DeviceCommand& c) {
         return "{\"v\":2,\"generation\":0,\"result\":" + json::EncodeRecord(ResultFor(c), json::WriteOptions{}) + "}";
       },
       0},
      {"version 1",
       [](const DeviceCommand& c) {
         return "{\"v\":1,\"generation\":9,\"result\":" + json::EncodeRecord(ResultFor(c), json::WriteOptions{}) + "}";
       },
       0},
      {"unknown member",
       [](const DeviceCommand& c) {
         return "{\"v\":2,\"generation\":9,\"extra\":1,\"result\":" +
                json::EncodeRecord(ResultFor(c), json::WriteOptions{}) + "}";
       },
       0},
      {"member in another case",
       [](const DeviceCommand& c) {
         return "{\"V\":2,\"generation\":9,\"result\":" + json::EncodeRecord(ResultFor(c), json::WriteOptions{}) + "}";
       },
       0},
      {"duplicate key",
       [](const DeviceCommand& c) {
         return "{\"v\":2,\"v\":2,\"generation\":9,\"result\":" + json::EncodeRecord(ResultFor(c), json::WriteOptions{}) +
                "}";
       },
       0},
      {"trailing bytes",
       [](const DeviceCommand& c) {
         return "{\"v\":2,\"generation\":9,\"result\":" + json::EncodeRecord(ResultFor(c), json::WriteOptions{}) + "} x";
       },
       0},
      {"other request id",
       [](const DeviceCommand&) {
         DeviceCommand other = List();
         other.RequestId = std::string(32, '0');
         return "{\"v\":2,\"generation\":9,\"result\":" + json::EncodeRecord(ResultFor(other), json::WriteOptions{}) + "}";
       },
       0},
      {"invalid result",
       [](const DeviceCommand& c) {
         DeviceResult r = ResultFor(c);
         r.Error = "whatever";
         return "{\"v\":2,\"generation\":9,\"result\":" + json::EncodeRecord(r, json::WriteOptions{}) + "}";
       },
       0},
  };
  Serve(ms::kModeNone, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    generation_skew = c.skew;
    response_text = c.text;
    testing::TestMachine m(*fresh);
    Result<DeviceResult> got = MachineDevices(m.sys, Context::Background(), List());
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(Is(got.error(), ms::ErrAuthorityRefused())) << got.error().Text();
  }
  // The same exchange with an honest answer passes: the refusals above are the spoiling's.
  generation_skew = 0;
  response_text = nullptr;
  testing::TestMachine m(*fresh);
  EXPECT_TRUE(MachineDevices(m.sys, Context::Background(), List()).has_value());
}

TEST_F(DevicesTest, RefusedBeforeAnyPipe) {
  Serve(ms::kModeStream, ms::kFlagServing);
  struct Case {
    const char* name;
    std::function<void(testing::TestMachine&, DeviceCommand&, Context&)> spoil;
  } cases[] = {
      {"LocalSystem", [](testing::TestMachine& m, DeviceCommand&, Context&) { m.local_system = true; }},
      {"invalid command", [](testing::TestMachine&, DeviceCommand& c, Context&) { c.Action = "wipe"; }},
      {"generation zero", [](testing::TestMachine&, DeviceCommand& c, Context&) { c.Generation = 0; }},
      {"context ended",
       [](testing::TestMachine&, DeviceCommand&, Context& ctx) {
         auto done_cancel = WithCancel(Context::Background());
         const Context& done = done_cancel.first;
         const Canceler& cancel = done_cancel.second;
         cancel();
         ctx = done;
       }},
      {"inspection refused",
       [](testing::TestMachine&, DeviceCommand&, Context&) {
         AllowPairSourceQueriesHook() = []() -> Status { return Fail(ms::ErrAuthorityRefused()); };
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestMachine m(*fresh);
    DeviceCommand command = List();
    Context ctx = Context::Background();
    c.spoil(m, command, ctx);
    EXPECT_FALSE(MachineDevices(m.sys, ctx, command).has_value());
  }
  EXPECT_EQ(fresh->Connections(), 0);
}

}  // namespace
}  // namespace kiv::host::machinemanager

namespace kiv::host::machinemanager {
namespace {

TEST(DeviceRecordsTest, Validation) {
  authority::DeviceCommand command;
  command.Generation = 4;
  command.RequestId = std::string(32, 'a');
  command.Action = "list";
  authority::DeviceResult result;
  result.RequestId = std::string(32, 'a');
  struct Case {
    const char* name;
    int64_t v;
    uint64_t generation;
    std::string action;
    bool request_valid, response_valid;
  } cases[] = {
      {"valid", 2, 4, "list", true, true},
      {"version 1", 1, 4, "list", false, false},
      {"version 3", 3, 4, "list", false, false},
      {"generation 0", 2, 0, "list", true, false},
      {"unknown action", 2, 4, "wipe", false, true},
  };
  for (const Case& c : cases) {
    DeviceRequest request{c.v, command};
    request.Command.Action = c.action;
    EXPECT_EQ(request.Validate().has_value(), c.request_valid) << c.name;
    DeviceResponse response{c.v, c.generation, result};
    EXPECT_EQ(response.Validate().has_value(), c.response_valid) << c.name;
  }
  DeviceResponse bad_result{2, 4, result};
  bad_result.Result.Error = "unheard-of";
  EXPECT_FALSE(bad_result.Validate().has_value());
}

}  // namespace
}  // namespace kiv::host::machinemanager
