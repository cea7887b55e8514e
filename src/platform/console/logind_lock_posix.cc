#include "platform/console/logind_lock.h"

#include <gio/gio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

namespace kiv::platform {
namespace {

constexpr const char* kLoginName = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManagerInterface = "org.freedesktop.login1.Manager";
constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";
constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";

struct GVariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, GVariantUnref>;

gint64 Micros(std::chrono::milliseconds span) {
  return std::chrono::duration_cast<std::chrono::microseconds>(span).count();
}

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

// A cancellable whose wakeup descriptor is made now and kept for the cancellable's life: GIO's
// waits on it (a connection's authentication) use that one instead of making their own.
GCancellable* NewCancellable() {
  GCancellable* cancel = g_cancellable_new();
  GPollFD unused;
  g_cancellable_make_pollfd(cancel, &unused);
  return cancel;
}

// The result of one asynchronous step, shared by the read that waits for it and the step's
// callback: a step still running when its read gives up keeps its own share, and its result is
// released when it ends, in whichever later read then runs the context.
struct Outcome {
  Outcome() = default;
  Outcome(const Outcome&) = delete;
  Outcome& operator=(const Outcome&) = delete;
  ~Outcome() {
    if (result != nullptr) g_object_unref(result);
  }
  GAsyncResult* result = nullptr;
};
using OutcomeRef = std::shared_ptr<Outcome>;

void Ended(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<OutcomeRef> outcome(static_cast<OutcomeRef*>(data));
  (*outcome)->result = G_ASYNC_RESULT(g_object_ref(result));
}

// Iterates `context` until `outcome` has its result or `until` passes.
bool AwaitUntil(GMainContext* context, const Outcome& outcome, gint64 until) {
  while (outcome.result == nullptr && RemainingMillis(until) > 0) IterateUntil(context, until);
  return outcome.result != nullptr;
}

// What every read of the process uses, made once and kept for the process's life. GLib ends the
// process when it cannot make a wakeup descriptor (for a main context, or for a cancellable a
// wait uses), so reads make none: they are made here, while descriptors are plentiful, and a
// read at a full descriptor table fails only where GLib reports an error (the socket), which
// reads as unknown. (Only a read whose step outlived it, still holding the spare cancellable,
// leaves the next read to make a new one.) Reads take turns on the context.
struct ReadContext {
  // Whose turn it is: a read waits for it until its own deadline at most.
  std::mutex mu;
  std::condition_variable turn_ended;
  bool taken = false;

  GMainContext* context = nullptr;
  GCancellable* spare = nullptr;  // reset, with its wakeup; lent to one read at a time
};

ReadContext& Shared();

// One read's turn on the shared context, if it came by `due`.
class Turn {
 public:
  Turn(ReadContext& shared, std::chrono::steady_clock::time_point due) : shared_(shared) {
    std::unique_lock lock(shared_.mu);
    held_ = shared_.turn_ended.wait_until(lock, due, [&] { return !shared_.taken; });
    if (held_) shared_.taken = true;
  }
  ~Turn() {
    if (!held_) return;
    {
      std::lock_guard lock(shared_.mu);
      shared_.taken = false;
    }
    shared_.turn_ended.notify_one();
  }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

  bool held() const { return held_; }

 private:
  ReadContext& shared_;
  bool held_ = false;
};

// One read on the shared context, pushed as the thread's default for the read's whole life, so
// every step reports to it and the connection emits its "closed" notice on it. Each step is
// asynchronous: a synchronous call would make a context of its own.
class BusRead {
 public:
  // The read is answered by `deadline`; what it started ends by `deadline` + kLockReadSettle, or
  // is left to end on its own.
  BusRead(ReadContext& shared, gint64 deadline)
      : shared_(shared),
        deadline_(deadline),
        settle_(deadline + Micros(kLockReadSettle)),
        cancel_(shared.spare != nullptr ? std::exchange(shared.spare, nullptr) : NewCancellable()) {
    g_main_context_push_thread_default(shared_.context);
  }
  ~BusRead() {
    if (connection_ != nullptr) Close();
    // What the ended steps left queued (the "closed" notice) runs now rather than in the next read.
    while (RemainingMillis(settle_) > 0 && g_main_context_iteration(shared_.context, FALSE)) {
    }
    g_main_context_pop_thread_default(shared_.context);
    // A cancellable that a step still running holds stays with that step.
    if (settled_ && shared_.spare == nullptr) {
      g_cancellable_reset(cancel_);
      shared_.spare = cancel_;
    } else {
      g_object_unref(cancel_);
    }
  }
  BusRead(const BusRead&) = delete;
  BusRead& operator=(const BusRead&) = delete;

  // Connects to the bus at `address`, authenticates and says Hello: a message bus answers
  // nothing before its client's Hello, and sent here rather than by the connection's own set-up,
  // it keeps to the read's deadline.
  bool Connect(const std::string& address) {
    OutcomeRef made = Step([&](GCancellable* cancel, GAsyncReadyCallback done, gpointer data) {
      g_dbus_connection_new_for_address(address.c_str(), G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr,
                                        cancel, done, data);
    });
    if (!made) return false;
    connection_ = g_dbus_connection_new_for_address_finish(made->result, nullptr);
    if (connection_ == nullptr) return false;
    return Call(kBusName, kBusPath, kBusName, "Hello", nullptr, G_VARIANT_TYPE("(s)")) != nullptr;
  }

