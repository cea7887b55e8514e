#include "shell/application/request_cancellation.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace kiv::shell::application {
namespace {

// A protocol peer driven by the test: commands wait for the test's reply, events are fired by it.
struct FakeDevTools final : RequestCancellationDevTools {
  struct Sent {
    std::string session;
    std::string method;
    std::string params;
    Done done;
  };
  std::vector<Sent> sent;
  std::map<std::string, Handler> handlers;
  std::map<std::string, Error> refuse_call;  // method → synchronous refusal
  std::string refuse_event;                  // subscribing this event fails
  std::vector<std::string> subscribed;
  int unsubscribed = 0;

  Status CallDevTools(const std::string& method, const std::string& parameters, Done done) override {
    return CallDevToolsForSession("", method, parameters, std::move(done));
  }
  Status CallDevToolsForSession(const std::string& session, const std::string& method, const std::string& parameters,
                                Done done) override {
    if (auto it = refuse_call.find(method); it != refuse_call.end()) return Fail(it->second);
    sent.push_back({session, method, parameters, std::move(done)});
    return Ok();
  }
  Result<std::function<Status()>> OnDevTools(const std::string& name, Handler handler) override {
    if (name == refuse_event) return Fail(Error::New("no such event"));
    subscribed.push_back(name);
    handlers[name] = std::move(handler);
    return std::function<Status()>([this, name]() -> Status {
      ++unsubscribed;
      handlers.erase(name);
      return Ok();
    });
  }

  void Reply(size_t i, const std::string& result = "{}", std::optional<Error> err = std::nullopt) {
    ASSERT_LT(i, sent.size());
    Done done = sent[i].done;
    if (done) done(result, err);
  }
  void Fire(const std::string& event, const std::string& session, const std::string& params,
            std::optional<Error> err = std::nullopt) {
    auto it = handlers.find(event);
    ASSERT_NE(it, handlers.end()) << event;
    Handler handler = it->second;
    handler(session, params, err);
  }
  std::vector<std::string> Methods(size_t from = 0) const {
    std::vector<std::string> out;
    for (size_t i = from; i < sent.size(); ++i) out.push_back(sent[i].session + "|" + sent[i].method);
    return out;
  }
  // Index of the last command sent with this method.
  size_t Last(const std::string& method) const {
    for (size_t i = sent.size(); i > 0; --i) {
      if (sent[i - 1].method == method) return i - 1;
    }
    ADD_FAILURE() << "never sent: " << method;
    return sent.size();
  }
};

const std::vector<std::string> kPageChain{"|Network.enable",   "|Runtime.enable",
                                          "|Runtime.addBinding", "|Page.enable",
                                          "|Page.addScriptToEvaluateOnNewDocument", "|Fetch.enable",
                                          "|Target.setAutoAttach"};
const std::vector<std::string> kTearDown{"|Page.removeScriptToEvaluateOnNewDocument", "|Runtime.removeBinding",
                                         "|Target.setAutoAttach", "|Fetch.disable"};

class RequestCancellationTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeDevTools> devtools = std::make_shared<FakeDevTools>();
  std::vector<std::string> reports;
  int continued = 0;
  bool destroyed = false;
  std::shared_ptr<RequestCancellation> cancellation;

  void StartIt() {
    RequestCancellationOptions options;
    options.report = [this](const Error& err) { reports.push_back(err.Text()); };
    options.window_destroyed = [this] { return destroyed; };
    cancellation = RequestCancellation::Start(devtools, Context::Background(), options, [this] { ++continued; });
  }
  // Starts and answers the page chain, the script registration with "script-1".
  void StartReady() {
    StartIt();
    for (size_t i = 0; i < kPageChain.size(); ++i) {
      ASSERT_EQ(devtools->sent.size(), i + 1);
      devtools->Reply(i, devtools->sent[i].method == "Page.addScriptToEvaluateOnNewDocument"
                             ? "{\"identifier\":\"script-1\"}"
                             : "{}");
    }
    ASSERT_EQ(continued, 1);
    ASSERT_TRUE(reports.empty()) << reports.front();
  }
  std::string Paused(const std::string& request_id, const std::string& network_id, const std::string& headers,
                     const std::string& fragment = "") {
    return "{\"requestId\":\"" + request_id + "\",\"networkId\":\"" + network_id + "\",\"request\":{\"headers\":" +
           headers + ",\"urlFragment\":\"" + fragment + "\"}}";
  }
  std::string Binding(const std::string& id, const std::string& state, int context = 7,
                      const std::string& name = "__dravoAssetKeepalive") {
    return "{\"name\":\"" + name + "\",\"payload\":\"{\\\"ID\\\":\\\"" + id + "\\\",\\\"State\\\":\\\"" + state +
           "\\\"}\",\"executionContextId\":" + std::to_string(context) + "}";
  }
};

