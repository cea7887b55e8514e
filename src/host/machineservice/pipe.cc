#include "host/machineservice/pipe.h"

#include <algorithm>
#include <optional>

#include "base/crypto/crypto.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"
#include "host/machineservice/strictjson.h"
#include "platform/files/files.h"
#include "platform/identity/sid.h"
#include "platform/winerror/winerror.h"

namespace kiv::host::machineservice {
namespace {

constexpr Duration kTwoSeconds = std::chrono::seconds(2);
constexpr Duration kSixSeconds = std::chrono::seconds(6);
constexpr Duration kThreeSeconds = std::chrono::seconds(3);
constexpr Duration kAcceptLimit = std::chrono::seconds(1);
constexpr Duration kBusyRetry = std::chrono::milliseconds(10);

Context BackgroundOn(Clock& clock) { return Context::Background(clock); }

Nonce RandomNonce() {
  Nonce n;
  crypto::RandomFill(std::as_writable_bytes(std::span<uint8_t>(n)));
  return n;
}

// The time left before the context's deadline, or nullopt without one.
std::optional<Duration> TimeLeft(const Context& ctx) {
  auto d = ctx.Deadline();
  if (!d) return std::nullopt;
  return *d - ctx.clock().Monotonic();
}

}  // namespace

Result<std::string> CanonicalSID(std::string_view sid) {
  // Either letter case for the "S", numbers of at most 20 digits, leading zeros allowed.
  std::optional<platform::ParsedSID> parsed = platform::ParseSID(sid);
  if (!parsed || parsed->WidestNumber() > 20 || !parsed->Representable()) return Fail(ErrAuthorityRefused());
  return parsed->Canonical();
}

// ---- Pipe ---------------------------------------------------------------------------------

Pipe::Pipe(std::unique_ptr<platform::PipeHandle> handle, Clock& clock) : handle_(std::move(handle)), clock_(&clock) {}
Pipe::~Pipe() { (void)handle_->Close(); }

Result<Frame> Pipe::ReadFrame(Duration limit) { return ReadFrame(BackgroundOn(*clock_), limit); }

Result<Frame> Pipe::ReadFrame(const Context& ctx, Duration limit) {
  std::array<std::byte, kFrameSize> buf;
  auto m = handle_->Read(buf, ctx, limit);
  if (!m) {
    if (platform::IsWinError(m.error(), platform::kErrorMoreData) || Is(m.error(), ErrAuthorityRefused())) {
      return Fail(ErrStreamNativeProtocolViolation());
    }
    return Fail(m.error());
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    last_sender_ = m->sender;
  }
  return Decode(ByteView(buf.data(), m->size));
}

Status Pipe::WriteFrame(const Frame& frame, Duration limit) { return WriteFrame(BackgroundOn(*clock_), frame, limit); }

Status Pipe::WriteFrame(const Context& ctx, const Frame& frame, Duration limit) {
  auto bytes = frame.Encode();
  return handle_->Write(bytes, ctx, limit);
}

Result<Bytes> Pipe::ReadMessage(size_t max, Duration limit) { return ReadMessage(BackgroundOn(*clock_), max, limit); }

Result<Bytes> Pipe::ReadMessage(const Context& ctx, size_t max, Duration limit) {
  if (max < 1 || max > kMaxMessage) return Fail(ErrAuthorityRefused());
  Bytes buf(max);
  auto m = handle_->Read(buf, ctx, limit);
  if (!m) return Fail(m.error());
  {
    std::lock_guard<std::mutex> lock(mu_);
    last_sender_ = m->sender;
  }
  if (m->size < 1) return Fail(ErrAuthorityRefused());
  buf.resize(m->size);
  return buf;
}

Status Pipe::WriteMessageWithDescriptors(const Context& ctx, ByteView data, std::span<const int> fds, Duration limit) {
  if (data.empty() || data.size() > kMaxMessage) return Fail(ErrAuthorityRefused());
  return handle_->WriteWithDescriptors(data, fds, ctx, limit);
}

Result<Bytes> Pipe::ReadMessageWithDescriptors(const Context& ctx, size_t max, Duration limit,
                                               std::vector<durable::UniqueFd>& fds) {
  if (max < 1 || max > kMaxMessage) return Fail(ErrAuthorityRefused());
  Bytes buf(max);
  auto m = handle_->ReadWithDescriptors(buf, fds, ctx, limit);
  if (!m) return Fail(m.error());
  {
    std::lock_guard<std::mutex> lock(mu_);
    last_sender_ = m->sender;
  }
  buf.resize(m->size);
  return buf;
}

Status Pipe::WriteMessage(ByteView data) { return WriteMessage(BackgroundOn(*clock_), data); }

Status Pipe::WriteMessage(const Context& ctx, ByteView data) {
  if (data.empty() || data.size() > kMaxMessage) return Fail(ErrAuthorityRefused());
  return handle_->Write(data, ctx, kTwoSeconds);
}

Result<PublicDetail> Pipe::ReadPublic() { return ReadPublic(BackgroundOn(*clock_)); }

Result<PublicDetail> Pipe::ReadPublic(const Context& ctx) {
  auto bytes = ReadMessage(ctx, kPublicBodyLimit, kTwoSeconds);
  if (!bytes) return Fail(bytes.error());
  return DecodePublicDetail(*bytes);
}

Status Pipe::WritePublic(const PublicDetail& detail) { return WritePublic(BackgroundOn(*clock_), detail); }

Status Pipe::WritePublic(const Context& ctx, const PublicDetail& detail) {
  return WriteMessage(ctx, AsBytes(EncodePublicDetail(detail)));
}

void Pipe::CancelPending() { handle_->CancelPending(); }
void Pipe::Close() { (void)handle_->Close(); }
Status Pipe::CloseConfirmed() { return handle_->Close(); }
bool Pipe::Closed() const { return handle_->Closed(); }

std::optional<platform::PeerCredentials> Pipe::LastSender() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_sender_;
}
std::optional<platform::PeerCredentials> Pipe::PeerCredentials() const { return handle_->Peer(); }

