// Secret bytes: keys, derived secrets, passwords, decrypted plaintexts.
//
// A Secret owns its bytes in memory of its own (whole pages, locked with sodium_mlock where the
// system allows it; best effort). The bytes are wiped with sodium_memzero when the Secret is
// destroyed, assigned over, or wiped explicitly; a moved-from Secret is empty. Secrets are
// move-only: Clone() makes the rare copy that is really needed.
//
// Formatting a Secret (fmt or operator<<) gives "Secret{redacted}". Equality is a constant-time
// comparison of the bytes (lengths are not treated as secret).
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "base/bytes/bytes.h"
#include "base/secret/redacted.h"

namespace kiv {

class Secret {
 public:
  // An empty secret.
  Secret() noexcept = default;
  // A copy of `bytes` in secret memory. The caller still wipes its own copy.
  explicit Secret(ByteView bytes);
  // `size` random bytes from the system's secure generator.
  static Secret Random(std::size_t size);
  // `size` zero bytes, to be filled in place through Mutable() (so that the secret is never
  // written to ordinary memory first).
  static Secret Zeroed(std::size_t size);

  Secret(Secret&& other) noexcept;
  Secret& operator=(Secret&& other) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret();

  Secret Clone() const;

  ByteView View() const { return ByteView(data_, size_); }
  const std::byte* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<std::byte> Mutable() { return std::span<std::byte>(data_, size_); }

  // Whether the bytes are locked in memory (false when the system refused, or when empty).
  bool Locked() const { return locked_; }

  // Wipes and releases the bytes now; the secret becomes empty.
  void Wipe() noexcept;
  // Wipes the bytes and makes the secret `size` zero bytes in the memory it already holds, when
  // that is enough (true; it stays locked as it was); otherwise changes nothing (false). A buffer
  // about to be released is so used again without being unlocked and another locked.
  bool ReuseZeroed(std::size_t size) noexcept;

  // Constant-time comparison with other bytes of the same length.
  bool Equals(ByteView other) const;
  friend bool operator==(const Secret& a, const Secret& b) { return a.Equals(b.View()); }

  KIV_REDACTED(Secret)

 private:
  explicit Secret(std::size_t size);
  // Whole pages holding size bytes, copied from `from` when it is set, zeros after them.
  Secret(std::size_t size, const std::byte* from);

  std::byte* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  bool locked_ = false;
};

// Overwrites bytes held outside a Secret with zeros, in a way the compiler cannot drop.
void Wipe(std::span<std::byte> bytes) noexcept;
void Wipe(Bytes& bytes) noexcept;
void Wipe(std::string& text) noexcept;

namespace detail {
// Initialises libsodium once (thread safe); every user of libsodium calls it first.
void EnsureSodium();

// Test hook: called with a secret's whole buffer after it was wiped and just before it is
// released. Null (the default) disables it.
using SecretReleaseObserver = void (*)(ByteView wiped);
void SetSecretReleaseObserverForTest(SecretReleaseObserver observer);
}  // namespace detail

}  // namespace kiv
