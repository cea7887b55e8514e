// The fence event: a one-way, never-reset signal from its owner to the processes it fences.
//
// It is a pipe. The owner alone holds the write end and signals by closing it; every holder of a
// read end sees the hang-up from then on, and nothing a reader does can take it back (a reader
// cannot reset a hang-up, as it could reset an event it was allowed to set). The fenced process
// is given only a read end (ReaderDescriptor), so it can wait on the fence but never signal or
// reset it. Both ends are close-on-exec, so no other child inherits the write end and keeps the
// fence from firing.
//
// A read end would reopen through /proc/<pid>/fd as a fresh write end, which holds the hang-up off
// as long as it is open. The pipe's inode is therefore made unopenable when it is created: mode 0,
// and owned by nobody when it would belong to uid 0, so that a fenced helper running as uid 0
// without capabilities can neither reopen it nor give it its mode back.
//
// A close of the write end that fails leaves the fence in doubt; the owner then ends at once with
// exit code 70 (a fenced process must not keep running on the owner's grants).
#pragma once

#include <mutex>

#include "base/durable/durable.h"
#include "base/error/error.h"

namespace kiv::platform {

inline constexpr int kFenceFailedExitCode = 70;

class FenceEvent {
 public:
  static Result<FenceEvent> Create();

  FenceEvent(FenceEvent&& other) noexcept = default;
  FenceEvent& operator=(FenceEvent&& other) noexcept = default;
  FenceEvent(const FenceEvent&) = delete;
  FenceEvent& operator=(const FenceEvent&) = delete;
  ~FenceEvent();  // signals

  // Signals the fence (idempotent). A failing close ends the process with exit code 70.
  void Signal();
  // Whether the fence is signalled, never waiting. An error reads as signalled.
  bool Signalled() const;
  // A new read end (close-on-exec) for the process to be fenced.
  Result<durable::UniqueFd> ReaderDescriptor() const;
  // The owner's own read end.
  int reader() const { return read_.get(); }

 private:
  FenceEvent(durable::UniqueFd read, durable::UniqueFd write) : read_(std::move(read)), write_(std::move(write)) {}
  durable::UniqueFd read_;
  durable::UniqueFd write_;
};

// For a holder of a read end: whether the fence behind it is signalled, never waiting (an error
// reads as signalled).
bool FenceSignalled(int read_fd);
// Waits up to timeout_ms (-1: without end) for the fence; true once signalled.
bool WaitFence(int read_fd, int timeout_ms);

}  // namespace kiv::platform
