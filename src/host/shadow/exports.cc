// The library's exports, as the stream worker calls them: every argument and result is a
// pointer-sized integer, and the owner handle is the server's address.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "host/shadow/server.h"

namespace {

using kiv::host::shadow::Server;

// One server per process: prepare comes once.
std::mutex g_mu;
Server* g_server = nullptr;  // under g_mu; freed by a successful destroy
bool g_prepared = false;     // under g_mu

Server* Owner(uintptr_t owner) {
  std::lock_guard lock(g_mu);
  return owner != 0 && reinterpret_cast<Server*>(owner) == g_server ? g_server : nullptr;
}

std::string PathAt(uintptr_t address) {
  return address == 0 ? std::string() : std::string(reinterpret_cast<const char*>(address));
}

}  // namespace

#define KIV_SHADOW_EXPORT extern "C" __attribute__((visibility("default")))

KIV_SHADOW_EXPORT uintptr_t kiv_stream_worker_prepare(uintptr_t block) {
  kiv::host::shadow::Prepared prepared;
  if (!kiv::host::shadow::ParsePrepareBlock(reinterpret_cast<const std::byte*>(block), prepared)) return 0;
  std::lock_guard lock(g_mu);
  if (g_prepared) return 0;
  g_prepared = true;
  g_server = new Server(prepared);
  return reinterpret_cast<uintptr_t>(g_server);
}

KIV_SHADOW_EXPORT uintptr_t kiv_stream_worker_start(uintptr_t owner, uintptr_t root, uintptr_t sam, uintptr_t cert,
                                                    uintptr_t key) {
  Server* s = Owner(owner);
  return s != nullptr && s->Start(PathAt(root), PathAt(sam), PathAt(cert), PathAt(key)) ? 1 : 0;
}

KIV_SHADOW_EXPORT uintptr_t kiv_stream_worker_fence(uintptr_t owner) {
  if (Server* s = Owner(owner)) s->Fence();
  return 0;
}

KIV_SHADOW_EXPORT uintptr_t kiv_stream_worker_alive(uintptr_t owner) {
  Server* s = Owner(owner);
  return s != nullptr && s->Alive() ? 1 : 0;
}

KIV_SHADOW_EXPORT uintptr_t kiv_stream_worker_destroy(uintptr_t owner) {
  Server* s = Owner(owner);
  if (s == nullptr || !s->Destroy()) return 0;
  std::lock_guard lock(g_mu);
  g_server = nullptr;
  delete s;
  return 1;
}

KIV_SHADOW_EXPORT uintptr_t kiv_stream_worker_quiesce(uintptr_t owner) {
  Server* s = Owner(owner);
  return s != nullptr && s->Quiesce() ? 1 : 0;
}

KIV_SHADOW_EXPORT uintptr_t kiv_stream_worker_failure(uintptr_t owner) {
  Server* s = Owner(owner);
  return s != nullptr ? s->Failure() : 0;
}