// ---- Server -------------------------------------------------------------------------------

ServerPipe::ServerPipe(std::unique_ptr<platform::PipeInstance> instance, Clock& clock)
    : ServerPipe(instance.release(), clock) {}

ServerPipe::ServerPipe(platform::PipeInstance* raw, Clock& clock)
    : Pipe(std::unique_ptr<platform::PipeHandle>(raw), clock), instance_(raw) {}

Status ServerPipe::Accept() { return Accept(Context::Background(clock())); }

Status ServerPipe::Accept(const Context& ctx) {
  if (instance_->Closed()) return Fail(platform::WinError("pipe accept", platform::kErrorInvalidHandle));
  return instance_->Accept(ctx, kAcceptLimit);
}

void ServerPipe::Disconnect() { instance_->Disconnect(); }

Result<int> ServerPipe::DuplicateClient() { return instance_->DuplicateClient(); }

void ServerPipe::RetainStatusReply() {
  std::array<std::byte, kFrameSize> buf;
  (void)instance_->Read(buf, Context::Background(clock()), kSixSeconds);
}

const std::string& ServerPipe::path() const { return instance_->path(); }

namespace {

// The socket file's owner and access list must be exactly what was asked.
Status VerifyPipeSecurity(const PipeEnvironment& env, const std::string& path, const std::string& owner_sid,
                          const platform::PipeAccess& expected) {
  auto back = platform::ReadPipeAccess(path);
  if (!back) return Fail(IPCError("server-owner-query", back.error()));
  auto owner = env.identity->UserSID(back->access.owner_uid);
  if (!owner) return Fail(IPCError("server-owner-query", owner.error()));
  if (*owner != owner_sid) return Fail(IPCError("server-owner"));
  if (!back->exact || back->access.others != expected.others) return Fail(IPCError("pipe-create-dacl"));
  auto sorted = [](auto v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  // Each expected principal matched once, and nothing left over.
  if (sorted(back->access.users) != sorted(expected.users) || sorted(back->access.groups) != sorted(expected.groups)) {
    return Fail(IPCError("pipe-create-dacl"));
  }
  return Ok();
}

}  // namespace

namespace {

// The access list a pipe of this owner and these allowed SIDs gets, with the canonical owner and
// allowed SIDs.
struct pipeAccessPlan {
  platform::PipeAccess access;
  std::string owner;
  std::vector<std::string> allowed;
};
Result<pipeAccessPlan> PlanPipeAccess(const PipeEnvironment& env, std::string_view owner_sid,
                                      const std::vector<std::string>& allowed_sids) {
  if (owner_sid.empty() || env.identity == nullptr) return Fail(IPCError("pipe-create"));
  auto owner = CanonicalSID(owner_sid);
  if (!owner) return Fail(IPCError("pipe-create-owner", owner.error()));
  auto owner_principal = env.identity->Resolve(*owner);
  if (!owner_principal || owner_principal->size() != 1 ||
      (*owner_principal)[0].kind != PipeIdentity::Principal::Kind::User) {
    return Fail(IPCError("pipe-create-owner", owner_principal ? std::optional<Error>() : owner_principal.error()));
  }
  pipeAccessPlan plan;
  plan.owner = *owner;
  plan.access.owner_uid = (*owner_principal)[0].id;
  plan.access.owner_gid = 0;
  for (const std::string& sid : allowed_sids) {
    auto c = CanonicalSID(sid);
    if (!c) return Fail(IPCError("pipe-create", c.error()));
    auto principals = env.identity->Resolve(*c);
    if (!principals) return Fail(IPCError("pipe-create", principals.error()));
    for (const auto& p : *principals) {
      switch (p.kind) {
        case PipeIdentity::Principal::Kind::User: plan.access.users.push_back(p.id); break;
        case PipeIdentity::Principal::Kind::Group: plan.access.groups.push_back(p.id); break;
        case PipeIdentity::Principal::Kind::Everyone: plan.access.others = true; break;
      }
    }
    plan.allowed.push_back(*c);
  }
  return plan;
}

}  // namespace

Status verifyPipeSecurity(const PipeEnvironment& env, const ServerPipe& pipe, std::string_view owner_sid,
                          const std::vector<std::string>& allowed_sids) {
  auto plan = PlanPipeAccess(env, owner_sid, allowed_sids);
  if (!plan) return Fail(plan.error());
  return VerifyPipeSecurity(env, pipe.path(), plan->owner, plan->access);
}

Result<std::unique_ptr<ServerPipe>> NewServerPipe(const PipeEnvironment& env, std::string_view name,
                                                  const std::vector<std::string>& allowed_sids,
                                                  std::string_view owner_sid, int max_instances, bool first) {
  auto plan = PlanPipeAccess(env, owner_sid, allowed_sids);
  if (!plan) return Fail(plan.error());
  const platform::PipeAccess& access = plan->access;
  const std::string* owner = &plan->owner;
  const std::vector<std::string>& allowed = plan->allowed;
  auto path = platform::PipePath(env.root, name);
  if (!path) return Fail(IPCError("pipe-create", path.error()));

  platform::PipeServerOptions options;
  options.path = *path;
  options.access = access;
  options.max_instances = max_instances;
  options.first = first;
  options.in_buffer_size = kPipeBufferSize;
  options.out_buffer_size = kPipeBufferSize;
  // Root passes every file mode, so the server checks each connecting process itself: it must
  // hold the owner SID or one of the allowed SIDs.
  const PipeIdentity* identity = env.identity;
  std::vector<std::string> admitted = allowed;
  admitted.push_back(*owner);
  options.admit = [identity, admitted](const platform::PeerCredentials& peer) {
    auto sids = identity->SIDsOf(peer);
    if (!sids) return false;
    for (const std::string& s : *sids) {
      if (std::find(admitted.begin(), admitted.end(), s) != admitted.end()) return true;
    }
    return false;
  };
  auto inst = platform::PipeInstance::Create(options);
  if (!inst) return Fail(IPCError("pipe-create", inst.error()));
  if (Status s = VerifyPipeSecurity(env, *path, *owner, access); !s) {
    (void)(*inst)->Close();
    return Fail(s.error());
  }
  return std::make_unique<ServerPipe>(std::move(*inst), *env.clock);
}

Result<std::vector<std::unique_ptr<ServerPipe>>> NewServerPipes(const PipeEnvironment& env, std::string_view name,
                                                                const std::vector<std::string>& allowed_sids,
                                                                std::string_view owner_sid, int count) {
  if (count < 1 || count > 4) return Fail(ErrAuthorityRefused());
  std::vector<std::unique_ptr<ServerPipe>> pipes;
  for (int i = 0; i < count; ++i) {
    auto p = NewServerPipe(env, name, allowed_sids, owner_sid, count, i == 0);
    if (!p) {
      for (auto& made : pipes) made->Close();
      return Fail(p.error());
    }
    pipes.push_back(std::move(*p));
  }
  return pipes;
}

// ---- Client -------------------------------------------------------------------------------

const Error& ErrDrainSuperseded() {
  static const Error err = Error::New("authenticated machine drain superseded");
  return err;
}

Result<Duration> RPCRemaining(const Context& ctx) {
  if (auto err = ctx.Err()) return Fail(*err);
  auto left = TimeLeft(ctx);
  if (!left) return kTwoSeconds;
  if (*left <= Duration::zero()) return Fail(DeadlineExceeded());
  return std::min(*left, kTwoSeconds);
}

Result<std::unique_ptr<Client>> Client::NewClientContext(const Context& ctx, const PipeEnvironment& env,
                                                         std::string_view name, ServerAuth auth,
                                                         std::string expected_owner) {
  if (auto err = ctx.Err()) return Fail(*err);
  if (env.identity == nullptr || !auth) return Fail(IPCError("pipe-open"));
  auto path = platform::PipePath(env.root, name);
  if (!path) return Fail(IPCError("pipe-open", path.error()));

  std::unique_ptr<platform::PipeHandle> handle;
  // While every instance is busy the client retries until its deadline; a deadline that passes
  // during those retries (at whichever step it is noticed) still reports the pipe as busy.
  std::optional<Error> busy;
  auto ended = [&](const Error& err) {
    if (busy && Is(err, DeadlineExceeded())) return Fail(IPCError("pipe-open", *busy));
    return Fail(err);
  };
  for (;;) {
    auto limit = RPCRemaining(ctx);
    if (!limit) return ended(limit.error());
    auto h = platform::ConnectPipe(*path, ctx, *limit);
    if (h) {
      handle = std::move(*h);
      break;
    }
    if (IsContextError(h.error())) return ended(h.error());
    if (platform::IsWinError(h.error(), platform::kErrorPipeBusy) && ctx.Deadline()) {
      busy = h.error();
      if (Status s = ctx.Sleep(kBusyRetry); !s) return ended(s.error());
      continue;
    }
    return Fail(IPCError("pipe-open", h.error()));
  }
  auto server_cred = handle->Peer();
  if (!server_cred || server_cred->pid <= 0) return Fail(IPCError("server-pid"));
  auto server = auth(server_cred->pid);
  if (!server) return Fail(IPCError("server-auth", server.error()));
  // The pipe's owner: the expected owner, or the server's own user.
  std::string owner_sid = expected_owner.empty() ? server->identity.SID : expected_owner;
  Result<platform::EntryInfo> entry = platform::EntryOf(*path);
  if (!entry) {
    // Reported as the owner query it is, with the system's number and errno.
    const platform::WinErrorCode* code = As<platform::WinErrorCode>(entry.error());
    return Fail(IPCError("server-owner-query", platform::ErrnoError("pipe owner", code ? code->errno_value : 0)));
  }
  auto file_owner = env.identity->UserSID(entry->owner);
  if (!file_owner) return Fail(IPCError("server-owner-query", file_owner.error()));
  if (*file_owner != owner_sid) return Fail(IPCError("server-owner"));

  std::unique_ptr<Client> c(new Client());
  c->pipe_ = std::make_unique<Pipe>(std::move(handle), ctx.clock());
  c->server_ = std::move(*server);
  c->auth_ = std::move(auth);
  c->context_ = ctx;
  c->status_pipe_ = name == kStatusPipeName;
  Pipe* pipe = c->pipe_.get();
  c->stop_cancel_ = std::make_unique<std::stop_callback<std::function<void()>>>(
      ctx.StopToken(), std::function<void()>([pipe] { pipe->CancelPending(); }));
  if (auto err = ctx.Err()) {
    c->Close();
    return Fail(*err);
  }
  auto hello = c->pipe_->ReadFrame(ctx, kTwoSeconds);
  if (!hello) {
    c->Close();
    if (IsContextError(hello.error())) return Fail(hello.error());
    return Fail(IPCError("hello-read", hello.error()));
  }
  if (hello->Operation != kOpHello) {
    c->Close();
    return Fail(IPCError("hello-opcode"));
  }
  if (IsZero(hello->Epoch)) {
    c->Close();
    return Fail(IPCError("hello-epoch"));
  }
  if (IsZero(hello->Challenge)) {
    c->Close();
    return Fail(IPCError("hello-challenge"));
  }
  c->hello_ = *hello;
  return c;
}

Client::~Client() { Close(); }

void Client::Close() {
  std::call_once(close_once_, [this] {
    // Unregistering waits for an after-cancel action that has started.
    stop_cancel_.reset();
    if (pipe_) pipe_->Close();
  });
}

Frame Client::hello() const {
  std::lock_guard<std::mutex> lock(mu_);
  return hello_;
}

Status Client::PairStream(const std::function<Status(Pipe& pipe, const Frame& hello)>& stream) {
  Status result = Ok();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!pipe_ || pipe_->Closed()) return Fail(ErrAuthorityRefused());
    result = stream(*pipe_, hello_);
  }
  Close();
  return result;
}

