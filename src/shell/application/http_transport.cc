#include "shell/application/http_transport.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <utility>

#include "base/json/json.h"
#include "base/json/lenient.h"
#include "shell/application/bindings.h"

namespace kiv::shell::application {

namespace {

bool SameHeaderName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The first value of a header, its name compared without regard to case; empty when absent.
std::string HeaderValue(const webview::HeaderMap& headers, std::string_view name) {
  for (const auto& [key, values] : headers) {
    if (!values.empty() && SameHeaderName(key, name)) return values.front();
  }
  return std::string();
}

// A whole decimal integer, sign allowed.
std::optional<int64_t> ParseDecimal(std::string_view text) {
  int64_t v = 0;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  if (begin != end && *begin == '+') ++begin;
  auto [at, ec] = std::from_chars(begin, end, v);
  if (begin == end || ec != std::errc() || at != end) return std::nullopt;
  return v;
}

// The call's envelope. Integers are read exactly: 1.5 or "1" is not a call.
struct Envelope {
  json::Ref<int64_t> object;
  json::Ref<int64_t> method;
  json::Raw args;
  static const json::LenientMembers<Envelope>& Members() {
    static const json::LenientMembers<Envelope> table{json::Plain<&Envelope::object>("object"), json::Plain<&Envelope::method>("method"),
                                                      json::Plain<&Envelope::args>("args")};
    return table;
  }
};

json::LenientLimits EnvelopeLimits() {
  json::LenientLimits limits;
  limits.max_bytes = static_cast<size_t>(kMaxRuntimeBody);
  // The arguments are kept as text here; the handler that reads them bounds them.
  limits.max_list_elements = 0;
  return limits;
}

// The call a request without a body makes through its URL's query.
Envelope QueryEnvelope(const std::string& url) {
  Envelope envelope;
  boost::system::result<boost::urls::url_view> parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return envelope;
  auto params = parsed->params();
  auto integer = [&](std::string_view key) -> json::Ref<int64_t> {
    json::Ref<int64_t> out;
    auto it = params.find(key);
    if (it == params.end()) return out;
    if (std::optional<int64_t> v = ParseDecimal(std::string((*it).value))) out = json::Ref<int64_t>(*v);
    return out;
  };
  envelope.object = integer("object");
  envelope.method = integer("method");
  if (auto it = params.find("args"); it != params.end()) {
    std::string text((*it).value);
    if (json::DecodeLenient<json::Raw>(text, EnvelopeLimits())) envelope.args.bytes = std::move(text);
  }
  return envelope;
}

const Error& ErrBodyTooLarge() {
  static const Error e = Error::New("http: request body too large");
  return e;
}

}  // namespace

// What one request is answered with.
struct HTTPTransport::Outcome {
  int status = 200;
  std::string content_type;  // none: no header
  std::string body;
  std::optional<Error> failure;  // logged; written as the body already
};

HTTPTransportOption HTTPTransportWithLogger(LogSink logger) {
  return [logger = std::move(logger)](HTTPTransport& t) { t.logger_ = logger; };
}

std::shared_ptr<HTTPTransport> NewHTTPTransport(const std::vector<HTTPTransportOption>& options, Clock& clock) {
  auto transport = std::make_shared<HTTPTransport>(clock);
  for (const auto& option : options) option(*transport);
  return transport;
}

HTTPTransport::HTTPTransport(Clock& clock) : clock_(clock), logger_(DefaultLogger(kLevelInfo, clock)) {}

HTTPTransport::~HTTPTransport() { (void)Stop(); }

Status HTTPTransport::Start(const Context&, MessageProcessor& processor) {
  {
    std::lock_guard lock(processor_mu_);
    messageProcessor = &processor;
  }
  std::lock_guard lock(chunks_mu_);
  std::lock_guard cleanup(cleanupMu);
  running_ = true;
  if (!chunkStore.empty() || !expired_.empty()) ArmCleanupLocked();
  return Ok();
}

Status HTTPTransport::Stop() {
  std::unique_lock lock(cleanupMu);
  running_ = false;
  if (cleanup_timer_) {
    cleanup_timer_->Stop();
    cleanup_timer_.reset();
  }
  // A tick that had started finishes before Stop returns.
  cleanup_cv_.wait(lock, [&] { return ticks_in_flight_ == 0; });
  return Ok();
}

void HTTPTransport::ArmCleanupLocked() {
  if (!running_ || cleanup_timer_) return;
  // A tick that starts as the transport goes finds nothing to clean.
  cleanup_timer_ = clock_.AfterFunc(kChunkCleanupInterval, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->CleanupTick();
  });
}

