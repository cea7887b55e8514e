// Runtime calls per second through the window shell's processor, against the same method in a
// plain function table. Both sides take the same call text: object 0 ("Call"), method 0, the
// arguments {"call-id":…,"methodID":…,"args":[2,3]}; the processor finds no window, reads the
// call options leniently, registers the call id, looks the method up by id, decodes the two
// arguments with the lenient reader, runs it under its fault guard, and answers its value. The
// table reads the same text with the same lenient reader, looks the id up in a map, decodes the
// two arguments and runs the method. 1, 4 and 16 callers run on threads of their own, each
// with its own call ids, over a fixed window; the two sides run in interleaved rounds, and each
// ratio is the median of the rounds' processor rate over the table rate of the same round.
// The application logs as the product's does, through the default logger at info level, so no
// debug line is made; with --debug-log a logger of its own takes every line (and drops it), as
// when debug logging is on.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/json/lenient.h"
#include "bench_timing.h"
#include "shell/application/fake_window_testing.h"

namespace {

using namespace kiv;
using namespace kiv::shell::application;
using SteadyClock = std::chrono::steady_clock;
constexpr auto kWindow = std::chrono::milliseconds(200);
constexpr int kWarmup = 1;
constexpr int kRounds = 7;

class Adder : public ServiceInstance, public BindableService {
 public:
  std::string BindingTypeName() const override { return "kiv/bench.Adder"; }
  std::vector<MethodBinding> BindingMethods() override { return {BindMethod("Add", &Adder::Add, this)}; }
  int64_t Add(int64_t a, int64_t b) { return a + b; }
};

struct TableCall {
  uint32_t methodID = 0;
  std::vector<json::Raw> args;
  static const json::LenientMembers<TableCall>& Members() {
    static const json::LenientMembers<TableCall> table{json::Plain<&TableCall::methodID>("methodID"), json::Plain<&TableCall::args>("args")};
    return table;
  }
};

// Calls per second of `call` on `callers` threads over the window; each caller's calls carry
// its own ids.
double Rate(int callers, const std::function<bool(int caller, uint64_t n)>& call) {
  std::atomic<bool> go{false}, stop{false};
  std::atomic<uint64_t> done{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < callers; ++c) {
    threads.emplace_back([&, c] {
      while (!go.load()) std::this_thread::yield();
      uint64_t n = 0;
      while (!stop.load()) {
        if (call(c, n)) ++n;
      }
      done += n;
    });
  }
  auto start = SteadyClock::now();
  go = true;
  std::this_thread::sleep_for(kWindow);
  stop = true;
  for (auto& t : threads) t.join();
  double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  return static_cast<double>(done.load()) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const bool debug_log = argc > 1 && std::string(argv[1]) == "--debug-log";
  auto adder = std::make_shared<Adder>();
  FakeWindowApp env([&](Options& o) {
    o.Services.push_back(Service{adder, {}});
    if (!debug_log) o.Logger = nullptr;
  });
  MessageProcessor& processor = env.app().Processor();
  uint32_t id = env.app().bindings().Get("kiv/bench.Adder.Add")->ID;

  std::map<uint32_t, std::function<int64_t(int64_t, int64_t)>> table{{id, [&](int64_t a, int64_t b) { return adder->Add(a, b); }}};
  auto text = [&](int caller, uint64_t n) {
    return "{\"call-id\":\"" + std::to_string(caller) + "-" + std::to_string(n) + "\",\"methodID\":" + std::to_string(id) + ",\"args\":[2,3]}";
  };
  auto through_processor = [&](int caller, uint64_t n) {
    RuntimeRequest r{0, 0, Args{text(caller, n)}, "", 0, ""};
    auto [value, st] = processor.HandleRuntimeCallWithIDs(Context::Background(), r);
    return st && value && value->is_number();
  };
  auto through_table = [&](int caller, uint64_t n) {
    TableCall call;
    if (!json::DecodeLenient(text(caller, n), call)) return false;
    auto it = table.find(call.methodID);
    if (it == table.end() || call.args.size() != 2) return false;
    auto a = json::DecodeLenient<int64_t>(call.args[0].bytes);
    auto b = json::DecodeLenient<int64_t>(call.args[1].bytes);
    if (!a || !b) return false;
    json::Value v(it->second(*a, *b));
    return v.is_number();
  };
  std::printf("bench_shell_runtime: %u hardware threads, %s\n", std::thread::hardware_concurrency(),
              debug_log ? "every debug line handed to a logger" : "default logger at info level");
  for (int callers : {1, 4, 16}) {
    auto p = kiv::bench::Interleave(
        kWarmup, kRounds, [&] { return Rate(callers, through_table); }, [&] { return Rate(callers, through_processor); });
    std::string what = "bound calls, " + std::to_string(callers) + (callers == 1 ? " caller" : " callers");
    kiv::bench::PrintPaired(what, "processor", "function table", p, kiv::bench::Figure::kPerSecond, "as many calls as the table");
  }
  return 0;
}
