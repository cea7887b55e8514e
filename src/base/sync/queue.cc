#include "base/sync/queue.h"

namespace kiv::sync {

const Error& ErrQueueClosed() {
  static const Error err = Error::New("queue closed");
  return err;
}

}  // namespace kiv::sync