const std::string kUUID = "0f8fad5b-d9cb-469f-a165-70867728950e";

TEST_F(RequestCancellationTest, PageChainIsSequentialAndHoldsTheFirstNavigation) {
  StartIt();
  EXPECT_EQ(devtools->subscribed, RequestCancellationEvents());
  EXPECT_EQ(devtools->subscribed.size(), 9u);
  for (size_t i = 0; i < kPageChain.size(); ++i) {
    // Each command goes out only once the one before it was answered.
    ASSERT_EQ(devtools->Methods(), std::vector<std::string>(kPageChain.begin(), kPageChain.begin() + i + 1));
    EXPECT_EQ(continued, 0);
    devtools->Reply(i, devtools->sent[i].method == "Page.addScriptToEvaluateOnNewDocument" ? "{\"Identifier\":\"s-9\"}"
                                                                                          : "{}");
  }
  EXPECT_EQ(continued, 1);
  EXPECT_EQ(devtools->sent.size(), kPageChain.size());
  EXPECT_EQ(cancellation->scriptID(), "s-9");
  EXPECT_EQ(devtools->sent[2].params, "{\"name\":\"__dravoAssetKeepalive\"}");
  EXPECT_EQ(devtools->sent[5].params,
            "{\"patterns\":[{\"urlPattern\":\"dravo://localhost/*\",\"requestStage\":\"Request\"},"
            "{\"urlPattern\":\"dravo://localhost:*/*\",\"requestStage\":\"Request\"}]}");
  EXPECT_EQ(devtools->sent[6].params, "{\"autoAttach\":true,\"waitForDebuggerOnStart\":true,\"flatten\":true}");
  EXPECT_NE(devtools->sent[4].params.find("&__dravo_keepalive="), std::string::npos);
  EXPECT_TRUE(reports.empty());
}

TEST_F(RequestCancellationTest, AFailingCommandEndsThePageChain) {
  struct Case {
    size_t failing;
    bool synchronous;
  };
  for (Case c : {Case{0, false}, Case{2, false}, Case{2, true}, Case{6, false}}) {
    SCOPED_TRACE(testing::Message() << "command " << c.failing << (c.synchronous ? " refused" : " failed"));
    devtools = std::make_shared<FakeDevTools>();
    reports.clear();
    continued = 0;
    if (c.synchronous) devtools->refuse_call.emplace(kPageChain[c.failing].substr(1), Error::New("boom"));
    StartIt();
    for (size_t i = 0; i < c.failing; ++i) devtools->Reply(i);
    if (!c.synchronous) devtools->Reply(c.failing, "", Error::New("boom"));
    EXPECT_EQ(reports, std::vector<std::string>{"Windows request cancellation unavailable: boom"});
    EXPECT_TRUE(cancellation->closed());
    EXPECT_EQ(continued, 1);
    // Nothing of the chain after the failing command; the tear-down instead.
    std::vector<std::string> want(kPageChain.begin(), kPageChain.begin() + c.failing + (c.synchronous ? 0 : 1));
    want.insert(want.end(), kTearDown.begin() + 1, kTearDown.end());
    EXPECT_EQ(devtools->Methods(), want);
    EXPECT_EQ(devtools->unsubscribed, 9);
  }
}

