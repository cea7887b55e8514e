#include "clients/desktop/window.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clients/currentstate/frontier.h"
#include "clients/providers/providers.h"

namespace kiv::clients::desktop {
namespace {

struct Watch final : hostKeyboardWatcher {
  std::vector<bool> calls;
  void SetKeyboardWatch(bool on) override { calls.push_back(on); }
};

TEST(HostKeyboardWatch, OnAtOnceAndOffOnce) {
  Watch w;
  std::function<void()> stop = watchHostKeyboard(w);
  EXPECT_EQ(w.calls, std::vector<bool>{true});
  stop();
  stop();
  EXPECT_EQ(w.calls, (std::vector<bool>{true, false}));
}

TEST(SessionUnavailableNotice, NothingWithoutMessagesThenOnceWithThemOnTwoLines) {
  desktopstate::Runtime runtime(currentstate::NewFrontier(), currentstate::NewFrontier());
  runtime.providers = *providers::NewProviderSet("windows", true, true, true);
  std::vector<std::string> shown;
  auto present = [&](const std::string& title, const std::string& message) { shown.push_back(title + "|" + message); };
  sessionUnavailableNotice notice;
  notice.show(runtime, present);
  EXPECT_TRUE(shown.empty()) << "no messages: nothing shown, the notice stays";

  runtime.mu.Lock();
  runtime.sessionUnavailable["rdp"] = "RDP unavailable: native canvas could not initialize";
  runtime.sessionUnavailable["vnc"] = "VNC unavailable";
  runtime.mu.Unlock();
  const std::vector<std::string> messages = runtime.SessionUnavailableMessages();
  ASSERT_GE(messages.size(), 2u);
  notice.show(runtime, present);
  notice.show(runtime, present);
  ASSERT_EQ(shown.size(), 1u) << "once per notice";
  std::string joined;
  for (const auto& m : messages) joined += (joined.empty() ? "" : "\n") + m;
  EXPECT_EQ(shown[0], "Sessions unavailable|" + joined);
  EXPECT_NE(shown[0].find("RDP unavailable: native canvas could not initialize\nVNC unavailable"), std::string::npos);
}

}  // namespace
}  // namespace kiv::clients::desktop
