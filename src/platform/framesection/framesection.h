// A shared memory section that one side writes and others only read: the stream agent's frame
// section.
//
// The section is an anonymous memory file (memfd) sized once at creation and sealed at once
// against growing and shrinking, so no holder can make a mapping of it fault. A read-only
// descriptor alone would not keep a reader out: a memory file is made with mode 0777, and
// /proc/self/fd/N reopens it with any access its mode allows. So the writers' access is fixed
// in two steps:
//   1. The broker and the agent map the section writable while it is still open to writing (the
//      broker's mapping is the one it wipes the section through at retirement).
//   2. The broker then seals it against future writes (F_SEAL_FUTURE_WRITE): the mappings made
//      so far keep writing, but no new writable mapping and no write() can be made through any
//      descriptor. It sets the file's mode to 0600 owned by root, so a reopen through /proc is
//      refused to every other account as well.
// Only after that does the broker hand a reader (the stream worker, under its own service
// account) a read-only descriptor, over a pipe message's attachments (platform/pipe/handles.h).
// ReadOnlyDescriptor refuses before step 2.
//
// The section's first 4 bytes are a sequence lock (SeqlockBegin ... SeqlockRead): the writer
// makes the counter odd, writes the content, then makes it even; a reader copies only while the
// counter is even and non-zero and unchanged across the copy.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "base/durable/durable.h"
#include "base/error/error.h"

namespace kiv::platform {

// A mapping of a section, unmapped on destruction.
class SectionMapping {
 public:
  SectionMapping() = default;
  SectionMapping(SectionMapping&& other) noexcept;
  SectionMapping& operator=(SectionMapping&& other) noexcept;
  SectionMapping(const SectionMapping&) = delete;
  SectionMapping& operator=(const SectionMapping&) = delete;
  ~SectionMapping();

  // Maps `size` bytes of the section behind fd: shared, readable, and writable when asked.
  static Result<SectionMapping> Map(int fd, size_t size, bool writable);

  bool valid() const { return data_ != nullptr; }
  bool writable() const { return writable_; }
  std::byte* data() const { return data_; }
  size_t size() const { return size_; }
  std::span<std::byte> bytes() const { return {data_, size_}; }
  // Unmaps now (idempotent).
  Status Unmap();

 private:
  SectionMapping(std::byte* data, size_t size, bool writable) : data_(data), size_(size), writable_(writable) {}
  std::byte* data_ = nullptr;
  size_t size_ = 0;
  bool writable_ = false;
};

class FrameSection {
 public:
  // A zero-filled section of exactly `size` bytes (size > 0), sealed against growing and
  // shrinking, its descriptor close-on-exec.
  static Result<FrameSection> Create(size_t size);

  FrameSection(FrameSection&&) noexcept = default;
  FrameSection& operator=(FrameSection&&) noexcept = default;
  FrameSection(const FrameSection&) = delete;
  FrameSection& operator=(const FrameSection&) = delete;

  // The section's read-write descriptor (the creator's; what the launcher places in the agent).
  int fd() const { return fd_.get(); }
  size_t size() const { return size_; }
  bool valid() const { return fd_.valid(); }

  // A writable mapping; fails once the section is sealed for writing.
  Result<SectionMapping> MapWritable() const;
  Result<SectionMapping> MapReadOnly() const;

  // Step 2 above: F_SEAL_FUTURE_WRITE, then mode 0600 owned by root. Idempotent.
  Status SealForReaders();
  bool sealed_for_readers() const { return sealed_; }

  // A new read-only descriptor of the section (close-on-exec) to hand a reader; refused until
  // SealForReaders has succeeded.
  Result<durable::UniqueFd> ReadOnlyDescriptor() const;

  // Closes the creator's descriptor (mappings and other descriptors stay valid).
  Status Close();

 private:
  FrameSection(durable::UniqueFd fd, size_t size) : fd_(std::move(fd)), size_(size) {}
  durable::UniqueFd fd_;
  size_t size_ = 0;
  bool sealed_ = false;
};

// The seals a section's descriptor reports (F_GET_SEALS).
Result<int> SectionSeals(int fd);

// The sequence lock in the first 4 bytes of a mapping (4-byte aligned). The writer, alone:
//   SeqlockBegin(m, odd) ... writes ... SeqlockEnd(m, even).
// Blanking: SeqlockBegin(m, 1), zero the rest, SeqlockEnd(m, 0).
void SeqlockBegin(std::span<std::byte> section, uint32_t odd);
void SeqlockEnd(std::span<std::byte> section, uint32_t even);
uint32_t SeqlockCounter(std::span<const std::byte> section);

// What a reader's attempt found.
enum class SeqlockReadResult {
  kCopied,   // the copy is of one complete publication, with the counter `counter`
  kEmpty,    // the counter was 0: nothing published
  kWriting,  // a publication was in progress (odd counter, or it changed during the copy)
};
// Runs copy() between two reads of the counter; kCopied only when both read the same even,
// non-zero value. copy may see a torn frame on the other results and must not act on it.
SeqlockReadResult SeqlockRead(std::span<const std::byte> section, const std::function<void()>& copy,
                              uint32_t* counter = nullptr);

}  // namespace kiv::platform
