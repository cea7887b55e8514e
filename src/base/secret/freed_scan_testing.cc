#include "base/secret/freed_scan_testing.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace kiv::testing {
namespace {

// The scan's state lives in fixed storage: the allocator may not allocate.
constexpr std::size_t kMaxGrams = FreedMemoryScan::kMaxSecret - FreedMemoryScan::kWindow + 1;
constexpr std::size_t kMaxSizes = 32;

uint64_t g_grams[kMaxGrams];  // every window of the secret, sorted
std::size_t g_gram_count = 0;
bool g_first_byte[256];       // the bytes a window can start with
std::atomic<bool> g_active{false};
bool g_masked = false;        // windows of byte differences four apart (see Masked)
std::atomic<std::size_t> g_hits{0};
std::size_t g_sizes[kMaxSizes];

// A run masked by any repeating four-byte key: the differences of bytes four apart do not
// depend on the key.
bool HoldsMaskedSecret(const unsigned char* p, std::size_t n) {
  if (n < FreedMemoryScan::kWindow + 4) return false;
  for (std::size_t i = 0; i + FreedMemoryScan::kWindow + 4 <= n; ++i) {
    uint64_t a, b;
    std::memcpy(&a, p + i, sizeof a);
    std::memcpy(&b, p + i + 4, sizeof b);
    if (std::binary_search(g_grams, g_grams + g_gram_count, a ^ b)) return true;
  }
  return false;
}

bool HoldsSecret(const unsigned char* p, std::size_t n) {
  if (g_masked) return HoldsMaskedSecret(p, n);
  if (n < FreedMemoryScan::kWindow) return false;
  for (std::size_t i = 0; i + FreedMemoryScan::kWindow <= n; ++i) {
    if (!g_first_byte[p[i]]) continue;
    uint64_t w;
    std::memcpy(&w, p + i, sizeof w);
    if (std::binary_search(g_grams, g_grams + g_gram_count, w)) return true;
  }
  return false;
}

void Scan(void* p, std::size_t n) {
  if (p == nullptr || !g_active.load(std::memory_order_acquire)) return;
  if (!HoldsSecret(static_cast<const unsigned char*>(p), n)) return;
  std::size_t k = g_hits.fetch_add(1, std::memory_order_relaxed);
  if (k < kMaxSizes) g_sizes[k] = n;
}

void* Allocate(std::size_t n, std::size_t align) {
  if (n == 0) n = 1;
  while (true) {
    void* p = nullptr;
    if (align <= alignof(std::max_align_t)) {
      p = std::malloc(n);
    } else if (::posix_memalign(&p, std::max(align, sizeof(void*)), n) != 0) {
      p = nullptr;
    }
    if (p != nullptr) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* AllocateNoThrow(std::size_t n, std::size_t align) noexcept {
  try {
    return Allocate(n, align);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// The whole block as the allocator knows it (under a sanitizer exactly the size asked for).
void Release(void* p) noexcept {
  if (p == nullptr) return;
  Scan(p, ::malloc_usable_size(p));
  std::free(p);
}

// A sized release knows the size that was asked for.
void ReleaseSized(void* p, std::size_t n) noexcept {
  if (p == nullptr) return;
  Scan(p, n);
  std::free(p);
}

}  // namespace

FreedMemoryScan::FreedMemoryScan(ByteView secret, Form form) {
  if (g_active.load() || secret.size() < kWindow || secret.size() > kMaxSecret) std::abort();
  if (form == Form::kMasked && secret.size() < kWindow + 4) std::abort();
  const auto* s = reinterpret_cast<const unsigned char*>(secret.data());
  g_masked = form == Form::kMasked;
  g_gram_count = secret.size() - kWindow + 1 - (g_masked ? 4 : 0);
  std::fill(std::begin(g_first_byte), std::end(g_first_byte), false);
  for (std::size_t i = 0; i < g_gram_count; ++i) {
    std::memcpy(&g_grams[i], s + i, sizeof(uint64_t));
    if (g_masked) {
      uint64_t later;
      std::memcpy(&later, s + i + 4, sizeof later);
      g_grams[i] ^= later;
    }
    g_first_byte[s[i]] = true;
  }
  std::sort(g_grams, g_grams + g_gram_count);
  g_hits.store(0);
  g_active.store(true, std::memory_order_release);
}

FreedMemoryScan::~FreedMemoryScan() { g_active.store(false, std::memory_order_release); }

std::size_t FreedMemoryScan::Hits() const { return g_hits.load(); }

void FreedMemoryScan::ScanBlock(void* p, std::size_t n) { Scan(p, n); }

std::string FreedMemoryScan::Report() const {
  std::size_t hits = g_hits.load();
  std::string out = std::to_string(hits) + " freed block(s) held the secret";
  if (hits == 0) return out;
  out += "; sizes:";
  for (std::size_t i = 0; i < std::min(hits, kMaxSizes); ++i) out += " " + std::to_string(g_sizes[i]);
  return out;
}

ForkedPeer::ForkedPeer(const std::function<void(int out)>& serve) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  pid_ = ::fork();
  if (pid_ < 0) std::abort();
  if (pid_ == 0) {
    ::close(fds[0]);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    serve(fds[1]);
    ::_exit(0);
  }
  ::close(fds[1]);
  in_ = fds[0];
}

ForkedPeer::~ForkedPeer() {
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  ::close(in_);
}

std::string ForkedPeer::ReadLine() {
  std::string line;
  for (;;) {
    pollfd p{in_, POLLIN, 0};
    if (::poll(&p, 1, 30'000) <= 0) return {};
    char c;
    if (::read(in_, &c, 1) != 1) return {};
    if (c == '\n') return line;
    line.push_back(c);
  }
}

void ForkedPeer::WriteLine(int out, const std::string& line) {
  std::string text = line + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(out, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace kiv::testing

// ---- the replaced global allocator ----

using kiv::testing::Allocate;
using kiv::testing::AllocateNoThrow;
using kiv::testing::Release;
using kiv::testing::ReleaseSized;

constexpr std::size_t kPlain = 0;

void* operator new(std::size_t n) { return Allocate(n, kPlain); }
void* operator new[](std::size_t n) { return Allocate(n, kPlain); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return AllocateNoThrow(n, kPlain); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return AllocateNoThrow(n, kPlain); }
void* operator new(std::size_t n, std::align_val_t a) { return Allocate(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return Allocate(n, static_cast<std::size_t>(a)); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return AllocateNoThrow(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return AllocateNoThrow(n, static_cast<std::size_t>(a));
}

void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete(void* p, std::size_t n) noexcept { ReleaseSized(p, n); }
void operator delete[](void* p, std::size_t n) noexcept { ReleaseSized(p, n); }
void operator delete(void* p, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { Release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { Release(p); }
void operator delete(void* p, std::size_t n, std::align_val_t) noexcept { ReleaseSized(p, n); }
void operator delete[](void* p, std::size_t n, std::align_val_t) noexcept { ReleaseSized(p, n); }
