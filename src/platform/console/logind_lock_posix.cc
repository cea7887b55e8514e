#include "platform/console/logind_lock.h"

#include <gio/gio.h>

#include <memory>

namespace kiv::platform {
namespace {

constexpr const char* kLoginName = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManagerInterface = "org.freedesktop.login1.Manager";
constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";
// How long closing a connection we opened may take before it is left to end on its own.
constexpr gint64 kCloseBackstopMicros = 1000 * 1000;

struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct GVariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, GVariantUnref>;

gint RemainingMillis(gint64 deadline) {
  const gint64 left = deadline - g_get_monotonic_time();
  return left <= 0 ? 0 : static_cast<gint>((left + 999) / 1000);
}

// Runs one iteration of `context`, woken at `deadline` at the latest.
void IterateUntil(GMainContext* context, gint64 deadline) {
  GSource* wake = g_timeout_source_new(static_cast<guint>(RemainingMillis(deadline)));
  g_source_set_callback(wake, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
  g_source_attach(wake, context);
  g_main_context_iteration(context, TRUE);
  g_source_destroy(wake);
  g_source_unref(wake);
}

// One read on a main context of its own, pushed as the thread's default for the read's whole
// life: the connection attempt reports to it, and the connection emits its "closed" signal on it,
// so nothing of the read is left queued on a context nobody runs.
class BusRead {
 public:
  BusRead() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
  ~BusRead() {
    if (connection_ != nullptr) Close();
    g_main_context_pop_thread_default(context_);
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_unref(context_);
  }
  BusRead(const BusRead&) = delete;
  BusRead& operator=(const BusRead&) = delete;

  // Connects and says hello to the bus at `address`. The attempt runs on a GLib worker thread; at
  // the deadline it is cancelled (which ends a wait on a silent peer) and its end awaited.
  bool Connect(const std::string& address, gint64 deadline) {
    std::unique_ptr<GCancellable, GObjectUnref> cancel(g_cancellable_new());
    struct Attempt {
      bool done = false;
      GDBusConnection* connection = nullptr;
    } attempt;
    g_dbus_connection_new_for_address(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancel.get(),
        [](GObject*, GAsyncResult* result, gpointer data) {
          auto* a = static_cast<Attempt*>(data);
          a->connection = g_dbus_connection_new_for_address_finish(result, nullptr);
          a->done = true;
        },
        &attempt);
    while (!attempt.done && RemainingMillis(deadline) > 0) IterateUntil(context_, deadline);
    if (!attempt.done) {
      g_cancellable_cancel(cancel.get());
      while (!attempt.done) g_main_context_iteration(context_, TRUE);
    }
    connection_ = attempt.connection;
    return connection_ != nullptr && RemainingMillis(deadline) > 0;
  }

  // A method call answered within the deadline, or null. A login manager that is not running is
  // not started for the call: the read answers unknown at once instead of waiting for it.
  Variant Call(const char* path, const char* interface, const char* method, GVariant* args,
               const GVariantType* reply, gint64 deadline) {
    const gint timeout = RemainingMillis(deadline);
    if (timeout == 0) {
      g_variant_unref(g_variant_ref_sink(args));
      return nullptr;
    }
    return Variant(g_dbus_connection_call_sync(connection_, kLoginName, path, interface, method, args, reply,
                                               G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout, nullptr, nullptr));
  }

 private:
  void Close() {
    bool closed = false;
    const gulong handler = g_signal_connect(
        connection_, "closed",
        G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer data) { *static_cast<bool*>(data) = true; }),
        &closed);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    const gint64 backstop = g_get_monotonic_time() + kCloseBackstopMicros;
    while (!closed && RemainingMillis(backstop) > 0) IterateUntil(context_, backstop);
    g_signal_handler_disconnect(connection_, handler);
    g_object_unref(connection_);
    connection_ = nullptr;
  }

  GMainContext* context_;
  GDBusConnection* connection_ = nullptr;
};

}  // namespace

std::string UnixBusAddress(std::string_view path) {
  const std::string value(path);
  gchar* escaped = g_dbus_address_escape_value(value.c_str());
  std::string address = std::string("unix:path=") + escaped;
  g_free(escaped);
  return address;
}

SessionLock LogindLockSource::Read(std::string_view session_id) const {
  const gint64 deadline =
      g_get_monotonic_time() + std::chrono::duration_cast<std::chrono::microseconds>(kLockReadTimeout).count();
  BusRead read;
  if (!read.Connect(address_, deadline)) return SessionLock::kUnknown;

  const std::string id(session_id);
  Variant path = read.Call(kManagerPath, kManagerInterface, "GetSession", g_variant_new("(s)", id.c_str()),
                           G_VARIANT_TYPE("(o)"), deadline);
  if (!path) return SessionLock::kUnknown;  // no such session, or no answer in time
  const gchar* object = nullptr;
  g_variant_get(path.get(), "(&o)", &object);

  Variant value = read.Call(object, "org.freedesktop.DBus.Properties", "Get",
                            g_variant_new("(ss)", kSessionInterface, "LockedHint"), G_VARIANT_TYPE("(v)"), deadline);
  if (!value) return SessionLock::kUnknown;
  GVariant* inner = nullptr;
  g_variant_get(value.get(), "(v)", &inner);
  Variant hint(inner);
  if (!g_variant_is_of_type(hint.get(), G_VARIANT_TYPE_BOOLEAN)) return SessionLock::kUnknown;
  return g_variant_get_boolean(hint.get()) ? SessionLock::kLocked : SessionLock::kUnlocked;
}

}  // namespace kiv::platform
