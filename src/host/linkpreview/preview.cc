#include "host/linkpreview/preview.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>

namespace kiv::host::linkpreview {

namespace {

std::optional<std::uint64_t> ParseValue(const std::string& text) {
  std::uint64_t v = 0;
  if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  if (ec != std::errc() || end != text.data() + text.size() || v == 0) return std::nullopt;
  return v;
}

}  // namespace

Result<PreviewArguments> ParsePreviewArguments(const std::vector<std::string>& words) {
  PreviewArguments out;
  struct Slot {
    const char* word;
    std::optional<std::uint64_t> PreviewArguments::*member;
    const char* duplicate;
  };
  static constexpr Slot kSlots[] = {
      {"--preview-event-handle", &PreviewArguments::event_handle, "duplicate pipe"},
      {"--preview-command-handle", &PreviewArguments::command_handle, "duplicate command pipe"},
      {"--preview-generation", &PreviewArguments::generation, "duplicate generation"},
  };
  for (std::size_t i = 0; i < words.size(); ++i) {
    const Slot* slot = nullptr;
    for (const Slot& s : kSlots) {
      if (words[i] == s.word) slot = &s;
    }
    if (!slot) {
      out.rest.push_back(words[i]);
      continue;
    }
    std::optional<std::uint64_t> value = i + 1 < words.size() ? ParseValue(words[i + 1]) : std::nullopt;
    if (!value) return Fail(Error::New("preview pipe argument"));
    if (out.*(slot->member)) return Fail(Error::New(slot->duplicate));
    out.*(slot->member) = *value;
    ++i;
  }
  if (out.event_handle.has_value() != out.generation.has_value()) return Fail(Error::New("preview pipe incomplete"));
  if (!out.event_handle && out.command_handle) return Fail(Error::New("preview command pipe without event owner"));
  return out;
}

Result<durable::UniqueFd> openPreviewPipe(std::uint64_t handle) {
  if (handle > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
    return Fail(Error::New("preview pipe invalid"));
  }
  const int fd = static_cast<int>(handle);
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return Fail(Error::New("preview pipe invalid"));
  const int flags = fcntl(fd, F_GETFD);
  if (flags < 0 || fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) {
    const int e = errno;
    return Fail(Error::New(std::string("preview pipe: ") + std::strerror(e)).WithPayload(durable::OsError{e}));
  }
  return durable::UniqueFd(fd);
}

}  // namespace kiv::host::linkpreview

#include <unistd.h>

#include <atomic>

#include "base/context/context.h"
#include "base/json/record.h"

namespace kiv::host::linkpreview {

namespace {

std::mutex slot_mu;
// Never destroyed: the publisher lives until the process ends, and at exit its writer may be held
// in a write to a pipe nobody reads, which a destructor would wait for without end.
std::shared_ptr<previewPublisher>& Slot() {
  static auto* slot = new std::shared_ptr<previewPublisher>();
  return *slot;
}
std::atomic<bool> error_published{false};
std::atomic<int> command_pipe{-1};
void (*preview_failure)() = nullptr;

}  // namespace

void SetPreviewFailureForTest(void (*end)()) { preview_failure = end; }

void previewPublisher::Die() {
  file.Reset();
  if (preview_failure) preview_failure();
  _exit(2);
}

std::shared_ptr<previewPublisher> previewPublisher::NewPipe(durable::UniqueFd event, std::uint64_t generation,
                                                            Clock& clock) {
  std::shared_ptr<previewPublisher> p(new previewPublisher());
  p->file = std::move(event);
  p->generation = generation;
  p->clock_ = &clock;
  p->writer_ = std::jthread([raw = p.get()](std::stop_token stop) { raw->WriterLoop(stop); });
  return p;
}

std::shared_ptr<previewPublisher> previewPublisher::NewHook(bool machine_pair,
                                                            std::function<void(std::string_view)> stage_hook,
                                                            Emit emit) {
  std::shared_ptr<previewPublisher> p(new previewPublisher());
  p->machinePair = machine_pair;
  p->observePairStage = std::move(stage_hook);
  p->emit = std::move(emit);
  return p;
}

previewPublisher::~previewPublisher() {
  writer_.request_stop();
  queue_cv_.notify_all();
}

void previewPublisher::WriterLoop(std::stop_token stop) {
  for (;;) {
    std::shared_ptr<previewWrite> next;
    {
      std::unique_lock lock(queue_mu_);
      if (!queue_cv_.wait(lock, stop, [&] { return !queue.empty(); })) return;
      // Taken off the queue before it is written: the 32 places are for lines still waiting.
      next = queue.front();
      queue.pop_front();
    }
    std::size_t put = 0;
    while (put < next->bytes.size()) {
      const ssize_t n = write(file.get(), next->bytes.data() + put, next->bytes.size() - put);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) Die();
      put += static_cast<std::size_t>(n);
    }
    {
      std::lock_guard lock(queue_mu_);
      next->done = true;
    }
    queue_cv_.notify_all();
  }
}

