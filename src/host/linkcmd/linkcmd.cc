#include "host/linkcmd/linkcmd.h"

#include <string_view>

#include "base/encoding/encoding.h"
#include "p2p/hostid/hostid.h"
#include "p2p/keyfile/keyfile.h"
#include "host/linkcmd/activation.h"
#include "host/linkcmd/flags.h"
#include "host/linkcmd/machinepair.h"
#include "host/linkcmd/owner.h"
#include "host/linkcmd/policy.h"
#include "host/linkcmd/run.h"
#include "host/linkcmd/service.h"
#include "host/linkcmd/stopsignals.h"
#include "host/linkpair/pair.h"
#include "host/linkpreview/preview.h"
#include "p2p/quote.h"
#include "p2p/version.h"

namespace kiv::host::linkcmd {

namespace {

const Error& ErrMachineSharingRefused() {
  static const Error e = Error::New("machine sharing authority refused");
  return e;
}
// One flag set of a subcommand: text flags only.
struct StringFlag {
  std::string name;
  std::string* value;
};
Status ParseFlags(std::string_view set, const std::vector<std::string>& words, const std::vector<StringFlag>& flags,
                  FILE* err) {
  std::vector<Flag> all;
  for (const StringFlag& f : flags) all.push_back(Flag{f.name, f.value, nullptr, nullptr});
  return ParseFlagSet(set, words, all, err);
}

using Command = std::function<Status(const Context&, const std::vector<std::string>&)>;

}  // namespace

const Error& ErrCommandUnavailable() {
  static const Error e = Error::New("command not available in this build");
  return e;
}

const std::string& UsageText() {
  static const std::string text =
      "kiv-link \u2014 RUZOzar Windows host\n"
      "\n"
      "usage: kiv-link <subcommand> [flags]\n"
      "\n"
      "subcommands:\n"
      "  run       register and serve sessions (--config is required; --console logs to stderr)\n"
      "  pair      display a SPAKE2 pairing code/QR and drive one real pairing ceremony to completion\n"
      "  activate  complete an operator activation transaction (dev only)\n"
      "  activation status|provision|repair --config <file>\n"
      "  policy install-required --config <file> --snapshot <file>\n"
      "  owner status|off|rotate|require --config <file>\n"
      "  host-id   print the host's hostId + public key, no dialing\n"
      "  version   print the KIV Ruri product version (also --version)\n"
      "\n"
      "run \"kiv-link <subcommand> -h\" for that subcommand's flags.\n";
  return text;
}

std::string VersionLine() { return "KIV Ruri " + p2p::Display() + " (" + std::string(p2p::Version()) + ")\n"; }

Status cmdHostID(const Context&, const std::vector<std::string>& words, FILE* out) {
  std::string state;
  if (Status s = ParseFlags("host-id", words, {{"state", &state}}, stderr); !s) return s;
  if (state.empty()) return Fail(Error::New("--state is required"));
  Result<Secret> key = p2p::keyfile::LoadOrCreate(state + "/host.key");
  if (!key) return Fail(key.error());
  const ByteView pub = key->View().subspan(32, 32);
  std::fprintf(out, "hostId: %s\n", p2p::hostid::deriveHostID(pub).c_str());
  std::fprintf(out, "hostPub: %s\n", encoding::Base64Encode(pub).c_str());
  return Ok();
}

int Entry(const std::vector<std::string>& words, const EntryIo& io) {
  if (words.empty()) {
    std::fputs(UsageText().c_str(), io.err);
    return 2;
  }
  const std::string& word = words[0];
  const std::vector<std::string> after(words.begin() + 1, words.end());
  if (word == "--version" || word == "version") {
    std::fputs(VersionLine().c_str(), io.out);
    return 0;
  }
  if (word == "service") return ServiceCommand(after, io);
  Result<std::vector<std::string>> rest = linkpreview::setupPreview(after);
  if (!rest) return 2;
  const Context ctx = io.command_context ? io.command_context() : Context::Background();

  if (word == "-h" || word == "help" || word == "--help") {
    std::fputs(UsageText().c_str(), io.err);
    return 0;
  }
  if (word == "owner") return cmdOwner(ctx, *rest, io.out, openOwnerAuthorization);
  Command command;
  std::vector<std::string> args = *rest;
  if (word == "run") {
    command = cmdRunWithOffComposer;
  } else if (word == "pair") {
    command = linkpair::cmdPair;
  } else if (word == "policy") {
    command = [&](const Context& c, const std::vector<std::string>& a) { return cmdPolicy(c, a, io.err); };
  } else if (word == "activate") {
    command = [&](const Context& c, const std::vector<std::string>& a) {
      return RunActivationCommand(c, "activate", a, io.out, io.err);
    };
  } else if (word == "machine-pair") {
    command = MachinePairCommand;
  } else if (word == "host-id") {
    command = [&](const Context& c, const std::vector<std::string>& a) { return cmdHostID(c, a, io.out); };
  } else if (word == "activation") {
    const bool verb = !args.empty() && (args[0] == "status" || args[0] == "provision" || args[0] == "repair");
    if (verb) {
      const std::string activation_verb = args[0];
      args.erase(args.begin());
      command = [&io, activation_verb](const Context& c, const std::vector<std::string>& a) {
        return RunActivationCommand(c, activation_verb, a, io.out, io.err);
      };
    } else {
      command = [](const Context&, const std::vector<std::string>&) { return Fail(ErrActivationVerb()); };
    }
  } else if (word == "machine-migrate") {
    command = [](const Context&, const std::vector<std::string>&) { return Fail(ErrMachineSharingRefused()); };
  } else {
    std::fprintf(io.err, "kiv-link: unknown subcommand %s\n\n", p2p::QuoteText(word).c_str());
    std::fputs(UsageText().c_str(), io.err);
    return 2;
  }
  Status s = command(ctx, args);
  // A stop asked for from outside (Ctrl-C, a termination request) is said as such, not as the
  // cancellation it gave the command.
  const int stopped_by = io.stop_signal ? io.stop_signal() : 0;
  if (stopped_by != 0 && !linkpreview::CurrentPublisher() && (s ? word == "run" : Is(s.error(), Canceled()))) {
    std::fprintf(io.err, "kiv-link %s: stopped (%s)\n", word.c_str(), StopSignalName(stopped_by));
    return word == "run" ? 0 : 128 + stopped_by;
  }
  if (s) return 0;
  if (InvitationExpired(s)) return 75;
  if (linkpreview::CurrentPublisher()) {
    if (!linkpreview::ErrorPublished()) {
      host::preview::Record record;
      record.Type = "error";
      record.Error = "relay-offline";
      (void)linkpreview::publishPreview(record);
    }
    return 2;
  }
  std::fprintf(io.err, "kiv-link %s: %s\n", word.c_str(), s.error().Text().c_str());
  return 2;
}

}  // namespace kiv::host::linkcmd