TEST_F(RequestCancellationTest, ClosingMidChainDropsTheRestAndTheContinuation) {
  StartIt();
  devtools->Reply(0);
  devtools->Reply(1);
  devtools->Reply(2);
  devtools->Reply(3);
  ASSERT_EQ(devtools->sent.back().method, "Page.addScriptToEvaluateOnNewDocument");
  cancellation->Close();
  size_t after_close = devtools->sent.size();
  EXPECT_EQ(devtools->Methods(5), std::vector<std::string>(kTearDown.begin() + 1, kTearDown.end()));
  // The late registration reply still records its identifier, and nothing more is sent.
  devtools->Reply(4, "{\"identifier\":\"late\"}");
  EXPECT_EQ(cancellation->scriptID(), "late");
  EXPECT_EQ(devtools->sent.size(), after_close);
  EXPECT_EQ(continued, 0);
  cancellation->Close();
  EXPECT_EQ(devtools->sent.size(), after_close);
  EXPECT_EQ(devtools->unsubscribed, 9);
  EXPECT_TRUE(reports.empty());
}

TEST_F(RequestCancellationTest, AnUnreadableRegistrationResultFailsTheChain) {
  StartIt();
  for (size_t i = 0; i < 4; ++i) devtools->Reply(i);
  devtools->Reply(4, "not json");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].rfind("Windows request cancellation unavailable: json:", 0), 0u) << reports[0];
  EXPECT_TRUE(cancellation->closed());
  EXPECT_EQ(continued, 1);
}

TEST_F(RequestCancellationTest, SubscriptionFailure) {
  for (bool gone : {false, true}) {
    SCOPED_TRACE(gone ? "window destroyed" : "window alive");
    devtools = std::make_shared<FakeDevTools>();
    devtools->refuse_event = "Fetch.requestPaused";
    reports.clear();
    continued = 0;
    destroyed = gone;
    StartIt();
    EXPECT_EQ(devtools->subscribed.size(), 4u);
    EXPECT_EQ(reports, std::vector<std::string>{"Windows request cancellation unavailable: no such event"});
    EXPECT_TRUE(cancellation->closed());
    EXPECT_EQ(continued, gone ? 0 : 1);
    EXPECT_EQ(devtools->unsubscribed, 4);
    EXPECT_EQ(devtools->Methods(), std::vector<std::string>(kTearDown.begin() + 1, kTearDown.end()));
  }
}

TEST_F(RequestCancellationTest, ResumeReplacesTheRequestIdHeaderInAnyCase) {
  StartReady();
  for (std::string name : {"X-Dravo-Request-Id", "x-dravo-request-id", "X-DRAVO-REQUEST-ID"}) {
    SCOPED_TRACE(name);
    devtools->Fire("Fetch.requestPaused", "",
                   Paused("F1", "N1", "{\"Accept\":\"*/*\",\"" + name + "\":\"forged\"}"));
    const auto& resume = devtools->sent.back();
    EXPECT_EQ(resume.method, "Fetch.continueRequest");
    std::string token = cancellation->tracker().Token("N1");
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(resume.params, "{\"requestId\":\"F1\",\"headers\":[{\"name\":\"Accept\",\"value\":\"*/*\"},"
                             "{\"name\":\"X-Dravo-Request-Id\",\"value\":\"" + token + "\"}]}");
  }
  // The load's end cancels the tracked request.
  devtools->Fire("Network.loadingFailed", "", "{\"requestId\":\"N1\"}");
  EXPECT_EQ(cancellation->tracker().Token("N1"), "");
  EXPECT_TRUE(reports.empty());
}

TEST_F(RequestCancellationTest, AFailedResumeCancelsExactlyItsNetworkId) {
  StartReady();
  devtools->Fire("Fetch.requestPaused", "", Paused("F1", "N1", "{}"));
  size_t first = devtools->sent.size() - 1;
  devtools->Fire("Fetch.requestPaused", "", Paused("F2", "N2", "{}"));
  size_t second = devtools->sent.size() - 1;
  ASSERT_FALSE(cancellation->tracker().Token("N1").empty());
  ASSERT_FALSE(cancellation->tracker().Token("N2").empty());
  devtools->Reply(second, "{}");
  devtools->Reply(first, "", Error::New("target gone"));
  EXPECT_EQ(cancellation->tracker().Token("N1"), "");
  EXPECT_FALSE(cancellation->tracker().Token("N2").empty());
  EXPECT_EQ(reports, std::vector<std::string>{"Resuming Windows asset request: target gone"});
}

