#include "shell/application/stream_endpoints.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "shell/application/stream_chunks.h"
#include "shell/application/stream_session.h"

namespace kiv::shell::application {

namespace {

std::optional<std::string> Header(const webview::HeaderMap& headers, std::string_view name) {
  for (const auto& [key, values] : headers) {
    if (values.empty() || key.size() != name.size()) continue;
    if (std::equal(key.begin(), key.end(), name.begin(),
                   [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b)); })) {
      return values.front();
    }
  }
  return std::nullopt;
}

std::string HeaderOrEmpty(const webview::HeaderMap& headers, std::string_view name) { return Header(headers, name).value_or(std::string()); }

// Digits only, within `max`.
std::optional<uint64_t> Unsigned(std::string_view text, uint64_t max) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v > max) return std::nullopt;
  return v;
}

// The page's session headers: true, or the request is answered.
bool validateStreamSessionHeaders(webview::ResponseWriter& w, const webview::HeaderMap& headers) {
  const std::string session = HeaderOrEmpty(headers, "x-dravo-stream-session");
  if (session.empty() || session.size() > 64) {
    PlainError(w, 400, "missing session");
    return false;
  }
  const std::string generation = HeaderOrEmpty(headers, "x-dravo-stream-generation");
  if (generation.empty()) {
    PlainError(w, 410, "stream runtime is out of date");
    return false;
  }
  std::optional<uint64_t> g = Unsigned(generation, UINT64_MAX);
  if (!g || *g == 0) {
    PlainError(w, 400, "bad session generation");
    return false;
  }
  return true;
}

uint64_t streamRequestWindow(const webview::HeaderMap& headers) {
  return Unsigned(HeaderOrEmpty(headers, "x-dravo-window-id"), UINT64_MAX).value_or(0);
}

void Retry(webview::ResponseWriter& w, std::string_view text) {
  w.Header()["Retry-After"] = {"0"};
  PlainError(w, 429, text);
}

// A refused admission's request serves no session: it is completed at once, so that its slot is
// free again, and the web-view request no longer names it.
void ReleaseUnattached(const std::shared_ptr<resourceRequest>& r, webview::Request& request) {
  if (!r || r->session()) return;
  if (std::optional<Context> ctx = request.RequestContext()) {
    if (std::shared_ptr<resourceRequestOwner> owner = ResourceOwnerFromContext(*ctx)) {
      std::lock_guard lock(owner->mu);
      if (owner->request == r) owner->request.reset();
    }
  }
  r->complete(true, false);
}

std::shared_ptr<streamSession> sessionFor(streamManager& mgr, webview::Request& request, const webview::HeaderMap& headers, bool may_create,
                                          bool retire_older, const std::shared_ptr<resourceRequest>& r) {
  webview::ResponseWriter& w = request.Response();
  auto refused = [&] {
    ReleaseUnattached(r, request);
    return nullptr;
  };
  if (!validateStreamSessionHeaders(w, headers)) return refused();
  const std::string id = HeaderOrEmpty(headers, "x-dravo-stream-session");
  const uint64_t generation = *Unsigned(HeaderOrEmpty(headers, "x-dravo-stream-generation"), UINT64_MAX);
  const uint64_t windowID = streamRequestWindow(headers);
  // The requests of this shell's web view carry no resource origin: their sessions are known
  // by the window id alone.
  const PayloadOrigin origin{};
  streamManager::Admission admitted = mgr.admitSession(id, windowID, generation, retire_older, may_create, r, origin);
  if (const std::shared_ptr<streamSession>& s = admitted.session) {
    if (s->origin.app != origin.app || s->origin.raw != origin.raw || s->origin.generation != origin.generation ||
        (windowID != 0 && s->windowID != windowID)) {
      PlainError(w, 403, "session belongs to another window");
      return refused();
    }
    if (s->generation != generation) {
      PlainError(w, 403, "session generation mismatch");
      return refused();
    }
    return s;
  }
  if (admitted.capacity) {
    Retry(w, "stream session capacity reached");
  } else {
    PlainError(w, 410, "session closed");
  }
  return refused();
}

