#include "clients/sshclient/sftp.h"

#include <deque>
#include <set>
#include <map>
#include <optional>

#include "clients/sshclient/client_internal.h"

using namespace std::chrono_literals;

namespace kiv::clients::sshclient {

namespace {

// The protocol's numbers, version 3.
enum : uint8_t {
  kInit = 1,
  kVersion = 2,
  kOpen = 3,
  kClose = 4,
  kRead = 5,
  kWrite = 6,
  kFsetstat = 10,
  kOpendir = 11,
  kReaddir = 12,
  kRemove = 13,
  kStatus = 101,
  kHandle = 102,
  kData = 103,
  kName = 104,
};
enum : uint32_t { kFxfRead = 0x01, kFxfWrite = 0x02, kFxfCreat = 0x08, kFxfExcl = 0x20 };
enum : uint32_t { kAttrSize = 0x01, kAttrUidGid = 0x02, kAttrPermissions = 0x04, kAttrTimes = 0x08, kAttrExtended = 0x80000000u };
enum : uint32_t { kStatusOk = 0, kStatusEof = 1 };
constexpr uint32_t kIfDir = 0040000, kIfMt = 0170000;
constexpr int64_t kMaxLimit = int64_t{1} << 40;
constexpr size_t kMaxEntries = 10000;

class Out {
 public:
  explicit Out(uint8_t type) { U32(0).U8(type); }
  Out& U8(uint8_t v) {
    b_.push_back(std::byte{v});
    return *this;
  }
  Out& U32(uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b_.push_back(std::byte(static_cast<uint8_t>(v >> s)));
    return *this;
  }
  Out& U64(uint64_t v) { return U32(static_cast<uint32_t>(v >> 32)).U32(static_cast<uint32_t>(v)); }
  Out& Str(ByteView s) {
    U32(static_cast<uint32_t>(s.size()));
    b_.insert(b_.end(), s.begin(), s.end());
    return *this;
  }
  Out& Str(std::string_view s) { return Str(AsBytes(s)); }
  Bytes Done() {
    uint32_t n = static_cast<uint32_t>(b_.size() - 4);
    for (int i = 0; i < 4; ++i) b_[i] = std::byte(static_cast<uint8_t>(n >> (24 - 8 * i)));
    return std::move(b_);
  }

 private:
  Bytes b_;
};

class In {
 public:
  explicit In(ByteView b) : b_(b) {}
  std::optional<uint32_t> U32() {
    if (b_.size() < 4) return std::nullopt;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | std::to_integer<uint32_t>(b_[i]);
    b_ = b_.subspan(4);
    return v;
  }
  std::optional<uint64_t> U64() {
    auto hi = U32();
    auto lo = U32();
    if (!hi || !lo) return std::nullopt;
    return (uint64_t{*hi} << 32) | *lo;
  }
  std::optional<ByteView> Str() {
    auto n = U32();
    if (!n || *n > b_.size()) return std::nullopt;
    ByteView s = b_.first(*n);
    b_ = b_.subspan(*n);
    return s;
  }
  std::optional<uint8_t> U8() {
    if (b_.empty()) return std::nullopt;
    uint8_t v = std::to_integer<uint8_t>(b_[0]);
    b_ = b_.subspan(1);
    return v;
  }

