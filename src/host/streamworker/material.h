// The stream generation's material as the worker takes it: the generation folder the link
// prepared under Data\stream-generations\<G> (G the binding's Challenge, base64url) and its four
// files, each pinned (opened without following links; kind, single link, final path, owner and
// exact access list checked) and held open until the library has stopped, then checked for its
// exact content; certificate and key must be one sound retained identity.
//
// The library is handed the pinned descriptors' own paths (/proc/self/fd/<n>), so a file renamed
// over a pinned one is never what it reads. Holding a descriptor does not stop a rewrite in place,
// so the worker records each object's (device, inode, size, modification and change times) and
// checks them again before each step that involves the library: any change fails closed.
#pragma once

#include <string>
#include <sys/stat.h>
#include <vector>

#include "base/clock/clock.h"
#include "base/durable/durable.h"
#include "base/error/error.h"
#include "host/machineservice/frame.h"
#include "p2p/streamhost/custody.h"

namespace kiv::host::streamworker {

// What the material's pins record of one object.
struct PinnedFacts {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime {};
  struct timespec ctime {};
};

class workerMaterial {
 public:
  workerMaterial() = default;
  workerMaterial(workerMaterial&&) noexcept = default;
  workerMaterial& operator=(workerMaterial&&) noexcept = default;
  ~workerMaterial();

  // Closes every held handle and forgets it; STREAM_CREDENTIAL_CUSTODY when any close failed,
  // after all were tried.
  Status close();
  // Every held object is still the one pinned, unchanged.
  Status Recheck() const;
  bool open() const { return !held.empty(); }

  std::vector<durable::UniqueFd> held;  // the folder, then the four files in table order
  std::vector<PinnedFacts> facts;       // of each held object
  std::string root;                     // the generation folder
  std::string sam;                      // the paths the library opens: the pinned descriptors'
  std::string cert;
  std::string key;
};

struct WorkerMaterialOptions {
  std::string data_root;  // the package's data root
  p2p::streamhost::GenerationPrincipals principals;
  std::function<Status()> worker_token;  // VerifyStreamWorkerServiceToken
  Clock* clock = &SystemClock();         // the time the certificate is judged at
};

// STREAM_CREDENTIAL_CUSTODY for every content or identity fault; a pin's own error as it is.
Result<workerMaterial> openWorkerMaterial(const WorkerMaterialOptions& options, const machineservice::Frame& binding);

// The custody test applied before each library step: the service secret policy, then the
// material's recheck.
Status checkWorkerSecretPolicy(const workerMaterial& material);

}  // namespace kiv::host::streamworker
