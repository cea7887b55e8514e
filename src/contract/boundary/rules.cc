#include "contract/boundary/rules.h"

#include <unordered_map>
#include <unordered_set>

#include "contract/boundary/pointer.h"
#include "contract/contractset/files.h"

namespace kiv::contract::boundary {
namespace {

using contractset::ContractId;

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using StringSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;
template <class V>
using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

struct Tables {
  StringMap<std::vector<std::string>> entries;
  StringSet provenance;
  StringMap<IpcArm> arms;
  StringSet arm_checked;
  std::vector<Allowance> sensitive;
  std::vector<Allowance> structural;
  StringSet forbidden_origins;
  StringSet local_retention;
};

std::string Entry(std::string_view path) { return ContractId("/contracts/client/entries/" + std::string(path)); }

void AddNativeInward(Tables& t, std::string_view family, std::string_view arm_prefix,
                     std::vector<std::string> commands, bool has_prompt) {
  const std::string folder = std::string(family) + "/v1/";
  const std::string base = "ipc." + std::string(family) + ".";
  for (const std::string& action : commands) {
    t.entries[base + action] = {Entry(folder + "command")};
    std::string value = std::string(arm_prefix) + "." + action;
    if (action == "resync" && (family == "ruzozar-factor" || family == "ruzozar-pairing")) {
      value = "desktop.resync";
    }
    t.arms[base + action] = IpcArm{"command", "command", {value}};
  }
  t.entries[base + "reply"] = {Entry(folder + "reply")};
  t.entries[base + "snapshot"] = {Entry(folder + "status")};
  if (has_prompt) {
    t.entries[base + "prompt"] = {Entry(folder + "prompt")};
    t.arms[base + "prompt"] = IpcArm{"prompt", "event", {"prompt.ruzozarFactor"}};
  }
}

const std::vector<std::pair<std::string, std::vector<std::string>>>& DesktopCommandValues() {
  static const std::vector<std::pair<std::string, std::vector<std::string>>> v = {
      {"bootstrap", {"desktop.bootstrap"}},
      {"snapshot", {"desktop.snapshot"}},
      {"subscription", {"desktop.subscribe", "desktop.resync", "desktop.unsubscribe"}},
      {"intent-prepare", {"desktop.intent.prepare"}},
      {"delivery-read", {"desktop.delivery.read"}},
      {"library-read", {"library.snapshot"}},
      {"library-write",
       {"library.sshProfile.save", "library.vncProfile.save", "library.rdpProfile.save",
        "library.profile.delete"}},
      {"credential-read", {"credentials.list"}},
      {"credential-write", {"credentials.delete"}},
      {"native-interaction", {"native.interaction.request"}},
      {"session-read", {"sessions.list", "sessions.get"}},
      {"session-connect", {"sessions.connect"}},
      {"session-disconnect", {"sessions.disconnect"}},
      {"secure-attention", {"sessions.secureAttention"}},
      {"canvas-layout", {"sessions.canvasRect"}},
      {"host-key-response", {"prompt.hostKey.respond"}},
  };
  return v;
}

const std::vector<std::pair<std::string, std::vector<std::string>>>& V3OnlyCommandValues() {
  static const std::vector<std::pair<std::string, std::vector<std::string>>> v = {
      {"session-key", {"sessions.key"}},
      {"session-audio", {"sessions.audio"}},
      {"certificate-response", {"prompt.certificate.respond"}},
      {"account-status", {"account.status"}},
      {"account-signIn", {"account.signIn"}},
      {"account-signOut", {"account.signOut"}},
      {"sync-status", {"sync.status"}},
      {"sync-page", {"sync.page"}},
      {"sync-prepare", {"sync.prepare"}},
      {"sync-settle", {"sync.settle"}},
      {"sync-now", {"sync.now"}},
      {"account-deleteStatus", {"account.deleteStatus"}},
  };
  return v;
}

Tables Build() {
  Tables t;
  // Native-inward IPC families.
  AddNativeInward(t, "kiv-host-pairing", "host.pairing", {"begin", "cancel", "status", "resync"},
                  false);
  AddNativeInward(t, "ruzozar-add", "ruzozar.add",
                  {"begin", "save", "connectExisting", "cancel", "status"}, false);
  AddNativeInward(t, "ruzozar-factor", "ruzozar.factor",
                  {"prepare", "input", "cancel", "status", "resync"}, true);
  AddNativeInward(t, "ruzozar-access-devices", "ruzozar.access-devices",
                  {"list", "refresh", "revokeThis", "status", "cancel"}, false);
  AddNativeInward(t, "ruzozar-pairing", "ruzozar.pairing",
                  {"credential", "begin", "cancel", "status", "resync"}, false);

  // Desktop IPC families.
  const std::string v2 = "desktop-connect/v2/";
  const std::string v3 = "desktop-connect/v3/";
  const std::string cc3 = "client-connect/v3/";
  const std::string ai3 = "desktop-connect-ai/v3/";
  for (const auto& [action, values] : DesktopCommandValues()) {
    t.entries["ipc.desktop-connect-v2." + action] = {Entry(v2 + "command")};
    t.arms["ipc.desktop-connect-v2." + action] = IpcArm{"command", "command", values};
    t.entries["ipc.client-connect-v3." + action] = {Entry(cc3 + "command")};
    t.entries["ipc.desktop-connect-v3." + action] = {Entry(v3 + "command"), Entry(ai3 + "command")};
    t.arms["ipc.desktop-connect-v3." + action] = IpcArm{"command", "command", values};
  }
  t.entries["ipc.client-connect-v3.certificate-response"] = {Entry(cc3 + "command")};
  for (const auto& [action, values] : V3OnlyCommandValues()) {
    t.entries["ipc.desktop-connect-v3." + action] = {Entry(v3 + "command"), Entry(ai3 + "command")};
    t.arms["ipc.desktop-connect-v3." + action] = IpcArm{"command", "command", values};
  }
  t.entries["ipc.desktop-connect-v3.credential-write"] = {Entry(v3 + "command")};
  for (const char* view : {"event", "prompt", "reply", "delivery-frame"}) {
    t.entries["ipc.desktop-connect-v2." + std::string(view)] = {Entry(v2 + view)};
    t.entries["ipc.client-connect-v3." + std::string(view)] = {Entry(cc3 + view)};
    t.entries["ipc.desktop-connect-ai-v3." + std::string(view)] = {Entry(ai3 + view)};
  }
  for (const char* view : {"event", "prompt", "reply", "envelope", "delivery-frame"}) {
    t.entries["ipc.desktop-connect-v3." + std::string(view)] = {Entry(v3 + view), Entry(ai3 + view)};
  }
  const std::vector<std::pair<std::string, std::vector<std::string>>> ai_commands = {
      {"tasks-read", {"tasks.list"}},       {"tasks-write", {"tasks.save", "tasks.delete"}},
      {"tasks-execute", {"tasks.execute"}}, {"tasks-cancel", {"tasks.cancel"}},
      {"tasks-respond", {"tasks.respond"}},
  };
  for (const auto& [action, values] : ai_commands) {
    t.entries["ipc.desktop-connect-ai-v3." + action] = {Entry(ai3 + "command")};
    t.arms["ipc.desktop-connect-ai-v3." + action] = IpcArm{"command", "command", values};
  }
  const std::vector<std::string> v2_events = {
      "desktop.capabilities.changed", "library.snapshot",        "credentials.snapshot",
      "vault.status.changed",         "sessions.snapshot",       "sessions.session.changed",
      "sessions.session.removed",     "prompt.hostKey.closed"};
  t.arms["ipc.desktop-connect-v2.event"] = IpcArm{"event", "event", v2_events};
  std::vector<std::string> v3_events = {"account.changed", "sync.changed"};
  v3_events.insert(v3_events.end(), v2_events.begin(), v2_events.end());
  v3_events.push_back("prompt.closed");
  t.arms["ipc.desktop-connect-v3.event"] = IpcArm{"event", "event", v3_events};
  std::vector<std::string> ai_events = {"tasks.changed", "tasks.library.changed"};
  ai_events.insert(ai_events.end(), v3_events.begin(), v3_events.end());
  t.arms["ipc.desktop-connect-ai-v3.event"] = IpcArm{"event", "event", ai_events};
  t.arms["ipc.desktop-connect-v2.prompt"] = IpcArm{"prompt", "event", {"prompt.hostKey"}};
  t.arms["ipc.desktop-connect-v3.prompt"] =
      IpcArm{"prompt", "event", {"prompt.hostKey", "prompt.certificate"}};

  // The IPC envelope and the other operations.
  const std::string envelope = Entry("v1/ipc-envelope");
  for (const char* op :
       {"ipc.command", "ipc.shell-bootstrap", "ipc.shell-read", "ipc.shell-subscription",
        "ipc.shell-view", "ipc.intent-prepare", "ipc.delivery-read", "ipc.shell-event", "ipc.event",
        "ipc.task-author", "ipc.task-view", "ipc.credential-authorization-prompt",
        "ipc.conflict-resolve", "ipc.conflict-event", "ipc.devices-list", "ipc.devices-select",
        "ipc.devices-event", "ipc.ruzozar-host-code-prompt", "ipc.ruzozar-host-code-response"}) {
    t.entries[op] = {envelope};
  }
  t.entries["ipc.reply"] = {Entry("v1/ipc-reply")};
  t.entries["ipc.delivery-frame"] = {Entry("v1/ipc-delivery-frame")};
  t.entries["ui.view"] = {envelope, Entry("v1/vault-snapshot")};
  for (const char* op : {"profile.local-read", "profile.local-write"}) {
    t.entries[op] = {Entry("v1/connection-profile")};
  }
  for (const char* op : {"library.local-read", "library.local-write"}) {
    t.entries[op] = {Entry("v1/library-snapshot")};
  }
  const std::string library = ContractId("/contracts/client/profile/v1/library");
  for (const char* op : {"broker.local-read", "broker.local-write"}) {
    t.entries[op] = {library + "#/$defs/BrokerProfile"};
  }
  t.entries["provider.refresh"] = {library + "#/$defs/ProviderFolderSnapshot"};
  for (const char* op : {"credential-store.local-read", "credential-store.local-write"}) {
    t.entries[op] = {Entry("v1/credential-profile-local")};
  }
  t.entries["task-library.local-read"] = {Entry("v1/task-library")};
  t.entries["task-library.local-write"] = {
      Entry("v1/task-library"), ContractId("/contracts/client/tasks/v1/tasks#/$defs/Task")};
  for (const char* op : {"safe-snapshot.export", "backup.export"}) {
    t.entries[op] = {Entry("v1/safe-library-snapshot"), library + "#/$defs/SafeBrokerProfile"};
  }
  for (const char* op : {"sync.upload", "sync.download"}) t.entries[op] = {Entry("v1/sync-blob")};
  t.entries["sync.candidate-commit"] = {
      Entry("v1/sync-blob"), library + "#/$defs/ProviderFolderOverlay",
      ContractId("/contracts/client/profile/v1/vault#/$defs/CredentialMetadata")};
  t.entries["host.task-request"] = {Entry("v1/host-task-request")};
  t.entries["settings.validate"] = {
      ContractId("/contracts/client/profile/v1/settings#/$defs/SettingsDoc")};
  const std::pair<const char*, const char*> link_ops[] = {
      {"ruzozar.account-computers-validate", "v1/account-computers"},
      {"ruzozar.direct-candidate-validate", "v1/ruzozar-direct-connect-candidate"},
      {"ruzozar.factor-validate", "v1/ruzozar-connect-factor"},
      // Neither of the next two entries is an id of the set yet; kept as named until the link
      // client components show their callers.
      {"ruzozar.device-authority-validate", "v1/ruzozar-device-authority"},
      {"ruzozar.host-payload-validate", "v1/ruzozar-host-payload"},
      {"ruzozar.authorization-validate", "v1/ruzozar-session-authorization"},
      {"ruzozar.lease-validate", "v1/ruzozar-lease"},
      {"ruzozar.host-registration-validate", "v1/ruzozar-host-registration"},
      {"ruzozar.off-device-proof-validate", "v1/ruzozar-off-device-proof"},
      {"ruzozar.policy-control-validate", "v1/ruzozar-policy-control"},
      {"ruzozar.policy-canonicalize", "v1/ruzozar-host-access-policy"},
      {"ruzozar.session-wire-validate", "v1/ruzozar-session-wire"},
      {"ruzozar.set-policy-validate", "v1/ruzozar-set-host-access-policy"},
      {"ruzozar.unattended-metadata-validate", "v1/ruzozar-unattended-host-metadata"},
      {"ruzozar.connect-factor-runtime", "v1/ruzozar-connect-factor"},
      {"ruzozar.policy-snapshot-verify", "v1/ruzozar-policy-control"},
      {"ruzozar.policy-control-runtime", "v1/ruzozar-policy-control"},
      {"ruzozar.policy-relax-request", "v1/ruzozar-set-host-access-policy"},
  };
  for (const auto& [op, entry] : link_ops) t.entries[op] = {Entry(entry)};

  const std::pair<const char*, IpcArm> envelope_arms[] = {
      {"ipc.command", {"command", "command", {"tasks.execute", "prompt.credentialAuthorization.respond"}}},
      {"ipc.shell-bootstrap", {"command", "command", {"shell.bootstrap"}}},
      {"ipc.shell-read", {"command", "command", {"shell.snapshot"}}},
      {"ipc.shell-subscription", {"command", "command", {"shell.subscribe", "shell.resync", "shell.unsubscribe"}}},
      {"ipc.shell-view", {"command", "command", {"shell.view.set"}}},
      {"ipc.intent-prepare", {"command", "command", {"ipc.intent.prepare"}}},
      {"ipc.delivery-read", {"command", "command", {"ipc.delivery.read"}}},
      {"ipc.task-author", {"command", "command", {"tasks.ai.upsert"}}},
      {"ipc.conflict-resolve", {"command", "command", {"sync.conflict.resolve"}}},
      {"ipc.devices-list", {"command", "command", {"devices.listAccountComputers"}}},
      {"ipc.devices-select", {"command", "command", {"devices.selectAccountComputer"}}},
      {"ipc.ruzozar-host-code-response", {"command", "command", {"prompt.ruzozarHostCode.respond"}}},
      {"ipc.shell-event", {"event", "event", {"shell.snapshot", "shell.view.changed", "shell.caps.changed"}}},
      {"ipc.event", {"event", "event", {"tasks.executionStarted", "tasks.executionFinished"}}},
      {"ipc.task-view", {"event", "event", {"tasks.ai.view"}}},
      {"ipc.conflict-event", {"event", "event", {"sync.conflict.raised", "sync.conflict.resolved"}}},
      {"ipc.devices-event",
       {"event", "event",
        {"devices.accountComputersListed", "devices.accountComputerSelected", "devices.invalidated"}}},
      {"ui.view",
       {"event", "event",
        {"shell.snapshot", "shell.view.changed", "shell.caps.changed", "tasks.executionStarted",
         "tasks.executionFinished", "tasks.ai.view", "sync.conflict.raised",
         "sync.conflict.resolved"}}},
      {"ipc.credential-authorization-prompt", {"prompt", "event", {"prompt.credentialAuthorization"}}},
      {"ipc.ruzozar-host-code-prompt", {"prompt", "event", {"prompt.ruzozarHostCode"}}},
  };
  for (const auto& [op, arm] : envelope_arms) t.arms[op] = arm;

  // Provenance: every operation except the local stores, the shell's own IPC, the link
  // validations and a few exports.
  const StringSet no_provenance = {
      "backup.export", "broker.local-read", "broker.local-write", "credential-store.local-read",
      "credential-store.local-write", "ipc.delivery-frame", "ipc.delivery-read",
      "ipc.intent-prepare", "ipc.reply", "ipc.shell-bootstrap", "ipc.shell-event", "ipc.shell-read",
      "ipc.shell-subscription", "ipc.shell-view", "library.local-read", "library.local-write",
      "profile.local-read", "profile.local-write", "safe-snapshot.export", "settings.validate",
      "task-library.local-read", "task-library.local-write"};
  for (const auto& [op, _] : t.entries) {
    if (no_provenance.count(op) || op.rfind("ruzozar.", 0) == 0) continue;
    t.provenance.insert(op);
  }

  for (const std::string& e :
       {envelope, Entry("kiv-host-pairing/v1/command"), Entry("ruzozar-add/v1/command"),
        Entry("ruzozar-access-devices/v1/command"), Entry("ruzozar-pairing/v1/command"),
        Entry("ruzozar-factor/v1/command"), Entry("ruzozar-factor/v1/prompt"),
        Entry(v2 + "command"), Entry(v2 + "event"), Entry(v2 + "prompt"), Entry(v3 + "command"),
        Entry(v3 + "event"), Entry(v3 + "prompt"), Entry(ai3 + "command"), Entry(ai3 + "event"),
        Entry(ai3 + "prompt")}) {
    t.arm_checked.insert(e);
  }

  t.sensitive = {
      {"ipc.ruzozar-factor.input", "/request/input", "user-authored"},
      {"ipc.ruzozar-pairing.begin", "/request/code", "user-authored"},
      {"profile.local-read", "/securityPolicy", "inert-local-opaque"},
      {"profile.local-write", "/securityPolicy", "inert-local-opaque"},
      {"profile.local-read", "/target/identity", "inert-local-opaque"},
      {"profile.local-write", "/target/identity", "inert-local-opaque"},
      {"library.local-read", "/profiles/*/securityPolicy", "inert-local-opaque"},
      {"library.local-write", "/profiles/*/securityPolicy", "inert-local-opaque"},
      {"library.local-read", "/profiles/*/target/identity", "inert-local-opaque"},
      {"library.local-write", "/profiles/*/target/identity", "inert-local-opaque"},
      {"profile.local-read", "/settings/ssh/localeEnv", "user-authored"},
      {"profile.local-write", "/settings/ssh/localeEnv", "user-authored"},
      {"library.local-read", "/profiles/*/settings/ssh/localeEnv", "user-authored"},
      {"library.local-write", "/profiles/*/settings/ssh/localeEnv", "user-authored"},
      {"library.local-read", "/templates/*/settings/ssh/localeEnv", "user-authored"},
      {"library.local-write", "/templates/*/settings/ssh/localeEnv", "user-authored"},
      {"library.local-read", "/folders/*/defaults/*/ssh/localeEnv", "user-authored"},
      {"library.local-write", "/folders/*/defaults/*/ssh/localeEnv", "user-authored"},
      {"library.local-read", "/providerFolderOverlays/*/defaults/*/ssh/localeEnv", "user-authored"},
      {"library.local-write", "/providerFolderOverlays/*/defaults/*/ssh/localeEnv", "user-authored"},
      {"broker.local-read", "/cache", ""},
      {"broker.local-write", "/cache", ""},
      {"provider.refresh", "", ""},
      {"credential-store.local-read", "/credentials/*/binding/secretRef", "secure-store-locator"},
      {"credential-store.local-write", "/credentials/*/binding/secretRef", "secure-store-locator"},
      {"task-library.local-read", "/tasks/*/instruction", "user-authored"},
      {"task-library.local-write", "/tasks/*/instruction", "user-authored"},
      {"ipc.task-author", "/request/instruction", "user-authored"},
      {"ipc.task-view", "/data/instruction", "user-authored"},
      {"ipc.credential-authorization-prompt", "/data/operation/instruction",
       "frozen-original-user-authored"},
      {"host.task-request", "/operation/instruction", "frozen-original-user-authored"},
      {"host.task-request", "/capability", "minted-execution-capability"},
      {"ipc.ruzozar-host-code-response", "/request/code", "user-authored"},
      {"ipc.devices-event", "/data/attemptRef", "minted-attempt-reference"},
      {"ipc.ruzozar-host-code-prompt", "/data/pendingRequestRef", "minted-attempt-reference"},
  };
  t.structural = {
      {"credential-store.local-read", "/credentials/*/binding", ""},
      {"credential-store.local-write", "/credentials/*/binding", ""},
      {"task-library.local-read", "", ""},
      {"task-library.local-write", "", ""},
  };
  t.forbidden_origins = {"provider-derived",          "model-derived",
                         "vault-derived",             "transport-derived",
                         "exception-derived",         "minted-execution-capability",
                         "minted-attempt-reference",  "unknown"};
  t.local_retention = {"profile.local-read",          "profile.local-write",
                       "library.local-read",          "library.local-write",
                       "broker.local-read",           "broker.local-write",
                       "credential-store.local-read", "credential-store.local-write",
                       "task-library.local-read",     "task-library.local-write",
                       "settings.validate"};
  return t;
}

// Built on first use; the start-up initialiser touches it before any inbound check runs.
const Tables& T() {
  static const Tables tables = Build();
  return tables;
}

// The rows of each allowance table by operation, in table order.
struct AllowanceIndex {
  StringMap<std::vector<const Allowance*>> sensitive, structural;
};

const AllowanceIndex& Index() {
  static const AllowanceIndex index = [] {
    AllowanceIndex out;
    for (const Allowance& a : T().sensitive) out.sensitive[a.operation].push_back(&a);
    for (const Allowance& a : T().structural) out.structural[a.operation].push_back(&a);
    return out;
  }();
  return index;
}

const std::vector<const Allowance*>& Rows(const StringMap<std::vector<const Allowance*>>& by_operation,
                                          std::string_view operation) {
  static const std::vector<const Allowance*> kNone;
  auto it = by_operation.find(operation);
  return it == by_operation.end() ? kNone : it->second;
}

const Allowance* FirstAllowance(const std::vector<const Allowance*>& rows, std::string_view pointer) {
  for (const Allowance* a : rows) {
    if (PointerMatches(a->pattern, pointer)) return a;
  }
  return nullptr;
}

}  // namespace

bool IsKnownInboundOperation(std::string_view operation) {
  return T().entries.find(operation) != T().entries.end();
}

namespace rules {

const std::vector<std::string>* OperationEntries(std::string_view operation) {
  auto it = T().entries.find(operation);
  return it == T().entries.end() ? nullptr : &it->second;
}

std::vector<std::string> Operations() {
  std::vector<std::string> out;
  for (const auto& [op, _] : T().entries) out.push_back(op);
  return out;
}

bool ProvenanceRequired(std::string_view operation) {
  return T().provenance.find(operation) != T().provenance.end();
}

const IpcArm* OperationArm(std::string_view operation) {
  auto it = T().arms.find(operation);
  return it == T().arms.end() ? nullptr : &it->second;
}

bool ArmCheckedEntry(std::string_view entry_id) {
  return T().arm_checked.find(entry_id) != T().arm_checked.end();
}

const Allowance* SensitiveAllowance(std::string_view operation, std::string_view pointer) {
  return FirstAllowance(SensitiveAllowances(operation), pointer);
}

const Allowance* StructuralAllowance(std::string_view operation, std::string_view pointer) {
  return FirstAllowance(StructuralAllowances(operation), pointer);
}

const std::vector<const Allowance*>& SensitiveAllowances(std::string_view operation) {
  return Rows(Index().sensitive, operation);
}

const std::vector<const Allowance*>& StructuralAllowances(std::string_view operation) {
  return Rows(Index().structural, operation);
}

bool ForbiddenOrigin(std::string_view origin) {
  return T().forbidden_origins.find(origin) != T().forbidden_origins.end();
}

bool LocalRetention(std::string_view operation) {
  return T().local_retention.find(operation) != T().local_retention.end();
}

}  // namespace rules
}  // namespace kiv::contract::boundary