void HTTPTransport::CleanupTick() {
  {
    std::lock_guard lock(cleanupMu);
    if (!running_) return;
    cleanup_timer_.reset();
    ++ticks_in_flight_;
  }
  {
    std::lock_guard lock(chunks_mu_);
    MonoTime now = clock_.Monotonic();
    for (auto it = expired_order_.begin(); it != expired_order_.end() && it->second <= now;) {
      auto found = expired_.find(it->first);
      if (found != expired_.end() && found->second == it->second) expired_.erase(found);
      it = expired_order_.erase(it);
    }
    std::vector<std::pair<MonoTime, std::string>> gone;
    for (auto it = chunkStore.begin(); it != chunkStore.end();) {
      if (now - it->second->createdAt <= kChunkSetLifetime) {
        ++it;
        continue;
      }
      gone.emplace_back(it->second->createdAt, it->first);
      chunk_bytes_ -= it->second->held;
      it = chunkStore.erase(it);
    }
    // Remembered, oldest first, so that their late chunks are refused rather than answered as
    // incomplete; past the bound the oldest are let go.
    std::sort(gone.begin(), gone.end());
    const MonoTime forget = now + kChunkSetLifetime;
    for (auto& [created, id] : gone) {
      if (expired_order_.size() >= kMaxExpiredChunkIds) {
        expired_.erase(expired_order_.front().first);
        expired_order_.pop_front();
      }
      expired_[id] = forget;
      expired_order_.emplace_back(std::move(id), forget);
    }
    std::lock_guard cleanup(cleanupMu);
    if (!chunkStore.empty() || !expired_.empty()) ArmCleanupLocked();
  }
  std::lock_guard lock(cleanupMu);
  --ticks_in_flight_;
  cleanup_cv_.notify_all();
}

size_t HTTPTransport::PendingChunkSets() const {
  std::lock_guard lock(chunks_mu_);
  return chunkStore.size();
}

size_t HTTPTransport::ExpiredChunkIds() const {
  std::lock_guard lock(chunks_mu_);
  return expired_.size();
}

std::string HTTPTransport::TakeBuffer() {
  std::lock_guard lock(pool_mu_);
  if (pool_.empty()) {
    std::string fresh;
    fresh.reserve(kReadBufferStart);
    return fresh;
  }
  std::string buffer = std::move(pool_.back());
  pool_.pop_back();
  return buffer;
}

void HTTPTransport::GiveBuffer(std::string buffer) {
  if (buffer.capacity() > kReadBufferKeep) return;
  buffer.clear();
  std::lock_guard lock(pool_mu_);
  // As many as there were requests at once, within reason.
  if (pool_.size() < 64) pool_.push_back(std::move(buffer));
}

namespace {

// Reads the whole body into `out`, failing with ErrBodyTooLarge past `limit` bytes.
Status ReadBody(webview::Request& request, std::string& out, int64_t limit) {
  Result<std::shared_ptr<webview::BodyReader>> body = request.Body();
  if (!body) return Fail(body.error());
  if (!*body) return Ok();
  const size_t max = static_cast<size_t>(limit);
  for (;;) {
    if (out.size() > max) return Fail(ErrBodyTooLarge());
    if (out.capacity() - out.size() < 4096) out.reserve(std::max<size_t>(out.capacity() * 2, out.size() + 4096));
    size_t room = std::min(out.capacity() - out.size(), max + 1 - out.size());
    size_t at = out.size();
    out.resize(at + room);
    Result<webview::StreamRead> read = (*body)->Read(std::as_writable_bytes(std::span(out.data() + at, room)));
    if (!read) {
      out.resize(at);
      return Fail(read.error());
    }
    out.resize(at + read->count);
    if (read->end || read->count == 0) break;
  }
  if (out.size() > max) return Fail(ErrBodyTooLarge());
  return Ok();
}

}  // namespace

bool IsRuntimePath(const std::string& url) {
  boost::system::result<boost::urls::url_view> parsed = boost::urls::parse_uri_reference(url);
  return parsed && parsed->encoded_path() == kRuntimePath;
}

std::optional<RuntimeCallHead> RuntimeCallOf(const std::string& url, std::string_view body) {
  Envelope envelope;
  if (body.empty()) {
    envelope = QueryEnvelope(url);
  } else if (!json::DecodeLenient(body, envelope, EnvelopeLimits())) {
    return std::nullopt;
  }
  if (!envelope.object || !envelope.method) return std::nullopt;
  RuntimeCallHead head{*envelope.object, std::string()};
  if (std::optional<std::string> id = Args{envelope.args.bytes}.AsMap().String("call-id")) head.call_id = std::move(*id);
  return head;
}

