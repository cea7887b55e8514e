#include "shell/application/bindings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "base/json/json.h"
#include "shell/application/fake_window_testing.h"

namespace kiv::shell::application {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

class Greeter : public ServiceInstance, public BindableService {
 public:
  std::string BindingTypeName() const override { return "kiv/test.Greeter"; }
  std::vector<MethodBinding> BindingMethods() override {
    return {BindMethod("Greet", &Greeter::Greet, this),   BindMethod("Add", &Greeter::Add, this),
            BindMethod("Fail", &Greeter::Fail, this),     BindMethod("Pair", &Greeter::Pair, this),
            BindMethod("Nothing", &Greeter::Nothing, this), BindMethod("Boom", &Greeter::Boom, this),
            BindMethod("Wait", &Greeter::Wait, this),     BindMethod("WindowName", &Greeter::WindowName, this),
            BindMethod("ServiceName", &Greeter::ServiceName, this)};
  }
  std::string Greet(const Context&, std::string name) { return "hello " + name; }
  int64_t Add(int64_t a, int64_t b) { return a + b; }
  Result<std::string> Fail(bool fail) {
    if (fail) return kiv::Fail(Error::New("nope"));
    return std::string("fine");
  }
  std::tuple<std::string, int64_t> Pair() { return {"a", 2}; }
  void Nothing() { ++nothing; }
  std::string Boom() { throw std::runtime_error("kaboom"); }
  // Waits until released or cancelled.
  std::string Wait(const Context& ctx) {
    started.set_value();
    std::unique_lock lock(mu);
    Status st = ctx.Wait(lock, cv, [&] { return released; });
    return st ? "released" : "cancelled";
  }
  std::string WindowName(const Context& ctx) {
    auto w = std::static_pointer_cast<Window>(ctx.Value(&kWindowContextKey));
    return w ? w->Name() : "no window";
  }
  std::string ServiceName() { return "hook"; }

  void Release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  std::atomic<int> nothing{0};
  std::promise<void> started;
  std::mutex mu;
  std::condition_variable_any cv;
  bool released = false;
};

class Other : public ServiceInstance, public BindableService {
 public:
  explicit Other(std::string type = "kiv/test.Other") : type_(std::move(type)) {}
  std::string BindingTypeName() const override { return type_; }
  std::vector<MethodBinding> BindingMethods() override { return {BindMethod("Same", &Other::Same, this)}; }
  int64_t Same() { return 1; }

 private:
  std::string type_;
};

std::string CallArgs(const std::string& id, const std::string& rest) { return R"({"call-id":")" + id + "\"," + rest + "}"; }

struct Env {
  std::shared_ptr<Greeter> greeter = std::make_shared<Greeter>();
  std::vector<std::string> panics;
  std::mutex mu;
  std::unique_ptr<FakeWindowApp> env;
  explicit Env(std::map<uint32_t, uint32_t> aliases = {}) {
    env = std::make_unique<FakeWindowApp>([&](Options& o) {
      o.Services.push_back(Service{greeter, {}});
      o.BindAliases = aliases;
      o.PanicHandler = [this](const PanicDetails& d) {
        std::lock_guard lock(mu);
        panics.push_back(d.Error.Text());
      };
    });
  }
  std::pair<std::optional<json::Value>, Status> Raw(const std::string& args, const std::string& window = "") {
    return env->app().Processor().HandleRuntimeCallWithIDs(Context::Background(), RuntimeRequest{0, 0, Args{args}, window, 0, ""});
  }
  std::string Call(const std::string& args, const std::string& window = "") {
    auto [v, st] = Raw(args, window);
    if (!st) return st.error().Text();
    return v ? json::Encode(*v, {}) : "none";
  }
};

constexpr const char* kGreet = "kiv/test.Greeter.Greet";

