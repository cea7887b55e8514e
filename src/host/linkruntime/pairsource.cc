#include "host/linkruntime/pairsource.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

#include "host/machineservice/refusal.h"
#include "host/machineservice/serviceidentity.h"
#include "platform/console/logind_lock.h"
#include "platform/roots/roots.h"
#include "host/linkruntime/import.h"

namespace kiv::host::linkruntime {
namespace hm = host::machineservice;
namespace custody = host::custody;

namespace {

const Error& ErrCommandPipeEnded() {
  static const Error e = Error::New("preview command pipe ended");
  return e;
}
const Error& ErrCommandLineTooLong() {
  static const Error e = Error::New("preview command line too long");
  return e;
}

}  // namespace

CommandLines::CommandLines(int fd, size_t limit)
    : fd_(fd), limit_(limit), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CommandLines::~CommandLines() { Close(); }

void CommandLines::Close() {
  if (closed_.exchange(true)) return;
  if (wake_.valid()) {
    const uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }
}

Result<std::string> CommandLines::Next() {
  std::lock_guard l(read_mu_);
  for (;;) {
    if (closed_.load() || !wake_.valid()) return Fail(ErrCommandPipeEnded());
    const size_t end = buffer_.find('\n');
    if (end != std::string::npos) {
      if (end > limit_) return Fail(ErrCommandLineTooLong());
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return line;
    }
    if (buffer_.size() > limit_) return Fail(ErrCommandLineTooLong());
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::New(std::strerror(errno)));
    }
    if (fds[1].revents != 0 || closed_.load()) return Fail(ErrCommandPipeEnded());
    // Never more than the line may still take, so a line over the limit is found without reading on.
    char chunk[512];
    const size_t room = limit_ + 1 - buffer_.size();
    const ssize_t got = ::read(fd_, chunk, std::min(sizeof chunk, room));
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Fail(Error::New(std::strerror(errno)));
    }
    if (got == 0) return Fail(ErrCommandPipeEnded());
    buffer_.append(chunk, static_cast<size_t>(got));
  }
}

Result<PairSourceConfig> ProcessPairSourceConfig() {
  const Result<platform::Roots>& roots = platform::ProcessRoots();
  if (!roots) return Fail(roots.error());
  PairSourceConfig config;
  config.service_records = roots->Under("/services");
  // The services' accounts read as their service SIDs only through the service manager's records.
  Result<std::map<uid_t, std::string>> accounts =
      platform::FileServiceManager(config.service_records).ServiceAccounts();
  if (!accounts) return Fail(accounts.error());
  Result<custody::Environment> env = custody::ProcessEnvironment(
      custody::PinnedPublisher(custody::BuildPublisherProfile(*roots)), std::move(*accounts));
  if (!env) return Fail(env.error());
  config.env = std::move(*env);
  return config;
}

PairSourceSystem::PairSourceSystem(PairSourceConfig config)
    : config_(std::move(config)),
      services_(config_.service_records),
      tokens_(config_.env.ids, &services_),
      pipe_identity_(config_.env.ids),
      console_(config_.env.ids, config_.env.roots.Under("/run/systemd"),
               platform::UnixBusAddress(config_.env.roots.Under(platform::kSystemBusSocket))) {}

MachinePairEnv PairSourceSystem::Env() {
  MachinePairEnv env;
  env.clock = config_.clock;
  env.package_scope = [this]() -> Result<std::string> {
    package_.reset();
    Result<custody::Package> opened = custody::OpenPackage(config_.env, "installed.json", false);
    if (!opened) return Fail(opened.error());
    package_ = std::move(*opened);
    return package_->installed().Scope;
  };
  env.allow_source_queries = [this] { return AllowPairSourceQueries(tokens_, console_); };
  auto directory = [this]() -> std::optional<std::string> {
    if (!package_) return std::nullopt;
    return package_->Directory();
  };
  const hm::PipeEnvironment pipes = hm::PipeEnvironment::ForRoots(config_.env.roots, pipe_identity_, *config_.clock);
  env.control = [this, pipes, directory](const Context& ctx, hm::Operation op, hm::Mode mode) -> Result<ControlReply> {
    Result<std::unique_ptr<hm::Client>> client = hm::Client::NewClientContext(
        ctx, pipes, kControlPipeName, hm::BrokerServiceAuth(&services_, tokens_, directory));
    if (!client) return Fail(client.error());
    hm::PublicExchange exchange;
    Status done = (*client)->Public(op, mode, exchange);
    (*client)->Close();
    if (!done) return Fail(done.error());
    return ControlReply{exchange.reply, exchange.reply_body};
  };
  env.connect_import = [this, pipes, directory](const Context& ctx, const std::string& name) {
    return hm::Client::NewClientContext(ctx, pipes, name,
                                        hm::ServiceProcessAuth(&services_, tokens_, directory, hm::kRuntimeServiceName));
  };
  return env;
}

}  // namespace kiv::host::linkruntime
