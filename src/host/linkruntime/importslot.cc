#include "host/linkruntime/importslot.h"

#include "base/crypto/crypto.h"
#include "base/json/record.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/operations.h"
#include "host/machineservice/refusal.h"
#include "host/linkruntime/import.h"
#include "host/linkruntime/migration.h"
#include "host/linkpipes/pairdiagnostics.h"

namespace kiv::host::linkruntime {
namespace hm = host::machineservice;
namespace ms = linkpipes;
using host::authority::MigrationTicket;
namespace {

json::Value TicketJSON(const MigrationTicket& t) {
  return json::Codec<MigrationTicket>::Encode(t, json::CodecOptions{});
}

void Stage(const ImportParts& parts, std::string_view s, const std::optional<Error>& e, const MigrationTicket& t) {
  if (parts.stage) {
    parts.stage(s, e, t);
  } else {
    ms::ReportPairPipeStage(s, e, t);
  }
}

void Report(const ImportParts& parts, const Error& e) {
  if (parts.failure) {
    parts.failure(e);
  } else {
    ms::ReportPairFailure("RUZOzar", e);
  }
}

void Abort(const ImportParts& parts, hm::Client& client, const MigrationTicket& t) {
  if (parts.abort) {
    parts.abort(client, t);
  } else {
    abortManagement(client, t);
  }
}

bool Running(const ImportSlot& slot) { return slot.managementDone && !slot.managementDone->load(); }

void ImportWorker(std::shared_ptr<hm::ServerPipe> pipe, MigrationTicket t, std::shared_ptr<std::atomic<bool>> done,
                  ImportParts parts) {
  Clock& clock = *parts.clock;
  std::pair<Context, Canceler> worker =
      WithDeadline(Context::Background(clock), clock.Monotonic() + (t.Deadline - clock.Now()));
  std::unique_ptr<hm::Client> management;
  bool retire = false;
  auto end = [&] {
    if (retire && management) Abort(parts, *management, t);
    if (management) management->Close();
    worker.second();
    pipe->Close();
    done->store(true);
  };

  Stage(parts, "management-client-begin", std::nullopt, t);
  Result<std::unique_ptr<hm::Client>> opened =
      parts.newManagementClient ? parts.newManagementClient(worker.first) : Fail(hm::ErrAuthorityRefused());
  Stage(parts, "management-client-result", opened ? std::nullopt : std::optional<Error>(opened.error()), t);
  if (!opened) {
    Report(parts, ms::PairError("pair-import-ready", opened.error()));
    return end();
  }
  management = std::move(*opened);
  const hm::Frame hello = management->hello();
  if (hello.Epoch != t.Epoch || hello.Revision != t.PolicyRevision || hello.Generation != t.Generation) {
    Stage(parts, "management-tuple-refused", hm::ErrAuthorityRefused(), t);
    return end();
  }
  retire = true;

  MachineDestination destination;
  destination.Data = parts.data_root;
  destination.Journal = [t](const MigrationTicket& other) -> Status {
    if (!host::authority::SameTicket(other, t)) return Fail(hm::ErrAuthorityRefused());
    return Ok();
  };
  hm::Client* mc = management.get();
  destination.Complete = [mc](const MigrationReceipt& receipt) -> Status {
    hm::PublicExchange ex;
    ex.request.Receipt.Set(receipt);
    return mc->Public(hm::kOpManagementReceipt, hm::kModeNone, ex);
  };
  Result<std::unique_ptr<Importer>> importer = Importer::NewImporter(&destination, t, clock.Now());
  if (!importer) {
    Report(parts, ms::PairError("pair-import-ticket", importer.error()));
    return end();
  }

  Stage(parts, "accept-begin", std::nullopt, t);
  while (clock.Now() < t.Deadline) {
    Status accepted = pipe->Accept(worker.first);
    if (!accepted) {
      Report(parts, ms::PairError("pair-import-pipe", accepted.error()));
      if (pipe->Closed()) {
        Stage(parts, "accept-closed", accepted.error(), t);
        break;
      }
      continue;
    }
    Stage(parts, "accept-connected", std::nullopt, t);
    if (parts.tokens) {
      importConnection(
          *pipe, *parts.tokens, t,
          [&](hm::ServerPipe& p, const MigrationTicket& ticket, const hm::Peer& source, const hm::Frame& h) {
            if (ticket.Action == 1) {
              if (parts.pair) parts.pair(p, *mc, ticket, source, h);
            } else if (ticket.Action == 2) {
              if (parts.device) parts.device(p, *mc, ticket, source, h);
            } else {
              MigrationLink link;
              link.pipe = &p;
              link.importer = importer->get();
              link.ticket = ticket;
              link.source = source;
              link.hello = h;
              link.inspect = [&]() -> Status {
                Result<hm::Peer> w = InspectTicketPipeMessage(*parts.tokens, p, ticket, source);
                if (!w) return Fail(w.error());
                return Ok();
              };
              link.receipt = destination.Complete;
              (void)MigrationExchange(link);
            }
          },
          [&](std::string_view s, const std::optional<Error>& e) { Stage(parts, s, e, t); },
          [&](const Error& e) { Report(parts, e); });
    }
    pipe->Disconnect();
    if (t.Action == 1 || t.Action == 2) break;
  }
  end();
}

}  // namespace

ImportSlot::~ImportSlot() {
  if (managementPipe) managementPipe->Close();
  if (worker.joinable()) worker.join();
}

Status checkManagement(hm::Client& client, const MigrationTicket& t) {
  hm::PublicExchange ex;
  ex.request.Ticket = TicketJSON(t);
  return client.Public(hm::kOpManagementTicketCheck, hm::kModeNone, ex);
}

Status ConsumeManagement(hm::Client& client, const MigrationTicket& t) {
  hm::PublicExchange ex;
  hm::MigrationReceipt receipt;
  receipt.Ticket = t.ID;
  receipt.Installation = t.Installation;
  ex.request.Receipt.Set(receipt);
  return client.Public(hm::kOpManagementReceipt, hm::kModeNone, ex);
}

void abortManagement(hm::Client& client, const MigrationTicket& t) {
  hm::PublicExchange ex;
  ex.request.Ticket = TicketJSON(t);
  (void)client.Public(hm::kOpManagementTicketRetirement, hm::kModeNone, ex);
}

Status prepareImport(ImportSlot& slot, hm::Client& client, const MigrationTicket& t, const ImportParts& parts) {
  std::string step = "pair-import-ticket";
  auto fail = [&](const Error& e) -> Status {
    Error wrapped = ms::PairError(step, e);
    Report(parts, wrapped);
    return Fail(wrapped);
  };
  Result<ImportTicketDecision> d = ImportTicketState(&t, parts.clock->Now(), client.hello().Epoch, slot.importID);
  if (!d) return fail(d.error());
  if (d->same && d->expired) {
    Stage(parts, "import-expired", std::nullopt, t);
    if (slot.managementPipe) slot.managementPipe->Close();
    return Ok();
  }
  if (d->same) return Ok();
  if (slot.managementPipe) {
    MigrationTicket old;
    old.ID = slot.importID;
    Stage(parts, "import-replaced", std::nullopt, old);
    slot.managementPipe->Close();
  }
  if (Running(slot)) return Ok();
  if (slot.worker.joinable()) slot.worker.join();
  slot.importID = t.ID;

  step = "pair-import-sid";
  Result<std::string> sid = parts.service_sid ? parts.service_sid() : Fail(hm::ErrAuthorityRefused());
  if (!sid) return fail(sid.error());
  std::array<uint8_t, 16> random{};
  Bytes drawn = crypto::RandomBytes(random.size());
  for (size_t i = 0; i < random.size(); ++i) random[i] = static_cast<uint8_t>(drawn[i]);

  step = "pair-import-pipe";
  const std::string name = ImportPipeName(t.Epoch, random);
  if (!parts.pipes) return fail(hm::ErrAuthorityRefused());
  Result<std::unique_ptr<hm::ServerPipe>> made =
      hm::NewServerPipe(*parts.pipes, name, {"S-1-5-18", t.Source.LogonSID}, *sid, 1, true);
  if (!made) return fail(made.error());
  std::shared_ptr<hm::ServerPipe> pipe = std::move(*made);

  step = "pair-import-ready";
  Status published = Ok();
  if (parts.publish_pipe) {
    published = parts.publish_pipe(client, t, name);
  } else {
    hm::PublicExchange ex;
    ex.request.Ticket = TicketJSON(t);
    ex.request.ImportPipe = name;
    published = client.Public(hm::kOpImportPipeRegistration, hm::kModeNone, ex);
  }
  Stage(parts, "import-ready", published ? std::nullopt : std::optional<Error>(published.error()), t);
  if (!published) {
    pipe->Close();
    return fail(published.error());
  }
  slot.managementPipe = pipe;
  slot.managementDone = std::make_shared<std::atomic<bool>>(false);
  slot.worker = std::thread(ImportWorker, pipe, t, slot.managementDone, parts);
  return Ok();
}

void retireImport(ImportSlot& slot, std::atomic<bool>& pairBusy, hm::Client& client, const MigrationTicket& t,
                  const ImportParts& parts) {
  Stage(parts, "ticket-retired", std::nullopt, t);
  if (slot.managementPipe) slot.managementPipe->Close();
  if (!Running(slot) && !pairBusy.load()) Abort(parts, client, t);
}

Result<host::authority::PairAuthorization> AuthorizeManagement(hm::Client& client, const MigrationTicket& t,
                                                               const host::authority::PairAuthorization& pair) {
  hm::PublicExchange ex;
  ex.request.Ticket = TicketJSON(t);
  ex.request.PairAuthorization = json::ToValue(pair);
  if (Status s = client.Public(hm::kOpPairingAuthorization, hm::kModeNone, ex); !s) return Fail(s.error());
  if (ex.reply_body.PairAuthorization.is_null()) return Fail(hm::ErrAuthorityRefused());
  Result<host::authority::PairAuthorization> echoed =
      json::FromValue<host::authority::PairAuthorization>(ex.reply_body.PairAuthorization);
  if (!echoed) return Fail(hm::ErrAuthorityRefused());
  return *echoed;
}

ImportExchange PairConnectionHook(machineRuntime& rt,
                                  std::function<Result<std::unique_ptr<hm::Client>>(const Context&)> newManagementClient,
                                  PairCeremony ceremony, PairConnectionParts base) {
  if (ceremony) base.cmdPairWithOptions = std::move(ceremony);
  return [&rt, fresh = std::move(newManagementClient), base](hm::ServerPipe& pipe, hm::Client& management,
                                                             const MigrationTicket& ticket, const hm::Peer& source,
                                                             const hm::Frame& hello) {
    auto lifecycle = std::make_shared<ManagementTicketLifecycle>();
    // A step the lifecycle did not run (the ticket retired or the pairing ending) is refused.
    auto checked = [lifecycle](const std::function<Status()>& step) -> Status {
      auto [ran, status] = lifecycle->Check(Context::Background(), step);
      if (!ran && status) return Fail(hm::ErrAuthorityRefused());
      return status;
    };
    PairConnectionParts parts = base;
    parts.check_ticket = [&management, checked](const MigrationTicket& t) {
      return checked([&] { return checkManagement(management, t); });
    };
    parts.consume_ticket = [&management, lifecycle](const MigrationTicket& t) {
      return lifecycle->Consume([&] { return ConsumeManagement(management, t); });
    };
    parts.abort_ticket = [&management](const MigrationTicket& t) { abortManagement(management, t); };
    parts.authorize = [&rt, fresh, checked](const MigrationTicket& t, const host::authority::PairAuthorization& a)
        -> Result<host::authority::PairAuthorization> {
      std::optional<host::authority::PairAuthorization> echoed;
      Status s = checked([&]() -> Status {
        if (!fresh) return Fail(hm::ErrAuthorityRefused());
        // Bounded by the time left on the ticket.
        Clock& clock = *rt.clock;
        std::pair<Context, Canceler> ctx =
            WithDeadline(Context::Background(clock), clock.Monotonic() + (t.Deadline - clock.Now()));
        Result<std::unique_ptr<hm::Client>> client = fresh(ctx.first);
        if (!client) return Fail(client.error());
        Result<host::authority::PairAuthorization> reply = AuthorizeManagement(**client, t, a);
        (*client)->Close();
        if (!reply) return Fail(reply.error());
        echoed = *reply;
        return Ok();
      });
      if (!s) return Fail(s.error());
      return *echoed;
    };
    parts.retired = [lifecycle] { return lifecycle->Retired(); };
    pairConnection(rt, pipe, PairHandover{ticket, source, hello}, parts);
    lifecycle->SetEnding();
  };
}

ImportBrokerHooks ImportSlotHooks(std::shared_ptr<ImportSlot> slot, std::atomic<bool>& pairBusy, ImportParts parts) {
  auto decode = [](const json::Value& v) -> std::optional<MigrationTicket> {
    MigrationTicket t;
    if (!json::Codec<MigrationTicket>::Decode(v, t, json::Path(), json::CodecOptions{})) return std::nullopt;
    return t;
  };
  ImportBrokerHooks hooks;
  hooks.prepareImport = [slot, parts, decode](hm::Client& client, const json::Value& v) -> Status {
    std::optional<MigrationTicket> t = decode(v);
    if (!t) {
      Error refused =
          ms::PairError("pair-import-ticket", hm::IPCError("pair-import-ticket", hm::ErrAuthorityRefused()));
      Report(parts, refused);
      return Fail(refused);
    }
    return prepareImport(*slot, client, *t, parts);
  };
  hooks.retireImport = [slot, &pairBusy, parts, decode](hm::Client& client, const json::Value& v) {
    if (std::optional<MigrationTicket> t = decode(v)) retireImport(*slot, pairBusy, client, *t, parts);
  };
  hooks.abortManagement = [decode](hm::Client& client, const json::Value& v) {
    if (std::optional<MigrationTicket> t = decode(v)) abortManagement(client, *t);
  };
  hooks.close_missing_import = [slot, parts] {
    if (!slot->managementPipe) return;
    if (!slot->managementPipe->Closed()) {
      MigrationTicket current;
      current.ID = slot->importID;
      Stage(parts, "poll-ticket-missing", std::nullopt, current);
    }
    slot->managementPipe->Close();
  };
  return hooks;
}

}  // namespace kiv::host::linkruntime
