// Hands a URL or a file to the desktop's default handler by starting the opener program (by
// absolute path) with the text as its one argument. The handler is not waited for: a task reaps
// it when it ends.
#pragma once

#include <functional>
#include <string>

#include "base/error/error.h"

namespace kiv::shell::application {

inline constexpr const char* kDefaultOpenerPath = "/usr/bin/xdg-open";

class Opener {
 public:
  using TaskStarter = std::function<void(std::function<void()>)>;
  // `start` runs the reaping of each started handler.
  explicit Opener(TaskStarter start, std::string program = kDefaultOpenerPath);

  // The error of starting the handler; a text the opener would read as one of its own options
  // (a leading "-") is refused.
  Status OpenURL(const std::string& url) const { return Open(url); }
  Status OpenFile(const std::string& path) const { return Open(path); }

 private:
  Status Open(const std::string& target) const;
  TaskStarter start_;
  std::string program_;
};

}  // namespace kiv::shell::application
