#include "clients/ingress/task_services.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clients/uiprocessor/processor_testing.h"
#include "shell/application/bindings.h"

namespace kiv::clients::ingress {
namespace {

namespace app = shell::application;
namespace up = uiprocessor;

class ReadinessHost : public up::Host, public desktopstate::NativeAutomationReadiness {
 public:
  Result<up::DesktopReplyResult> Execute(const Context&, up::NativeDocument&, const up::DesktopConnectCommand&) override {
    return Fail(Error::New("not here"));
  }
  Result<AutomationReadiness> AutomationReadinessNative(up::NativeDocument&, std::string_view) override {
    return Fail(Error::New("not here"));
  }
};

class PlainHost : public up::Host {
 public:
  Result<up::DesktopReplyResult> Execute(const Context&, up::NativeDocument&, const up::DesktopConnectCommand&) override {
    return Fail(Error::New("not here"));
  }
};

class FakeProcessor : public TaskServicesProcessor {
 public:
  Result<std::shared_ptr<up::NativeDocument>> documentForContext(const Context&) override {
    return Fail(Error::New("no document"));
  }
  std::uint64_t Version() const override { return 3; }
  std::shared_ptr<up::Host> Host() const override { return host; }
  bool AIUnion() const override { return ai; }
  bool TasksOwnerInstalled() const override { return owner; }
  Result<std::string> Dispatch(const Context&, std::string_view command, std::string_view wire) override {
    dispatched.push_back(std::string(command) + ":" + std::string(wire));
    return std::string("reply");
  }
  std::shared_ptr<up::Host> host = std::make_shared<ReadinessHost>();
  bool ai = true, owner = true;
  std::vector<std::string> dispatched;
};

std::vector<std::string> Identities() {
  return {app::MethodIdentity(&TasksBindings::TasksList),    app::MethodIdentity(&TasksBindings::TasksSave),
          app::MethodIdentity(&TasksBindings::TasksDelete),  app::MethodIdentity(&TasksBindings::TasksExecute),
          app::MethodIdentity(&TasksBindings::TasksCancel),  app::MethodIdentity(&TasksBindings::TasksRespond),
          app::MethodIdentity(&AutomationReadinessBindings::AutomationReadiness)};
}

bool NoneRegistered() {
  for (const auto& id : Identities()) {
    if (app::getRegisteredBindingMethodID(id)) return false;
  }
  return true;
}

TEST(TaskServices, RegisterAndUnregister) {
  auto processor = std::make_shared<FakeProcessor>();
  auto services = NewTasksServices(processor);
  ASSERT_TRUE(services) << services.error().Text();
  const std::vector<std::uint32_t> want = {0xC3030030, 0xC3030031, 0xC3030032, 0xC3030033,
                                           0xC3030034, 0xC3030035, 0xC3030103};
  const auto ids = Identities();
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(app::getRegisteredBindingMethodID(ids[i]), want[i]) << i;
  ASSERT_EQ(services->services.size(), 2u);
  auto* tasks = dynamic_cast<TasksBindings*>(services->services[0].Instance());
  ASSERT_NE(tasks, nullptr);
  EXPECT_TRUE(tasks->TasksSave(Context::Background(), "{raw}"));
  EXPECT_TRUE(tasks->TasksRespond(Context::Background(), "{r}"));
  EXPECT_EQ(processor->dispatched, (std::vector<std::string>{"tasks.save:{raw}", "tasks.respond:{r}"}));
  EXPECT_NE(dynamic_cast<AutomationReadinessBindings*>(services->services[1].Instance()), nullptr);
  services->unregister();
  EXPECT_TRUE(NoneRegistered());
}

// The shell binds both services: each task method id reaches the processor under its command.
TEST(TaskServices, TheShellBindsEachTaskMethodUnderItsID) {
  auto processor = std::make_shared<FakeProcessor>();
  auto services = NewTasksServices(processor);
  ASSERT_TRUE(services) << services.error().Text();
  app::Bindings bound(app::defaultMarshalError, {}, nullptr);
  for (const app::Service& service : services->services) {
    auto* bindable = dynamic_cast<app::BindableService*>(service.Instance());
    ASSERT_NE(bindable, nullptr);
    EXPECT_TRUE(bound.Add(bindable, nullptr)) << bindable->BindingTypeName();
  }
  const std::pair<std::uint32_t, std::string> rows[] = {
      {0xC3030030, "tasks.list"},    {0xC3030031, "tasks.save"},   {0xC3030032, "tasks.delete"},
      {0xC3030033, "tasks.execute"}, {0xC3030034, "tasks.cancel"}, {0xC3030035, "tasks.respond"}};
  std::vector<std::string> want;
  for (const auto& [id, command] : rows) {
    const app::BoundMethod* method = bound.GetByID(id);
    ASSERT_NE(method, nullptr) << command;
    auto [value, status] = method->Call(Context::Background(), {"\"w-" + command + "\""}, nullptr);
    ASSERT_TRUE(status) << command << ": " << status.error().Text();
    ASSERT_TRUE(value && value->if_string()) << command;
    EXPECT_EQ(*value->if_string(), "reply");
    want.push_back(command + ":w-" + command);
  }
  EXPECT_EQ(processor->dispatched, want);
  EXPECT_NE(bound.GetByID(0xC3030103), nullptr) << "the readiness method is bound beside them";
  services->unregister();
}

TEST(TaskServices, RefusalsRegisterNothing) {
  auto processor = std::make_shared<FakeProcessor>();
  processor->ai = false;
  EXPECT_EQ(NewTasksServices(processor).error().Text(), "AI service unavailable");
  processor->ai = true;
  processor->owner = false;
  EXPECT_EQ(NewTasksServices(processor).error().Text(), "AI service unavailable");
  processor->owner = true;
  processor->host = std::make_shared<PlainHost>();
  EXPECT_EQ(NewTasksServices(processor).error().Text(), "automation readiness unavailable");
  EXPECT_EQ(NewTasksServices(nullptr).error().Text(), "AI service unavailable");
  EXPECT_TRUE(NoneRegistered());
}

// The processor's own view: without its AI union the services are refused.
TEST(TaskServices, TheProcessorsViewAnswersItsUnion) {
  EXPECT_EQ(ProcessorForTaskServices(nullptr, nullptr), nullptr);
  FakeClock clock;
  auto host = std::make_shared<ReadinessHost>();
  auto processor = up::Processor::NewProcessorV3(
      nullptr, false, false, host, [](const up::NativeDocumentIdentity& id) { return up::testing::DesktopAuthority(id); },
      &clock, "desktop-ssh-v3", std::shared_ptr<prompts::Broker>(prompts::Broker::New([](const prompts::Event&) {})));
  ASSERT_TRUE(processor) << processor.error().Text();
  auto view = ProcessorForTaskServices(*processor, host);
  ASSERT_NE(view, nullptr);
  EXPECT_FALSE(view->AIUnion());
  EXPECT_FALSE(view->TasksOwnerInstalled());
  EXPECT_EQ(view->Host(), host);
  EXPECT_EQ(NewTasksServices(view).error().Text(), "AI service unavailable");
  EXPECT_TRUE(NoneRegistered());
}

}  // namespace
}  // namespace kiv::clients::ingress
