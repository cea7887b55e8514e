// Text that may be secret (a bearer token, a relay credential, a message that carries one) where
// a copyable text value is needed, as in records that are decoded, copied and compared.
//
// A SecretText keeps its text in blocks that are wiped before they go back to the allocator,
// whether outgrown, assigned over or freed, and it wipes the room inside the object itself (a
// short text's inline buffer) when it is destroyed, assigned over or moved from. What it never
// sees is the caller's: build one from a view or literal rather than from a temporary string,
// and wipe any copy taken out of it. It formats (fmt, operator<<) as "SecretText{redacted}".
//
// WipingAllocator is the allocator beneath it, for containers and buffers that carry such text.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/secret/redacted.h"
#include "base/secret/secret.h"

namespace kiv {

// std::allocator whose every block is wiped before it is freed.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    Wipe(std::span<std::byte>(reinterpret_cast<std::byte*>(p), n * sizeof(T)));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

class SecretText {
 public:
  using Storage = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

  SecretText() = default;
  // Implicit: records are written with texts (`hello.Token = token;`).
  SecretText(std::string_view text) : text_(text.data(), text.size()) {}
  SecretText(const char* text) : SecretText(std::string_view(text)) {}
  SecretText(const std::string& text) : SecretText(std::string_view(text)) {}

  SecretText(const SecretText& other) : text_(other.text_) {}
  SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { other.Wipe(); }
  SecretText& operator=(const SecretText& other) {
    if (this != &other) {
      Wipe();
      text_ = other.text_;
    }
    return *this;
  }
  SecretText& operator=(SecretText&& other) noexcept {
    if (this != &other) {
      Wipe();
      text_ = std::move(other.text_);
      other.Wipe();
    }
    return *this;
  }
  ~SecretText() { Wipe(); }

  std::string_view view() const { return std::string_view(text_.data(), text_.size()); }
  operator std::string_view() const { return view(); }
  const char* data() const { return text_.data(); }
  char* data() { return text_.data(); }
  std::size_t size() const { return text_.size(); }
  bool empty() const { return text_.empty(); }
  char operator[](std::size_t i) const { return text_[i]; }
  // Grows (room filled with zeros) or shrinks the text; outgrown blocks are wiped.
  void resize(std::size_t n) { text_.resize(n); }

  // Overwrites the whole room with zeros; the text becomes empty (its block stays).
  void Wipe() noexcept {
    text_.resize(text_.capacity());
    kiv::Wipe(std::span<std::byte>(reinterpret_cast<std::byte*>(text_.data()), text_.size()));
    text_.clear();
  }

  friend bool operator==(const SecretText& a, const SecretText& b) { return a.view() == b.view(); }
  friend bool operator==(const SecretText& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const SecretText& a, const std::string& b) { return a.view() == b; }
  friend bool operator==(const SecretText& a, const char* b) { return a.view() == b; }

  KIV_REDACTED(SecretText)

 private:
  Storage text_;
};

// The same as text.Wipe(), beside the Wipe of plain texts and bytes.
inline void Wipe(SecretText& text) noexcept { text.Wipe(); }

}  // namespace kiv
