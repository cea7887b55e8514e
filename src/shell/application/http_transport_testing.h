// The runtime transport's tests' fixture: an application with a small service, and a transport
// of its own started on the application's processor, whose log lines are kept.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shell/application/bindings.h"
#include "shell/application/fake_window_testing.h"
#include "shell/application/http_transport.h"
#include "shell/application/page_request_testing.h"

namespace kiv::shell::application {

class TransportCalc : public ServiceInstance, public BindableService {
 public:
  std::string BindingTypeName() const override { return "kiv/test.Calc"; }
  std::vector<MethodBinding> BindingMethods() override {
    return {BindMethod("Add", &TransportCalc::Add, this), BindMethod("Hello", &TransportCalc::Hello, this), BindMethod("Nothing", &TransportCalc::Nothing, this),
            BindMethod("Refuse", &TransportCalc::Refuse, this)};
  }
  int64_t Add(int64_t a, int64_t b) { return a + b; }
  std::string Hello(std::string name) { return "hello " + name; }
  void Nothing() {}
  Result<std::string> Refuse() { return kiv::Fail(MakeCallError(CallError{"not allowed", R"({"code":7})", kTypeError})); }
};

inline constexpr const char* kRuntimeURL = "dravo://localhost/dravo/runtime";

struct TransportFixture {
  std::shared_ptr<TransportCalc> calc = std::make_shared<TransportCalc>();
  FakeWindowApp env{[this](Options& o) { o.Services.push_back(Service{calc, {}}); }};
  std::mutex mu;
  std::vector<std::string> logged;
  std::shared_ptr<HTTPTransport> transport;
  TransportFixture() {
    transport = NewHTTPTransport({HTTPTransportWithLogger([this](int level, const std::string& line) {
                                   std::lock_guard lock(mu);
                                   logged.push_back(std::to_string(level) + " " + line);
                                 })},
                                 env.clock());
    EXPECT_TRUE(transport->Start(Context::Background(), env.app().Processor()));
  }
  ~TransportFixture() { EXPECT_TRUE(transport->Stop()); }
  std::vector<std::string> Logged() {
    std::lock_guard lock(mu);
    return logged;
  }
  Reply Send(std::string body, webview::HeaderMap headers = {}, std::string url = kRuntimeURL) {
    PageRequest r(std::move(url), std::move(headers), std::move(body));
    transport->ServeRuntime(r);
    return r.reply;
  }
  Reply Chunk(const std::string& id, const std::string& index, const std::string& total, std::string body) {
    return Send(std::move(body), {{"X-Dravo-Chunk-Id", {id}}, {"x-dravo-chunk-index", {index}}, {"X-DRAVO-CHUNK-TOTAL", {total}}});
  }
};

inline std::string BoundCall(const std::string& method, const std::string& args) {
  return R"({"object":0,"method":0,"args":{"call-id":"c1","methodName":"kiv/test.Calc.)" + method + R"(","args":)" + args + "}}";
}

}  // namespace kiv::shell::application
