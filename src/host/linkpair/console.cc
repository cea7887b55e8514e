#include "host/linkpair/console.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "p2p/quote.h"
#include "p2p/registry/ledger.h"

namespace kiv::host::linkpair {

namespace {

std::string TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

const Error& ErrConsoleClosed() {
  static const Error e = Error::New("Host console closed");
  return e;
}
const Error& ErrEnrollmentCancelled() {
  static const Error e = Error::New("Host enrollment cancelled");
  return e;
}

Result<std::size_t> consoleLineReader::Read(const Context& ctx, std::span<char> buf) {
  if (buf.empty()) return std::size_t{0};
  StopFd stop(ctx);
  if (!stop.ok()) return Fail(Error::New("console read: no stop descriptor"));
  for (;;) {
    if (Status s = ctx.Check(); !s) return Fail(s.error());
    pollfd fds[2] = {{in_, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::New(std::string("console read: ") + std::strerror(errno)));
    }
    if (fds[1].revents != 0) return Fail(ctx.Err().value_or(Canceled()));
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::read(in_, buf.data(), 1);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Fail(Error::New(std::string("console read: ") + std::strerror(errno)));
    }
    if (n == 0) return std::size_t{0};
    if (began_ == Time()) began_ = clock_.Now();
    return std::size_t{1};
  }
}

Time consoleLineReader::TakeBegan() {
  const Time t = began_;
  began_ = Time();
  return t;
}

std::shared_ptr<consoleInput> consoleInput::newConsoleInput(const Context& ctx, int source) {
  std::shared_ptr<consoleInput> in(new consoleInput(ctx, source));
  in->reader_ = std::thread([raw = in.get()] { raw->ReaderTask(); });
  return in;
}

consoleInput::consoleInput(const Context& ctx, int source) : ctx_(WithCancel(ctx)), source_(source) {}

consoleInput::~consoleInput() { Close(); }

void consoleInput::Close() {
  ctx_.second();
  WaitDone();
}

void consoleInput::WaitDone() {
  std::unique_lock l(lines_mu_);
  lines_cv_.wait(l, [&] { return closed_; });
  l.unlock();
  std::lock_guard j(join_mu_);
  if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
}

bool consoleInput::Queue(consoleLine line) {
  std::lock_guard l(lines_mu_);
  if (lines_.size() >= kConsoleQueue || ctx_.first.Done()) return false;
  lines_.push_back(std::move(line));
  lines_cv_.notify_all();
  return true;
}

void consoleInput::ReaderTask() {
  consoleLineReader reader(source_, ctx_.first.clock());
  std::string line;
  auto deliver = [&]() -> bool {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    consoleLine l{std::move(line), reader.TakeBegan()};
    line.clear();
    const std::string word = TrimSpace(l.text);
    if (word == "add-access-device" && retryCurrent()) return true;
    if (word == "help") {
      std::function<void()> help;
      {
        std::lock_guard h(mu_);
        help = help_;
      }
      if (help) {
        help();
        return true;
      }
    }
    if (TakeWhileEnrolling(word)) return true;
    return Queue(std::move(l));
  };
  for (;;) {
    char c = 0;
    Result<std::size_t> n = reader.Read(ctx_.first, std::span<char>(&c, 1));
    if (!n) break;
    if (*n == 0) {
      if (!line.empty()) (void)deliver();
      break;
    }
    if (c == '\n') {
      if (!deliver()) break;
      continue;
    }
    if (line.size() >= kConsoleLineMax) break;  // a line over 1,024 bytes ends the input
    line.push_back(c);
  }
  std::lock_guard l(lines_mu_);
  closed_ = true;
  lines_cv_.notify_all();
}

Result<std::string> consoleInput::readAfterPrompt(const Context& ctx, Time after,
                                                  const std::function<Status()>& reprompt) {
  for (;;) {
    consoleLine line;
    {
      std::unique_lock l(lines_mu_);
      if (Status s = ctx.Wait(l, lines_cv_, [&] { return !lines_.empty() || closed_; }); !s) return Fail(s.error());
      if (lines_.empty()) return Fail(ErrConsoleClosed());
      line = std::move(lines_.front());
      lines_.pop_front();
    }
    if (after == Time() || line.began > after) return TrimSpace(line.text);
    if (reprompt) {
      if (Status s = reprompt(); !s) return Fail(s.error());
    }
  }
}

Result<std::string> consoleInput::readAfter(const Context& ctx, Time after) { return readAfterPrompt(ctx, after, nullptr); }

Status flushConsolePrompt(FILE* out) {
  if (std::fflush(out) != 0) return Fail(Error::New(std::string("flush console: ") + std::strerror(errno)));
  return Ok();
}

Status consoleInput::confirm(const Context& ctx, FILE* out, const p2p::pairing::AccessDeviceRequest& request) {
  // From here every line waits in the queue for the prompt: an early one is dropped there with a
  // reminder, never taken as a command.
  {
    std::lock_guard l(mu_);
    prompting_ = true;
  }
  struct PromptEnd {
    consoleInput* in;
    ~PromptEnd() {
      std::lock_guard l(in->mu_);
      in->prompting_ = false;
    }
  } prompt_end{this};
  const std::string token = "approve " + encoding::HexEncode(crypto::RandomBytes(16));
  const std::string prompt = "Approve account " + p2p::QuoteText(request.Principal) + ", device " +
                             p2p::QuoteText(request.Label) + ", fingerprint " + p2p::registry::DeviceID(request.DevicePub) +
                             " on this Host? Type " + token + ".\n";
  if (std::fputs(prompt.c_str(), out) < 0) return Fail(Error::New("write console prompt"));
  if (Status s = flushConsolePrompt(out); !s) return s;
  const Time after = ctx.clock().Now();
  auto reprompt = [&]() -> Status {
    const std::string again = "Please enter " + token + " again after the prompt to approve.\n";
    if (std::fputs(again.c_str(), out) < 0) return Fail(Error::New("write console prompt"));
    return flushConsolePrompt(out);
  };
  Result<std::string> line = readAfterPrompt(ctx, after, reprompt);
  if (!line) return Fail(line.error());
  if (*line != token) return Fail(ErrEnrollmentCancelled());
  return Ok();
}

bool consoleInput::retryCurrent() {
  std::lock_guard l(mu_);
  if (!retry_) return false;
  retry_();
  return true;
}

void consoleInput::SetHelp(std::function<void()> help) {
  std::lock_guard l(mu_);
  help_ = std::move(help);
}

void consoleInput::SetWhileEnrolling(std::function<bool(const std::string&)> take) {
  std::lock_guard l(mu_);
  while_enrolling_ = std::move(take);
}

bool consoleInput::TakeWhileEnrolling(const std::string& word) {
  std::function<bool(const std::string&)> take;
  {
    std::lock_guard l(mu_);
    if (!retry_ || prompting_) return false;
    take = while_enrolling_;
  }
  return take && take(word);
}

Status consoleInput::enroll(const Context& ctx, const std::function<Status(const Context&)>& enrolment) {
  for (;;) {
    std::pair<Context, Canceler> child = WithCancel(ctx);
    auto restart = std::make_shared<std::atomic<bool>>(false);
    {
      std::lock_guard l(mu_);
      retry_ = [restart, cancel = &child.second] {
        restart->store(true);
        (*cancel)();
      };
    }
    Status result = enrolment(child.first);
    {
      std::lock_guard l(mu_);
      retry_ = nullptr;
    }
    child.second();
    if (Status s = ctx.Check(); !s) return s;
    if (!restart->load()) return result;
  }
}

}  // namespace kiv::host::linkpair
