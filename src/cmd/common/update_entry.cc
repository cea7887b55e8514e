#include "cmd/common/update_entry.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "cmd/common/page_assets.h"
#include "p2p/updatefeed/feed.h"

namespace kiv::cmd {

namespace {

constexpr std::string_view kHealthWindow = "kiv-update-health";
constexpr std::string_view kProgramFile = "KivConnect.exe";

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

void Write(shell::webview::ResponseWriter& w, std::string_view body) {
  (void)w.Write(std::as_bytes(std::span(body.data(), body.size())));
}

// The run's error and the verdict's, joined: none when both are absent.
Status Joined(const Status& run, const Status& verdict) {
  std::vector<Error> errors;
  if (!run) errors.push_back(run.error());
  if (!verdict) errors.push_back(verdict.error());
  if (errors.empty()) return Ok();
  if (errors.size() == 1) return Fail(errors.front());
  return Fail(Error::Join(std::move(errors)));
}

// The self-test of an accepted command line, as the start's error.
Status RunSelfTest(const UpdateEntryDeps& deps, bool health, const std::string& transaction) {
  UpdateFeed& feed = *deps.feed;
  Result<ProbeAdmitted> admitted = feed.ProbeAdmission(transaction);
  if (!admitted) return Fail(admitted.error());
  struct Release {
    std::function<void()> fn;
    ~Release() {
      if (fn) fn();
    }
  } release{admitted->release};
  const std::string& root = admitted->root;
  const Installation& installation = admitted->installation;

  Result<std::string> program = deps.executable();
  if (!program) return Fail(program.error());
  const PendingTransaction pending = installation.Pending.value_or(PendingTransaction{});
  const std::string old_program = fmt::format("{}/versions/{}/payload/{}", root, pending.Old.ArtifactSHA256, kProgramFile);
  const bool runs_old = Lower(*program) == Lower(old_program);
  ProbeAcknowledgement ack;
  ack.Transaction = transaction;
  ack.Artifact = runs_old ? pending.Old.ArtifactSHA256 : pending.New.ArtifactSHA256;
  ack.Contract = deps.contract;

  if (!health) {
    Result<CompatibilityControl> control = feed.ReadCompatibilityControl(root, transaction);
    if (!control) return Fail(control.error());
    if (!control->Contract.empty() && control->Contract != deps.contract) {
      return Fail(p2p::updatefeed::ErrIncompatibleRelease());
    }
    const std::string fixture = feed.CompatibilityFixture(root, transaction);
    if (Status st = feed.RunCompatibilityFixture(fixture, control->Step); !st) return st;
    if (Status st = deps.identity_probe(fixture, control->Step); !st) return st;
    if (Status st = deps.platform_probe(fixture, control->Step); !st) return st;
    ack.Step = control->Step;
  } else {
    if (ack.Artifact != pending.New.ArtifactSHA256) return Fail(p2p::updatefeed::ErrPackageMismatch());
    Result<std::string> before = feed.LiveDataSeal(installation.DataRoot);
    if (!before) return Fail(before.error());
    const std::string folder = fmt::format("{}/transactions/{}/health-webview", root, transaction);
    if (Status st = deps.prepare_private_directory(folder); !st) return st;
    if (Status st = deps.health_window(folder, transaction); !st) return st;
    Result<std::string> after = feed.LiveDataSeal(installation.DataRoot);
    if (!after) return Fail(after.error());
    if (*after != *before) return Fail(p2p::updatefeed::ErrIncompatibleRelease());
    ack.LiveSeal = *after;
  }

  Result<Installation> again = feed.Read(root);
  if (again && again->Pending && again->Pending->ID == transaction && again->Pending->Phase == "selected") {
    return feed.WriteProbeAcknowledgement(root, transaction, ack);
  }
  return Fail(p2p::updatefeed::ErrStateCorrupt());
}

}  // namespace

AssetHandler HealthPageHandler(std::string health_text, std::string transaction, std::function<void()> ready) {
  auto once = std::make_shared<std::once_flag>();
  return [text = HtmlEscape(health_text), transaction = std::move(transaction), ready = std::move(ready),
          once](shell::webview::Request& request) {
    shell::webview::ResponseWriter& w = request.Response();
    w.Header()["Cache-Control"] = {"no-store"};
    if (request.Method().value_or("") != "GET") {
      w.WriteHeader(405);
      return;
    }
    const std::string path = RequestPath(request.URL().value_or(""));
    if (path == "/") {
      w.Header()["Content-Type"] = {"text/html; charset=utf-8"};
      w.Header()["Content-Security-Policy"] = {"default-src 'none'; script-src 'nonce-" + transaction +
                                               "'; connect-src 'self'"};
      w.WriteHeader(200);
      Write(w, fmt::format("<!doctype html><meta charset=\"utf-8\"><title>Kiv Connect</title><p>{}</p><script "
                           "nonce=\"{}\">requestAnimationFrame(()=>requestAnimationFrame(()=>fetch('/ready/{}')))</script>",
                           text, transaction, transaction));
      return;
    }
    if (path == "/ready/" + transaction) {
      std::call_once(*once, ready);
      w.WriteHeader(204);
      return;
    }
    w.Header()["Content-Type"] = {"text/plain; charset=utf-8"};
    w.Header()["X-Content-Type-Options"] = {"nosniff"};
    w.WriteHeader(404);
    Write(w, "404 page not found\n");
  };
}

Status runUpdateHealthWindow(HealthShell& shell, UpdateFeed& feed, std::string_view folder, std::string_view transaction,
                             Clock& clock) {
  struct State {
    std::mutex mu;
    std::optional<Status> result;  // the one-slot result queue
    std::shared_ptr<Timer> watchdog;
    bool ended = false;
  };
  auto state = std::make_shared<State>();
  HealthShell* app = &shell;

  // The ready step, on the UI thread: the verdict, then the end of the run.
  auto ready_step = [state, app] {
    const HealthShell::WindowFacts facts = app->Find(kHealthWindow);
    Status verdict = facts.exists && facts.native && facts.visible ? Ok() : Fail(p2p::updatefeed::ErrIncompatibleRelease());
    {
      std::lock_guard lock(state->mu);
      if (!state->result) state->result = std::move(verdict);
    }
    app->Destroy();
  };

  HealthShell::AppOptions options;
  options.name = "Kiv Connect";
  options.user_data_folder = std::string(folder);
  options.handler = HealthPageHandler(feed.Text("health"), std::string(transaction),
                                      [app, ready_step] { app->Post(ready_step); });
  options.log_asset_requests = false;
  options.on_started = [state, app, &clock] {
    auto timer = clock.AfterFunc(kHealthWatchdog, [state, app] {
      {
        std::lock_guard lock(state->mu);
        if (state->ended) return;
      }
      app->Post([app] { app->Destroy(); });
    });
    {
      std::lock_guard lock(state->mu);
      state->watchdog = std::move(timer);
    }
    app->CreateWindow({std::string(kHealthWindow), "Kiv Connect", 420, 180, "/", true});
  };
  if (Status created = shell.Create(std::move(options)); !created) return created;
  const Status run = shell.Run();
  std::optional<Status> verdict;
  std::shared_ptr<Timer> watchdog;
  {
    std::lock_guard lock(state->mu);
    verdict = std::move(state->result);
    state->ended = true;
    watchdog = state->watchdog;
  }
  if (watchdog) watchdog->Stop();
  return Joined(run, verdict ? *verdict : Status(Fail(p2p::updatefeed::ErrIncompatibleRelease())));
}

StartTaken runClientUpdateEntry(const UpdateEntryDeps& deps) {
  if (deps.args.empty() || deps.args[0].rfind("--kiv-update-", 0) != 0) return {false, Ok()};
  const bool health = deps.args[0] == "--kiv-update-health";
  if (deps.args.size() != 2 || (!health && deps.args[0] != "--kiv-update-compat")) {
    return {true, Fail(p2p::updatefeed::ErrStateCorrupt())};
  }
  return {true, RunSelfTest(deps, health, deps.args[1])};
}

}  // namespace kiv::cmd