Result<PublicDetail> Client::ReadPublic() { return pipe_->ReadPublic(context_); }

Duration managementReplyBudget(Operation op, const Context* ctx) {
  const Duration base = (op == 38 || op == 39 || op == 44 || op == 45) ? Duration(std::chrono::seconds(35))
                                                                         : Duration(kTwoSeconds);
  constexpr Duration kFloor = std::chrono::milliseconds(1);
  if (ctx == nullptr) return base;
  if (ctx->Err()) return kFloor;
  auto left = TimeLeft(*ctx);
  if (!left) return base;
  return std::min(base, std::max(*left, kFloor));
}

Status lockWithin(const Context& ctx, std::mutex& mu) {
  constexpr Duration kLockRetry = std::chrono::milliseconds(5);
  for (;;) {
    if (auto err = ctx.Err()) return Fail(*err);
    if (mu.try_lock()) return Ok();
    if (Status slept = ctx.Sleep(kLockRetry); !slept) return slept;
  }
}

Result<Frame> Client::VisibleContext(const Context& ctx, uint64_t sequence, uint64_t window, uint64_t value,
                                     bool visible, const RenewalTrace& trace) {
  if (trace) trace("rpc-lock");
  if (Status locked = lockWithin(ctx, mu_); !locked) return Fail(locked.error());
  std::lock_guard<std::mutex> lock(mu_, std::adopt_lock);
  Result<Frame> reply = [&]() -> Result<Frame> {
    Pipe* pipe = pipe_.get();
    // Unregistered on the way out, which waits for a cancellation already running.
    std::stop_callback<std::function<void()>> cancel(ctx.StopToken(),
                                                     std::function<void()>([pipe] { pipe->CancelPending(); }));
    return Exchange(ctx, trace, kOpVisibilityProof, 0, sequence, value, window, visible ? 1u : 0u, {});
  }();
  if (!reply && !As<Frame>(reply.error())) pipe_->Close();
  return reply;
}

