#include "host/linkcmd/runstatus.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/clock/clock.h"
#include "base/durable/durable.h"
#include "base/json/record.h"
#include "platform/process/process.h"

namespace kiv::host::linkcmd {
namespace {

constexpr uint64_t kMaxConnections = 1024;
constexpr std::size_t kMaxRecordBytes = 4096;
// The largest paired store a PairedCountKeeper keeps a count for (the store's own bound): a larger
// one is counted at each call.
constexpr std::size_t kMaxPairedStoreBytes = 1u << 20;

const json::Table<RunStatus>& Table() {
  static const json::Table<RunStatus> table{{
      json::Required("v", &RunStatus::v),
      json::Required("pid", &RunStatus::pid),
      json::Required("start", &RunStatus::start),
      json::Required("hostId", &RunStatus::host_id),
      json::Required("registered", &RunStatus::registered),
      json::Required("waitingForPairing", &RunStatus::waiting_for_pairing),
      json::Required("connections", &RunStatus::connections),
      json::Required("pairedDevices", &RunStatus::paired_devices),
      json::Required("updated", &RunStatus::updated_unix),
  }};
  return table;
}

}  // namespace

std::string EncodeRunStatus(const RunStatus& s) {
  return json::Encode(json::EncodeWithTable(Table(), s), json::WriteOptions{});
}

Result<RunStatus> DecodeRunStatus(std::string_view text) {
  Result<json::Value> value = json::DecodeStrict(
      text, json::Limits(kMaxRecordBytes, 2, {json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel0}));
  if (!value) return Fail(value.error());
  RunStatus s;
  if (Status decoded = json::DecodeWithTable(Table(), *value, s, json::Path()); !decoded) return Fail(decoded.error());
  if (s.v != 1) return Fail(Error::New("unknown record version " + std::to_string(s.v)));
  if (s.pid <= 0) return Fail(Error::New("no process id"));
  if (s.connections > kMaxConnections) {
    return Fail(Error::New("connection count " + std::to_string(s.connections) + " above 1024"));
  }
  return s;
}

std::string_view RunStatusPhase(const RunStatus& s) {
  if (s.waiting_for_pairing) return "waiting-for-pairing";
  if (!s.registered) return "registering";
  return s.connections > 0 ? "connected" : "ready";
}

namespace {

// The record's bytes and its owner, both from one open of the file.
Result<std::string> ReadRecord(const std::string& path, uid_t& owner) {
  Result<durable::UniqueFd> fd = durable::OpenNoFollow(AT_FDCWD, path, O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (!fd) return Fail(fd.error());
  struct stat st {};
  Result<Bytes> bytes = durable::ReadOpenedBounded(*fd, path, kMaxRecordBytes, &st);
  if (!bytes) return Fail(bytes.error());
  owner = st.st_uid;
  return std::string(AsText(*bytes));
}

}  // namespace

Result<RunStatus> ReadRunStatus(const std::string& state_dir, uid_t* owner) {
  const std::string path = state_dir + "/" + std::string(kRunStatusFile);
  uid_t file_owner = 0;
  Result<std::string> text = ReadRecord(path, file_owner);
  if (!text) {
    if (durable::IsNotFound(text.error())) {
      return Fail(Error::New("no status record " + path + " (no kiv-link run has served from this state folder)"));
    }
    return Fail(Error::Wrap("the status record " + path + " cannot be read: ", text.error()));
  }
  Result<RunStatus> s = DecodeRunStatus(*text);
  if (!s) return Fail(Error::Wrap("the status record " + path + " is corrupt: ", s.error()));
  if (owner) *owner = file_owner;
  return s;
}

Result<RunStatus> ReadLiveRunStatus(const std::string& state_dir) {
  uid_t owner = 0;
  Result<RunStatus> s = ReadRunStatus(state_dir, &owner);
  if (!s) return s;
  const std::string path = state_dir + "/" + std::string(kRunStatusFile);
  const std::string ended = "the host is not running (the kiv-link run of process " + std::to_string(s->pid) +
                            " that wrote " + path + " has ended)";
  // The facts are read through the pinned process: one that ended since it was opened fails.
  Result<platform::Process> process = platform::Process::Open(static_cast<pid_t>(s->pid));
  if (!process || process->start() != s->start) return Fail(Error::New(ended));
  Result<platform::ProcessFacts> facts = process->Facts();
  if (!facts) return Fail(Error::New(ended));
  if (facts->euid != owner) {
    return Fail(Error::New("the status record " + path + " is not the run's: it belongs to uid " +
                           std::to_string(owner) + ", and process " + std::to_string(s->pid) + " runs as uid " +
                           std::to_string(facts->euid)));
  }
  return s;
}

PairedCountKeeper::PairedCountKeeper(std::string store_path, std::function<Result<uint64_t>()> count)
    : path_(std::move(store_path)), count_(std::move(count)) {}

Result<uint64_t> PairedCountKeeper::operator()() {
  // The bytes are read before the count, so that a store replaced in between is counted again at
  // the next call rather than kept under the older bytes.
  std::optional<std::string> now;
  if (Result<Bytes> bytes = durable::ReadFileBounded(path_, kMaxPairedStoreBytes); bytes) now = std::string(AsText(*bytes));
  if (now && counted_ == now) return kept_;
  counted_.reset();
  ++counts_;
  Result<uint64_t> n = count_();
  if (!n) return n;
  kept_ = *n;
  counted_ = std::move(now);
  return n;
}

RunStatusWriter::RunStatusWriter(std::string state_dir, std::string host_id,
                                 std::function<Result<uint64_t>()> count_paired,
                                 std::function<void(const Error&)> on_write_error)
    : path_(std::move(state_dir) + "/" + std::string(kRunStatusFile)),
      count_paired_(std::move(count_paired)),
      on_write_error_(std::move(on_write_error)) {
  status_.pid = static_cast<int64_t>(platform::CurrentProcessId());
  // Without its start tick a reader takes the record for an ended run's: say so once.
  if (Result<uint64_t> start = platform::ReadStartTick(static_cast<pid_t>(status_.pid)); start) {
    status_.start = *start;
  } else if (on_write_error_) {
    on_write_error_(Error::Wrap("read this process's start tick: ", start.error()));
  }
  status_.host_id = std::move(host_id);
}

void RunStatusWriter::Observe(std::string_view kind) {
  std::lock_guard<std::mutex> lock(mu_);
  Durability durability = Durability::kDurable;
  if (kind == "registered") {
    status_.registered = true;
  } else if (kind == "registration-lost" || kind == "cohort-denied") {
    status_.registered = false;
  } else if (kind == "client-open") {
    status_.connections += 1;
    durability = Durability::kReplaceOnly;
  } else if (kind == "client-closed") {
    if (status_.connections > 0) status_.connections -= 1;
    durability = Durability::kReplaceOnly;
  } else {
    return;
  }
  WriteLocked(durability);
}

void RunStatusWriter::SetWaitingForPairing(bool waiting) {
  std::lock_guard<std::mutex> lock(mu_);
  status_.waiting_for_pairing = waiting;
  WriteLocked();
}

void RunStatusWriter::Write() {
  std::lock_guard<std::mutex> lock(mu_);
  WriteLocked();
}

RunStatus RunStatusWriter::Current() const {
  std::lock_guard<std::mutex> lock(mu_);
  return status_;
}

void RunStatusWriter::WriteLocked(Durability durability) {
  if (count_paired_) {
    Result<uint64_t> n = count_paired_();
    if (n) {
      status_.paired_devices = *n;
    } else if (on_write_error_) {
      on_write_error_(Error::Wrap("count paired devices: ", n.error()));
    }
  }
  status_.updated_unix = SystemClock().Now().UnixSeconds();
  const std::string text = EncodeRunStatus(status_) + "\n";
  const ByteView bytes(reinterpret_cast<const std::byte*>(text.data()), text.size());
  Status s = durability == Durability::kDurable ? durable::WriteFileAtomic(path_, bytes, durable::FileOptions{0600})
                                                : durable::ReplaceFileUnsynced(path_, bytes, durable::FileOptions{0600});
  if (!s && on_write_error_) on_write_error_(Error::Wrap("write " + path_ + ": ", s.error()));
}

}  // namespace kiv::host::linkcmd
