#include "cmd/kiv-host-session/shutdownwatch.h"

#include <gio/gio.h>

namespace kiv::cmd::session {

Result<std::unique_ptr<ShutdownWatch>> ShutdownWatch::Start(const std::string& address,
                                                            std::function<void()> on_query) {
  GError* err = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  if (bus == nullptr) {
    std::string why = err != nullptr ? err->message : "no bus";
    if (err != nullptr) g_error_free(err);
    return Fail(Error::New("shutdown watch: " + why));
  }
  std::unique_ptr<ShutdownWatch> watch(new ShutdownWatch());
  watch->bus_ = bus;
  watch->on_query_ = std::move(on_query);
  watch->subscription_ = g_dbus_connection_signal_subscribe(
      bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForShutdown",
      "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
         gpointer self) {
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
        gboolean start = FALSE;
        g_variant_get(parameters, "(b)", &start);
        if (start == TRUE) static_cast<ShutdownWatch*>(self)->on_query_();
      },
      watch.get(), nullptr);
  return watch;
}

ShutdownWatch::~ShutdownWatch() {
  if (subscription_ != 0) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
  if (bus_ != nullptr) {
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
}

}  // namespace kiv::cmd::session