SessionStatusReply Client::sessionStatus(Operation op) {
  std::lock_guard<std::mutex> lock(mu_);
  SessionStatusReply out;
  auto reply = Exchange(Context::Background(context_.clock()), nullptr, op, 0, 0, 0, 0, 0, {});
  if (reply) {
    out.reply = *reply;
  } else {
    out.error = reply.error();
    if (const Frame* carried = As<Frame>(reply.error())) {
      out.reply = *carried;
    } else {
      pipe_->Close();
    }
  }
  if (IsZero(out.reply.Epoch)) return out;
  auto body = pipe_->ReadPublic(context_);
  if (!body) {
    pipe_->Close();
    return SessionStatusReply{Frame{}, PublicDetail{}, body.error()};
  }
  out.detail = std::move(*body);
  return out;
}

Status Client::Public(Operation op, Mode mode, PublicExchange& exchange) {
  std::lock_guard<std::mutex> lock(mu_);
  bool accepted = false;
  struct CloseUnlessAccepted {
    Pipe* pipe;
    const bool& accepted;
    ~CloseUnlessAccepted() {
      if (!accepted) pipe->Close();
    }
  } guard{pipe_.get(), accepted};

  if (auto err = context_.Err()) return Fail(*err);
  if (pipe_->Closed()) return Fail(ErrAuthorityRefused());
  Frame req;
  req.Operation = op;
  req.Mode = mode;
  req.Epoch = hello_.Epoch;
  req.Challenge = hello_.Challenge;
  req.RequestID = RandomNonce();
  req.Revision = hello_.Revision;
  req.Generation = hello_.Generation;
  if (!HasPublicBody(op)) return Fail(ErrAuthorityRefused());

  if (!pipe_->WriteFrame(context_, req, kTwoSeconds)) return Fail(ErrAuthorityRefused());
  if (!pipe_->WritePublic(context_, exchange.request)) return Fail(ErrAuthorityRefused());

  auto reply = pipe_->ReadFrame(context_, managementReplyBudget(op, &context_));
  if (!reply) return Fail(reply.error());
  const Frame& r = *reply;
  auto body = pipe_->ReadPublic(context_);
  if (!body) {
    exchange.reply = r;
    exchange.reply_body = PublicDetail{};
    return Fail(body.error());
  }
  const bool bound = r.Operation == op && r.RequestID == req.RequestID && r.Epoch == hello_.Epoch &&
                     r.Challenge != hello_.Challenge && !IsZero(r.Challenge);
  if (!bound) return Fail(ErrAuthorityRefused());

  accepted = true;
  hello_ = r;
  exchange.reply = r;
  exchange.reply_body = std::move(*body);
  if ((r.Flags & kFlagRefused) != 0) return Fail(ErrAuthorityRefused());
  return {};
}

