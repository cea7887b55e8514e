// A web-view window for transport tests: it has an id and a name, runs no script and keeps no
// message; a test overrides ExecJS to watch what the transport settles.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "clients/nativeconnect/window.h"

namespace kiv::clients::nativeconnect {

class QuietNativeWindow : public NativeWindow {
 public:
  QuietNativeWindow(std::uint64_t id, std::string name) : id_(id), name_(std::move(name)) {}
  std::uint64_t ID() const override { return id_; }
  std::string Name() const override { return name_; }
  void ExecJS(const std::string&) override {}
  void HandleMessage(const std::string&) override {}
  void Fullscreen() override {}
  void UnFullscreen() override {}
  bool IsFullscreen() override { return false; }
  bool IsWebviewWindow() const override { return true; }
  std::function<void()> OnWindowClosing(std::function<void()>) override {
    return [] {};
  }

 private:
  std::uint64_t id_;
  std::string name_;
};

}  // namespace kiv::clients::nativeconnect