AssetMiddleware HTTPTransport::Handler(AssetMiddleware next) {
  return [this, next = std::move(next)](webview::Request& request) {
    if (IsRuntimePath(request.URL().value_or(""))) {
      ServeRuntime(request);
      return;
    }
    if (next) next(request);
  };
}

void HTTPTransport::ServeRuntime(webview::Request& request) {
  webview::ResponseWriter& w = request.Response();
  // A call is bound to its window by its headers: one whose headers cannot be read is refused, never
  // taken as a call without them.
  Result<webview::HeaderMap> read_headers = request.Header();
  if (!read_headers) {
    Error err = RuntimeCallError(kInvalidRuntimeCall, "Unable to read request headers", read_headers.error());
    reply(w, Outcome{422, "text/plain", err.Text(), err});
    return;
  }
  const webview::HeaderMap headers = std::move(*read_headers);
  if (std::string chunk_id = HeaderValue(headers, "x-dravo-chunk-id"); !chunk_id.empty()) {
    reply(w, HandleChunk(request, headers, chunk_id));
    return;
  }
  std::string buffer = TakeBuffer();
  Status read = ReadBody(request, buffer, kMaxRuntimeBody);
  Outcome outcome;
  if (!read && kiv::Is(read.error(), ErrBodyTooLarge())) {
    outcome.status = 413;
    outcome.content_type = "text/plain";
    outcome.body = fmt::format("runtime request body exceeds {} MiB", kMaxRuntimeBody >> 20);
  } else if (!read) {
    Error err = RuntimeCallError(kInvalidRuntimeCall, "Unable to read request body", read.error());
    outcome = Outcome{422, "text/plain", err.Text(), err};
  } else {
    outcome = ProcessBody(request, headers, buffer);
  }
  GiveBuffer(std::move(buffer));
  reply(w, outcome);
}

HTTPTransport::Outcome HTTPTransport::HandleChunk(webview::Request& request, const webview::HeaderMap& headers, std::string_view chunk_id) {
  auto refuse = [](const std::string& message, const std::optional<Error>& cause = std::nullopt) {
    Error err = RuntimeCallError(kInvalidRuntimeCall, message, cause);
    return Outcome{422, "text/plain", err.Text(), err};
  };
  std::string total_text = HeaderValue(headers, "x-dravo-chunk-total");
  std::optional<int64_t> total = ParseDecimal(total_text);
  if (!total || *total < 1 || *total > kMaxChunkTotal) return refuse(fmt::format("invalid chunk total: {}", total_text));
  std::string index_text = HeaderValue(headers, "x-dravo-chunk-index");
  std::optional<int64_t> index = ParseDecimal(index_text);
  if (!index || *index < 0 || *index >= *total) return refuse(fmt::format("invalid chunk index: {}", index_text));

  std::string buffer = TakeBuffer();
  Status read = ReadBody(request, buffer, kMaxChunkBody);
  std::string body = read ? std::string(buffer) : std::string();
  GiveBuffer(std::move(buffer));
  if (!read) return refuse("unable to read chunk body", read.error());

  const std::string id(chunk_id);
  for (;;) {
    auto [set, full] = FindOrCreate(id, *total, static_cast<int64_t>(body.size()));
    if (full) return refuse("chunk capacity reached");
    if (!set) return refuse("chunk set expired");
    std::unique_lock lock(set->mu);
    if (set->claimed) {
      // Completed by another request a moment ago: this chunk belongs to a set of its own.
      lock.unlock();
      RemoveSet(id, set);
      continue;
    }
    if (set->total != *total) {
      lock.unlock();
      RemoveSet(id, set);
      return refuse("inconsistent chunk total");
    }
    set->size += static_cast<int64_t>(body.size());
    set->chunks[*index] = std::move(body);
    if (set->size > kMaxRuntimeBody) {
      lock.unlock();
      RemoveSet(id, set);
      return refuse("assembled body too large");
    }
    if (static_cast<int64_t>(set->chunks.size()) < set->total) return Outcome{200, "", "", std::nullopt};
    set->claimed = true;
    lock.unlock();
    RemoveSet(id, set);
    lock.lock();
    std::string joined;
    joined.reserve(static_cast<size_t>(set->size));
    for (int64_t i = 0; i < set->total; ++i) joined += set->chunks[i];
    set->chunks.clear();
    lock.unlock();
    return ProcessBody(request, headers, joined);
  }
}

