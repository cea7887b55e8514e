#include "host/linkruntime/pairservice.h"

#include <atomic>
#include <thread>

#include "host/authority/offcause.h"
#include "host/machineservice/refusal.h"
#include "host/linkruntime/custody.h"
#include "host/linkruntime/import.h"
#include "host/linkruntime/profile.h"
#include "host/linkpipes/pairdiagnostics.h"

namespace kiv::host::linkruntime {
namespace hm = host::machineservice;
namespace ms = linkpipes;
using namespace std::chrono_literals;
namespace {

bool Expired(const std::optional<Error>& err) {
  return err && (Is(*err, DeadlineExceeded()) || Is(*err, host::authority::ErrPairInvitationExpired()));
}

bool ExpiredTerminal(std::string_view kind, const json::Value& body) {
  if (kind != "terminal") return false;
  ms::PairTerminal t;
  return ms::StrictPairValue(body, t) && t.Status == "failed" && t.Code == "pair-invitation-expired";
}

json::Value Terminal(std::string status, std::string code) {
  return ms::PairBodyOf(ms::PairTerminal{std::move(status), std::move(code)});
}

}  // namespace

Result<std::shared_ptr<PairApprovalFence>> MachineEnrollmentFence(const Context& ctx,
                                                                 const host::authority::MigrationTicket& ticket,
                                                                 const ms::ID16& stream, const hm::Peer& peer,
                                                                 const machineEnrollmentTransport& transport,
                                                                 Clock& clock) {
  Time now = clock.Now();
  if (ctx.Done() || ticket.Version != 2 || ticket.Action != 1 || !ms::PeerIsTicketSource(ticket, peer) ||
      hm::IsZero(stream) || !(now < ticket.Deadline) || ticket.Deadline - now > 600s || !transport.Check ||
      !transport.Request || !transport.Authorize || !transport.ValidateCustody || !transport.DurableAttempt) {
    return Fail(hm::ErrAuthorityRefused());
  }
  return std::make_shared<PairApprovalFence>(ticket, stream, peer, clock, transport.Check);
}

void pairConnection(machineRuntime& rt, hm::Pipe& pipe, const PairHandover& h, const PairConnectionParts& given) {
  const host::authority::MigrationTicket& ticket = h.ticket;
  // The service's own pieces where the caller names none.
  PairConnectionParts parts = given;
  if (!parts.inspect && rt.tokens) {
    parts.inspect = [&rt, &pipe, &h]() { return InspectTicketPipeMessage(*rt.tokens, pipe, h.ticket, h.source); };
  }
  if (!parts.modeConfig) parts.modeConfig = [&rt](hm::Mode mode) { return modeConfig(rt, mode); };
  if (!parts.validateCustody) parts.validateCustody = validateMachinePairCustody;
  auto stage = [&](std::string_view s, const std::optional<Error>& e) {
    if (parts.stage) {
      parts.stage(s, e);
    } else {
      ms::ReportPairPipeStage(s, e, ticket);
    }
  };
  auto failure = [&](const Error& e) {
    if (parts.failure) {
      parts.failure(e);
    } else {
      ms::ReportPairFailure("RUZOzar", e);
    }
  };

  // The request frame that opens the stream.
  Result<hm::Frame> req = pipe.ReadFrame(2s);
  stage("stream-request-read", req ? std::nullopt : std::optional<Error>(req.error()));
  const hm::Frame& hello = h.hello;
  if (!req || ticket.Version != 2 || req->Operation != ms::kPairStreamOperation || req->Epoch != hello.Epoch ||
      req->Challenge != hello.Challenge || req->Revision != hello.Revision || req->Generation != hello.Generation ||
      hm::IsZero(req->RequestID) || req->Mode != 0 || req->Flags != 0 || req->Sequence != 0 || req->Value != 0 ||
      req->Window != 0) {
    stage("stream-request-refused",
          ms::PairError("pair-import-ticket", req ? std::nullopt : std::optional<Error>(req.error())));
    return;
  }
  if (Result<hm::Peer> writer = parts.inspect ? parts.inspect() : Result<hm::Peer>(Fail(hm::ErrAuthorityRefused()));
      !writer) {
    stage("stream-ticket-refused", writer.error());
    return;
  }

  Clock& clock = *rt.clock;
  const MonoTime deadline = clock.Monotonic() + (ticket.Deadline - clock.Now());
  std::pair<Context, Canceler> pairing = WithDeadline(Context::Background(clock), deadline);
  const Context& ctx = pairing.first;
  const Canceler& cancel = pairing.second;
  ms::PairCodec codec(ticket, true);
  const ms::ID16 stream = codec.stream();

  std::atomic<bool> saved{false}, completed{false}, recovery{false}, started{false}, finished{false};
  std::optional<host::preview::Record> held;

  std::mutex send_mu;
  auto send = [&](std::string_view kind, const json::Value& body) -> Status {
    std::lock_guard l(send_mu);
    if (ctx.Done() && !(ExpiredTerminal(kind, body) && clock.Now() < ticket.Deadline)) {
      return Fail(ctx.Err().value_or(Canceled()));
    }
    Result<Bytes> bytes = codec.Encode(kind, body);
    if (!bytes) {
      cancel();
      return Fail(bytes.error());
    }
    if (Status s = pipe.WriteMessage(*bytes); !s) {
      cancel();
      return s;
    }
    return Ok();
  };

  machineEnrollmentTransport transport;
  transport.Check = [&]() -> Status {
    if (!parts.check_ticket) return Fail(hm::ErrAuthorityRefused());
    return parts.check_ticket(ticket);
  };
  transport.Request = [&](const PairRequest& r) { return send("request", ms::PairBodyOf(r)); };
  transport.Authorize = [&](const host::authority::PairAuthorization& a) -> Status {
    if (ctx.Done() || (parts.retired && parts.retired()) || !parts.authorize) return Fail(hm::ErrAuthorityRefused());
    Result<host::authority::PairAuthorization> reply = parts.authorize(ticket, a);
    if (!reply) return Fail(reply.error());
    if (reply->StreamID != a.StreamID || reply->ApprovalID != a.ApprovalID || reply->RequestDigest != a.RequestDigest) {
      return Fail(hm::ErrAuthorityRefused());
    }
    return Ok();
  };
  transport.ValidateCustody = [&](const std::string& dir) -> Status {
    if (!parts.validateCustody) return Fail(hm::ErrAuthorityRefused());
    return parts.validateCustody(dir);
  };
  transport.DurableAttempt = [&] { recovery = true; };

  Result<std::shared_ptr<PairApprovalFence>> made =
      MachineEnrollmentFence(ctx, ticket, stream, h.source, transport, clock);
  if (!made) {
    pipe.Close();
    return;
  }
  std::shared_ptr<PairApprovalFence> fence = *made;

  std::shared_ptr<ms::PairStreamTrace> trace = ms::PairStreamTrace::New(
      "service", parts.stream_report ? parts.stream_report : ms::ReportPairStream, clock);
  auto cancel_all = [&] {
    cancel();
    fence->Cancel();
  };

  std::thread reader([&] {
    for (;;) {
      Duration wait = deadline - clock.Monotonic();
      if (wait <= Duration::zero()) break;
      Result<Bytes> m = pipe.ReadMessage(ctx, ms::kPairEnvelopeLimit, wait);
      if (!m) break;
      Result<hm::Peer> sender = parts.inspect ? parts.inspect() : Result<hm::Peer>(Fail(hm::ErrAuthorityRefused()));
      if (!sender) break;
      Result<ms::PairEnvelope> e = codec.Decode(*m);
      if (!e || e->Kind != "answer") break;
      ms::PairAnswer answer;
      if (!ms::StrictPairValue(e->Body, answer)) break;
      if (!fence->Answer(ctx, *sender, answer)) break;
    }
    cancel_all();
  });
  std::thread watcher([&] {
    for (;;) {
      if (!ctx.Sleep(250ms)) return;
      if ((parts.retired && parts.retired()) || ctx.Done()) return;
      if (Status s = transport.Check(); !s) {
        stage("ticket-check-refused", s.error());
        cancel_all();
        return;
      }
    }
  });
  auto await_tasks = [&] {
    if (reader.joinable()) reader.join();
    if (watcher.joinable()) watcher.join();
  };
  auto clean_up_unsaved = [&] {
    finished = true;
    cancel_all();
    await_tasks();
    if (saved) return;
    if (started) (void)refreshPairCount(rt);
    if (recovery) rt.pairCommitRefused = true;
    if (parts.abort_ticket) parts.abort_ticket(ticket);
  };

  std::optional<Error> ceremony_error;
  std::unique_lock<std::mutex> pair_lock(rt.pairMu);
  rt.pairBusy = true;
  [&] {
    Result<std::string> config = parts.modeConfig ? parts.modeConfig(ticket.Mode)
                                                  : Result<std::string>(Fail(hm::ErrAuthorityRefused()));
    if (!config || ctx.Done()) return;
    if (!transport.Check()) return;

    uint64_t sequence = 0;
    auto emit = [&](host::preview::Record record) -> Status {
      if (Status s = host::preview::Validate(record); !s) {
        cancel_all();
        return Fail(hm::ErrAuthorityRefused().Because(s.error()));
      }
      if (ctx.Done()) return Fail(ctx.Err().value_or(Canceled()));
      if (record.Type == "error") {
        if (recovery) record.Error = "pair-recovery-required";
        held = record;
        return Ok();
      }
      if (record.Type == "pair-saved") {
        if (Status s = refreshPairCount(rt); !s) {
          cancel_all();
          return s;
        }
        Status consumed = ctx.Check();
        if (consumed) consumed = transport.Check();
        if (consumed) consumed = parts.consume_ticket ? parts.consume_ticket(ticket) : Fail(hm::ErrAuthorityRefused());
        if (!consumed) {
          rt.pairCommitRefused = true;
          cancel_all();
          return consumed;
        }
        saved = true;
        completed = true;
      } else if (record.Type == "pair-window") {
        stage("window-send-begin", std::nullopt);
        Status s = send("window", ms::PairBodyOf(ms::PairWindow{record.HostId, record.Code, record.Expiry}));
        stage("window-send-result", s ? std::nullopt : std::optional<Error>(s.error()));
        return s;
      }
      return send("preview", ms::PairBodyOf(record));
    };
    MachineEnrollment enrollment;
    enrollment.fence = fence;
    enrollment.transport = transport;
    enrollment.stage = trace->StageCallback();
    enrollment.publish = [&](host::preview::Record record) -> Status {
      record.V = 1;
      record.Generation = 1;
      record.Sequence = ++sequence;
      return emit(std::move(record));
    };
    started = true;
    Status ran = parts.cmdPairWithOptions
                     ? parts.cmdPairWithOptions(ctx,
                                                {"--config", *config, "--label", "KIV Host machine service",
                                                 "--approval-policy", "off"},
                                                enrollment)
                     : Fail(hm::ErrAuthorityRefused());
    if (!ran) {
      ceremony_error = ran.error();
      failure(ms::PairError("pair-runtime-command", ran.error()));
    }
    if (!saved) clean_up_unsaved();
    if (held && (!Expired(ceremony_error) || recovery)) (void)send("preview", ms::PairBodyOf(*held));
    if (saved) {
      (void)send("terminal", Terminal("done", ""));
    } else if (recovery) {
      (void)send("terminal", Terminal("recovery-required", "pair-recovery-required"));
    } else if (Expired(ceremony_error)) {
      (void)send("terminal", Terminal("failed", "pair-invitation-expired"));
    } else {
      (void)send("terminal", Terminal("failed", "pairing-failed"));
    }
  }();

  if (!finished) clean_up_unsaved();
  cancel_all();
  await_tasks();
  pipe.Close();
  rt.pairBusy = false;
  pair_lock.unlock();
  std::optional<Error> end = ceremony_error;
  if (!end && !completed) end = ctx.Err();
  trace->Finish(end);
  cancel();
}

}  // namespace kiv::host::linkruntime