TEST_F(RequestCancellationTest, ARefusedKeepaliveResumesWithTheCancelledToken) {
  StartReady();
  for (int i = 0; i < webview::kMaxKeepalives; ++i) {
    ASSERT_FALSE(cancellation->tracker().StartKeepalive("keepalive:filler-" + std::to_string(i)).empty());
  }
  devtools->Fire("Runtime.bindingCalled", "", Binding(kUUID, "start"));
  EXPECT_EQ(cancellation->keepaliveOwners(), 0u);
  devtools->Fire("Fetch.requestPaused", "", Paused("F1", "N1", "{}", "top&__dravo_keepalive=" + kUUID));
  EXPECT_EQ(devtools->sent.back().params,
            "{\"requestId\":\"F1\",\"headers\":[{\"name\":\"X-Dravo-Request-Id\",\"value\":\"cancelled-keepalive\"}]}");
  EXPECT_EQ(cancellation->tracker().Token("N1"), "");
  EXPECT_TRUE(reports.empty());
}

TEST_F(RequestCancellationTest, AKeepaliveOutlivesLoadingFailedUntilItsContextGoes) {
  StartReady();
  const std::string key = "keepalive:" + kUUID;
  devtools->Fire("Runtime.bindingCalled", "", Binding(kUUID, "start", 7));
  std::string token = cancellation->tracker().Token(key);
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(cancellation->keepaliveOwners(), 1u);
  devtools->Fire("Fetch.requestPaused", "",
                 Paused("F1", "N1", "{}", "a&__dravo_keepalive=x&__dravo_keepalive=" + kUUID));
  EXPECT_NE(devtools->sent.back().params.find("\"value\":\"" + token + "\""), std::string::npos);
  // Page teardown reports the load failed; the keepalive runs on.
  devtools->Fire("Network.loadingFailed", "", "{\"requestId\":\"N1\"}");
  EXPECT_EQ(cancellation->tracker().Token(key), token);
  // Another context's end leaves it; its own context's end fails it.
  devtools->Fire("Runtime.executionContextDestroyed", "", "{\"executionContextId\":8}");
  EXPECT_EQ(cancellation->tracker().Token(key), token);
  devtools->Fire("Runtime.executionContextDestroyed", "", "{\"ExecutionContextId\":7}");
  EXPECT_EQ(cancellation->tracker().Token(key), "");
  EXPECT_EQ(cancellation->keepaliveOwners(), 0u);
  EXPECT_TRUE(reports.empty());
}

TEST_F(RequestCancellationTest, KeepaliveReportsByState) {
  StartReady();
  const std::string key = "keepalive:" + kUUID;
  for (std::string end : {"end", "abort", "failed"}) {
    SCOPED_TRACE(end);
    devtools->Fire("Runtime.bindingCalled", "", Binding(kUUID, "start"));
    ASSERT_FALSE(cancellation->tracker().Token(key).empty());
    devtools->Fire("Runtime.bindingCalled", "", Binding(kUUID, end));
    EXPECT_EQ(cancellation->tracker().Token(key), "");
    EXPECT_EQ(cancellation->keepaliveOwners(), 0u);
  }
  devtools->Fire("Runtime.bindingCalled", "", Binding(kUUID, "start"));
  devtools->Fire("Runtime.executionContextsCleared", "", "{}");
  EXPECT_EQ(cancellation->tracker().Token(key), "");
  // Another binding's calls are not this object's.
  devtools->Fire("Runtime.bindingCalled", "", Binding(kUUID, "start", 7, "somethingElse"));
  EXPECT_EQ(cancellation->tracker().Token(key), "");
  EXPECT_TRUE(reports.empty());
}