HTTPTransport::FoundSet HTTPTransport::FindOrCreate(const std::string& id, int64_t total, int64_t bytes) {
  std::lock_guard lock(chunks_mu_);
  if (expired_.contains(id)) return {};
  auto it = chunkStore.find(id);
  if (chunk_bytes_ + bytes > kMaxChunkBytes || (it == chunkStore.end() && chunkStore.size() >= kMaxChunkSets)) {
    return {nullptr, true};
  }
  if (it == chunkStore.end()) {
    it = chunkStore.emplace(id, std::make_shared<pendingChunks>()).first;
    it->second->total = total;
    it->second->createdAt = clock_.Monotonic();
    std::lock_guard cleanup(cleanupMu);
    ArmCleanupLocked();
  }
  it->second->held += bytes;
  chunk_bytes_ += bytes;
  return {it->second, false};
}

void HTTPTransport::RemoveSet(const std::string& id, const std::shared_ptr<pendingChunks>& set) {
  std::lock_guard lock(chunks_mu_);
  // Only this very set: the id may already name a newer one.
  if (auto it = chunkStore.find(id); it != chunkStore.end() && it->second == set) {
    chunk_bytes_ -= set->held;
    chunkStore.erase(it);
  }
}

HTTPTransport::Outcome HTTPTransport::ProcessBody(webview::Request& request, const webview::HeaderMap& headers, std::string_view body) {
  auto refuse = [](const std::string& message, const std::optional<Error>& cause = std::nullopt) {
    Error err = RuntimeCallError(kInvalidRuntimeCall, message, cause);
    return Outcome{422, "text/plain", err.Text(), err};
  };
  Envelope envelope;
  if (!body.empty()) {
    if (Status decoded = json::DecodeLenient(body, envelope, EnvelopeLimits()); !decoded) {
      return refuse("Unable to parse request body as JSON", decoded.error());
    }
  } else {
    envelope = QueryEnvelope(request.URL().value_or(""));
  }
  if (!envelope.object) return refuse("missing object value");
  if (!envelope.method) return refuse("missing method value");
  RuntimeRequest call;
  call.Object = *envelope.object;
  call.Method = *envelope.method;
  call.Args = Args{std::move(envelope.args.bytes)};
  call.WebviewWindowName = HeaderValue(headers, "x-dravo-window-name");
  call.ClientID = HeaderValue(headers, "x-dravo-client-id");
  if (std::string id = HeaderValue(headers, "x-dravo-window-id"); !id.empty()) {
    uint32_t parsed = 0;
    auto [at, ec] = std::from_chars(id.data(), id.data() + id.size(), parsed);
    if (ec == std::errc::result_out_of_range) return refuse("error decoding windowId value", Error::New("\"" + id + "\" is out of range"));
    if (ec != std::errc() || at != id.data() + id.size()) {
      return refuse("error decoding windowId value", Error::New("\"" + id + "\" is not a decimal number"));
    }
    call.WebviewWindowID = parsed;
  }
  MessageProcessor* processor = nullptr;
  {
    std::lock_guard lock(processor_mu_);
    processor = messageProcessor;
  }
  if (processor == nullptr) return refuse("transport not started");
  Context ctx = request.RequestContext().value_or(Context::Background(clock_));
  auto [result, status] = processor->HandleRuntimeCallWithIDs(ctx, call);
  if (!status) {
    const Error& err = status.error();
    if (const CallError* call_error = As<CallError>(err)) return Outcome{422, "application/json", call_error->JSON(), err};
    return Outcome{422, "text/plain", err.Text(), err};
  }
  if (result && result->is_string()) return Outcome{200, "text/plain", *result->if_string(), std::nullopt};
  if (!result) return Outcome{200, "application/json", "{}", std::nullopt};
  return Outcome{200, "application/json", json::Encode(*result, {}), std::nullopt};
}

void HTTPTransport::log(int level, const std::string& line) {
  if (logger_) logger_(level, line);
}

void HTTPTransport::reply(webview::ResponseWriter& w, const Outcome& outcome) {
  if (outcome.failure) log(kLevelError, outcome.failure->Text());
  if (!outcome.content_type.empty()) w.Header()["Content-Type"] = {outcome.content_type};
  w.WriteHeader(outcome.status);
  if (outcome.body.empty()) return;
  Result<size_t> written = w.Write(std::as_bytes(std::span(outcome.body.data(), outcome.body.size())));
  if (written && *written == outcome.body.size()) return;
  std::string why = written ? fmt::format("short write: {} of {} bytes", *written, outcome.body.size()) : written.error().Text();
  if (outcome.status == 200) {
    log(kLevelError, "Unable to write json payload. Please report this to the Dravo team! error=" + why);
  } else {
    log(kLevelError, "Unable to write error response: error=" + why);
  }
}

}  // namespace kiv::shell::application