 private:
  ByteView b_;
};

struct Attrs {
  std::optional<uint64_t> size;
  std::optional<uint32_t> permissions;
};

std::optional<Attrs> ReadAttrs(In& in) {
  auto flags = in.U32();
  if (!flags) return std::nullopt;
  Attrs a;
  if (*flags & kAttrSize) {
    a.size = in.U64();
    if (!a.size) return std::nullopt;
  }
  if ((*flags & kAttrUidGid) && (!in.U32() || !in.U32())) return std::nullopt;
  if (*flags & kAttrPermissions) {
    a.permissions = in.U32();
    if (!a.permissions) return std::nullopt;
  }
  if ((*flags & kAttrTimes) && (!in.U32() || !in.U32())) return std::nullopt;
  if (*flags & kAttrExtended) {
    auto count = in.U32();
    if (!count) return std::nullopt;
    for (uint32_t i = 0; i < *count; ++i) {
      if (!in.Str() || !in.Str()) return std::nullopt;
    }
  }
  return a;
}

bool ValidPath(std::string_view p) { return !p.empty() && p.size() <= 4096 && p.find('\0') == std::string_view::npos; }

Status ReadFull(const Context& ctx, Reader& r, std::span<std::byte> buf) {
  while (!buf.empty()) {
    auto n = r.Read(ctx, buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return Fail(ErrSFTP());
    buf = buf.subspan(*n);
  }
  return Ok();
}

struct Packet {
  uint8_t type = 0;
  uint32_t id = 0;
  Bytes body;  // after the id
};

Error Failed(const Context& ctx) {
  if (auto err = ctx.Err()) return *err;
  return ErrSFTP();
}

}  // namespace

Result<size_t> PacketGuard::Read(const Context& ctx, std::span<std::byte> buf) {
  if (buf.empty()) return size_t{0};
  if (!have_header_) {
    // The start of a packet: its length first.
    size_t got = 0;
    while (got < 4) {
      auto n = source_.Read(ctx, std::span<std::byte>(header_ + got, 4 - got));
      if (!n) return Fail(n.error());
      if (*n == 0) {
        if (got == 0) return size_t{0};
        return Fail(ErrSFTP());
      }
      got += *n;
    }
    uint32_t len = 0;
    for (std::byte b : header_) len = (len << 8) | std::to_integer<uint32_t>(b);
    if (len == 0 || len > kMaxServerPacket) return Fail(ErrSFTP());
    if (limited_) {
      if (int64_t{len} + 4 > budget_) return Fail(ErrSFTP());
      budget_ -= int64_t{len} + 4;
    }
    have_header_ = true;
    header_offset_ = 0;
    remaining_ = len;
  }
  if (header_offset_ < 4) {
    size_t n = std::min(buf.size(), 4 - header_offset_);
    std::memcpy(buf.data(), header_ + header_offset_, n);
    header_offset_ += n;
    return n;
  }
  auto n = source_.Read(ctx, buf.first(std::min<size_t>(buf.size(), remaining_)));
  if (!n) return Fail(n.error());
  if (*n == 0) return Fail(ErrSFTP());
  remaining_ -= static_cast<uint32_t>(*n);
  if (remaining_ == 0) have_header_ = false;
  return *n;
}

namespace internal {

Status DecodeNames(ByteView body, std::vector<FileEntry>& out, size_t max_entries) {
  In in(body);
  auto count = in.U32();
  if (!count) return Fail(ErrSFTP());
  for (uint32_t i = 0; i < *count; ++i) {
    auto name = in.Str();
    auto longname = in.Str();
    if (!name || !longname) return Fail(ErrSFTP());
    auto attrs = ReadAttrs(in);
    if (!attrs) return Fail(ErrSFTP());
    std::string n = ToString(*name);
    if (n == "." || n == "..") continue;
    if (out.size() >= max_entries) return Fail(ErrSFTP());
    uint32_t mode = attrs->permissions.value_or(0);
    out.push_back(FileEntry{std::move(n), static_cast<int64_t>(attrs->size.value_or(0)), (mode & kIfMt) == kIfDir, mode});
  }
  return Ok();
}

struct FilesState {
  std::shared_ptr<Client::State> owner;
  Session* session = nullptr;
  Bridged bridge;
  std::unique_ptr<PacketGuard> guard;
  std::mutex op_mu;  // one operation at a time
  std::atomic<bool> closed{false};
  std::once_flag once;
  uint32_t next_id = 1;
  std::set<uint32_t> stale;  // requests given up on whose answers are still to come
  std::shared_ptr<Resource> resource;

  void Close() {
    closed.store(true);
    std::call_once(once, [&] {
      bridge.io->Shutdown();
      session->CloseBridge(bridge.id);
      if (resource) owner->Untrack(resource.get());
    });
  }