Duration privateReplyTimeout(Operation op, MonoTime now, std::optional<MonoTime> deadline) {
  Duration wait = op == kOpDeviceRequest ? Duration(std::chrono::seconds(30)) : kTwoSeconds;
  if (deadline && *deadline - now < wait) wait = *deadline - now;
  return wait;
}

Result<Bytes> Client::Private(Operation op, ByteView body) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto err = context_.Err()) {
    pipe_->Close();
    return Fail(*err);
  }
  const bool device = op == kOpDeviceRequest;
  if (op != kOpUnassigned16 && op != kOpUnassigned17 && !device) return Fail(ErrAuthorityRefused());
  if (body.size() > (device ? kPrivateDeviceBodyLimit : kPrivateBodyLimit)) return Fail(ErrAuthorityRefused());
  if (pipe_->Closed()) return Fail(ErrAuthorityRefused());

  Frame req;
  req.Operation = op;
  req.Mode = 0;
  req.Epoch = hello_.Epoch;
  req.Challenge = hello_.Challenge;
  req.Revision = hello_.Revision;
  req.Generation = hello_.Generation;
  req.RequestID = RandomNonce();
  req.Value = body.size();
  if (Status s = pipe_->WriteFrame(context_, req, kTwoSeconds); !s) return Fail(s.error());
  for (size_t at = 0; at < body.size(); at += kPrivateMessageSize) {
    const size_t n = std::min(kPrivateMessageSize, body.size() - at);
    if (Status s = pipe_->WriteMessage(context_, body.subspan(at, n)); !s) return Fail(s.error());
  }
  const Duration wait = privateReplyTimeout(op, context_.clock().Monotonic(), context_.Deadline());
  if (wait <= Duration::zero()) return Fail(DeadlineExceeded());
  Result<Frame> reply = pipe_->ReadFrame(context_, wait);
  if (!reply) return Fail(ErrAuthorityRefused());
  const Frame& r = *reply;
  if (r.Operation != op || r.RequestID != req.RequestID || r.Epoch != hello_.Epoch || IsZero(r.Challenge) ||
      r.Challenge == hello_.Challenge) {
    return Fail(ErrAuthorityRefused());
  }
  hello_ = r;
  if (r.Flags & kFlagRefused) return Fail(ErrAuthorityRefused());
  return pipe_->ReadMessage(context_, device ? kPrivateMessageSize : 4096, kTwoSeconds);
}

