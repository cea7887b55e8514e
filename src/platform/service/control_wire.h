// The messages of the supervisor's control channel and the status record, as the supervisor and
// the channel's clients both read and write them (docs/platform-service.md).
#pragma once

#include <sys/un.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/json/record.h"
#include "platform/service/service.h"

namespace kiv::platform::wire {

inline constexpr size_t kMaxMessage = 4096;

// The address of the local socket at path; a path that is empty or longer than an address holds
// is refused as what's ERROR_FILENAME_EXCED_RANGE.
Result<sockaddr_un> LocalAddress(const std::string& path, const char* what);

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
ServiceStatus FromRecord(const StatusRecord& r);
StatusRecord ToRecord(const ServiceStatus& s);

// A request to the supervisor: op "control", "start", "start-in-job" or "dispatch".
struct Request {
  std::string op;
  std::string service;
  uint32_t control = 0, event_type = 0, session = 0;  // op "control"
  uint32_t active_process_limit = 0;                   // op "start-in-job": 0 none, or 1
  static const json::Table<Request>& JsonTable() {
    static const json::Table<Request> t{{
        json::Required("op", &Request::op),
        json::Required("service", &Request::service),
        json::Optional("control", &Request::control, json::kOmitEmpty),
        json::Optional("event_type", &Request::event_type, json::kOmitEmpty),
        json::Optional("session", &Request::session, json::kOmitEmpty),
        json::Optional("active_process_limit", &Request::active_process_limit, json::kOmitEmpty),
    }};
    return t;
  }
};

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
  static const json::Table<Reply>& JsonTable() {
    static const json::Table<Reply> t{{
        json::Required("error", &Reply::error),
        json::Optional("message", &Reply::message, json::kOmitEmpty),
        json::Required("status", &Reply::status),
        json::Optional("job_pgid", &Reply::job_pgid, json::kOmitEmpty),
        json::Optional("job_anchor_start", &Reply::job_anchor_start, json::kOmitEmpty),
        json::Optional("job_cgroup", &Reply::job_cgroup, json::kOmitEmpty),
        json::Optional("job_active_process_limit", &Reply::job_active_process_limit, json::kOmitEmpty),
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
// Receives one message, waiting under ctx. kErrorBrokenPipe when the peer closed; a message
// longer than kMaxMessage is refused (kErrorMoreData). Descriptors beyond one are closed.
Result<Message> Receive(const Context& ctx, int sock);

}  // namespace kiv::platform::wire
