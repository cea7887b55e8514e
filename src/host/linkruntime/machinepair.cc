#include "host/linkruntime/machinepair.h"

#include <mutex>
#include <thread>

#include "host/authority/authority.h"
#include "host/authority/offcause.h"
#include "host/machineservice/refusal.h"
#include "host/machineservice/strictjson.h"
#include "host/linkruntime/profile.h"
#include "host/linkpipes/pairdiagnostics.h"
#include "host/linkpipes/pairwire.h"

namespace kiv::host::linkruntime {
namespace hm = host::machineservice;
namespace ms = linkpipes;
using host::authority::ErrPairInvitationExpired;
using host::authority::MigrationTicket;
using namespace std::chrono_literals;
namespace {

Error Refused() { return hm::ErrAuthorityRefused(); }

constexpr hm::Operation kOpPairBegin = 18;
constexpr hm::Operation kOpPairPoll = 24;

std::optional<hm::Mode> ModeOf(std::string_view arg) {
  if (arg == "windows-rdp") return hm::kModeNativeRDP;
  if (arg == "console") return hm::kModeStream;
  if (arg == "vnc") return hm::kModeLocalVNC;
  return std::nullopt;
}

std::optional<MigrationTicket> TicketOf(const hm::PublicDetail& detail) {
  if (detail.Ticket.is_null()) return std::nullopt;
  MigrationTicket t;
  if (!json::Codec<MigrationTicket>::Decode(detail.Ticket, t, json::Path(), json::CodecOptions{})) return std::nullopt;
  return t;
}

bool EndsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// The state of one run that the stream task and the answer relay share.
struct RunState {
  std::mutex answer_mu;
  std::optional<ms::PairRequest> pending;
  ms::PairSend send;
  bool answered = false;
  bool approved = false;
  // The stream task's own.
  std::string host_id;
  std::optional<int64_t> expiry;
  uint64_t counter = 0;
  bool request_seen = false;
  bool saved = false;
  bool error_published = false;
};

}  // namespace

MachinePairOutcome cmdMachinePair(const Context& ctx, const std::vector<std::string>& args, MachinePairEnv& env) {
  Clock& clock = *env.clock;
  std::string label = "pair-cli-arguments";
  auto stage = [&](std::string_view s, const std::optional<Error>& e, const MigrationTicket& t) {
    if (env.stage) {
      env.stage(s, e);
    } else {
      ms::ReportPairPipeStage(s, e, t);
    }
  };
  RunState st;
  MigrationTicket ticket;
  bool have_window_expiry_passed = false;

  auto run = [&]() -> Status {
    // Arguments and the event pipe.
    std::optional<hm::Mode> mode = args.size() == 1 ? ModeOf(args[0]) : std::nullopt;
    if (!mode || !env.publish) return Fail(Refused());

    label = "pair-cli-package";
    if (!env.package_scope) return Fail(Refused());
    Result<std::string> scope = env.package_scope();
    if (!scope) return Fail(scope.error());
    if (*mode == hm::kModeStream && !StreamScope(*scope)) return Fail(Refused());

    label = "pair-source-grant";
    if (!env.allow_source_queries) return Fail(Refused());
    if (Status s = env.allow_source_queries(); !s) return s;

    label = "pair-cli-begin";
    if (!env.control) return Fail(Refused());
    Result<ControlReply> begun = env.control(ctx, kOpPairBegin, *mode);
    if (!begun) return Fail(begun.error());

    label = "pair-cli-ticket";
    std::optional<MigrationTicket> t = TicketOf(begun->detail);
    const Time now = clock.Now();
    if (!t || t->Version != 2 || t->Action != 1 || t->Mode != *mode || hm::IsZero(t->ID) ||
        hm::IsZero(t->Installation) || t->Epoch != begun->frame.Epoch || t->PolicyRevision != begun->frame.Revision ||
        t->Generation != begun->frame.Generation || !(now < t->Deadline) || t->Deadline - now > 600s) {
      return Fail(Refused());
    }
    ticket = *t;
    stage("cli-ticket", std::nullopt, ticket);

    label = "pair-cli-wait";
    hm::PublicDetail latest = begun->detail;
    const MonoTime wait_end = clock.Monotonic() + env.import_wait;
    while (latest.ImportPipe.empty()) {
      if (clock.Monotonic() >= wait_end) {
        label = "pair-cli-ticket";
        return Fail(Refused());
      }
      if (!ctx.Sleep(env.poll_interval)) return Fail(ctx.Err().value_or(Canceled()));
      Result<ControlReply> polled = env.control(ctx, kOpPairPoll, hm::kModeNone);
      if (!polled) return Fail(polled.error());
      latest = polled->detail;
    }

    label = "pair-cli-ticket";
    std::optional<MigrationTicket> again = TicketOf(latest);
    if (!again || !host::authority::SameTicket(*again, ticket) || latest.ImportPipe.empty() ||
        !(clock.Now() < ticket.Deadline)) {
      return Fail(Refused());
    }

    std::pair<Context, Canceler> pairing_ctx = WithDeadline(ctx, clock.Monotonic() + (ticket.Deadline - clock.Now()));
    const Context& pairing = pairing_ctx.first;

    label = "pair-cli-client";
    stage("cli-client-begin", std::nullopt, ticket);
    Result<std::unique_ptr<hm::Client>> client =
        env.connect_import ? env.connect_import(pairing, latest.ImportPipe) : Fail(Refused());
    stage("cli-client-result", client ? std::nullopt : std::optional<Error>(client.error()), ticket);
    if (!client) return Fail(client.error());
    if (!env.read_line) return Fail(Refused());

    std::pair<Context, Canceler> stream = WithCancel(pairing);
    const Context& stream_ctx = stream.first;
    const Canceler& cancel_stream = stream.second;
    std::thread relay([&] {
      for (;;) {
        Result<std::string> line = env.read_line();
        if (!line || line->size() > kAnswerLineLimit) break;
        host::preview::EnrollmentAnswer answer;
        if (!hm::StrictJSON(AsBytes(*line), answer, kAnswerLineLimit)) break;
        std::lock_guard l(st.answer_mu);
        if (!st.pending || st.answered || !st.send || answer.ApprovalId != st.pending->Approval_id ||
            answer.RequestDigest != st.pending->Request_digest || answer.HostId != st.pending->Host_id ||
            answer.TransactionId != st.pending->Transaction_id || answer.Fingerprint != st.pending->Fingerprint) {
          break;
        }
        st.answered = true;
        st.approved = answer.Approve;
        ms::PairAnswer reply{answer.ApprovalId, answer.RequestDigest, answer.TransactionId, answer.Fingerprint,
                             answer.Approve ? "approve" : "deny"};
        if (!st.send("answer", ms::PairBodyOf(reply))) break;
      }
      cancel_stream();
    });
    struct JoinRelay {
      std::thread& t;
      const Canceler& cancel;
      MachinePairEnv& env;
      ~JoinRelay() {
        cancel();
        if (env.close_command_pipe) env.close_command_pipe();
        if (t.joinable()) t.join();
      }
    } join_relay{relay, cancel_stream, env};

    auto handler = [&](const ms::PairSend& send, const ms::PairEnvelope& e) -> Status {
      const int64_t now_s = clock.Now().UnixSeconds();
      const int64_t deadline_s = ticket.Deadline.UnixSeconds();
      if (e.Kind == "window") {
        stage("cli-window-received", std::nullopt, ticket);
        ms::PairWindow w;
        bool pending = false;
        {
          std::lock_guard l(st.answer_mu);
          pending = st.pending.has_value();
        }
        if (!ms::StrictPairValue(e.Body, w) || w.Expires_at > deadline_s || !(now_s < w.Expires_at) ||
            w.Expires_at - now_s > 301 || pending || st.saved || (!st.host_id.empty() && w.Host_id != st.host_id) ||
            w.Host_id.empty()) {
          return Fail(Refused());
        }
        if (st.counter == 0) st.counter = 1;
        st.host_id = w.Host_id;
        st.expiry = w.Expires_at;
        host::preview::Record r;
        r.Type = "pair-window";
        r.HostId = w.Host_id;
        r.Code = w.Code;
        r.Expiry = w.Expires_at;
        Status published = env.publish(r);
        stage("cli-window-published", published ? std::nullopt : std::optional<Error>(published.error()), ticket);
        if (!published) return published;
        if (stream_ctx.Done()) return Fail(stream_ctx.Err().value_or(Canceled()));
        return Ok();
      }
      if (e.Kind == "request") {
        st.request_seen = true;
        ms::PairRequest r;
        if (!ms::StrictPairValue(e.Body, r) || r.Expires_at != deadline_s || st.host_id.empty() ||
            r.Host_id != st.host_id) {
          return Fail(Refused());
        }
        {
          std::lock_guard l(st.answer_mu);
          if (st.pending) return Fail(Refused());
          st.pending = r;
          st.send = send;
        }
        host::preview::Record rec;
        rec.Type = "pair-approval";
        rec.HostId = r.Host_id;
        rec.Approval.Set(host::preview::EnrollmentApproval{r.Approval_id, r.Request_digest, r.Host_id,
                                                             r.Transaction_id, r.Principal, r.Label, r.Fingerprint,
                                                             r.Expires_at});
        return env.publish(rec);
      }
      if (e.Kind == "preview") {
        host::preview::Record p;
        if (!ms::StrictPairValue(e.Body, p) || p.Generation != 1 || p.Sequence != st.counter + 1) return Fail(Refused());
        st.counter = p.Sequence;
        if (p.Type == "pair-saved") {
          std::lock_guard l(st.answer_mu);
          if (!st.pending || !st.answered || !st.approved) return Fail(Refused());
          st.saved = true;
        } else if (p.Type == "error") {
          if (!st.request_seen && st.expiry && now_s >= *st.expiry && !ctx.Done() && EndsWith(p.Error, ":timeout")) {
            return Fail(ErrPairInvitationExpired());
          }
        } else {
          return Fail(Refused());
        }
        if (Status s = env.publish(p); !s) return s;
        if (p.Type == "pair-saved") return Ok();
        st.error_published = true;
        return Fail(Refused());
      }
      if (e.Kind == "terminal") {
        ms::PairTerminal term;
        if (ms::StrictPairValue(e.Body, term)) {
          if (term.Status == "failed" && term.Code == "pair-invitation-expired" && !st.request_seen && !st.saved) {
            return Fail(ErrPairInvitationExpired());
          }
          if (term.Status == "done" && st.saved) return Fail(ms::ErrEndOfStream());
        }
        return Fail(Refused());
      }
      return Fail(Refused());
    };

    label = "pair-cli-stream";
    stage("cli-stream-begin", std::nullopt, ticket);
    Status streamed = ms::PairStreamV2(**client, stream_ctx, handler, ticket);
    stage("cli-stream-result", streamed ? std::nullopt : std::optional<Error>(streamed.error()), ticket);
    have_window_expiry_passed = st.expiry && clock.Now().UnixSeconds() >= *st.expiry;
    if (streamed && st.saved) return Ok();
    bool approved = false;
    {
      std::lock_guard l(st.answer_mu);
      approved = st.approved;
      st.send = nullptr;
    }
    if (approved || st.saved) {
      host::preview::Record r;
      r.Type = "error";
      r.Error = "pair-recovery-required";
      (void)env.publish(r);
      st.error_published = true;
    }
    if (!streamed) return streamed;
    return Fail(Refused());
  };

  Status result = run();
  if (result || Is(result.error(), ErrPairInvitationExpired())) return {result, st.error_published};
  if (!st.request_seen && st.expiry && have_window_expiry_passed && !ctx.Done() &&
      Is(result.error(), DeadlineExceeded())) {
    return {Fail(ErrPairInvitationExpired()), st.error_published};
  }
  Error wrapped = ms::PairError(label, result.error());
  if (env.failure) {
    env.failure(wrapped);
  } else {
    ms::ReportPairFailure("RUZOzar", wrapped);
  }
  if (!st.error_published && env.publish) {
    host::preview::Record r;
    r.Type = "error";
    r.Error = host::authority::PairUICode(wrapped);
    if (env.publish(r)) st.error_published = true;
  }
  return {Fail(wrapped), st.error_published};
}

int MachinePairExitCode(const Status& result) {
  if (result) return kMachinePairPaired;
  if (Is(result.error(), ErrPairInvitationExpired())) return kMachinePairExpired;
  return kMachinePairFailed;
}

}  // namespace kiv::host::linkruntime
