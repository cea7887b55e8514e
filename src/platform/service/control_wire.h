// The messages of the supervisor's control channel and the status record, as the supervisor and
// the channel's clients both read and write them (docs/platform-service.md).
#pragma once

#include <sys/un.h>

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/json/record.h"
#include "platform/service/service.h"

namespace kiv::platform::wire {

inline constexpr size_t kMaxMessage = 4096;

// The address of the local socket at path; a path that is empty or longer than an address holds
// is refused as what's ERROR_FILENAME_EXCED_RANGE.
Result<sockaddr_un> LocalAddress(const std::string& path, const char* what);

// Copies between a stored record and its in-memory form go through one list of fields per pair:
// a `Fields(held, stored, f)` overload calls f(held member, stored member) for every field, and
// the same list serves both directions, so no field is copied one way and forgotten the other.
// A field whose forms differ is converted by a `CopyField` overload.
template <class Given, class Type>
concept FormOf = std::same_as<std::remove_const_t<Given>, Type>;

inline void CopyField(Time& to, int64_t from) { to = Time::FromUnixNanos(from); }  // Unix nanoseconds
inline void CopyField(int64_t& to, const Time& from) { to = from.UnixNanos(); }
template <class T>
void CopyField(T& to, const T& from) {
  to = from;
}
template <class Held, class Stored>
void FromStored(Held& held, const Stored& stored);
template <class Stored, class Held>
void ToStored(Stored& stored, const Held& held);
// A list of entries: each element through its own pair's fields, in whichever direction the
// element's pair has them.
template <class To, class From>
  requires(!std::same_as<To, From>)
void CopyField(std::vector<To>& to, const std::vector<From>& from) {
  to.clear();
  for (const From& f : from) {
    To t{};
    if constexpr (requires { Fields(t, f, [](auto&, const auto&) {}); }) {
      FromStored(t, f);
    } else {
      ToStored(t, f);
    }
    to.push_back(std::move(t));
  }
}

template <class Held, class Stored>
void FromStored(Held& held, const Stored& stored) {
  Fields(held, stored, [](auto& h, const auto& s) { CopyField(h, s); });
}
template <class Stored, class Held>
void ToStored(Stored& stored, const Held& held) {
  Fields(held, stored, [](const auto& h, auto& s) { CopyField(s, h); });
}

// A service's status as its record file and the channel's replies hold it.
struct StatusRecord {
  uint32_t state = 1, pid = 0;
  uint64_t start = 0;
  std::string text;
  int32_t exit_code = 0;
  uint32_t check_point = 0, wait_hint_ms = 0, controls_accepted = 0;
  uint32_t win32_exit_code = 0, service_exit_code = 0;
  int64_t exit_time = 0;  // Unix nanoseconds
  uint32_t exit_pid = 0;
  uint64_t exit_start = 0;
  std::string image;
  static const json::Table<StatusRecord>& JsonTable() {
    using R = StatusRecord;
    static const json::Table<R> t{{
        json::Required("state", &R::state),
        json::Required("pid", &R::pid),
        json::Required("start", &R::start),
        json::Required("text", &R::text),
        json::Required("exit_code", &R::exit_code),
        // Records written before these existed read with 0.
        json::Optional("check_point", &R::check_point),
        json::Optional("wait_hint_ms", &R::wait_hint_ms),
        json::Optional("controls_accepted", &R::controls_accepted),
        json::Optional("win32_exit_code", &R::win32_exit_code),
        json::Optional("service_exit_code", &R::service_exit_code),
        json::Optional("exit_time", &R::exit_time),
        json::Optional("exit_pid", &R::exit_pid),
        json::Optional("exit_start", &R::exit_start),
        json::Optional("image", &R::image, json::kOmitEmpty),
    }};
    return t;
  }
};
template <class Held, class Stored, class F>
  requires FormOf<Held, ServiceStatus> && FormOf<Stored, StatusRecord>
void Fields(Held& s, Stored& r, F&& f) {
  f(s.state, r.state);
  f(s.pid, r.pid);
  f(s.start, r.start);
  f(s.text, r.text);
  f(s.exit_code, r.exit_code);
  f(s.check_point, r.check_point);
  f(s.wait_hint_ms, r.wait_hint_ms);
  f(s.controls_accepted, r.controls_accepted);
  f(s.win32_exit_code, r.win32_exit_code);
  f(s.service_exit_code, r.service_exit_code);
  f(s.exit_time, r.exit_time);
  f(s.exit_pid, r.exit_pid);
  f(s.exit_start, r.exit_start);
  f(s.image, r.image);
}
ServiceStatus FromRecord(const StatusRecord& r);
StatusRecord ToRecord(const ServiceStatus& s);

// A request to the supervisor: op "control", "start", "start-in-job", "dispatch", "image" or
// "listener-owners".
struct Request {
  std::string op;
  std::string service;
  uint32_t control = 0, event_type = 0, session = 0;  // op "control"
  uint32_t active_process_limit = 0;                   // op "start-in-job": 0 none, or 1
  int32_t pid = 0;  // ops "image" and "assign-job": the process and its start tick
  uint64_t start = 0;
  uint32_t port = 0, family = 0;  // op "listener-owners": the TCP port and 4 or 6
  static const json::Table<Request>& JsonTable() {
    static const json::Table<Request> t{{
        json::Required("op", &Request::op),
        json::Required("service", &Request::service),
        json::Optional("control", &Request::control, json::kOmitEmpty),
        json::Optional("event_type", &Request::event_type, json::kOmitEmpty),
        json::Optional("session", &Request::session, json::kOmitEmpty),
        json::Optional("active_process_limit", &Request::active_process_limit, json::kOmitEmpty),
        json::Optional("pid", &Request::pid, json::kOmitEmpty),
        json::Optional("start", &Request::start, json::kOmitEmpty),
        json::Optional("port", &Request::port, json::kOmitEmpty),
        json::Optional("family", &Request::family, json::kOmitEmpty),
    }};
    return t;
  }
};

// One process holding a listening socket, as op "listener-owners" answers it: the socket's inode,
// the pid and the start tick of that instance.
struct ListenerOwnerRecord {
  uint64_t inode = 0;
  int32_t pid = 0;
  uint64_t start = 0;
  static const json::Table<ListenerOwnerRecord>& JsonTable() {
    using R = ListenerOwnerRecord;
    static const json::Table<R> t{{
        json::Required("inode", &R::inode),
        json::Required("pid", &R::pid),
        json::Required("start", &R::start),
    }};
    return t;
  }
};
// At most this many owners in one answer, which keeps it within one message.
inline constexpr size_t kMaxListenerOwners = 32;

// The supervisor's reply: error 0 with the service's status, or a Windows error and its text.
// A "start-in-job" reply also describes the job, whose control pipe end rides with the message.
struct Reply {
  uint32_t error = 0;
  std::string message;
  StatusRecord status;
  int32_t job_pgid = 0;
  uint64_t job_anchor_start = 0;
  std::string job_cgroup;
  uint32_t job_active_process_limit = 0;
  std::string image;  // op "image": the process's executable
  std::vector<ListenerOwnerRecord> listeners;  // op "listener-owners"
  static const json::Table<Reply>& JsonTable() {
    static const json::Table<Reply> t{{
        json::Required("error", &Reply::error),
        json::Optional("message", &Reply::message, json::kOmitEmpty),
        json::Required("status", &Reply::status),
        json::Optional("job_pgid", &Reply::job_pgid, json::kOmitEmpty),
        json::Optional("job_anchor_start", &Reply::job_anchor_start, json::kOmitEmpty),
        json::Optional("job_cgroup", &Reply::job_cgroup, json::kOmitEmpty),
        json::Optional("job_active_process_limit", &Reply::job_active_process_limit, json::kOmitEmpty),
        json::Optional("image", &Reply::image, json::kOmitEmpty),
        json::Optional("listeners", &Reply::listeners, json::kOmitEmpty),
    }};
    return t;
  }
};

// A control on its way to a dispatcher, and the dispatcher's answer that it took it. The id
// rises with every control sent to the service, so an answer to a control whose sender gave up
// waiting is told from the answer to the next.
struct Control {
  uint64_t id = 0;
  uint32_t control = 0, event_type = 0, session = 0;
  static const json::Table<Control>& JsonTable() {
    static const json::Table<Control> t{{
        json::Required("id", &Control::id),
        json::Required("control", &Control::control),
        json::Required("event_type", &Control::event_type),
        json::Required("session", &Control::session),
    }};
    return t;
  }
};
struct Taken {
  uint64_t id = 0;
  static const json::Table<Taken>& JsonTable() {
    static const json::Table<Taken> t{{json::Required("id", &Taken::id)}};
    return t;
  }
};

// Decodes one message as a strict record.
template <class T>
Result<T> Decode(std::string_view text) {
  json::Limits limits(kMaxMessage, 4, {json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel1});
  return json::DecodeRecord<T>(text, limits);
}
template <class T>
std::string Encode(const T& record) {
  return json::EncodeRecord(record, json::WriteOptions{});
}

// One received message, with the descriptor that came with it (-1 when none; the caller's).
struct Message {
  std::string text;
  int fd = -1;
};
// Sends one message (with pass_fd beside it when not -1), without SIGPIPE.
Status Send(int sock, std::string_view text, int pass_fd = -1);
// The same, waiting under ctx while the peer's queue is full (a peer that does not read its
// messages holds the sender no longer than ctx lasts).
Status Send(const Context& ctx, int sock, std::string_view text, int pass_fd = -1);
// Receives one message, waiting under ctx. kErrorBrokenPipe when the peer closed; a message
// longer than kMaxMessage is refused (kErrorMoreData). Descriptors beyond one are closed.
Result<Message> Receive(const Context& ctx, int sock);

}  // namespace kiv::platform::wire
