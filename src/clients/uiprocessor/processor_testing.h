// Test helpers of the UI command processor: a window, a scripted domain host and a processor with
// one registered document, and the wire form of a command document.
#pragma once

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/clock/clock.h"
#include "base/encoding/encoding.h"
#include "base/sync/signal.h"
#include "clients/prompts/prompts.h"
#include "clients/uiprocessor/processor.h"

namespace kiv::clients::uiprocessor::testing {

class FakeWindow final : public DocumentWindow {
 public:
  FakeWindow(std::uint64_t id, std::string name) : id_(id), name_(std::move(name)) {}
  std::uint64_t ID() const override { return id_; }
  std::string Name() const override { return name_; }
  void* NativeWindow() const override { return const_cast<int*>(&handle_); }

 private:
  std::uint64_t id_;
  std::string name_;
  int handle_ = 0;
};

// Answers each command with its scripted result (a domain failure when none is scripted), after
// running the command's hook when one is set.
class FakeHost : public Host {
 public:
  using Hook = std::function<void(const kiv::Context&, NativeDocument&, const DesktopConnectCommand&)>;

  Result<DesktopReplyResult> Execute(const kiv::Context& ctx, NativeDocument& document,
                                     const DesktopConnectCommand& command) override {
    Hook hook;
    std::optional<Result<DesktopReplyResult>> scripted;
    {
      std::lock_guard lock(mu_);
      calls_[command.Command]++;
      if (auto it = hooks_.find(command.Command); it != hooks_.end()) hook = it->second;
      if (auto it = results_.find(command.Command); it != results_.end()) scripted = it->second;
    }
    if (hook) hook(ctx, document, command);
    if (scripted) return *scripted;
    DesktopReplyResult failure;
    failure.Failure = contract::desktopconnectv2::DesktopDomainFailure{"transport", "SESSION_LOST", false};
    return failure;
  }

  void Script(const std::string& command, Result<DesktopReplyResult> result) {
    std::lock_guard lock(mu_);
    results_.insert_or_assign(command, std::move(result));
  }
  void OnCommand(const std::string& command, Hook hook) {
    std::lock_guard lock(mu_);
    hooks_[command] = std::move(hook);
  }
  int Calls(const std::string& command) {
    std::lock_guard lock(mu_);
    return calls_[command];
  }

 private:
  std::mutex mu_;
  std::map<std::string, Result<DesktopReplyResult>> results_;
  std::map<std::string, Hook> hooks_;
  std::map<std::string, int> calls_;
};

// Whether a thread of this process is asleep (waiting on a lock or a condition), from its
// scheduler state.
inline bool ThreadSleeps(long tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

// The smallest desktop snapshot the contract admits.
inline const std::string kSnapshot =
    R"({"capabilities":{"revision":1,"remoteSessionProviders":["ssh"],"nativeInteractions":[],"terminalAttach":true},"library":{"revision":4,"snapshotId":"l-1","profiles":[],"nextCursor":null},"credentials":{"revision":2,"vault":{"revision":3,"state":"unlocked","interactionInProgress":false},"credentials":[],"nextCursor":null},"vault":{"revision":3,"state":"unlocked","interactionInProgress":false},"sessions":{"revision":5,"sessions":[]},"prompts":[],"topicWatermarks":{"desktop.capabilities":0,"desktop.library":0,"desktop.credentials":0,"desktop.vault":0,"desktop.sessions":0,"desktop.prompts":0}})";

inline const std::string kSession =
    R"({"revision":5,"session":{"sessionId":"s-2","generation":1,"profileId":"p-2","profileName":"Desk",)"
    R"("provider":"rdp","surface":"canvas","status":"failed","supportedActions":["retry"],)"
    R"("failure":{"class":"transport","code":"RDP_LOST","retryable":true}}})";

inline std::string Wire(const std::string& document) { return encoding::Base64Encode(AsBytes(document)); }

inline std::string Command(const std::string& command, const std::string& request, int v = 2) {
  return R"({"v":)" + std::to_string(v) + R"(,"messageType":"command","opId":"op-1","command":")" + command +
         R"(","request":)" + request + "}";
}

// The desktop assembly's authority: the same context twice for a complete identity.
inline AuthorityContexts DesktopAuthority(const NativeDocumentIdentity& id) {
  if (id.WindowID == 0 || id.ContextID.empty() || id.ContextGeneration == 0) return {};
  AuthenticatedInputContext c{"local-document-scope", id.ContextID, std::to_string(id.WindowID),
                              std::to_string(id.ContextGeneration), std::to_string(id.ProcessGeneration)};
  return {c, c};
}

// One processor with one registered document of context generation 4 in window 7.
struct Rig {
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  FakeClock clock;
  std::shared_ptr<Processor> processor;
  std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>(7, "main");
  std::shared_ptr<NativeDocument> document;
  kiv::Context ctx = kiv::Context::Background();
  // Runs when a dispatched call asks for its document's contexts: after admission, before the
  // command is decoded and executed.
  std::function<void()> on_authority;

  uiprocessor::Authority Authority() {
    return [this](const NativeDocumentIdentity& id) {
      if (on_authority) on_authority();
      return DesktopAuthority(id);
    };
  }

  // version 2 with the VNC and RDP domains as given.
  Rig(bool vnc_domain, bool rdp_domain) {
    processor = *Processor::NewProcessor(nullptr, vnc_domain, rdp_domain, host, Authority(), &clock);
    document = NewDocument(window);
    (void)processor->RegisterDocument(document);
    ctx = WithCallingWindow(kiv::Context::Background(), window);
  }
  // version 2 plain, or version 3 for `variant`.
  explicit Rig(std::string variant = "") {
    if (variant.empty()) {
      processor = *Processor::NewProcessor(nullptr, false, false, host, Authority(), &clock);
    } else {
      processor = *Processor::NewProcessorV3(nullptr, false, false, host, Authority(), &clock, std::move(variant),
                                             std::shared_ptr<prompts::Broker>(prompts::Broker::New([](const prompts::Event&) {})));
    }
    document = NewDocument(window);
    (void)processor->RegisterDocument(document);
    ctx = WithCallingWindow(kiv::Context::Background(), window);
  }

  static std::shared_ptr<NativeDocument> NewDocument(std::shared_ptr<DocumentWindow> w) {
    NativeDocumentOptions o;
    o.ProcessGeneration = 1;
    o.ContextGeneration = 4;
    o.SubscriptionGeneration = 2;
    return *newNativeDocumentForTarget(std::move(w), "", o);
  }

  std::shared_ptr<journal> Journal() { return processor->JournalFor(document.get()); }
  Result<std::string> Dispatch(const std::string& command, const std::string& document_text) {
    return processor->Dispatch(ctx, command, Wire(document_text));
  }
  // Subscribes the journal straight away, as a completed subscribe leaves it.
  void Subscribe(const std::vector<std::string>& topics, std::string id = "subscription-1") {
    auto j = Journal();
    std::lock_guard lock(j->mu);
    j->subscriptionID = std::move(id);
    j->subscriptionGeneration = document->CurrentSubscriptionGeneration();
    for (const auto& t : topics) j->topics[t] = true;
  }
};

}  // namespace kiv::clients::uiprocessor::testing
