// The installer database of a Windows Installer package, read without installing it: the table
// queries a package check needs, bounded in rows and value length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/error/error.h"

namespace kiv::platform {

// "installer database refused": the database would not open, a query failed, or a limit was
// passed.
const Error& ErrMsiRefused();

// At most this many rows from one query; one more refuses.
inline constexpr size_t kMsiRowLimit = 512;
// At most this many UTF-16 units in one column value.
inline constexpr size_t kMsiValueLimit = 131072;

class MsiDatabase {
 public:
  // Opens the database at path read-only; ErrMsiRefused for anything that is not one.
  static Result<MsiDatabase> Open(const std::string& path);

  MsiDatabase(MsiDatabase&&) noexcept;
  MsiDatabase& operator=(MsiDatabase&&) noexcept;
  ~MsiDatabase();

  // The rows of the query, each the text of its first `columns` columns (a null value reads as
  // the empty text). ErrMsiRefused when the query fails, for a 513th row, for a row with fewer
  // columns and for a value longer than 131,072 UTF-16 units.
  Result<std::vector<std::vector<std::string>>> Rows(std::string_view query, size_t columns) const;

  // Reads the first field of the query's one row as a stream, `chunk` bytes at a time, handing
  // each piece to `sink` until a read gives none. `before_read` runs before each read and its
  // error ends the copy as it is, as does the sink's; a query or read failure, no row, or more
  // than `limit` bytes is ErrMsiRefused.
  Status ReadStream(std::string_view query, size_t chunk, uint64_t limit, const std::function<Status()>& before_read,
                    const std::function<Status(ByteView)>& sink) const;

 private:
  struct Handle;
  explicit MsiDatabase(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

// The number of UTF-16 units the UTF-8 text takes; none for text that is no UTF-8.
std::optional<size_t> Utf16Units(std::string_view utf8);

}  // namespace kiv::platform