constexpr std::string_view kUnreadable = "unable to read frame body";

// One body into the request's buffer, which is as large as its budget.
Result<std::string_view> readStreamFrameBody(webview::Request& request, const std::shared_ptr<resourceRequest>& r, bool declared) {
  if (!r) return Fail(ErrStreamConnectionClosed());
  const int64_t budget = r->scratch();
  Result<std::shared_ptr<webview::BodyReader>> body = request.Body();
  if (!body) return Fail(streamError(std::string(kUnreadable)));
  if (!*body || budget == 0) {
    // No body at all, or one declared empty that must stay so.
    if (*body && budget == 0) {
      std::byte probe[1];
      Result<webview::StreamRead> extra = (*body)->Read(probe);
      if (!extra || extra->count != 0) return Fail(streamError(std::string(kUnreadable)));
    }
    return std::string_view();
  }
  if (budget > kMaxStreamFrame) return Fail(streamError(std::string(kUnreadable)));
  if (!declared) {
    // A body of unknown length keeps its whole budget reserved, but its buffer grows with what
    // arrives instead of being made at 64 MiB for every send.
    // The buffer doubles when full (one byte past the budget at most, so an overlong body shows), so
    // the bytes made and copied stay within twice the body whatever the reads' sizes.
    std::vector<std::byte> grown;
    size_t filled = 0;
    const size_t limit = static_cast<size_t>(budget) + 1;
    for (;;) {
      if (filled > static_cast<size_t>(budget)) return Fail(streamError(std::string(kUnreadable)));
      if (filled == grown.size()) grown.resize(std::min<size_t>(std::max<size_t>(2 * grown.size(), 64 << 10), limit));
      Result<webview::StreamRead> read = (*body)->Read(std::span(grown).subspan(filled));
      if (!read) return Fail(streamError(std::string(kUnreadable)));
      filled += read->count;
      if (read->end || read->count == 0) break;
    }
    if (filled > static_cast<size_t>(budget)) return Fail(streamError(std::string(kUnreadable)));
    grown.resize(filled);
    std::span<std::byte> held = r->AdoptBody(std::move(grown));
    return std::string_view(reinterpret_cast<const char*>(held.data()), held.size());
  }
  std::span<std::byte> buffer = r->allocateBody(static_cast<size_t>(budget));
  size_t at = 0;
  bool ended = false;
  while (at < buffer.size()) {
    Result<webview::StreamRead> read = (*body)->Read(buffer.subspan(at));
    if (!read) return Fail(streamError(std::string(kUnreadable)));
    at += read->count;
    if (read->end || read->count == 0) {
      ended = true;
      break;
    }
  }
  if (at != buffer.size()) return Fail(streamError(std::string(kUnreadable)));
  if (!ended) {
    // Filled: the body must end here.
    std::byte probe[1];
    Result<webview::StreamRead> extra = (*body)->Read(probe);
    if (!extra || extra->count != 0) return Fail(streamError(std::string(kUnreadable)));
  }
  return std::string_view(reinterpret_cast<const char*>(buffer.data()), at);
}

struct ChunkHeaders {
  std::string id;
  int64_t index = 0, total = 0;
};

std::optional<ChunkHeaders> ParseChunkHeaders(const webview::HeaderMap& headers) {
  ChunkHeaders c;
  c.id = HeaderOrEmpty(headers, "x-dravo-stream-chunk");
  if (c.id.empty() || c.id.size() > 64) return std::nullopt;
  std::optional<uint64_t> total = Unsigned(HeaderOrEmpty(headers, "x-dravo-stream-chunk-total"), 4096);
  if (!total || *total == 0) return std::nullopt;
  std::optional<uint64_t> index = Unsigned(HeaderOrEmpty(headers, "x-dravo-stream-chunk-index"), *total - 1);
  if (!index) return std::nullopt;
  c.index = static_cast<int64_t>(*index);
  c.total = static_cast<int64_t>(*total);
  return c;
}