  Status Send(const Context& ctx, Bytes packet) {
    if (closed.load()) return Fail(ErrSFTP());
    return bridge.io->Write(ctx, packet);
  }
  Result<Packet> Recv(const Context& ctx) {
    std::byte len_bytes[4];
    if (Status st = ReadFull(ctx, *guard, len_bytes); !st) return Fail(st.error());
    uint32_t len = 0;
    for (std::byte b : len_bytes) len = (len << 8) | std::to_integer<uint32_t>(b);
    Bytes payload(len);
    if (Status st = ReadFull(ctx, *guard, payload); !st) return Fail(st.error());
    In in(payload);
    Packet p;
    auto type = in.U8();
    if (!type) return Fail(ErrSFTP());
    p.type = *type;
    if (p.type != kVersion) {
      auto id = in.U32();
      if (!id) return Fail(ErrSFTP());
      p.id = *id;
    }
    size_t head = p.type == kVersion ? 1 : 5;
    p.body.assign(payload.begin() + static_cast<long>(head), payload.end());
    return p;
  }
  // A request whose one answer is awaited.
  Result<Packet> Call(const Context& ctx, Out request_head, const std::function<void(Out&)>& body, uint32_t* id_out = nullptr) {
    uint32_t id = next_id++;
    request_head.U32(id);
    body(request_head);
    if (id_out != nullptr) *id_out = id;
    if (Status st = Send(ctx, request_head.Done()); !st) return Fail(st.error());
    while (true) {
      auto p = Recv(ctx);
      if (!p) return p;
      if (p->id == id) return p;
      if (stale.erase(p->id) == 0) return Fail(ErrSFTP());
    }
  }
  Result<Bytes> HandleOf(Result<Packet> p) {
    if (!p) return Fail(p.error());
    if (p->type != kHandle) return Fail(ErrSFTP());
    In in(p->body);
    auto h = in.Str();
    if (!h || h->size() > 256) return Fail(ErrSFTP());
    return Bytes(h->begin(), h->end());
  }
  static std::optional<uint32_t> StatusCode(const Packet& p) {
    if (p.type != kStatus) return std::nullopt;
    In in(p.body);
    return in.U32();
  }
  Status ExpectOk(Result<Packet> p) {
    if (!p) return Fail(p.error());
    if (StatusCode(*p) != kStatusOk) return Fail(ErrSFTP());
    return Ok();
  }
  Status CloseHandle(const Context& ctx, const Bytes& handle) {
    return ExpectOk(Call(ctx, Out(kClose), [&](Out& o) { o.Str(handle); }));
  }
};

// A Files handle as a tracked resource.
class FilesResource final : public Resource {
 public:
  explicit FilesResource(std::weak_ptr<FilesState> f) : f_(std::move(f)) {}
  void CloseResource() override {
    if (auto f = f_.lock()) f->Close();
  }