TEST_F(RequestCancellationTest, UnhandledEventsAreReportedWithTheirName) {
  StartReady();
  struct Case {
    std::string event;
    std::string params;
    std::optional<Error> err;
    std::string report;
  };
  const std::vector<Case> cases{
      {"Runtime.bindingCalled", Binding(kUUID.substr(1), "start"), std::nullopt,
       "Windows request cancellation (Runtime.bindingCalled): invalid keepalive request identity"},
      {"Runtime.bindingCalled", Binding(kUUID, "done"), std::nullopt,
       "Windows request cancellation (Runtime.bindingCalled): invalid keepalive request state"},
      {"Fetch.requestPaused", Paused("", "N1", "{}"), std::nullopt,
       "Windows request cancellation (Fetch.requestPaused): missing Fetch request ID"},
      {"Target.attachedToTarget", "{\"sessionId\":\"\"}", std::nullopt,
       "Windows request cancellation (Target.attachedToTarget): missing target session ID"},
      {"Network.loadingFinished", "{}", Error::New("no parameters"),
       "Windows request cancellation (Network.loadingFinished): no parameters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event + " " + c.params);
    reports.clear();
    size_t sent = devtools->sent.size();
    devtools->Fire(c.event, "", c.params, c.err);
    EXPECT_EQ(reports, std::vector<std::string>{c.report});
    EXPECT_EQ(devtools->sent.size(), sent);
  }
  EXPECT_EQ(cancellation->tracker().Token("N1"), "");
  EXPECT_EQ(cancellation->keepaliveOwners(), 0u);
}

TEST_F(RequestCancellationTest, AWorkerIsSetUpReleasedAndItsDetachCancelsItsRequests) {
  StartReady();
  size_t base = devtools->sent.size();
  devtools->Fire("Target.attachedToTarget", "", "{\"sessionId\":\"W1\",\"targetInfo\":{\"type\":\"worker\"}}");
  const std::vector<std::string> chain{"W1|Network.enable", "W1|Runtime.enable", "W1|Runtime.addBinding",
                                       "W1|Runtime.evaluate", "W1|Target.setAutoAttach"};
  for (size_t i = 0; i < chain.size(); ++i) {
    ASSERT_EQ(devtools->Methods(base), std::vector<std::string>(chain.begin(), chain.begin() + i + 1));
    devtools->Reply(base + i);
  }
  ASSERT_EQ(devtools->Methods(base + chain.size()), std::vector<std::string>{"W1|Runtime.runIfWaitingForDebugger"});
  EXPECT_EQ(devtools->sent.back().params, "{}");
  devtools->Reply(devtools->sent.size() - 1);
  // The worker's requests, and one of the page's.
  devtools->Fire("Network.requestWillBeSent", "W1", "{\"requestId\":\"W-N1\"}");
  devtools->Fire("Fetch.requestPaused", "W1", Paused("F1", "W-N1", "{}"));
  EXPECT_EQ(devtools->sent.back().session, "W1");
  devtools->Fire("Network.requestWillBeSent", "", "{\"requestId\":\"P-N1\"}");
  devtools->Fire("Fetch.requestPaused", "", Paused("F2", "P-N1", "{}"));
  devtools->Fire("Runtime.bindingCalled", "W1", Binding(kUUID, "start", 3));
  EXPECT_EQ(cancellation->owners(), 1u);
  ASSERT_FALSE(cancellation->tracker().Token("W-N1").empty());
  devtools->Fire("Target.detachedFromTarget", "", "{\"sessionId\":\"W1\"}");
  EXPECT_EQ(cancellation->tracker().Token("W-N1"), "");
  EXPECT_EQ(cancellation->tracker().Token("keepalive:" + kUUID), "");
  EXPECT_FALSE(cancellation->tracker().Token("P-N1").empty());
  EXPECT_EQ(cancellation->owners(), 0u);
  EXPECT_TRUE(reports.empty());
}

TEST_F(RequestCancellationTest, AWorkerWhoseSetUpFailsIsStillResumedAndDetachedWhenThatFails) {
  StartReady();
  size_t base = devtools->sent.size();
  devtools->Fire("Target.attachedToTarget", "", "{\"sessionId\":\"W2\"}");
  devtools->Reply(base);
  devtools->Reply(base + 1);
  devtools->Reply(base + 2, "", Error::New("binding refused"));
  EXPECT_EQ(reports, std::vector<std::string>{"Worker request cancellation setup: binding refused"});
  ASSERT_EQ(devtools->Methods(base + 3), std::vector<std::string>{"W2|Runtime.runIfWaitingForDebugger"});
  devtools->Reply(base + 3, "", Error::New("no target"));
  EXPECT_EQ(reports.back(), "Resuming attached WebView target: no target");
  ASSERT_EQ(devtools->Methods(base + 4), std::vector<std::string>{"|Target.detachFromTarget"});
  EXPECT_EQ(devtools->sent.back().params, "{\"sessionId\":\"W2\"}");
  devtools->Reply(base + 4, "", Error::New("ignored"));
  EXPECT_EQ(reports.size(), 2u);
}

TEST_F(RequestCancellationTest, CloseTearsDownAndLaterEventsAreIgnored) {
  StartReady();
  devtools->Fire("Fetch.requestPaused", "", Paused("F1", "N1", "{}"));
  size_t resume = devtools->sent.size() - 1;
  FakeDevTools::Handler paused = devtools->handlers.at("Fetch.requestPaused");
  FakeDevTools::Handler binding = devtools->handlers.at("Runtime.bindingCalled");
  size_t base = devtools->sent.size();
  cancellation->Close();
  EXPECT_EQ(devtools->Methods(base), kTearDown);
  EXPECT_EQ(devtools->sent[base].params, "{\"identifier\":\"script-1\"}");
  EXPECT_EQ(devtools->sent[base + 2].params, "{\"autoAttach\":false,\"waitForDebuggerOnStart\":false,\"flatten\":true}");
  EXPECT_EQ(devtools->unsubscribed, 9);
  EXPECT_EQ(cancellation->tracker().Token("N1"), "");
  // Tear-down replies: only the interception's failure is reported.
  for (size_t i = base; i < base + 3; ++i) devtools->Reply(i, "", Error::New("ignored"));
  EXPECT_TRUE(reports.empty());
  devtools->Reply(base + 3, "", Error::New("still intercepting"));
  EXPECT_EQ(reports, std::vector<std::string>{"Disabling Windows request interception: still intercepting"});
  // A pending resume failing, and events still on their way, do nothing now.
  reports.clear();
  size_t sent = devtools->sent.size();
  devtools->Reply(resume, "", Error::New("late"));
  paused("", Paused("F2", "N2", "{}"), std::nullopt);
  paused("", Paused("", "", "{}"), std::nullopt);
  binding("", Binding("short", "start"), std::nullopt);
  EXPECT_EQ(devtools->sent.size(), sent);
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(cancellation->tracker().Token("N2"), "");
}

TEST_F(RequestCancellationTest, ARefusedInterceptionDisableIsReported) {
  StartReady();
  devtools->refuse_call.emplace("Fetch.disable", Error::New("view gone"));
  cancellation->Close();
  EXPECT_EQ(reports, std::vector<std::string>{"Disabling Windows request interception: view gone"});
}

// The marking script itself, run by node against a recording fetch and binding.
TEST(KeepaliveMarkingScript, MarksOnlyKeepaliveFetchesToTheVirtualOrigin) {
  const std::string path = ::testing::TempDir() + "keepalive_marking_" + std::to_string(::getpid()) + ".js";
  {
    std::ofstream out(path);
    out << KeepaliveMarkingScript("dravo", "localhost");
    ASSERT_TRUE(out.good());
  }
  const std::string command = "node " KIV_KEEPALIVE_MARKING_CHECK " " + path + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[512];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  int status = ::pclose(pipe);
  std::remove(path.c_str());
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("keepalive marking: ok"), std::string::npos) << output;
}

}  // namespace
}  // namespace kiv::shell::application