// A data frame's bytes: complete, or a chunk that does not complete its frame yet.
struct StreamBody {
  std::string_view frame;
  std::shared_ptr<const std::string> assembled;  // keeps a reassembled frame alive
  std::shared_ptr<streamChunkStore> store;
  std::shared_ptr<streamChunkSet> set;
  bool complete = false;
};

Result<StreamBody> readStreamBody(streamSession& session, webview::Request& request, const webview::HeaderMap& headers,
                                  const std::shared_ptr<resourceRequest>& r, bool declared) {
  StreamBody out;
  if (!Header(headers, "x-dravo-stream-chunk")) {
    Result<std::string_view> frame = readStreamFrameBody(request, r, declared);
    if (!frame) return Fail(frame.error());
    out.frame = *frame;
    out.complete = true;
    return out;
  }
  std::optional<ChunkHeaders> chunk = ParseChunkHeaders(headers);
  if (!chunk) return Fail(streamError("invalid chunk headers"));
  Result<std::string_view> part = readStreamFrameBody(request, r, declared);
  if (!part) return Fail(part.error());
  std::shared_ptr<streamChunkStore> store = session.chunks();
  if (!store) return Fail(ErrStreamConnectionClosed());
  Result<ChunkAddResult> added = store->add(chunk->id, chunk->index, chunk->total, *part, r);
  if (!added) return Fail(added.error());
  if (!added->complete) return out;
  out.assembled = added->frame;
  out.frame = *out.assembled;
  out.store = std::move(store);
  out.set = added->set;
  out.complete = true;
  return out;
}

void WriteU32(std::byte* at, uint32_t v) {
  at[0] = std::byte(v >> 24);
  at[1] = std::byte(v >> 16);
  at[2] = std::byte(v >> 8);
  at[3] = std::byte(v);
}

uint32_t ReadU32(const char* at) {
  const auto* u = reinterpret_cast<const unsigned char*>(at);
  return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | uint32_t{u[3]};
}

void NotFound(webview::ResponseWriter& w) { PlainError(w, 404, "404 page not found"); }

}  // namespace

std::span<std::byte> encodeStreamFrames(std::span<std::byte> buffer, std::vector<std::byte>& spare, const std::vector<outFrame>& frames,
                                        bool more) {
  size_t size = 9;
  for (const outFrame& f : frames) size += 9 + f.data.size();
  if (buffer.size() < size) {
    spare.assign(size, std::byte{0});
    buffer = std::span(spare);
  }
  std::byte* at = buffer.data();
  at[0] = std::byte{0x44};
  at[1] = std::byte{0x53};
  at[2] = std::byte{0x31};
  at[3] = std::byte{0};
  at[4] = std::byte(more ? 1 : 0);
  WriteU32(at + 5, static_cast<uint32_t>(frames.size()));
  at += 9;
  for (const outFrame& f : frames) {
    WriteU32(at, f.connID);
    at[4] = std::byte(f.kind);
    WriteU32(at + 5, static_cast<uint32_t>(f.data.size()));
    if (!f.data.empty()) std::memcpy(at + 9, f.data.data(), f.data.size());
    at += 9 + f.data.size();
  }
  return buffer.first(size);
}

Result<std::vector<std::string_view>> decodeStreamBatch(std::string_view body) {
  auto bad = [] { return Fail(streamError(std::string(kUnreadable))); };
  if (body.size() < 4) return bad();
  const uint32_t count = ReadU32(body.data());
  if (count < 1 || count > kMaxSendBatchFrames) return bad();
  std::vector<std::string_view> frames;
  frames.reserve(count);
  size_t at = 4;
  for (uint32_t i = 0; i < count; ++i) {
    if (body.size() - at < 4) return bad();
    const uint32_t n = ReadU32(body.data() + at);
    at += 4;
    if (body.size() - at < n) return bad();
    frames.push_back(body.substr(at, n));
    at += n;
  }
  if (at != body.size()) return bad();
  return frames;
}

