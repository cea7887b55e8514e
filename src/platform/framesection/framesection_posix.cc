#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "platform/framesection/framesection.h"
#include "platform/winerror/winerror.h"

#ifndef F_SEAL_FUTURE_WRITE
#define F_SEAL_FUTURE_WRITE 0x0010
#endif

namespace kiv::platform {

SectionMapping::SectionMapping(SectionMapping&& other) noexcept
    : data_(other.data_), size_(other.size_), writable_(other.writable_) {
  other.data_ = nullptr;
  other.size_ = 0;
}

SectionMapping& SectionMapping::operator=(SectionMapping&& other) noexcept {
  if (this != &other) {
    (void)Unmap();
    data_ = other.data_;
    size_ = other.size_;
    writable_ = other.writable_;
    other.data_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

SectionMapping::~SectionMapping() { (void)Unmap(); }

Result<SectionMapping> SectionMapping::Map(int fd, size_t size, bool writable) {
  if (fd < 0 || size == 0) return Fail(WinError("section map", kErrorInvalidParameter));
  void* p = ::mmap(nullptr, size, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return Fail(ErrnoError("section map", errno));
  return SectionMapping(static_cast<std::byte*>(p), size, writable);
}

Status SectionMapping::Unmap() {
  if (data_ == nullptr) return Ok();
  int rc = ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
  if (rc != 0) return Fail(ErrnoError("section unmap", errno));
  return Ok();
}

Result<FrameSection> FrameSection::Create(size_t size) {
  if (size == 0 || size > size_t(INT64_MAX)) return Fail(WinError("section create", kErrorInvalidParameter));
  durable::UniqueFd fd(::memfd_create("kiv-frame-section", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd.valid()) return Fail(ErrnoError("section create", errno));
  if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) return Fail(ErrnoError("section size", errno));
  if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_GROW | F_SEAL_SHRINK) != 0) return Fail(ErrnoError("section seal", errno));
  return FrameSection(std::move(fd), size);
}

Result<SectionMapping> FrameSection::MapWritable() const { return SectionMapping::Map(fd_.get(), size_, true); }
Result<SectionMapping> FrameSection::MapReadOnly() const { return SectionMapping::Map(fd_.get(), size_, false); }

Status FrameSection::SealForReaders() {
  if (!fd_.valid()) return Fail(WinError("section seal", kErrorInvalidHandle));
  if (sealed_) return Ok();
  // Future writes first: from here on only the mappings already made can write.
  if (::fcntl(fd_.get(), F_ADD_SEALS, F_SEAL_FUTURE_WRITE | F_SEAL_SEAL) != 0) {
    return Fail(ErrnoError("section seal", errno));
  }
  if (::fchown(fd_.get(), 0, 0) != 0) return Fail(ErrnoError("section owner", errno));
  if (::fchmod(fd_.get(), 0600) != 0) return Fail(ErrnoError("section mode", errno));
  struct stat st;
  if (::fstat(fd_.get(), &st) != 0) return Fail(ErrnoError("section mode", errno));
  if ((st.st_mode & 07777) != 0600 || st.st_uid != 0 || st.st_gid != 0) {
    return Fail(WinError("section mode", kErrorAccessDenied));
  }
  sealed_ = true;
  return Ok();
}

Result<durable::UniqueFd> FrameSection::ReadOnlyDescriptor() const {
  if (!fd_.valid()) return Fail(WinError("section descriptor", kErrorInvalidHandle));
  if (!sealed_) return Fail(WinError("section descriptor", kErrorAccessDenied));
  // A new open file description, read-only, of the same memory file.
  std::string path = fmt::format("/proc/self/fd/{}", fd_.get());
  durable::UniqueFd ro(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!ro.valid()) return Fail(ErrnoError("section descriptor", errno));
  struct stat a, b;
  if (::fstat(fd_.get(), &a) != 0 || ::fstat(ro.get(), &b) != 0) return Fail(ErrnoError("section descriptor", errno));
  if (a.st_dev != b.st_dev || a.st_ino != b.st_ino) return Fail(WinError("section descriptor", kErrorAccessDenied));
  return ro;
}

Status FrameSection::Close() {
  if (!fd_.valid()) return Ok();
  int fd = fd_.Release();
  if (::close(fd) != 0) return Fail(ErrnoError("section close", errno));
  return Ok();
}

Result<int> SectionSeals(int fd) {
  int seals = ::fcntl(fd, F_GET_SEALS);
  if (seals < 0) return Fail(ErrnoError("section seals", errno));
  return seals;
}

namespace {
uint32_t* CounterOf(std::span<std::byte> section) { return reinterpret_cast<uint32_t*>(section.data()); }
const uint32_t* CounterOf(std::span<const std::byte> section) {
  return reinterpret_cast<const uint32_t*>(section.data());
}
}  // namespace

// ThreadSanitizer does not model fences; its builds order the counter with sequentially
// consistent operations instead (the fences' own guarantee is the weaker one).
#if defined(__SANITIZE_THREAD__)
#define KIV_SEQLOCK_FENCES 0
#else
#define KIV_SEQLOCK_FENCES 1
#endif

void SeqlockBegin(std::span<std::byte> section, uint32_t odd) {
#if KIV_SEQLOCK_FENCES
  __atomic_store_n(CounterOf(section), odd, __ATOMIC_RELAXED);
  // Nothing written after this point becomes visible before the odd counter.
  std::atomic_thread_fence(std::memory_order_release);
#else
  (void)__atomic_exchange_n(CounterOf(section), odd, __ATOMIC_SEQ_CST);
#endif
}

void SeqlockEnd(std::span<std::byte> section, uint32_t even) {
  __atomic_store_n(CounterOf(section), even, __ATOMIC_RELEASE);
}

uint32_t SeqlockCounter(std::span<const std::byte> section) {
  return __atomic_load_n(CounterOf(section), __ATOMIC_ACQUIRE);
}

SeqlockReadResult SeqlockRead(std::span<const std::byte> section, const std::function<void()>& copy,
                              uint32_t* counter) {
  uint32_t before = SeqlockCounter(section);
  if (before == 0) return SeqlockReadResult::kEmpty;
  if (before & 1u) return SeqlockReadResult::kWriting;
  copy();
#if KIV_SEQLOCK_FENCES
  // The copy's reads complete before the counter is read again.
  std::atomic_thread_fence(std::memory_order_acquire);
  uint32_t after = __atomic_load_n(CounterOf(section), __ATOMIC_RELAXED);
#else
  uint32_t after = __atomic_load_n(CounterOf(section), __ATOMIC_SEQ_CST);
#endif
  if (after != before) return SeqlockReadResult::kWriting;
  if (counter != nullptr) *counter = before;
  return SeqlockReadResult::kCopied;
}

}  // namespace kiv::platform
