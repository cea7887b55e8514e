// A composed desktop client's SSH session as its tests reach it: the session manager's view of it
// connecting, and the page's terminal attach method, whose ticket's WebSocket must reach the
// remote shell.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/context/context.h"
#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "clients/desktopstate/runtime.h"
#include "clients/localattach/page_testing.h"
#include "clients/sessions/manager.h"
#include "cmd/desktop/composition.h"
#include "cmd/desktop/composition_testing.h"
#include "shell/application/bindings.h"

namespace kiv::cmd::desktop::testing {

// Waits (up to a minute) until the session is connected; fails when it fails first.
inline void AwaitConnected(clients::desktopstate::Runtime& runtime, const std::string& session) {
  auto [deadline, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
  clients::sessions::Subscription events = runtime.Sessions->Subscribe();
  while (true) {
    auto now = runtime.Sessions->Snapshot(session);
    ASSERT_TRUE(now);
    if (now->State == clients::sessions::kConnected) break;
    ASSERT_NE(now->State, clients::sessions::kFailed);
    ASSERT_TRUE(events.Events->Receive(deadline)) << "the session never connected";
  }
  events.Cancel();
}

// Attaches the page's terminal to the session through the bound attach method and has the remote
// shell compute a sum that only a live shell answers.
inline void ExpectShellAnswers(const DesktopComposed& composed, clients::desktopstate::Runtime& runtime,
                               const Context& page_context, const std::string& session) {
  std::optional<shell::application::BoundMethod> attach;
  for (const shell::application::Service& service : composed.options.Services) {
    auto* bindable = dynamic_cast<shell::application::BindableService*>(service.Instance());
    if (bindable == nullptr || bindable->BindingTypeName() != "clients/ingress.TerminalBindings") continue;
    auto methods = shell::application::getMethods(bindable);
    ASSERT_TRUE(methods && methods->size() == 1);
    attach = methods->front();
  }
  ASSERT_TRUE(attach);
  auto [ticket, status] = attach->Call(page_context, {"\"" + session + "\""}, nullptr);
  ASSERT_TRUE(status) << status.error().Text();
  ASSERT_TRUE(ticket);
  const json::Value* url = ticket->Find("wsUrl");
  const json::Value* token = ticket->Find("token");
  ASSERT_TRUE(url && url->if_string() && token && token->if_string());
  auto page = clients::localattach::testing::Page::Open(runtime.Terminal->WebSocketOrigin().substr(5),
                                                       clients::localattach::testing::TargetOf(*url->if_string()),
                                                       "dravo://localhost", "kiv-terminal-v1");
  ASSERT_TRUE(page);
  ASSERT_TRUE(page->SendText(clients::localattach::testing::AuthMessage(*token->if_string())));
  const std::string typed = "echo sum=$((6*7))\n";
  ASSERT_TRUE(page->SendBinary(Bytes(reinterpret_cast<const std::byte*>(typed.data()),
                                     reinterpret_cast<const std::byte*>(typed.data()) + typed.size())));
  std::string seen;
  while (seen.find("sum=42") == std::string::npos) {
    auto r = page->Read();
    ASSERT_TRUE(r.ok) << seen;
    seen.append(reinterpret_cast<const char*>(r.data.data()), r.data.size());
  }
  page->Close(1000, "");
}

// "sessions.connect" of the profile through the page at the library revision (its JSON text).
inline Result<json::Value> Connect(Page& page, const std::string& profile, const std::string& revision) {
  return page.Mutate("sessions.connect",
                     R"({"kind":"initial","profileId":")" + profile + R"(","expectedLibraryRevision":)" + revision + "}");
}

// Connects the profile through the page and has its session reach the remote shell.
inline void ExpectConnectReachesTheShell(const DesktopComposed& composed, clients::desktopstate::Runtime& runtime,
                                         Page& page, const std::string& profile, const std::string& revision) {
  Result<json::Value> connected = Connect(page, profile, revision);
  ASSERT_TRUE(connected) << connected.error().Text();
  const std::string session = Text(Path(*connected, {"result", "session", "sessionId"}));
  ASSERT_NE(session, "<none>") << Show(*connected);
  AwaitConnected(runtime, session);
  if (::testing::Test::HasFatalFailure()) return;
  ExpectShellAnswers(composed, runtime, page.context(), session);
}

}  // namespace kiv::cmd::desktop::testing