void serveStream(streamManager* mgr, webview::Request& request, std::string_view path) {
  webview::ResponseWriter& w = request.Response();
  if (mgr == nullptr) return NotFound(w);
  if (path == kStreamPollPath) return serveStreamPoll(*mgr, request);
  if (path == kStreamSendPath) return serveStreamSend(*mgr, request);
  NotFound(w);
}

void serveStreamPoll(streamManager& mgr, webview::Request& request) {
  webview::ResponseWriter& w = request.Response();
  if (request.Method().value_or("") != "GET") {
    w.Header()["Allow"] = {"GET"};
    return PlainError(w, 405, "method not allowed");
  }
  Result<webview::HeaderMap> headers = request.Header();
  const webview::HeaderMap none;
  const webview::HeaderMap& h = headers ? *headers : none;
  if (!validateStreamSessionHeaders(w, h)) return;
  std::shared_ptr<resourceRequest> r = acquireResourceRequest(&mgr, w, request, 0);
  if (!r) return;
  FinishHTTPGuard finish(r, request);
  std::shared_ptr<streamSession> session = sessionFor(mgr, request, h, true, true, r);
  if (!session) return;
  const Context ctx = request.RequestContext().value_or(Context::Background(mgr.clock()));
  PollFrames polled = session->awaitFrames(ctx, kPollWait, kPollBatchLimit, r);
  if (!polled.live) {
    mgr.removeOriginalSession(session);
    return PlainError(w, 410, "session closed");
  }
  if (r->capacity()) return resourceCapacity(w);
  if (polled.frames.empty()) {
    w.Header()["Cache-Control"] = {"no-store"};
    w.WriteHeader(204);
    return;
  }
  std::span<std::byte> buffer = r->allocateBody(static_cast<size_t>(r->encodingSize()));
  std::vector<std::byte> spare;
  std::span<std::byte> body = encodeStreamFrames(buffer, spare, polled.frames, polled.more);
  w.Header()["Content-Type"] = {"application/octet-stream"};
  w.Header()["Cache-Control"] = {"no-store"};
  w.Header()["Content-Length"] = {std::to_string(body.size())};
  w.WriteHeader(200);
  r->write(w, body);
}

