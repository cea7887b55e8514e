#include "clients/terminal/terminal.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/sync/select.h"
#include "base/sync/signal.h"

using namespace std::chrono_literals;

namespace kiv::clients::terminal {

KIV_DEFINE_SENTINEL(ErrClosedPipe, "terminal pipe closed")

Result<size_t> Pipe::Read(const Context& ctx, std::span<std::byte> buf) {
  std::unique_lock lock(mu_);
  Status ready = ctx.Wait(lock, cv_, [&] { return reader_closed_ || !pending_.empty() || writer_closed_; });
  if (!ready) return Fail(ready.error());
  if (reader_closed_) return Fail(ErrClosedPipe());
  if (pending_.empty()) {
    if (writer_error_) return Fail(*writer_error_);
    return size_t{0};
  }
  size_t n = std::min(buf.size(), pending_.size());
  std::memcpy(buf.data(), pending_.data(), n);
  pending_ = pending_.subspan(n);
  cv_.notify_all();
  return n;
}

Status Pipe::Write(const Context& ctx, ByteView data) {
  std::unique_lock lock(mu_);
  // One writer at a time: wait for the previous write's bytes to be taken.
  Status idle = ctx.Wait(lock, cv_, [&] { return reader_closed_ || writer_closed_ || pending_.empty(); });
  if (!idle) return idle;
  if (reader_closed_ || writer_closed_) return Fail(ErrClosedPipe());
  pending_ = data;
  cv_.notify_all();
  Status taken = ctx.Wait(lock, cv_, [&] { return reader_closed_ || pending_.empty(); });
  bool left = !pending_.empty();
  pending_ = {};
  if (!taken) return taken;
  if (left) return Fail(ErrClosedPipe());
  return Ok();
}

void Pipe::CloseWriter(std::optional<Error> err) {
  std::lock_guard lock(mu_);
  if (writer_closed_) return;
  writer_closed_ = true;
  writer_error_ = std::move(err);
  cv_.notify_all();
}

void Pipe::CloseReader() {
  std::lock_guard lock(mu_);
  reader_closed_ = true;
  cv_.notify_all();
}

namespace {

engine::Outcome Code(std::string_view code) { return engine::Outcome{std::string(code), {}}; }

Error OpenErrorOf(const Context& ctx) {
  return engine::NewOpenError(Code(ctx.Done() ? engine::kCancelled : engine::kFailed));
}

class PipeReader final : public engine::ByteReader {
 public:
  explicit PipeReader(Pipe& p) : p_(p) {}
  Result<size_t> Read(const Context& ctx, std::span<std::byte> buf) override { return p_.Read(ctx, buf); }

 private:
  Pipe& p_;
};

class StdinWriter final : public engine::ByteWriteCloser {
 public:
  explicit StdinWriter(sshclient::WriteCloser& w) : w_(w) {}
  Status Write(const Context& ctx, std::span<const std::byte> data) override { return w_.Write(ctx, data); }
  Status Close() override { return w_.Close(); }

 private:
  sshclient::WriteCloser& w_;
};

class SSHHandle final : public engine::Streamable {
 public:
  SSHHandle(const Context& ctx, std::shared_ptr<sshclient::Client> client, std::shared_ptr<sshclient::Terminal> term)
      : ctx_(ctx),
        client_(std::move(client)),
        terminal_(std::move(term)),
        stdout_r_(stdout_),
        stderr_r_(stderr_),
        stdin_(terminal_->Stdin()),
        done_(std::make_shared<engine::OutcomeQueue>(1)) {}

  void Start() {
    out_pump_ = std::thread([this] { Copy(terminal_->Stdout(), stdout_); });
    err_pump_ = std::thread([this] { Copy(terminal_->Stderr(), stderr_); });
    waiter_ = std::thread([this] { WaitTask(); });
  }

  ~SSHHandle() override {
    Close();
    for (std::thread* t : {&out_pump_, &err_pump_, &waiter_}) {
      if (t->joinable()) t->join();
    }
  }