  // A connection over `stream` that authenticates nothing and says no Hello.
  bool Adopt(GIOStream* stream) {
    OutcomeRef made = Step([&](GCancellable* cancel, GAsyncReadyCallback done, gpointer data) {
      g_dbus_connection_new(stream, nullptr, G_DBUS_CONNECTION_FLAGS_NONE, nullptr, cancel, done, data);
    });
    if (made) connection_ = g_dbus_connection_new_finish(made->result, nullptr);
    return connection_ != nullptr;
  }

  // A method call answered within the deadline, or null. A service that is not running is not
  // started for the call: the read answers unknown at once instead of waiting for it.
  Variant Call(const char* name, const char* path, const char* interface, const char* method, GVariant* args,
               const GVariantType* reply) {
    const Variant owned(args != nullptr ? g_variant_ref_sink(args) : nullptr);
    OutcomeRef answered = Step([&](GCancellable* cancel, GAsyncReadyCallback done, gpointer data) {
      g_dbus_connection_call(connection_, name, path, interface, method, args, reply, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                             RemainingMillis(deadline_), cancel, done, data);
    });
    if (!answered) return nullptr;
    return Variant(g_dbus_connection_call_finish(connection_, answered->result, nullptr));
  }

 private:
  // Starts one step (`start(cancellable, callback, data)`) and awaits its result until the
  // deadline, then cancels it and awaits it until the settle time. Null when the deadline has
  // passed or the step did not end by then (it then ends on its own).
  template <typename Start>
  OutcomeRef Step(Start start) {
    if (RemainingMillis(deadline_) == 0) return nullptr;
    auto outcome = std::make_shared<Outcome>();
    start(cancel_, &Ended, new OutcomeRef(outcome));
    if (AwaitUntil(shared_.context, *outcome, deadline_)) return outcome;
    g_cancellable_cancel(cancel_);
    if (!AwaitUntil(shared_.context, *outcome, settle_)) settled_ = false;
    return nullptr;
  }

  void Close() {
    auto closed = std::make_shared<Outcome>();
    g_dbus_connection_close(connection_, nullptr, &Ended, new OutcomeRef(closed));
    if (AwaitUntil(shared_.context, *closed, settle_)) g_dbus_connection_close_finish(connection_, closed->result, nullptr);
    g_object_unref(connection_);
    connection_ = nullptr;
  }

  ReadContext& shared_;
  const gint64 deadline_;
  const gint64 settle_;
  GCancellable* const cancel_;
  GDBusConnection* connection_ = nullptr;
  bool settled_ = true;
};

// How long the warm-up connection may take to be made and closed. It runs once, when the first
// source is made, and a busy machine can take longer than a read's time over it; one that has not
// closed by then would close its socket later, on GIO's thread, freeing a descriptor behind the
// back of whoever counted them after making the source.
constexpr std::chrono::seconds kWarmUpTimeout{5};

// GIO brings up, for the first connection of the process, the threads that run every connection
// and its set-up, each with a main context of its own. One connection made and closed over a
// socket pair brings them up while the shared context is made.
void WarmUp(ReadContext& shared) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
  GSocket* socket = g_socket_new_from_fd(ends[0], nullptr);
  if (socket == nullptr) {
    ::close(ends[0]);
  } else {
    GSocketConnection* stream = g_socket_connection_factory_create_connection(socket);
    {
      BusRead warm(shared, g_get_monotonic_time() + Micros(kWarmUpTimeout));
      warm.Adopt(G_IO_STREAM(stream));
    }
    g_object_unref(stream);
    g_object_unref(socket);
  }
  ::close(ends[1]);
}

ReadContext& Shared() {
  static ReadContext* const shared = [] {
    auto* made = new ReadContext;
    made->context = g_main_context_new();
    made->spare = NewCancellable();
    WarmUp(*made);
    return made;
  }();
  return *shared;
}

}  // namespace

std::string UnixBusAddress(std::string_view path) {
  const std::string value(path);
  gchar* escaped = g_dbus_address_escape_value(value.c_str());
  std::string address = std::string("unix:path=") + escaped;
  g_free(escaped);
  return address;
}

LogindLockSource::LogindLockSource(std::string bus_address) : address_(std::move(bus_address)) { Shared(); }

SessionLock LogindLockSource::Read(std::string_view session_id) const {
  const auto due = std::chrono::steady_clock::now() + kLockReadTimeout;
  const gint64 deadline = g_get_monotonic_time() + Micros(kLockReadTimeout);
  ReadContext& shared = Shared();
  const Turn turn(shared, due);
  if (!turn.held()) return SessionLock::kUnknown;  // the reads before it took the time
  BusRead read(shared, deadline);
  if (!read.Connect(address_)) return SessionLock::kUnknown;

  const std::string id(session_id);
  Variant path = read.Call(kLoginName, kManagerPath, kManagerInterface, "GetSession", g_variant_new("(s)", id.c_str()),
                           G_VARIANT_TYPE("(o)"));
  if (!path) return SessionLock::kUnknown;  // no such session, or no answer in time
  const gchar* object = nullptr;
  g_variant_get(path.get(), "(&o)", &object);

  Variant value = read.Call(kLoginName, object, "org.freedesktop.DBus.Properties", "Get",
                            g_variant_new("(ss)", kSessionInterface, "LockedHint"), G_VARIANT_TYPE("(v)"));
  if (!value) return SessionLock::kUnknown;
  GVariant* inner = nullptr;
  g_variant_get(value.get(), "(v)", &inner);
  Variant hint(inner);
  if (!g_variant_is_of_type(hint.get(), G_VARIANT_TYPE_BOOLEAN)) return SessionLock::kUnknown;
  return g_variant_get_boolean(hint.get()) ? SessionLock::kLocked : SessionLock::kUnlocked;
}

}  // namespace kiv::platform
