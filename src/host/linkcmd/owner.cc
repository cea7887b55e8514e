#include "host/linkcmd/owner.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/secret/secret.h"
#include "host/linkcmd/flags.h"
#include "p2p/linkcompose/v3.h"
#include "p2p/linkconfig/linkconfig.h"
#include "p2p/ownerauth/server.h"
#include "platform/process/spawn.h"

extern char** environ;

namespace kiv::host::linkcmd {

namespace {

constexpr int kExitFailure = 2;

// The flags of `owner`: only --config (its help text "path to ruzozar.json"). The flag set's own
// messages are discarded: any flag error, help asked for included, is just a failure, which the
// command reports as "bad-request".
struct OwnerArguments {
  std::string config;
  std::vector<std::string> positional;
};
std::optional<OwnerArguments> ParseOwnerFlags(const std::vector<std::string>& words) {
  OwnerArguments out;
  char* discarded = nullptr;
  std::size_t size = 0;
  FILE* sink = ::open_memstream(&discarded, &size);
  if (sink == nullptr) return std::nullopt;
  Status parsed = ParseFlagSet("owner", words, {{"config", &out.config}}, sink, &out.positional);
  std::fclose(sink);
  std::free(discarded);
  if (!parsed) return std::nullopt;
  return out;
}

void Line(FILE* out, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), out);
  std::fputc('\n', out);
  std::fflush(out);
}

}  // namespace

bool ownerAuthorizationAllowed(std::string_view url, const std::vector<std::string>& bases) {
  boost::system::result<boost::urls::url_view> u = boost::urls::parse_uri(url);
  if (!u) return false;
  if (u->scheme() != "https" || !u->has_authority() || u->encoded_host().empty() || u->has_userinfo() ||
      u->has_fragment()) {
    return false;
  }
  for (const std::string& base : bases) {
    boost::system::result<boost::urls::url_view> b = boost::urls::parse_uri(base);
    if (!b || !p2p::linkcompose::validAuthorizationBase(base)) continue;
    if (b->scheme() == u->scheme() && b->encoded_host_and_port() == u->encoded_host_and_port() &&
        b->encoded_path() == u->encoded_path()) {
      return true;
    }
  }
  return false;
}

Status openOwnerAuthorization(const std::string& url) {
  static const char kOpener[] = "/usr/bin/xdg-open";
  platform::SpawnSpec spec;
  spec.image_path = kOpener;
  spec.argv = {kOpener, url};
  for (char** e = environ; *e != nullptr; ++e) spec.env.emplace_back(*e);
  Result<platform::SpawnedChild> child = platform::Spawn(spec);
  if (!child) return Fail(Error::New(std::string("start ") + kOpener + ": " + child.error().Text()));
  const pid_t pid = child->pid();
  Status started = child->WaitExec(Context::Background(), std::string("start ") + kOpener);
  Result<int> status = platform::WaitChild(pid);
  if (!started) return Fail(started.error());
  if (!status) return Fail(Error::New(std::string("wait for ") + kOpener + ": " + status.error().Text()));
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    return Fail(Error::New(std::string(kOpener) + " failed with status " + std::to_string(*status)));
  }
  return Ok();
}

int cmdOwner(const Context& ctx, const std::vector<std::string>& args, FILE* out, const URLOpener& opener) {
  if (args.empty() || (args[0] != "status" && args[0] != "off" && args[0] != "rotate" && args[0] != "require")) {
    Line(out, "bad-request");
    return kExitFailure;
  }
  const std::string action = args[0];
  std::optional<OwnerArguments> parsed = ParseOwnerFlags(std::vector<std::string>(args.begin() + 1, args.end()));
  if (!parsed || parsed->config.empty() || !parsed->positional.empty()) {
    Line(out, "bad-request");
    return kExitFailure;
  }
  Result<p2p::linkconfig::resolvedConfig> config = p2p::linkconfig::loadConfig(parsed->config, false);
  if (!config) {
    Line(out, "bad-request");
    return kExitFailure;
  }
  std::vector<std::string> bases;
  if (config->V3) bases = config->V3->ReauthAuthorizationUrls;

  auto cancellable = WithCancel(ctx);
  const Context& run = cancellable.first;
  const Canceler& cancel = cancellable.second;
  std::atomic<bool> verification_failed{false};
  auto progress = [&](const p2p::ownerauth::Event& event) {
    if (event.AuthorizationURL && ownerAuthorizationAllowed(*event.AuthorizationURL, bases)) {
      Line(out, *event.AuthorizationURL);
      if (opener) (void)opener(*event.AuthorizationURL);
      return;
    }
    verification_failed.store(true);
    cancel();
  };
  Result<p2p::ownerauth::Event> result = p2p::ownerauth::Do(run, config->StateDir, action, progress);
  cancel();
  // A new unattended password is the caller's to wipe once printed.
  struct WipePassword {
    Result<p2p::ownerauth::Event>& result;
    ~WipePassword() {
      if (result && result->Password) Wipe(*result->Password);
    }
  } wipe_password{result};
  if (verification_failed.load()) {
    Line(out, "verification-failed");
    return kExitFailure;
  }
  if (!result) {
    Line(out, "disconnected");
    return kExitFailure;
  }
  if (result->Outcome && *result->Outcome == "done") {
    if ((action == "off" || action == "rotate") && result->Password) Line(out, *result->Password);
    if (action == "status" && result->PolicyState) Line(out, *result->PolicyState);
    return 0;
  }
  if (result->Reason && !result->Reason->empty()) {
    Line(out, *result->Reason);
    return kExitFailure;
  }
  Line(out, "offline");
  return kExitFailure;
}

}  // namespace kiv::host::linkcmd