Status previewPublisher::Publish(host::preview::Record& record) {
  std::lock_guard hold(mu);
  ++sequence;
  record.V = 1;
  record.Generation = generation;
  record.Sequence = sequence;
  if (emit) return emit(record);
  if (!host::preview::Validate(record)) Die();
  std::string line = json::EncodeRecord(record, json::WriteOptions{});
  if (line.size() > kMaxRecordText) Die();
  line += '\n';
  auto w = std::make_shared<previewWrite>();
  w->bytes = std::move(line);
  {
    std::lock_guard lock(queue_mu_);
    if (queue.size() >= kPreviewQueue) Die();
    queue.push_back(w);
  }
  queue_cv_.notify_all();
  if (record.Type != "pair-saved" && record.Type != "error") return Ok();
  auto [ctx, cancel] = WithTimeout(Context::Background(*clock_), std::chrono::seconds(1));
  std::unique_lock lock(queue_mu_);
  if (!ctx.Wait(lock, queue_cv_, [&] { return w->done; })) {
    lock.unlock();
    Die();
  }
  return Ok();
}

void previewPublisher::ObserveStage(std::string_view stage) {
  if (machinePair && observePairStage) observePairStage(stage);
}

void InstallPublisher(std::shared_ptr<previewPublisher> publisher) {
  std::lock_guard lock(slot_mu);
  Slot() = std::move(publisher);
}

std::shared_ptr<previewPublisher> CurrentPublisher() {
  std::lock_guard lock(slot_mu);
  return Slot();
}

int CommandPipe() { return command_pipe.load(); }

Result<std::vector<std::string>> setupPreview(const std::vector<std::string>& words, Clock& clock) {
  Result<PreviewArguments> args = ParsePreviewArguments(words);
  if (!args) return Fail(args.error());
  if (!args->event_handle) return std::move(args->rest);
  Result<durable::UniqueFd> event = openPreviewPipe(*args->event_handle);
  if (!event) return Fail(event.error());
  if (args->command_handle) {
    Result<durable::UniqueFd> command = openPreviewPipe(*args->command_handle);
    if (!command) return Fail(command.error());  // the event pipe closes with `event`
    command_pipe.store(command->Release());
  }
  InstallPublisher(previewPublisher::NewPipe(std::move(*event), *args->generation, clock));
  return std::move(args->rest);
}

Status publishPreview(host::preview::Record& record) {
  if (record.Type == "error") error_published.store(true);
  std::shared_ptr<previewPublisher> p = CurrentPublisher();
  if (!p) return Ok();
  return p->Publish(record);
}

bool ErrorPublished() { return error_published.load(); }

void observePairStage(std::string_view stage) {
  if (std::shared_ptr<previewPublisher> p = CurrentPublisher()) p->ObserveStage(stage);
}

}  // namespace kiv::host::linkpreview
