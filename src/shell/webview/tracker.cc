#include "shell/webview/tracker.h"

#include <exception>

#include "base/crypto/crypto.h"

namespace kiv::shell::webview {

KIV_DEFINE_SENTINEL(ErrCloseInProgress, "dravo: first request Close is still in progress")

namespace {

std::string NewToken() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::byte raw[26];
  crypto::RandomFill(raw);
  std::string token(26, 'A');
  for (size_t i = 0; i < 26; ++i) token[i] = kAlphabet[static_cast<unsigned>(raw[i]) & 31];
  return token;
}

// A request under a tracked context; its release runs once, at the first Close.
class ContextRequest final : public Request {
 public:
  ContextRequest(std::shared_ptr<Request> inner, Context ctx, std::function<void()> release)
      : inner_(std::move(inner)), ctx_(std::move(ctx)), release_(std::move(release)) {}
  ~ContextRequest() override { (void)Close(); }

  Result<std::shared_ptr<BodyReader>> Body() override { return inner_->Body(); }
  Result<HeaderMap> Header() override { return inner_->Header(); }
  Result<std::string> Method() override { return inner_->Method(); }
  ResponseWriter& Response() override { return inner_->Response(); }
  Result<std::string> URL() override { return inner_->URL(); }
  void DeleteHeader(std::string_view name) override { inner_->DeleteHeader(name); }
  std::optional<Context> RequestContext() const override { return ctx_; }

  Status Close() override {
    int expected = 0;
    if (closed_.compare_exchange_strong(expected, 1)) {
      Status result;
      try {
        if (release_) release_();
        result = inner_->Close();
      } catch (const std::exception& e) {
        result = Fail(Error::New(std::string("dravo: tracked request Close panic: ") + e.what()));
      } catch (...) {
        result = Fail(Error::New("dravo: tracked request Close panic: unknown fault"));
      }
      std::lock_guard lock(close_mu_);
      err_ = result;
      closed_.store(2);
      return result;
    }
    std::lock_guard lock(close_mu_);
    if (closed_.load() == 2) return err_;
    return Fail(ErrCloseInProgress());
  }

  std::optional<CloseOutcome> Outcome() const override {
    CloseOutcome out;
    {
      std::lock_guard lock(close_mu_);
      out.closed = closed_.load() == 2;
      out.failed = !err_;
    }
    if (auto inner = inner_->Outcome()) {
      out.closed = out.closed && inner->closed;
      out.failed = out.failed || inner->failed;
    }
    return out;
  }

 private:
  std::shared_ptr<Request> inner_;
  Context ctx_;
  std::function<void()> release_;
  std::atomic<int> closed_{0};
  mutable std::mutex close_mu_;
  Status err_;
};

}  // namespace

// The tracker's state, shared with the releases of the requests it wrapped, which may outlive it.
struct RequestTracker::Inner {
  struct Entry {
    std::string id;
    std::string token;
    Context ctx;
    Canceler cancel;
    bool claimed = false;
    bool persistent = false;
    int active = 0;
    bool failed = false;
  };

  Inner(std::pair<Context, Canceler> own) : ctx(std::move(own.first)), cancel(std::move(own.second)) {}

  std::string Start(const std::string& id, bool keepalive) {
    std::lock_guard lock(mu);
    if (id.empty() || ctx.Done()) return {};
    if (auto it = byID.find(id); it != byID.end()) Remove(it->second);
    if (keepalive) {
      if (keepalives >= kMaxKeepalives) return {};
      ++keepalives;
    }
    auto [entry_ctx, entry_cancel] = WithCancel(ctx);
    auto entry = std::make_shared<Entry>(Entry{id, NewToken(), std::move(entry_ctx), std::move(entry_cancel)});
    entry->persistent = keepalive;
    byID[id] = entry;
    byToken[entry->token] = entry;
    return entry->token;
  }

  // Under mu.
  void Remove(std::shared_ptr<Entry> entry) {  // by value: the maps may hold its last reference
    entry->cancel();
    byToken.erase(entry->token);
    if (auto it = byID.find(entry->id); it != byID.end() && it->second == entry) {
      byID.erase(it);
      if (entry->persistent) --keepalives;
    }
  }