TEST(Bindings, CallsByNameAndIdAndWhatTheyAnswer) {
  ASSERT_EQ(Fnv1a32("foobar"), 0xbf9cf968u);
  ASSERT_EQ(Fnv1a32(""), 0x811c9dc5u);
  Env e({{7, Fnv1a32("kiv/test.Greeter.Add")}, {8, 7}});
  const BoundMethod* add = e.env->app().bindings().Get("kiv/test.Greeter.Add");
  ASSERT_NE(add, nullptr);
  EXPECT_EQ(add->ID, Fnv1a32("kiv/test.Greeter.Add"));
  EXPECT_EQ(e.env->app().bindings().Get("kiv/test.Greeter.ServiceName"), nullptr) << "service hooks are never bound";
  ASSERT_NE(e.env->app().bindings().Get(kGreet), nullptr);
  EXPECT_TRUE(e.env->app().bindings().Get(kGreet)->needsContext);
  EXPECT_EQ(e.env->app().bindings().Get(kGreet)->Inputs.size(), 2u);

  std::string add_id = std::to_string(add->ID);
  struct Case {
    std::string args;
    std::string answer;
  } cases[] = {
      {CallArgs("1", R"x("methodName":"kiv/test.Greeter.Greet","args":["bob"])x"), "\"hello bob\""},
      {CallArgs("1", R"x("methodName":"kiv/test.Greeter.Greet","args":[])x"),
       "Binding call failed: failed to call binding: kiv/test.Greeter.Greet expects 2 arguments, got 1"},
      {CallArgs("1", R"x("methodname":"kiv/test.Greeter.Add","ARGS":[2,3])x"), "5"},  // option names without regard to case
      {CallArgs("1", R"x("methodID":)x" + add_id + R"x(,"args":[2,3])x"), "5"},
      {CallArgs("1", R"x("methodID":7,"args":[4,3])x"), "7"},  // through the alias
      {CallArgs("1", R"x("methodID":8,"args":[4,3])x"), "Binding call failed: unknown bound method id 8"},  // not followed twice
      {CallArgs("1", R"x("methodName":"kiv/test.Greeter.Nothing","methodID":)x" + add_id + R"x(,"args":[])x"), "none"},
      {CallArgs("1", R"x("methodName":"kiv/test.Greeter.Fail","args":[false])x"), "\"fine\""},
      {CallArgs("1", R"x("methodName":"kiv/test.Greeter.Fail","args":[true])x"),
       "Binding call failed: Bound method returned an error: nope"},
      {CallArgs("1", R"x("methodName":"kiv/test.Greeter.Pair","args":[])x"), R"(["a",2])"},
      {CallArgs("1", R"x("methodName":"nobody","args":[])x"), "Binding call failed: unknown bound method name 'nobody'"},
      {R"x({"methodName":"kiv/test.Greeter.Pair"})x", "Invalid binding call: missing argument 'call-id'"},
      {CallArgs("1", R"x("methodName":7)x"), ""},  // checked below: the options do not decode
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    if (c.answer.empty()) {
      EXPECT_THAT(e.Call(c.args), HasSubstr("Invalid binding call: error parsing call options: "));
    } else {
      EXPECT_EQ(e.Call(c.args), c.answer);
    }
  }
  EXPECT_EQ(e.greeter->nothing.load(), 1);
  EXPECT_EQ(e.env->app().Processor().HandleRuntimeCallWithIDs(Context::Background(), RuntimeRequest{0, 1, Args{CallArgs("1", "\"a\":1")}, "", 0, ""})
                .second.error()
                .Text(),
            "Invalid binding call: unknown method: 1");

  // A bad argument: a TypeError naming the argument, its cause the decoder's error as JSON.
  auto [none, bad] = e.Raw(CallArgs("1", R"x("methodName":"kiv/test.Greeter.Add","args":["x",1])x"));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), HasSubstr("failed to call binding: could not parse argument #0: "));
  const CallError* call = As<CallError>(bad.error());
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->Kind, kTypeError);
  EXPECT_EQ(call->Cause, "{}");
  // A method's error: a RuntimeError whose JSON the transport can send.
  auto [none2, failed] = e.Raw(CallArgs("1", R"x("methodName":"kiv/test.Greeter.Fail","args":[true])x"));
  ASSERT_NE(As<CallError>(failed.error()), nullptr);
  EXPECT_EQ(As<CallError>(failed.error())->JSON(), R"({"message":"nope","cause":{},"kind":"RuntimeError"})");
}

// The transports carry calls of up to 64 MiB: an argument well past the JSON reader's ordinary
// bound still reaches its method, and its call id is still found.
TEST(Bindings, AnArgumentAsLargeAsTheTransportsCarryReachesItsMethod) {
  Env e;
  const std::string name(20u << 20, 'n');
  auto [value, st] = e.Raw(CallArgs("big", R"x("methodName":"kiv/test.Greeter.Greet","args":[")x" + name + "\"]"));
  ASSERT_TRUE(st) << (st ? std::string() : st.error().Text().substr(0, 200));
  ASSERT_TRUE(value.has_value());
  const std::string answer = json::Encode(*value, {});
  EXPECT_EQ(answer.size(), name.size() + 8) << "\"hello \" and the name, quoted";
  EXPECT_EQ(answer.substr(0, 9), "\"hello nn");
}

TEST(Bindings, AFaultInsideAMethodIsARuntimeErrorAndTheApplicationGoesOn) {
  Env e;
  EXPECT_EQ(e.Call(CallArgs("b", R"x("methodName":"kiv/test.Greeter.Boom","args":[])x")),
            "Binding call failed: Bound method returned an error: kiv/test.Greeter.Boom: panic: kaboom");
  {
    std::lock_guard lock(e.mu);
    EXPECT_THAT(e.panics, ::testing::ElementsAre("kaboom"));
  }
  EXPECT_EQ(e.Call(CallArgs("b", R"x("methodName":"kiv/test.Greeter.Add","args":[1,1])x")), "2");
  EXPECT_EQ(e.env->app().Processor().runningCalls(), 0u);
}