 private:
  std::weak_ptr<FilesState> f_;
};

}  // namespace internal

namespace {

bool OwnerOpen(Client::State& owner) {
  std::lock_guard lock(owner.mu);
  return !owner.closed;
}

}  // namespace

Result<std::shared_ptr<Files>> OpenFiles(Client& client, const Context& ctx, int64_t budget) {
  return internal::OpenFilesOn(client.state(), ctx, budget);
}

Result<std::shared_ptr<Files>> internal::OpenFilesOn(const std::shared_ptr<Client::State>& owner, const Context& ctx,
                                                     int64_t budget) {
  auto [setup, cancel] = WithTimeout(ctx, 20s);
  // Until the set-up returns, its end closes the whole client.
  std::stop_callback close_client(setup.StopToken(), [o = owner.get()] { o->Close(); });
  internal::Session& s = owner->final();
  auto b = internal::OpenBridged(s, setup, [](ssh_channel ch) { return ssh_channel_open_session(ch); }, false);
  if (!b) return Fail(Failed(ctx));
  auto f = std::make_shared<internal::FilesState>();
  f->owner = owner;
  f->session = &s;
  f->bridge = std::move(*b);
  if (!internal::ChannelRequest(s, setup, f->bridge.id,
                                [](ssh_channel ch) { return ssh_channel_request_subsystem(ch, "sftp"); })) {
    f->Close();
    return Fail(Failed(ctx));
  }
  f->guard = std::make_unique<PacketGuard>(*f->bridge.io, budget);
  Out init(kInit);
  init.U32(3);
  Status sent = f->Send(setup, init.Done());
  auto version = sent ? f->Recv(setup) : Result<Packet>(Fail(sent.error()));
  if (!version || version->type != kVersion || In(version->body).U32() != 3u) {
    f->Close();
    return Fail(Failed(ctx));
  }
  f->resource = std::make_shared<internal::FilesResource>(f);
  if (Status t = owner->Track(f->resource); !t) {
    f->Close();
    return Fail(t.error());
  }
  return std::make_shared<Files>(f);
}

Result<std::shared_ptr<Files>> Client::Files(const Context& ctx) { return OpenFiles(*this, ctx, 0); }

Files::Files(std::shared_ptr<internal::FilesState> state) : state_(std::move(state)) {}
Files::~Files() { state_->Close(); }
Status Files::Close() {
  state_->Close();
  return Ok();
}

Result<std::vector<FileEntry>> Files::List(const Context& ctx, std::string_view path) {
  if (state_->closed.load()) return Fail(ErrConnectionClosed());
  if (!ValidPath(path)) return Fail(ErrInvalidConfig());
  auto [lctx, cancel] = WithTimeout(ctx, 15s);
  // The listing's own time limit running out is a failed operation, not the caller's deadline:
  // only the caller's context reports its own error.
  auto failed = [&ctx](const Error& e) -> Error {
    if (auto err = ctx.Err()) return *err;
    if (Is(e, DeadlineExceeded()) || Is(e, Canceled())) return ErrSFTP();
    return e;
  };
  auto own = internal::OpenFilesOn(state_->owner, lctx, 4 << 20);
  if (!own) return Fail(failed(own.error()));
  internal::FilesState& f = *(*own)->state_;
  std::stop_callback close_on_end(lctx.StopToken(), [&f] { f.Close(); });
  auto handle = f.HandleOf(f.Call(lctx, Out(kOpendir), [&](Out& o) { o.Str(path); }));
  if (!handle) return Fail(failed(ErrSFTP()));
  std::vector<FileEntry> entries;
  while (true) {
    auto p = f.Call(lctx, Out(kReaddir), [&](Out& o) { o.Str(*handle); });
    if (!p) return Fail(failed(ErrSFTP()));
    if (p->type == kStatus) {
      if (internal::FilesState::StatusCode(*p) != kStatusEof) return Fail(failed(ErrSFTP()));
      break;
    }
    if (p->type != kName || !internal::DecodeNames(p->body, entries, kMaxEntries)) return Fail(failed(ErrSFTP()));
  }
  (void)f.CloseHandle(lctx, *handle);
  return entries;
}

Status Files::Download(const Context& ctx, std::string_view path, Writer* w, int64_t limit) {
  if (w == nullptr || !ValidPath(path) || limit < 1 || limit > kMaxLimit) return Fail(ErrInvalidConfig());
  std::lock_guard op(state_->op_mu);
  internal::FilesState& f = *state_;
  if (f.closed.load()) return Fail(ErrConnectionClosed());
  std::stop_callback close_on_end(ctx.StopToken(), [&f] { f.Close(); });
  auto handle = f.HandleOf(f.Call(ctx, Out(kOpen), [&](Out& o) { o.Str(path).U32(kFxfRead).U32(0); }));
  if (!handle) return Fail(Failed(ctx));
  // Reads of up to 32 KiB, at most 4 in flight, over [0, limit + 1): a byte past the limit
  // means the file is too large.
  const uint64_t want_end = static_cast<uint64_t>(limit) + 1;
  struct Range {
    uint64_t off, len;
  };
  std::deque<Range> retry;  // the rest of short reads, asked for first
  std::map<uint32_t, Range> out;
  std::map<uint64_t, Bytes> chunks;
  uint64_t next = 0, written = 0, eof_at = want_end;
  Status result = Ok();
  auto issue = [&](Range r) {
    uint32_t id = f.next_id++;
    Out o(kRead);
    o.U32(id).Str(*handle).U64(r.off).U32(static_cast<uint32_t>(r.len));
    out[id] = r;
    return f.Send(ctx, o.Done());
  };
  while (result) {
    while (result && out.size() < static_cast<size_t>(kSftpInFlight)) {
      if (!retry.empty()) {
        Range r = retry.front();
        retry.pop_front();
        if (r.off < eof_at) result = issue(r);
      } else if (next < eof_at) {
        Range r{next, std::min<uint64_t>(kSftpChunk, eof_at - next)};
        next += r.len;
        result = issue(r);
      } else {
        break;
      }
    }
    if (!result || out.empty()) break;
    auto p = f.Recv(ctx);
    if (!p) {
      result = Fail(p.error());
      break;
    }
    auto it = out.find(p->id);
    if (it == out.end()) {
      result = Fail(ErrSFTP());
      break;
    }
    Range r = it->second;
    out.erase(it);
    if (p->type == kStatus && internal::FilesState::StatusCode(*p) == kStatusEof) {
      eof_at = std::min(eof_at, r.off);
    } else if (p->type == kData) {
      In in(p->body);
      auto data = in.Str();
      if (!data || data->empty() || data->size() > r.len) {
        result = Fail(ErrSFTP());
        break;
      }
      chunks[r.off] = Bytes(data->begin(), data->end());
      if (data->size() < r.len) retry.push_back(Range{r.off + data->size(), r.len - data->size()});
    } else {
      result = Fail(ErrSFTP());
      break;
    }
    // What has come in order goes to the writer, never more than the limit.
    for (auto c = chunks.begin(); c != chunks.end() && c->first == written; c = chunks.erase(c)) {
      uint64_t room = static_cast<uint64_t>(limit) - std::min<uint64_t>(written, static_cast<uint64_t>(limit));
      uint64_t n = std::min<uint64_t>(room, c->second.size());
      if (n > 0) {
        if (Status ws = w->Write(ctx, ByteView(c->second.data(), n)); !ws) {
          result = Fail(ErrSFTP());
          break;
        }
      }
      written += c->second.size();
    }
  }
  if (result && (written > static_cast<uint64_t>(limit) || !chunks.empty())) result = Fail(ErrSFTP());
  for (const auto& [id, range] : out) f.stale.insert(id);
  if (!f.closed.load()) (void)f.CloseHandle(ctx, *handle);
  if (auto err = ctx.Err()) return Fail(*err);
  if (!result) return Fail(ErrSFTP());
  return Ok();
}

namespace {

Status RemoveWith(internal::FilesState& f, const Context& ctx, std::string_view path) {
  return f.ExpectOk(f.Call(ctx, Out(kRemove), [&](Out& o) { o.Str(path); }));
}

}  // namespace

Status Files::Upload(const Context& ctx, std::string_view path, Reader* r, int64_t limit) {
  if (r == nullptr || !ValidPath(path) || limit < 1 || limit > kMaxLimit) return Fail(ErrInvalidConfig());
  std::unique_lock op(state_->op_mu);
  internal::FilesState& f = *state_;
  if (f.closed.load()) return Fail(ErrConnectionClosed());
  std::optional<std::stop_callback<std::function<void()>>> close_on_end;
  close_on_end.emplace(ctx.StopToken(), std::function<void()>([&f] { f.Close(); }));
  auto handle = f.HandleOf(f.Call(ctx, Out(kOpen), [&](Out& o) {
    o.Str(path).U32(kFxfWrite | kFxfCreat | kFxfExcl).U32(kAttrPermissions).U32(0600);
  }));
  if (!handle) return Fail(Failed(ctx));  // nothing was created: an existing file stays as it was
  bool open = true;
  Status result = f.ExpectOk(f.Call(ctx, Out(kFsetstat), [&](Out& o) { o.Str(*handle).U32(kAttrPermissions).U32(0600); }));
  uint64_t offset = 0;
  std::map<uint32_t, bool> out;
  bool source_done = false;
  std::vector<std::byte> buf(kSftpChunk);
  while (result) {
    while (result && !source_done && out.size() < static_cast<size_t>(kSftpInFlight)) {
      uint64_t room = static_cast<uint64_t>(limit) - offset;
      if (room == 0) {
        // Exactly the limit so far: one more byte means the source is too large.
        std::byte probe[1];
        auto n = r->Read(ctx, probe);
        if (!n || *n != 0) result = Fail(ErrSFTP());
        source_done = true;
        break;
      }
      auto n = r->Read(ctx, std::span<std::byte>(buf.data(), std::min<uint64_t>(room, buf.size())));
      if (!n) {
        result = Fail(ErrSFTP());
        break;
      }
      if (*n == 0) {
        source_done = true;
        break;
      }
      uint32_t id = f.next_id++;
      Out o(kWrite);
      o.U32(id).Str(*handle).U64(offset).Str(ByteView(buf.data(), *n));
      offset += *n;
      out[id] = true;
      result = f.Send(ctx, o.Done());
    }
    if (!result || out.empty()) break;
    auto p = f.Recv(ctx);
    if (!p || out.erase(p->id) == 0 || internal::FilesState::StatusCode(*p) != kStatusOk) result = Fail(ErrSFTP());
  }
  if (result && ctx.Done()) result = Fail(*ctx.Err());
  for (const auto& [id, unused] : out) f.stale.insert(id);
  if (result) {
    open = false;
    result = f.CloseHandle(ctx, *handle);
  }
  close_on_end.reset();
  if (result) return Ok();
  // This call created the file: it goes again, through this handle while it works, else through
  // a fresh one of its own while the client is open.
  if (open && !f.closed.load()) (void)f.CloseHandle(ctx, *handle);
  if (!ctx.Done() && !f.closed.load()) {
    (void)RemoveWith(f, ctx, path);
  } else if (OwnerOpen(*f.owner)) {
    op.unlock();
    auto [rctx, cancel] = WithTimeout(Context::Background(ctx.clock()), 5s);
    if (auto fresh = internal::OpenFilesOn(f.owner, rctx, 0)) {
      (void)RemoveWith(*(*fresh)->state_, rctx, path);
      (*fresh)->Close();
    }
  }
  if (auto err = ctx.Err()) return Fail(*err);
  return Fail(ErrSFTP());
}

}  // namespace kiv::clients::sshclient
