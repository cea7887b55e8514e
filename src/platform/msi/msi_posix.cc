#include "platform/msi/msi.h"

#include <libmsi.h>

namespace kiv::platform {

const Error& ErrMsiRefused() {
  static const Error e = Error::New("installer database refused");
  return e;
}

namespace {

// Owns one reference of an object of the library.
template <typename T>
struct GRef {
  T* p = nullptr;
  explicit GRef(T* object) : p(object) {}
  GRef(const GRef&) = delete;
  GRef& operator=(const GRef&) = delete;
  ~GRef() {
    if (p != nullptr) g_object_unref(p);
  }
};

struct GErrorOwner {
  GError* e = nullptr;
  ~GErrorOwner() {
    if (e != nullptr) g_error_free(e);
  }
};

// Runs the query on the database and hands its executed view to `use`; the view is closed after.
Status WithView(LibmsiDatabase* db, std::string_view query, const std::function<Status(LibmsiQuery*)>& use) {
  GErrorOwner error;
  const std::string text(query);
  GRef<LibmsiQuery> view(libmsi_query_new(db, text.c_str(), &error.e));
  if (view.p == nullptr || error.e != nullptr) return Fail(ErrMsiRefused());
  if (!libmsi_query_execute(view.p, nullptr, &error.e) || error.e != nullptr) return Fail(ErrMsiRefused());
  Status result = use(view.p);
  (void)libmsi_query_close(view.p, nullptr);
  return result;
}

}  // namespace

struct MsiDatabase::Handle {
  LibmsiDatabase* db = nullptr;
  ~Handle() {
    if (db != nullptr) g_object_unref(db);
  }
};

MsiDatabase::MsiDatabase(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
MsiDatabase::MsiDatabase(MsiDatabase&&) noexcept = default;
MsiDatabase& MsiDatabase::operator=(MsiDatabase&&) noexcept = default;
MsiDatabase::~MsiDatabase() = default;

Result<MsiDatabase> MsiDatabase::Open(const std::string& path) {
  GErrorOwner error;
  auto handle = std::make_unique<Handle>();
  handle->db = libmsi_database_new(path.c_str(), LIBMSI_DB_FLAGS_READONLY, nullptr, &error.e);
  if (handle->db == nullptr || error.e != nullptr) return Fail(ErrMsiRefused());
  return MsiDatabase(std::move(handle));
}

std::optional<size_t> Utf16Units(std::string_view utf8) {
  if (!g_utf8_validate(utf8.data(), static_cast<gssize>(utf8.size()), nullptr)) return std::nullopt;
  size_t units = 0;
  for (char ch : utf8) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte
    units += c >= 0xF0 ? 2 : 1;        // beyond the basic plane: a surrogate pair
  }
  return units;
}

Result<std::vector<std::vector<std::string>>> MsiDatabase::Rows(std::string_view query, size_t columns) const {
  if (!handle_ || handle_->db == nullptr) return Fail(ErrMsiRefused());
  std::vector<std::vector<std::string>> rows;
  Status read = WithView(handle_->db, query, [&](LibmsiQuery* view) -> Status {
    for (;;) {
      GErrorOwner error;
      GRef<LibmsiRecord> record(libmsi_query_fetch(view, &error.e));
      if (record.p == nullptr) return error.e != nullptr ? Fail(ErrMsiRefused()) : Ok();
      if (rows.size() == kMsiRowLimit) return Fail(ErrMsiRefused());
      if (libmsi_record_get_field_count(record.p) < columns) return Fail(ErrMsiRefused());
      std::vector<std::string> row;
      row.reserve(columns);
      for (size_t column = 1; column <= columns; ++column) {
        const auto field = static_cast<guint>(column);
        if (libmsi_record_is_null(record.p, field)) {
          row.emplace_back();
          continue;
        }
        gchar* value = libmsi_record_get_string(record.p, field);
        if (value == nullptr) return Fail(ErrMsiRefused());
        std::string copy(value);
        g_free(value);
        std::optional<size_t> units = Utf16Units(copy);
        if (!units || *units > kMsiValueLimit) return Fail(ErrMsiRefused());
        row.push_back(std::move(copy));
      }
      rows.push_back(std::move(row));
    }
  });
  if (!read) return Fail(read.error());
  return rows;
}

Status MsiDatabase::ReadStream(std::string_view query, size_t chunk, uint64_t limit,
                               const std::function<Status()>& before_read,
                               const std::function<Status(ByteView)>& sink) const {
  if (!handle_ || handle_->db == nullptr || chunk == 0) return Fail(ErrMsiRefused());
  return WithView(handle_->db, query, [&](LibmsiQuery* view) -> Status {
    GErrorOwner error;
    GRef<LibmsiRecord> record(libmsi_query_fetch(view, &error.e));
    if (record.p == nullptr || error.e != nullptr) return Fail(ErrMsiRefused());
    GRef<GInputStream> stream(libmsi_record_get_stream(record.p, 1));
    if (stream.p == nullptr) return Fail(ErrMsiRefused());
    std::vector<std::byte> buffer(chunk);
    uint64_t total = 0;
    for (;;) {
      if (before_read) {
        if (Status s = before_read(); !s) return s;
      }
      gssize n = g_input_stream_read(stream.p, buffer.data(), buffer.size(), nullptr, &error.e);
      if (n < 0 || error.e != nullptr) return Fail(ErrMsiRefused());
      if (n == 0) return Ok();
      total += static_cast<uint64_t>(n);
      if (total > limit) return Fail(ErrMsiRefused());
      if (Status s = sink(ByteView(buffer.data(), static_cast<size_t>(n))); !s) return s;
    }
  });
}

}  // namespace kiv::platform
