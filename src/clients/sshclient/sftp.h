// File transfer over the "sftp" subsystem of the final hop: the program's own SFTP version 3
// client, reading the server's stream through a packet guard that bounds every packet (256 KiB)
// and, for listings, the whole stream (4 MiB).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "clients/sshclient/sshclient.h"

namespace kiv::clients::sshclient {

struct FileEntry {
  std::string Name;
  int64_t Size = 0;
  bool Directory = false;
  uint32_t Mode = 0;  // permission and type bits as the server reports them
};

// Reads a server's SFTP stream for the client so that no read crosses a packet boundary,
// refusing a packet length of 0 or above 262,144 and, with a budget, packets beyond it.
class PacketGuard final : public Reader {
 public:
  // budget 0: none.
  PacketGuard(Reader& source, int64_t budget) : source_(source), budget_(budget), limited_(budget > 0) {}
  Result<size_t> Read(const Context& ctx, std::span<std::byte> buf) override;

 private:
  Reader& source_;
  std::byte header_[4]{};
  bool have_header_ = false;
  size_t header_offset_ = 0;
  uint32_t remaining_ = 0;
  int64_t budget_;
  bool limited_;
};

inline constexpr uint32_t kMaxServerPacket = 262144;
inline constexpr uint32_t kSftpChunk = 32768;
inline constexpr int kSftpInFlight = 4;

namespace internal {
struct FilesState;
// Appends the entries of a NAME reply's body (after its request id) to out, leaving out "."
// and ".."; fails with ErrSFTP on a malformed body or past max_entries in all.
Status DecodeNames(ByteView body, std::vector<FileEntry>& out, size_t max_entries);
}  // namespace internal

class Files {
 public:
  ~Files();
  // The entries of a directory ("." and ".." left out), at most 10,000, read within 15 s through
  // a handle of its own whose server packets may total 4 MiB.
  Result<std::vector<FileEntry>> List(const Context& ctx, std::string_view path);
  // Copies the remote file to w; a file longer than limit (1 .. 2^40) fails.
  Status Download(const Context& ctx, std::string_view path, Writer* w, int64_t limit);
  // Creates the remote file (it must not exist) with mode 0600 and copies r into it; a source
  // longer than limit fails. A failure removes the file only if this call created it.
  Status Upload(const Context& ctx, std::string_view path, Reader* r, int64_t limit);
  Status Close();

  explicit Files(std::shared_ptr<internal::FilesState> state);

 private:
  std::shared_ptr<internal::FilesState> state_;
};

// Opens a file-transfer handle on the client's final hop (budget 0: none).
Result<std::shared_ptr<Files>> OpenFiles(Client& client, const Context& ctx, int64_t budget);

}  // namespace kiv::clients::sshclient
