#include "base/secret/secret.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <sodium.h>

namespace kiv {
namespace {

std::atomic<detail::SecretReleaseObserver> release_observer{nullptr};

std::size_t PageSize() {
  static const std::size_t page = [] {
    long n = sysconf(_SC_PAGESIZE);
    return n > 0 ? static_cast<std::size_t>(n) : std::size_t{4096};
  }();
  return page;
}

}  // namespace

namespace detail {

void EnsureSodium() {
  static const bool ready = [] {
    if (sodium_init() < 0) {
      // Without libsodium there is no secure random source; nothing can continue safely.
      std::fputs("libsodium failed to initialise\n", stderr);
      std::abort();
    }
    return true;
  }();
  (void)ready;
}

void SetSecretReleaseObserverForTest(SecretReleaseObserver observer) {
  release_observer.store(observer, std::memory_order_release);
}

}  // namespace detail

Secret::Secret(std::size_t size) : Secret(size, nullptr) {}

Secret::Secret(std::size_t size, const std::byte* from) {
  if (size == 0) return;
  detail::EnsureSodium();
  const std::size_t page = PageSize();
  // Whole pages of its own, so locking and unlocking never touches another object's memory.
  capacity_ = (size + page - 1) / page * page;
  void* p = std::aligned_alloc(page, capacity_);
  if (p == nullptr) throw std::bad_alloc();
  data_ = static_cast<std::byte*>(p);
  size_ = size;
  // Each byte written once: the copied bytes, then zeros to the end of the last page.
  if (from != nullptr) {
    std::memcpy(data_, from, size);
    sodium_memzero(data_ + size, capacity_ - size);
  } else {
    sodium_memzero(data_, capacity_);
  }
  locked_ = sodium_mlock(data_, capacity_) == 0;
}

Secret::Secret(ByteView bytes) : Secret(bytes.size(), bytes.data()) {}

Secret Secret::Random(std::size_t size) {
  Secret s(size);
  if (size > 0) randombytes_buf(s.data_, size);
  return s;
}

Secret Secret::Zeroed(std::size_t size) { return Secret(size); }

Secret::Secret(Secret&& other) noexcept
    : data_(other.data_), size_(other.size_), capacity_(other.capacity_), locked_(other.locked_) {
  other.data_ = nullptr;
  other.size_ = 0;
  other.capacity_ = 0;
  other.locked_ = false;
}

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    Wipe();
    data_ = other.data_;
    size_ = other.size_;
    capacity_ = other.capacity_;
    locked_ = other.locked_;
    other.data_ = nullptr;
    other.size_ = 0;
    other.capacity_ = 0;
    other.locked_ = false;
  }
  return *this;
}

Secret::~Secret() { Wipe(); }

Secret Secret::Clone() const { return Secret(View()); }

void Secret::Wipe() noexcept {
  if (data_ == nullptr) return;
  sodium_memzero(data_, capacity_);
  // Zeroed just above, so unlocked as sodium_munlock would without zeroing the pages again.
  if (locked_) {
#ifdef MADV_DODUMP
    madvise(data_, capacity_, MADV_DODUMP);
#endif
    munlock(data_, capacity_);
  }
  if (auto observer = release_observer.load(std::memory_order_acquire)) {
    observer(ByteView(data_, capacity_));
  }
  std::free(data_);
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
  locked_ = false;
}

bool Secret::ReuseZeroed(std::size_t size) noexcept {
  if (data_ == nullptr || size == 0 || size > capacity_) return false;
  sodium_memzero(data_, capacity_);
  size_ = size;
  return true;
}

bool Secret::Equals(ByteView other) const {
  if (other.size() != size_) return false;
  if (size_ == 0) return true;
  return sodium_memcmp(data_, other.data(), size_) == 0;
}

void Wipe(std::span<std::byte> bytes) noexcept {
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

void Wipe(Bytes& bytes) noexcept {
  // The whole allocation, not only the live part.
  bytes.resize(bytes.capacity());
  Wipe(std::span<std::byte>(bytes));
  bytes.clear();
}

void Wipe(std::string& text) noexcept {
  text.resize(text.capacity());
  if (!text.empty()) sodium_memzero(text.data(), text.size());
  text.clear();
}

}  // namespace kiv