void serveStreamSend(streamManager& mgr, webview::Request& request) {
  webview::ResponseWriter& w = request.Response();
  if (request.Method().value_or("") != "POST") {
    w.Header()["Allow"] = {"POST"};
    return PlainError(w, 405, "method not allowed");
  }
  Result<webview::HeaderMap> headers = request.Header();
  const webview::HeaderMap none;
  const webview::HeaderMap& h = headers ? *headers : none;
  std::optional<uint64_t> connID = Unsigned(HeaderOrEmpty(h, "x-dravo-stream-conn"), UINT32_MAX);
  if (!connID) return PlainError(w, 400, "bad connection id");
  std::optional<uint64_t> kind = Unsigned(HeaderOrEmpty(h, "x-dravo-stream-kind"), 255);
  if (!kind) return PlainError(w, 400, "bad frame kind");
  if (*kind > 2) return PlainError(w, 400, "unknown frame kind");
  const bool batch = !HeaderOrEmpty(h, "x-dravo-stream-batch").empty();
  const bool chunked = Header(h, "x-dravo-stream-chunk").has_value();
  if (batch && (*kind != kFrameData || chunked)) return PlainError(w, 400, "invalid batched frame");
  const std::string name = HeaderOrEmpty(h, "x-dravo-stream-name");
  if (*kind == kFrameOpen && (name.empty() || name.size() > 256)) return PlainError(w, 400, "invalid stream name");
  // The declared length; a request without a body reader has none to declare and is empty.
  Result<std::shared_ptr<webview::BodyReader>> reader = request.Body();
  const bool has_body = reader && *reader;
  std::optional<uint64_t> length;
  if (std::optional<std::string> declared = Header(h, "Content-Length")) {
    length = Unsigned(*declared, UINT64_MAX);
    if (!length) return PlainError(w, 400, "unable to read frame body");
  } else if (!has_body) {
    length = 0;
  }
  if (*kind != kFrameData && (chunked || !length || *length != 0)) return PlainError(w, 400, "control frame must not carry a body");
  if (length && *length > static_cast<uint64_t>(kMaxStreamFrame)) return PlainError(w, 400, "frame too large");
  if (chunked && !ParseChunkHeaders(h)) return PlainError(w, 400, "invalid chunk headers");
  if (!validateStreamSessionHeaders(w, h)) return;
  int64_t budget = 0;
  if (*kind == kFrameData && (!length || *length > 0)) budget = length ? static_cast<int64_t>(*length) : kMaxStreamFrame;
  std::shared_ptr<resourceRequest> r = acquireResourceRequest(&mgr, w, request, budget);
  if (!r) return;
  FinishHTTPGuard finish(r, request);
  std::shared_ptr<streamSession> session = sessionFor(mgr, request, h, *kind == kFrameOpen, false, r);
  if (!session) return;
  const auto id = static_cast<uint32_t>(*connID);

  if (*kind == kFrameClose) {
    if (std::shared_ptr<StreamConn> c = session->conn(id)) c->closedByPeer();
    w.WriteHeader(204);
    return;
  }
  if (*kind == kFrameOpen) {
    Status opened = session->open(id, name);
    if (opened) {
      w.WriteHeader(204);
    } else if (Is(opened.error(), ErrStreamSendBufferFull())) {
      Retry(w, "stream session is at capacity");
    } else if (Is(opened.error(), ErrStreamConnectionClosed())) {
      PlainError(w, 410, "session closed");
    } else if (Is(opened.error(), ErrDuplicateStreamConnection())) {
      PlainError(w, 409, "duplicate connection id");
    } else {
      PlainError(w, 500, opened.error().Text());
    }
    return;
  }

  std::shared_ptr<StreamConn> c = session->conn(id);
  if (!c) return PlainError(w, 410, "unknown connection");
  Result<StreamBody> body = readStreamBody(*session, request, h, r, length.has_value() && *length > 0);
  if (!body) {
    const Error& err = body.error();
    if (err.Text() == kUnreadable) r->fail();
    if (Is(err, ErrStreamSendBufferFull())) return Retry(w, "chunk reassembly is at capacity");
    if (Is(err, ErrStreamConnectionClosed())) return PlainError(w, 410, "session closed");
    return PlainError(w, 400, err.Text());
  }
  if (!body->complete) {
    w.WriteHeader(204);
    return;
  }
  bool behind = false;
  if (batch) {
    Result<std::vector<std::string_view>> frames = decodeStreamBatch(body->frame);
    if (!frames) {
      PlainError(w, 400, kUnreadable);
    } else {
      size_t delivered = 0;
      Status st = Ok();
      for (std::string_view f : *frames) {
        st = c->deliverWithBackpressure(f, false);
        if (!st) break;
        ++delivered;
      }
      if (st) {
        w.WriteHeader(204);
      } else if (Is(st.error(), ErrStreamSendBufferFull())) {
        behind = true;
        w.Header()["x-dravo-stream-batch"] = {std::to_string(delivered)};
        Retry(w, "receiver is behind");
      } else {
        PlainError(w, 410, "connection closed");
      }
    }
  } else {
    Status st = c->deliverWithBackpressure(body->frame, false);
    if (st) {
      w.WriteHeader(204);
    } else if (Is(st.error(), ErrStreamSendBufferFull())) {
      behind = true;
      Retry(w, "receiver is behind");
    } else {
      PlainError(w, 410, "connection closed");
    }
  }
  // A delivered reassembled frame is done with; one the receiver could not take yet waits for
  // the page's retry of its last chunk.
  if (body->set && !behind) body->store->removeOriginal(body->set);
}

}  // namespace kiv::shell::application
