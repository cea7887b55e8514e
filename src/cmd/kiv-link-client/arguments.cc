#include "cmd/kiv-link-client/arguments.h"

#include <optional>

namespace kiv::cmd::linkclient {
namespace {

constexpr std::string_view kUsage =
    "usage: kiv-link-client [--folder DIR] [--data DIR] COMMAND\n"
    "  pair CODE [--label NAME]         pair with the host whose window shows the pairing code CODE\n"
    "                                   (scripts/kiv-connect), or whose console shows \"Add access\n"
    "                                   device: CODE\" (scripts/run-host: then type the approval token\n"
    "                                   it shows there, at the host)\n"
    "  list                             the paired hosts\n"
    "  connect HOST [--target vnc|rdp]  a loopback port to the host's target for a viewer, until Ctrl-C\n"
    "                                   (default: the host's one target; of several, vnc)\n"
    "  forget HOST                      forget a paired host on this device\n"
    "HOST is a host's link reference, host id or name, as list shows them.\n"
    "  --folder DIR  the host's folder whose link/ruzozar.json and link/roots.pem are read (default:\n"
    "                the first that has them of ~/.local/share/kiv-host-manager, the host manager's\n"
    "                scripts/kiv-connect runs; /var/lib/kiv-host-manager/.local/share/kiv-host-manager,\n"
    "                its folder when root started it; /var/lib/kiv-dev, scripts/run-host's)\n"
    "  --data DIR    this device's data folder, its vault and keys (default: KIV/LinkClient in the\n"
    "                user's local application data, ~/.local/share)\n";

struct CommandForm {
  std::string_view name;
  Command command;
  std::string_view operand;  // what the operand is, empty for none
};
constexpr CommandForm kCommands[] = {
    {"pair", Command::kPair, "the pairing code the host shows"},
    {"list", Command::kList, ""},
    {"connect", Command::kConnect, "the host (its link reference, host id or name)"},
    {"forget", Command::kForget, "the host (its link reference, host id or name)"},
};

Error Refused(std::string text) { return Error::New(std::move(text)); }

}  // namespace

std::string_view Usage() { return kUsage; }

Result<Arguments> ParseArguments(const std::vector<std::string>& args) {
  Arguments out;
  std::vector<std::string> words;
  std::optional<std::string> folder, data, label, target;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.empty() || arg[0] != '-') {
      words.push_back(arg);
      continue;
    }
    const std::size_t equals = arg.find('=');
    const std::string name = arg.substr(0, equals);
    std::optional<std::string>* slot = name == "--folder" ? &folder
                                       : name == "--data" ? &data
                                       : name == "--label" ? &label
                                       : name == "--target" ? &target
                                                            : nullptr;
    if (slot == nullptr) return Fail(Refused("unknown option " + name));
    std::string value;
    if (equals != std::string::npos) {
      value = arg.substr(equals + 1);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    }
    if (value.empty()) return Fail(Refused(name + " needs a value"));
    if (*slot) return Fail(Refused(name + " is given twice"));
    *slot = std::move(value);
  }
  if (words.empty()) return Fail(Refused("no command given"));
  const CommandForm* command = nullptr;
  for (const CommandForm& c : kCommands) {
    if (words[0] == c.name) command = &c;
  }
  if (command == nullptr) return Fail(Refused("unknown command \"" + words[0] + "\""));
  out.command = command->command;
  const std::size_t operands = command->operand.empty() ? 0 : 1;
  if (words.size() < 1 + operands) {
    return Fail(Refused(std::string(command->name) + " takes " + std::string(command->operand)));
  }
  if (words.size() > 1 + operands) {
    return Fail(Refused(std::string(command->name) + " takes " +
                        (operands == 0 ? std::string("no operand") : "one operand, " + std::string(command->operand)) +
                        "; \"" + words[1 + operands] + "\" is one too many"));
  }
  if (operands == 1) out.operand = words[1];
  if (label && out.command != Command::kPair) return Fail(Refused("--label is pair's option"));
  if (target && out.command != Command::kConnect) return Fail(Refused("--target is connect's option"));
  if (target && *target != "vnc" && *target != "rdp") {
    return Fail(Refused("--target is vnc or rdp, not \"" + *target + "\""));
  }
  if (data && (*data)[0] != '/') return Fail(Refused("--data needs an absolute path"));
  if (folder) out.folder = *folder;
  if (data) out.data = *data;
  if (label) out.label = *label;
  if (target) out.target = *target;
  return out;
}

Result<std::string> ResolveFolder(const std::string& given, const std::string& home,
                                  const std::function<bool(const std::string&)>& has_link) {
  if (!given.empty()) return given;
  std::vector<std::string> candidates;
  if (!home.empty() && home[0] == '/') {
    candidates.push_back((home.size() > 1 && home.back() == '/' ? home : home + "/") + std::string(kHostManagerFolder));
  }
  const std::string account = std::string(kHostManagerAccountHome) + "/" + std::string(kHostManagerFolder);
  if (candidates.empty() || candidates.front() != account) candidates.push_back(account);
  candidates.emplace_back(kDefaultFolder);
  std::string looked;
  for (const std::string& folder : candidates) {
    if (has_link(folder)) return folder;
    looked += (looked.empty() ? "" : ", ") + folder;
  }
  return Fail(Refused("no host's link files (link/ruzozar.json) in " + looked));
}

}  // namespace kiv::cmd::linkclient