  std::mutex mu;
  Context ctx;
  Canceler cancel;
  std::map<std::string, std::shared_ptr<Entry>> byID;
  std::map<std::string, std::shared_ptr<Entry>> byToken;
  int keepalives = 0;
};

RequestTracker::RequestTracker(const Context& parent) : inner_(std::make_shared<Inner>(WithCancel(parent))) {}

RequestTracker::~RequestTracker() { Close(); }

std::string RequestTracker::Start(const std::string& id) { return inner_->Start(id, false); }

std::string RequestTracker::StartKeepalive(const std::string& id) { return inner_->Start(id, true); }

std::string RequestTracker::Token(const std::string& id) const {
  std::lock_guard lock(inner_->mu);
  auto it = inner_->byID.find(id);
  return it == inner_->byID.end() ? std::string() : it->second->token;
}

void RequestTracker::Cancel(const std::string& id) {
  std::lock_guard lock(inner_->mu);
  if (auto it = inner_->byID.find(id); it != inner_->byID.end()) inner_->Remove(it->second);
}

void RequestTracker::FailKeepalive(const std::string& id) {
  std::lock_guard lock(inner_->mu);
  auto it = inner_->byID.find(id);
  if (it == inner_->byID.end()) return;
  std::shared_ptr<Inner::Entry> entry = it->second;
  entry->failed = true;
  if (entry->active == 0) inner_->Remove(entry);
}

void RequestTracker::Close() {
  std::lock_guard lock(inner_->mu);
  inner_->cancel();
  inner_->byID.clear();
  inner_->byToken.clear();
  inner_->keepalives = 0;
}

int RequestTracker::keepalives() const {
  std::lock_guard lock(inner_->mu);
  return inner_->keepalives;
}

std::shared_ptr<Request> RequestTracker::Wrap(std::shared_ptr<Request> request) {
  std::string token;
  if (auto header = request->Header()) {
    if (auto it = header->find(std::string(kRequestIdHeader)); it != header->end() && !it->second.empty()) {
      token = it->second.front();
    }
  }
  request->DeleteHeader(kRequestIdHeader);
  std::weak_ptr<Inner> weak = inner_;
  std::lock_guard lock(inner_->mu);
  std::shared_ptr<Inner::Entry> entry;
  if (!token.empty()) {
    if (auto it = inner_->byToken.find(token); it != inner_->byToken.end()) entry = it->second;
  }
  if (entry && entry->persistent) {
    ++entry->active;
    auto [ctx, cancel] = WithCancel(entry->ctx);
    auto shared_cancel = std::make_shared<Canceler>(std::move(cancel));
    return std::make_shared<ContextRequest>(std::move(request), std::move(ctx), [weak, entry, shared_cancel] {
      (*shared_cancel)();
      auto inner = weak.lock();
      if (!inner) return;
      std::lock_guard lock(inner->mu);
      --entry->active;
      if (entry->failed && entry->active == 0) inner->Remove(entry);
    });
  }
  if (entry && !entry->claimed) {
    entry->claimed = true;
    return std::make_shared<ContextRequest>(std::move(request), entry->ctx, [weak, entry] {
      auto inner = weak.lock();
      if (!inner) return;
      std::lock_guard lock(inner->mu);
      inner->Remove(entry);
    });
  }
  auto [ctx, cancel] = WithCancel(inner_->ctx);
  auto shared_cancel = std::make_shared<Canceler>(std::move(cancel));
  if (!token.empty()) (*shared_cancel)();  // a stale or reused token: abandoned from the start
  return std::make_shared<ContextRequest>(std::move(request), std::move(ctx), [shared_cancel] { (*shared_cancel)(); });
}

std::pair<Context, std::function<void()>> RequestContext(const Request& request, const Context& parent) {
  if (auto ctx = request.RequestContext()) return {*ctx, [] {}};
  auto [ctx, cancel] = WithCancel(parent);
  auto shared = std::make_shared<Canceler>(std::move(cancel));
  return {ctx, [shared] { (*shared)(); }};
}

}  // namespace kiv::shell::webview