Result<Frame> Client::Do(Operation op, Mode mode, uint64_t sequence, uint64_t value, uint64_t window,
                         uint32_t flags) {
  return DoContext(Context::Background(context_.clock()), nullptr, op, mode, sequence, value, window, flags);
}

Result<Frame> Client::DoContext(const Context& ctx, const RenewalTrace& trace, Operation op, Mode mode,
                                uint64_t sequence, uint64_t value, uint64_t window, uint32_t flags,
                                const std::vector<PublicDetail>& details) {
  std::lock_guard<std::mutex> lock(mu_);
  auto reply = Exchange(ctx, trace, op, mode, sequence, value, window, flags, details);
  // An exchange that ends with an error and no reply frame leaves the pipe out of step.
  if (!reply && !As<Frame>(reply.error())) pipe_->Close();
  return reply;
}

Result<Frame> Client::Exchange(const Context& ctx, const RenewalTrace& trace, Operation op, Mode mode,
                               uint64_t sequence, uint64_t value, uint64_t window, uint32_t flags,
                               const std::vector<PublicDetail>& details) {
  if (auto err = ctx.Err()) return Fail(*err);
  if (auto err = context_.Err()) return Fail(*err);
  if (pipe_->Closed()) return Fail(ErrAuthorityRefused());

  if (query_server_) {
    auto again = auth_(static_cast<pid_t>(server_.pid));
    if (!again) return Fail(again.error());
    if (again->pid != server_.pid || again->start != server_.start || !(again->identity == server_.identity) ||
        again->elevated != server_.elevated) {
      return Fail(IPCError("client-instance"));
    }
  } else if (!server_.alive || !server_.alive()) {
    return Fail(IPCError("process-live"));
  }

  Frame req;
  req.Operation = op;
  req.Mode = mode;
  req.Epoch = hello_.Epoch;
  req.Challenge = hello_.Challenge;
  req.Revision = hello_.Revision;
  req.Generation = hello_.Generation;
  req.RequestID = RandomNonce();
  req.Sequence = sequence;
  req.Value = value;
  req.Window = window;
  req.Flags = flags;

  // Every other operation whose request is followed by a body takes exactly one detail as that
  // body. The count is checked before anything is written: a frame without its body would leave
  // the server waiting for a message that never comes.
  const bool body = op != kOpRuntimePoll && HasPublicBody(op);
  if (body && details.size() != 1) return Fail(ErrAuthorityRefused());

  auto write_limit = RPCRemaining(ctx);
  if (!write_limit) return Fail(write_limit.error());
  if (trace) trace("rpc-write");
  if (Status s = pipe_->WriteFrame(ctx, req, *write_limit); !s) {
    switch (op) {
      case kOpRuntimePoll: return Fail(IPCError("poll-request-frame-write", s.error()));
      case kOpVisibilityProof: return Fail(IPCError("session-visible-frame-write", s.error()));
      case kOpLinkSync: return Fail(IPCError("sync-request-frame-write", s.error()));
      default: return Fail(s.error());
    }
  }
  if (op == kOpConnectionAdmission && mode == kModeStream) {
    if (details.size() != 1 || IsZero(details[0].StreamEnrollment)) return Fail(ErrAuthorityRefused());
    const Digest& d = details[0].StreamEnrollment;
    if (Status s = pipe_->WriteMessage(ctx, std::as_bytes(std::span<const uint8_t>(d))); !s) return Fail(s.error());
  } else if (op == kOpStreamGrant) {
    if (details.size() != 1 || !details[0].StreamGrant.has_value()) return Fail(ErrAuthorityRefused());
    auto record = EncodeGrantRecord(details[0].StreamGrant.value().grant);
    if (Status s = pipe_->WriteMessage(ctx, record); !s) return Fail(s.error());
  } else if (op == kOpRuntimePoll) {
    if (details.size() != 1) return Fail(IPCError("poll-request-body-write"));
    if (Status s = pipe_->WritePublic(ctx, details[0]); !s) return Fail(IPCError("poll-request-body-write", s.error()));
  } else if (body) {
    if (Status s = pipe_->WritePublic(ctx, details[0]); !s) return Fail(s.error());
  }

  Duration read_limit;
  if (status_pipe_ && (op == kOpStatusQuery || op == kOpConsoleUserStatus)) {
    read_limit = kSixSeconds;
    for (const Context* c : std::initializer_list<const Context*>{&ctx, &context_}) {
      if (auto left = TimeLeft(*c)) read_limit = std::min(read_limit, *left);
    }
  } else if (op == kOpStreamGrant) {
    read_limit = kThreeSeconds;
    if (auto left = TimeLeft(ctx)) read_limit = std::min(read_limit, *left);
  } else {
    auto r = RPCRemaining(ctx);
    if (!r) return Fail(r.error());
    read_limit = *r;
  }
  if (read_limit < Duration(1)) return Fail(DeadlineExceeded());

  if (trace) trace("rpc-read");
  auto reply = pipe_->ReadFrame(ctx, read_limit);
  if (!reply) {
    switch (op) {
      case kOpRuntimePoll: return Fail(IPCError("poll-response-frame-read", reply.error()));
      case kOpVisibilityProof: return Fail(IPCError("session-visible-frame-read", reply.error()));
      case kOpLinkSync: return Fail(IPCError("sync-response-frame-read", reply.error()));
      default: return Fail(reply.error());
    }
  }
  const Frame& r = *reply;
  if (op == kOpVisibilityProof) {
    if (r.Operation != op) return Fail(IPCError("session-visible-opcode"));
    if (r.RequestID != req.RequestID) return Fail(IPCError("session-visible-request-id"));
    if (r.Epoch != hello_.Epoch) return Fail(IPCError("session-visible-epoch"));
    if (IsZero(r.Challenge) || r.Challenge == hello_.Challenge) return Fail(IPCError("session-visible-challenge"));
  } else {
    bool bound = r.Operation == op && r.RequestID == req.RequestID && r.Epoch == hello_.Epoch && !IsZero(r.Challenge) &&
                 r.Challenge != hello_.Challenge;
    if (!bound) return Fail(op == kOpLinkSync ? IPCError("sync-response-binding") : ErrAuthorityRefused());
  }
  if (auto err = ctx.Err()) return Fail(*err);
  const bool refused = (r.Flags & kFlagRefused) != 0;
  if (op == kOpVisibilityProof && !refused && (r.Generation != hello_.Generation || r.Revision != hello_.Revision)) {
    return Fail(IPCError("request-stale-generation"));
  }
  if (trace) trace("rpc-complete");
  hello_ = r;
  if (!refused) return r;

  // A refused reply comes back with its error; the pipe stays open for the next request.
  Error err = ErrAuthorityRefused();
  if (op == kOpVisibilityProof) {
    err = IPCError("session-visible-broker-denied");
  } else if (op == kOpDrainAck && !IsZero(req.Epoch) && !IsZero(req.RequestID) && r.Operation == kOpDrainAck &&
             r.RequestID == req.RequestID && r.Epoch == req.Epoch && !IsZero(r.Challenge) &&
             r.Challenge != req.Challenge && (r.Flags & kFlagDrainStaleGeneration) != 0 &&
             r.Generation > req.Generation && r.Revision >= req.Revision) {
    err = ErrDrainSuperseded();
  }
  // The reply rides along: kiv::As<Frame>(err).
  return Fail(Error::Wrap("", err).WithPayload(r));
}

}  // namespace kiv::host::machineservice