TEST(Bindings, CallIdsInFlightCancellationAndTheWindowInTheContext) {
  Env e;
  WebviewWindowOptions o;
  o.Name = "main";
  auto w = e.env->app().window_manager().NewWithOptions(o);
  EXPECT_EQ(e.Call(CallArgs("n", R"x("methodName":"kiv/test.Greeter.WindowName","args":[])x"), "main"), "\"main\"");

  const std::string wait = CallArgs("w", R"x("methodName":"kiv/test.Greeter.Wait","args":[])x");
  auto first = std::async(std::launch::async, [&] { return e.Call(wait); });
  e.greeter->started.get_future().wait();
  EXPECT_EQ(e.Call(wait), "Invalid binding call: ambiguous call id: w");
  e.greeter->Release();
  EXPECT_EQ(first.get(), "\"released\"") << "the call already running is not touched";

  // A page cancels its call by id; the id can be used again after.
  e.greeter->started = std::promise<void>();
  e.greeter->released = false;
  auto second = std::async(std::launch::async, [&] { return e.Call(wait); });
  e.greeter->started.get_future().wait();
  EXPECT_EQ(e.env->app().Processor().HandleRuntimeCallWithIDs(Context::Background(),
                                                              RuntimeRequest{10, 0, Args{R"({"call-id":"w"})"}, "", 0, ""}).first.has_value(),
            true);
  EXPECT_EQ(second.get(), "\"cancelled\"");

  // A window's calls end with the window.
  e.greeter->started = std::promise<void>();
  auto third = std::async(std::launch::async, [&] { return e.Call(wait, "main"); });
  e.greeter->started.get_future().wait();
  e.env->app().Processor().CancelWindowCalls(w->ID());
  EXPECT_EQ(third.get(), "\"cancelled\"");
  EXPECT_EQ(e.env->app().Processor().runningCalls(), 0u);
}

TEST(Bindings, BindingRefusesWholeServices) {
  auto log = std::make_shared<std::vector<std::string>>();
  Bindings b(defaultMarshalError, {{99, Fnv1a32("kiv/test.Other.Same")}}, [log](std::string line) { log->push_back(std::move(line)); });
  Greeter g;
  ASSERT_TRUE(b.Add(&g, nullptr));
  EXPECT_THAT(b.Add(&g, nullptr).error().Text(),
              HasSubstr("bound method 'kiv/test.Greeter.Add' is already registered. Please note that you can register at most one"));

  // A registered id is used though it is another method's hash: the collision names both.
  RegisterBindingMethodID(&Other::Same, Fnv1a32("kiv/test.Greeter.Add"));
  EXPECT_EQ(getRegisteredBindingMethodID(MethodIdentity(&Other::Same)), Fnv1a32("kiv/test.Greeter.Add"));
  Other other;
  EXPECT_EQ(b.Add(&other, nullptr).error().Text(),
            "oh wow, we're sorry about this! Amazingly, a hash collision was detected for method 'kiv/test.Other.Same' (it generates "
            "the same hash as 'kiv/test.Greeter.Add'). To use this method, please rename it. Sorry :(");
  EXPECT_EQ(b.Get("kiv/test.Other.Same"), nullptr) << "a refused service binds nothing";
  UnregisterBindingMethodID(&Other::Same);
  EXPECT_FALSE(getRegisteredBindingMethodID(MethodIdentity(&Other::Same)).has_value());
  ASSERT_TRUE(b.Add(&other, nullptr));
  EXPECT_EQ(b.GetByID(99), b.Get("kiv/test.Other.Same"));
  EXPECT_THAT(*log, ::testing::Contains(HasSubstr("fqn=kiv/test.Other.Same id=" + std::to_string(Fnv1a32("kiv/test.Other.Same")) + " alias=99")));

  Other generic("kiv/test.Box<int>");
  EXPECT_EQ(b.Add(&generic, nullptr).error().Text(), "kiv/test.Box<int> is a generic type. Generic bound types are not supported");

  // A service's own error form comes first.
  Bindings own(defaultMarshalError, {}, nullptr);
  Greeter g2;
  ASSERT_TRUE(own.Add(&g2, [](const Error& err) -> std::optional<std::string> { return "\"" + err.Text() + "\""; }));
  auto [v, st] = own.Get("kiv/test.Greeter.Fail")->Call(Context::Background(), {"true"}, nullptr);
  ASSERT_NE(As<CallError>(st.error()), nullptr);
  EXPECT_EQ(As<CallError>(st.error())->Cause, "\"nope\"");
}

}  // namespace
}  // namespace kiv::shell::application
