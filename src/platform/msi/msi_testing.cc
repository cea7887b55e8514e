#include "platform/msi/msi_testing.h"

#include <libmsi.h>

// The installer library leaks a little of each database it creates; only the databases made here
// are excused, never what the reader does. The full stack is unwound so that the suppression can
// see these frames.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:MakeTableDatabase\nleak:MakeStreamDatabase\nleak:MakeTextDatabase\n";
}
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace kiv::platform::testing {

namespace {

Error LibraryError(const std::string& what, GError* error) {
  Error e = Error::New(what + ": " + (error ? error->message : "failed"));
  if (error) g_error_free(error);
  return e;
}

Status Run(LibmsiDatabase* db, const std::string& sql, LibmsiRecord* params) {
  GError* error = nullptr;
  LibmsiQuery* q = libmsi_query_new(db, sql.c_str(), &error);
  if (q == nullptr) return Fail(LibraryError(sql, error));
  const bool ran = libmsi_query_execute(q, params, &error);
  libmsi_query_close(q, nullptr);
  g_object_unref(q);
  if (!ran) return Fail(LibraryError(sql, error));
  return Ok();
}

Result<LibmsiDatabase*> Create(const std::string& path) {
  GError* error = nullptr;
  LibmsiDatabase* db = libmsi_database_new(path.c_str(), LIBMSI_DB_FLAGS_CREATE, nullptr, &error);
  if (db == nullptr) return Fail(LibraryError("create " + path, error));
  return db;
}

Status Commit(LibmsiDatabase* db) {
  GError* error = nullptr;
  const bool done = libmsi_database_commit(db, &error);
  g_object_unref(db);
  if (!done) return Fail(LibraryError("commit", error));
  return Ok();
}

}  // namespace

Status MakeTableDatabase(const std::string& path, size_t rows, const std::optional<std::string>& value) {
  Result<LibmsiDatabase*> db = Create(path);
  if (!db) return Fail(db.error());
  Status s = Run(*db, "CREATE TABLE `T` (`Key` CHAR(72) NOT NULL, `Text` LONGCHAR PRIMARY KEY `Key`)", nullptr);
  for (size_t i = 0; s && i < rows; ++i) {
    LibmsiRecord* r = libmsi_record_new(2);
    libmsi_record_set_string(r, 1, ("k" + std::to_string(1000 + i)).c_str());
    if (value) libmsi_record_set_string(r, 2, value->c_str());
    s = Run(*db, "INSERT INTO `T` (`Key`, `Text`) VALUES (?, ?)", r);
    g_object_unref(r);
  }
  if (!s) {
    g_object_unref(*db);
    return s;
  }
  return Commit(*db);
}

Status MakeStreamDatabase(const std::string& path, const std::string& name, const std::string& file) {
  Result<LibmsiDatabase*> db = Create(path);
  if (!db) return Fail(db.error());
  LibmsiRecord* r = libmsi_record_new(2);
  libmsi_record_set_string(r, 1, name.c_str());
  Status s = libmsi_record_load_stream(r, 2, file.c_str()) ? Ok() : Fail(Error::New("load " + file));
  if (s) s = Run(*db, "INSERT INTO `_Streams` (`Name`, `Data`) VALUES (?, ?)", r);
  g_object_unref(r);
  if (!s) {
    g_object_unref(*db);
    return s;
  }
  return Commit(*db);
}

Status MakeTextDatabase(const std::string& path, const std::vector<TextTable>& tables) {
  Result<LibmsiDatabase*> db = Create(path);
  if (!db) return Fail(db.error());
  Status s = Ok();
  for (const TextTable& table : tables) {
    std::string create = "CREATE TABLE `" + table.name + "` (";
    std::string insert = "INSERT INTO `" + table.name + "` (";
    std::string keys, marks;
    for (size_t i = 0; i < table.columns.size(); ++i) {
      const std::string sep = i ? ", " : "";
      create += sep + "`" + table.columns[i] + "` CHAR(255)";
      insert += sep + "`" + table.columns[i] + "`";
      keys += sep + "`" + table.columns[i] + "`";
      marks += sep + "?";
    }
    create += " PRIMARY KEY " + keys + ")";
    insert += ") VALUES (" + marks + ")";
    if (s) s = Run(*db, create, nullptr);
    for (size_t r = 0; s && r < table.rows.size(); ++r) {
      LibmsiRecord* record = libmsi_record_new(static_cast<unsigned>(table.columns.size()));
      for (size_t i = 0; i < table.rows[r].size() && i < table.columns.size(); ++i) {
        if (!table.rows[r][i].empty()) libmsi_record_set_string(record, static_cast<unsigned>(i + 1), table.rows[r][i].c_str());
      }
      s = Run(*db, insert, record);
      g_object_unref(record);
    }
  }
  if (!s) {
    g_object_unref(*db);
    return s;
  }
  return Commit(*db);
}

}  // namespace kiv::platform::testing
