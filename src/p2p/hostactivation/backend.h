// The link state directory and the byte store of one file in it.
//
// The host keeps its activation state, its runtime lock and its unattended secret as files in one
// protected directory: owned by the process user, SYSTEM or the Administrators, with an access
// list granting nobody else anything (p2p/keyfile). `PrepareStateDir` makes or adopts that
// directory; a `Backend` reads, replaces and locks one file in it. The meaning of the bytes is the
// caller's.
//
// Users of a backend follow one order: take `Lock`; `Load` and decide on the next content; `Swap`
// with the loaded bytes as `expected`; `Load` again to read back; release the lock. `Swap` takes no
// lock of its own: two swaps of the same files that do not both hold the lock share the temporary
// file and are not supported.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes/bytes.h"
#include "base/clock/clock.h"
#include "base/error/error.h"
#include "platform/files/files.h"

namespace kiv::p2p::hostactivation {

inline constexpr std::string_view kActivationStateFile = "activation-state.v1";
inline constexpr std::string_view kActivationStateTempFile = "activation-state.v1.tmp";
inline constexpr std::string_view kActivationLockFile = "activation.lock";
inline constexpr std::string_view kRuntimeLockFile = "runtime.lock";

// The largest activation state document; `Load` of the state file reads one byte more at most,
// so that a larger file is seen to be too large without being read whole.
inline constexpr std::size_t kMaxActivationState = 65'536;

// Releases a transaction lock. It may be called any number of times, from any thread; it releases
// once.
using ReleaseFunc = std::function<void()>;

class Backend {
 public:
  virtual ~Backend() = default;
  // The current content: nothing when there is no file. At most the backend's bound plus one
  // byte is read, so content longer than the bound comes back cut there, one byte over it.
  virtual Result<std::optional<Bytes>> Load() = 0;
  // Waits, without limit, until no other holder (thread or process) has the transaction lock.
  virtual Result<ReleaseFunc> Lock() = 0;
  // Replaces the whole content with `next` when the current content equals `expected` byte for
  // byte (no file equals an empty `expected`; content over the bound equals nothing); false,
  // writing nothing, otherwise. An error after the move (the checks of the replaced file or its
  // readback) leaves the new content possibly in place: the next Load shows which.
  virtual Result<bool> Swap(ByteView expected, ByteView next) = 0;
};

// A backend that also names its state directory, for the runtime lease.
class RuntimeDirectoryBackend {
 public:
  virtual ~RuntimeDirectoryBackend() = default;
  // The state directory, once it still verifies as protected (verifyDir's error unchanged).
  virtual Result<std::string> RuntimeStateDir() const = 0;
};

// The backend over one content file, its temporary file and its lock file in the state directory.
// Every operation first checks that the directory is still protected, and every file it reads or
// replaces is checked before its bytes count.
class windowsFileBackend final : public Backend, public RuntimeDirectoryBackend {
 public:
  // `max_bytes` bounds Load; the lock is polled every 10 ms on `clock`, which must outlive the
  // backend.
  windowsFileBackend(std::string state_dir, std::string_view object, std::string_view temp, std::string_view lock,
                     std::size_t max_bytes, Clock& clock);

  Result<std::optional<Bytes>> Load() override;
  Result<ReleaseFunc> Lock() override;
  Result<bool> Swap(ByteView expected, ByteView next) override;
  Result<std::string> RuntimeStateDir() const override;

  // "hostactivation: nil Windows backend" for an empty directory, else verifyProtectedPath's error
  // unchanged.
  Status verifyDir() const;

  const std::string& stateDir() const { return state_dir_; }

 private:
  // Reads at most `limit` bytes of the content file, once it is still the file `checked` describes
  // (the entry that was judged protected), opened without following a link.
  Result<Bytes> ReadObject(const platform::EntryInfo& checked, std::size_t limit, std::string_view read_failure) const;

  const std::string state_dir_, object_, temp_, lock_;
  const std::size_t max_bytes_;
  Clock& clock_;
};

// Joins the directory with the three names.
std::shared_ptr<windowsFileBackend> newWindowsFileBackend(const std::string& state_dir, std::string_view object,
                                                          std::string_view temp, std::string_view lock,
                                                          std::size_t max_bytes, Clock& clock = SystemClock());

// Creates the state directory protected, or adopts an existing one: one that is not protected is
// hardened only while it holds no activation artifact (a name that, lower-cased, begins with
// "activation-" or is "activation.lock"), and a foreign owner is refused. Gives the backend of
// the activation state files.
Result<std::shared_ptr<windowsFileBackend>> PrepareStateDir(const std::string& state_dir,
                                                            Clock& clock = SystemClock());

// Whether a directory entry's name is an activation artifact.
bool IsActivationArtifact(std::string_view name);

// The path of `name` in the directory `dir`.
std::string JoinStatePath(const std::string& dir, std::string_view name);

// Makes the file at `path` when nothing stands there, exclusively and with the access list of a
// new protected file: true when this call made it, false when something already stood there (a
// link is not followed). Either way the caller then verifies it as a protected file.
Result<bool> CreateProtectedIfMissing(const std::string& path);

}  // namespace kiv::p2p::hostactivation