  engine::Capabilities Capabilities() override { return {true, false, false, true, false}; }
  Status Close() override {
    closed_.store(true);
    std::call_once(once_, [&] {
      terminal_->Close();
      client_->Close();
      stdout_.CloseWriter();
      stderr_.CloseWriter();
      stdout_.CloseReader();
      stderr_.CloseReader();
    });
    return Ok();
  }
  std::shared_ptr<engine::OutcomeQueue> Done() override { return done_; }
  engine::Surface Surface() override { return std::string(engine::kSurfaceTerminal); }
  Status Resize(int columns, int rows) override { return terminal_->Resize(columns, rows); }
  engine::ByteReader& Stderr() override { return stderr_r_; }
  engine::ByteWriteCloser& Stdin() override { return stdin_; }
  engine::ByteReader& Stdout() override { return stdout_r_; }

 private:
  void Copy(sshclient::Reader& from, Pipe& to) {
    std::vector<std::byte> buf(32 * 1024);
    std::optional<Error> err;
    while (true) {
      auto n = from.Read(Context::Background(), buf);
      if (!n) {
        err = n.error();
        break;
      }
      if (*n == 0) break;
      if (Status w = to.Write(Context::Background(), ByteView(buf.data(), *n)); !w) {
        err = w.error();
        break;
      }
    }
    to.CloseWriter(err);
    if (pumps_left_.fetch_sub(1) == 1) pumps_done_.Fire();
  }

  void WaitTask() {
    Status waited = terminal_->Wait();
    std::string_view code = engine::kCompleted;
    if (ctx_.Done()) {
      code = engine::kCancelled;
    } else if (closed_.load()) {
      code = engine::kClosed;
    } else if (!waited) {
      code = engine::kFailed;
    }
    if (code == engine::kCompleted) {
      // The output must be drained within 1 s of the shell's end.
      auto first = sync::Select(Context::Background(ctx_.clock()), {pumps_done_, sync::Case::After(1s)});
      if (!first || *first != 0) code = engine::kFailed;
    }
    Close();
    done_->TrySend(Code(code));
    done_->Close();
  }

  Context ctx_;
  std::shared_ptr<sshclient::Client> client_;
  std::shared_ptr<sshclient::Terminal> terminal_;
  Pipe stdout_, stderr_;
  PipeReader stdout_r_, stderr_r_;
  StdinWriter stdin_;
  std::shared_ptr<engine::OutcomeQueue> done_;
  std::once_flag once_;
  std::atomic<bool> closed_{false};
  std::atomic<int> pumps_left_{2};
  sync::Signal pumps_done_;
  std::thread out_pump_, err_pump_, waiter_;
};

}  // namespace

Result<std::shared_ptr<SSH>> NewSSH(SSHConfig config) {
  if (!config.Open || config.Term.empty() || config.Term.size() > 128 || config.Cols < 1 || config.Cols > 1000 ||
      config.Rows < 1 || config.Rows > 1000) {
    return Fail(engine::NewOpenError(Code(engine::kUnavailable)));
  }
  return std::make_shared<SSH>(std::move(config));
}

Result<std::shared_ptr<engine::Handle>> SSH::Open(const Context& ctx) {
  auto client = config_.Open(ctx);
  if (!client) {
    const engine::OpenError* passed = As<engine::OpenError>(client.error());
    if (!ctx.Done() && passed != nullptr && passed->Result.Sanitized()) return Fail(engine::NewOpenError(passed->Result));
    return Fail(OpenErrorOf(ctx));
  }
  auto term = (*client)->TerminalContext(ctx, config_.Term, config_.Cols, config_.Rows);
  if (!term) {
    (*client)->Close();
    return Fail(OpenErrorOf(ctx));
  }
  auto handle = std::make_shared<SSHHandle>(ctx, std::move(*client), std::move(*term));
  handle->Start();
  return std::static_pointer_cast<engine::Handle>(handle);
}

}  // namespace kiv::clients::terminal
