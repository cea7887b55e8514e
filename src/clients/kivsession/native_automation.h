// Automation of a native canvas session: each action of an AI computer-use task becomes native
// input events submitted under one automation epoch of the engine, fenced until the engine has
// applied them; every pressed key and button is released on every path, and screenshots are
// the presented canvas encoded as PNG.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "clients/automation/automation.h"
#include "clients/automation/model.h"
#include "clients/kivsession/native.h"
#include "clients/taskdiagnostics/taskdiagnostics.h"

namespace kiv::clients::kivsession {

namespace model = automation::model;

const Error& ErrCurrentPresentationPending();  // "current presentation pending"

inline constexpr size_t kMaxPNGBytes = 16 * 1024 * 1024;

// The record of the first Release's closing trace row (event 46), which the engine may add to
// while it drains: the context of that Release's engine calls carries it. Null on any other context.
std::shared_ptr<taskdiagnostics::Fields> DrainDiagnostic(const Context& ctx);

// The key event of a model key (Kind 4, Make true), or none for a number outside the table.
std::optional<InputEvent> automationKey(model::Key key);
// 0 <= x, y < 4,096.
bool validPoint(int32_t x, int32_t y);
// Runs of at most 128 code points of valid text.
std::vector<std::string> TextRuns(const std::string& text);
// The positions a drag moves through: four steps per segment, truncating toward zero.
std::vector<automation::Point> DragPath(const std::vector<automation::Point>& points);
// RGBA pixels as a PNG of at most 16 MiB.
Result<Bytes> EncodePNG(const Bytes& rgba, uint32_t width, uint32_t height);

class Automation;

// The automation target of a native handle.
class rdpTarget final : public automation::Target {
 public:
  explicit rdpTarget(std::shared_ptr<nativeRunner> runner) : runner_(std::move(runner)) {}
  Result<std::shared_ptr<automation::Session>> Open(const Context& ctx, uint64_t connection) override;
  std::string Protocol() override { return "rdp"; }

 private:
  std::shared_ptr<nativeRunner> runner_;
};

class Automation final : public automation::Session {
 public:
  Automation(Context diagnostic_context, std::shared_ptr<nativeRunner> runner, uint64_t connection, uint64_t epoch)
      : diagnosticContext_(std::move(diagnostic_context)), runner_(std::move(runner)), connection_(connection), epoch_(epoch) {}

  Result<automation::Frame> Capture(const Context& ctx, uint64_t floor) override;
  Status Chord(const Context& ctx, const std::vector<model::Key>& keys, const automation::Generation& generation) override;
  Status DoubleClick(const Context& ctx, int32_t x, int32_t y, const automation::Generation& generation) override;
  Status Drag(const Context& ctx, const std::vector<automation::Point>& points, const automation::Generation& generation) override;
  Status Fence(const Context& ctx) override;
  Status Move(const Context& ctx, int32_t x, int32_t y, const automation::Generation& generation) override;
  Status Pointer(const Context& ctx, int32_t x, int32_t y, automation::Button button, bool down, const automation::Generation& generation) override;
  Status Release(const Context& ctx) override;
  void Revoke() override;
  Status Scroll(const Context& ctx, int32_t x, int32_t y, int32_t dx, int32_t dy, const automation::Generation& generation) override;
  void SetAdmission(automation::Admission admission) override;
  Status Text(const Context& ctx, const std::string& text, const automation::Generation& generation) override;

  uint64_t epoch() const { return epoch_; }

 private:
  Status submit(const Context& ctx, const automation::Generation& generation, bool release, const InputEvent& event);
  Status fence(const Context& ctx);
  Status step(const Context& ctx, const automation::Generation& generation, const InputEvent& event);
  // Submits a release-flagged event under a background context; stops the engine when it fails.
  Status ReleaseEvent(const automation::Generation& generation, const InputEvent& event);
  void RevokeLocked();
  Result<automation::Frame> encodeSnapshot(const Context& ctx, uint64_t floor, rawSnapshot& snapshot);
  // Capture's steps; `row` is the closing trace row's record, filled as the steps go.
  Result<automation::Frame> CaptureSteps(const Context& ctx, uint64_t floor, taskdiagnostics::Fields& row);
  Status ReleaseSteps(const Context& ctx);

  const Context diagnosticContext_;
  std::once_flag drainDiagnosticOnce_;
  const std::shared_ptr<nativeRunner> runner_;
  const uint64_t connection_;
  const uint64_t epoch_;
  std::mutex action_;
  std::mutex mu_;
  bool revoked_ = false, ended_ = false;
  uint64_t through_ = 0;
  automation::Admission admission_;
  std::atomic<bool> capturing_{false};
  std::mutex captureMu_;
  std::optional<MonoTime> lastCapture_;
};

}  // namespace kiv::clients::kivsession
