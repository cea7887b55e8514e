// The closed vocabulary of IPC failure check names.
//
// A failure on one of the host's trust boundaries carries exactly one of these names (or
// "unknown"); the name is what the refusal event reports. Names are lower-case words joined by
// "-", the first word naming the area. A name built at run time counts only when the whole name
// is listed here. The list is in byte order, so it can be searched by bisection.
#pragma once

#include <algorithm>
#include <array>
#include <string_view>

namespace kiv::host::machineservice {

// The check of a failure whose name is outside the vocabulary.
inline constexpr std::string_view kUnknownCheck = "unknown";

inline constexpr std::array<std::string_view, 483> kIPCChecks = {
    // admission
    "admission-admit", "admission-backend", "admission-summary",
    // badge
    "badge-create-window", "badge-identity", "badge-initial-check", "badge-register-class",
    // bootstrap
    "bootstrap-accept", "bootstrap-challenge", "bootstrap-consume", "bootstrap-hello", "bootstrap-manifest",
    "bootstrap-origin-peer", "bootstrap-origin-values", "bootstrap-owner", "bootstrap-pipe",
    "bootstrap-provision", "bootstrap-registry", "bootstrap-response",
    // client
    "client-hello-nonce", "client-instance", "client-pid", "client-token",
    // console
    "console-lock-state", "console-protocol", "console-session", "console-state", "console-token-identity",
    "console-user", "console-user-token",
    // hello
    "hello-challenge", "hello-epoch", "hello-opcode", "hello-read", "hello-write",
    // import
    "import-client-instance", "import-client-pid", "import-client-token",
    // indicator
    "indicator-bind", "indicator-launch-session", "indicator-nonce", "indicator-pipe",
    "indicator-runtime-sid", "indicator-selection",
    // lease
    "lease-ack", "lease-authority", "lease-console", "lease-indicator", "lease-notice", "lease-opt-in",
    "lease-policy", "lease-request-binding", "lease-runtime", "lease-sequence", "lease-summary",
    // listener
    "listener-ipv4-read", "listener-ipv4-size", "listener-ipv6-read", "listener-ipv6-size",
    // maintenance
    "maintenance-launch-create", "maintenance-launch-exit", "maintenance-launch-package",
    "maintenance-launch-peer", "maintenance-launch-primary", "maintenance-launch-token",
    // manager
    "manager-status-package", "manager-status-reply", "manager-status-token",
    // off
    "off-decision",
    // package
    "package-install-root", "package-installed-pointer", "package-inventory", "package-lifetime-lock",
    "package-manifest", "package-payload-file", "package-product-parent", "package-program-data",
    "package-program-files", "package-publisher", "package-roots", "package-stream-closure",
    // pair
    "pair-cli-arguments", "pair-cli-begin", "pair-cli-client", "pair-cli-package", "pair-cli-stream",
    "pair-cli-ticket", "pair-cli-wait", "pair-config", "pair-host-key", "pair-import-action",
    "pair-import-expired", "pair-import-hello", "pair-import-pipe", "pair-import-ready",
    "pair-import-request", "pair-import-sid", "pair-import-source", "pair-import-ticket",
    "pair-manager-admission", "pair-manager-child", "pair-manager-eligibility", "pair-manager-package",
    "pair-manager-status", "pair-manager-worker", "pair-protocol", "pair-runtime-command",
    "pair-runtime-commit", "pair-runtime-lease", "pair-runtime-profile", "pair-save", "pair-signal-dial",
    "pair-source-grant", "pair-state", "pair-stream-event-close", "pair-stream-read", "pair-stream-write",
    "pair-target-authority", "pair-targets", "pair-window-proof", "pair-window-register",
    // phase
    "phase-observation",
    // pin
    "pin-acl", "pin-acl-ace", "pin-acl-dacl", "pin-acl-owner", "pin-acl-protected", "pin-acl-query",
    "pin-canonical-path", "pin-final-path", "pin-metadata", "pin-open",
    // pipe
    "pipe-create", "pipe-create-dacl", "pipe-create-owner", "pipe-message-mode", "pipe-open",
    // poll
    "poll-authorize", "poll-client-pid", "poll-client-process", "poll-client-token", "poll-console-state",
    "poll-lease-issue", "poll-report", "poll-request-body-read", "poll-request-body-write",
    "poll-request-frame-write", "poll-response-body-read", "poll-response-body-write",
    "poll-response-compose", "poll-response-frame-read", "poll-response-frame-write",
    // privilege
    "privilege-enable", "privilege-lookup", "privilege-open", "privilege-operation", "privilege-restore",
    "privilege-wait",
    // process
    "process-account", "process-image-pin", "process-image-query", "process-live", "process-open",
    "process-open-job", "process-open-query", "process-open-sync", "process-service-sid", "process-session",
    "process-times", "process-token-identity", "process-token-open",
    // provision
    "provision-authorization", "provision-bootstrap", "provision-broker-root", "provision-custody-privileges",
    "provision-data-absence", "provision-data-root", "provision-dll-search", "provision-existing-policy",
    "provision-identity-queries", "provision-image", "provision-lifetime", "provision-maintenance",
    "provision-off-policy", "provision-operator-group", "provision-operator-member", "provision-operator-sid",
    "provision-owner-binding", "provision-package", "provision-policy-commit", "provision-runtime-roots",
    "provision-runtime-sid", "provision-seed", "provision-service-config", "provision-stopped-services",
    "provision-stream-custody", "provision-system-token", "provision-token", "provision-worker-config",
    // rdp
    "rdp-listener-owner", "rdp-listener-table", "rdp-process-image", "rdp-process-live", "rdp-process-open",
    "rdp-scm-open", "rdp-service-open", "rdp-service-recheck", "rdp-service-status", "rdp-system-directory",
    "rdp-token-open", "rdp-token-user", "rdp-unsupported-edition",
    // request
    "request-authorize", "request-authorize-denied", "request-body", "request-nonce", "request-read",
    "request-stale-epoch", "request-stale-generation", "request-stale-revision",
    // response
    "response-write",
    // runtime
    "runtime-authority-attach", "runtime-drain-ack", "runtime-drain-timeout", "runtime-import",
    "runtime-instance", "runtime-job-assign", "runtime-job-create", "runtime-job-membership",
    "runtime-job-query", "runtime-notice", "runtime-notice-ack", "runtime-pair-commit", "runtime-poll",
    "runtime-process-exit-code", "runtime-process-wait", "runtime-renew", "runtime-scratch", "runtime-start",
    "runtime-start-baseline", "runtime-start-compose", "runtime-start-config", "runtime-start-history",
    "runtime-start-host-key", "runtime-start-mode", "runtime-start-pair-custody", "runtime-start-pair-format",
    "runtime-start-pair-load", "runtime-start-profile-json", "runtime-start-profile-pin",
    "runtime-start-profile-read", "runtime-start-profile-scope", "runtime-start-rdp-enable",
    "runtime-start-rdp-nla", "runtime-start-rdp-ready", "runtime-start-rdp-service", "runtime-start-root-pin",
    "runtime-start-service-sid", "runtime-start-state-custody", "runtime-start-state-lock",
    "runtime-start-state-pin", "runtime-start-state-prepare", "runtime-sync",
    // scm
    "scm-manager-open", "scm-name", "scm-preshutdown", "scm-service-open", "scm-service-pid",
    "scm-service-query", "scm-service-state", "scm-shutdown", "scm-stop",
    // server
    "server-auth", "server-owner", "server-owner-query", "server-pid",
    // session
    "session-app-run", "session-arguments", "session-client", "session-console-recheck",
    "session-create-process", "session-elevation", "session-environment", "session-filtered-token",
    "session-job", "session-job-attribute", "session-job-membership", "session-linked-token",
    "session-package", "session-process-identity", "session-process-peer", "session-resume",
    "session-selection", "session-token-duplicate", "session-token-identity", "session-token-open",
    "session-ui-report", "session-ui-summary", "session-user-token", "session-visible-authority",
    "session-visible-body-read", "session-visible-broker-denied", "session-visible-challenge",
    "session-visible-epoch", "session-visible-frame-read", "session-visible-frame-write",
    "session-visible-opcode", "session-visible-request-id",
    // start
    "start-authority", "start-maintenance",
    // stream
    "stream-agent-ack", "stream-agent-binding", "stream-agent-bootstrap-accept",
    "stream-agent-bootstrap-child-current", "stream-agent-bootstrap-decode",
    "stream-agent-bootstrap-identity", "stream-agent-bootstrap-image", "stream-agent-bootstrap-job",
    "stream-agent-bootstrap-peer", "stream-agent-bootstrap-pid", "stream-agent-bootstrap-read",
    "stream-agent-bootstrap-ready", "stream-agent-bootstrap-timeout", "stream-agent-bootstrap-times",
    "stream-agent-bootstrap-token-open", "stream-agent-bootstrap-token-profile",
    "stream-agent-bootstrap-write", "stream-agent-command-write", "stream-agent-grant",
    "stream-agent-grant-read", "stream-agent-instance", "stream-agent-launch-arguments",
    "stream-agent-launch-attributes", "stream-agent-launch-broker", "stream-agent-launch-child-token",
    "stream-agent-launch-child-token-profile", "stream-agent-launch-console", "stream-agent-launch-context",
    "stream-agent-launch-create-process", "stream-agent-launch-desktop", "stream-agent-launch-environment",
    "stream-agent-launch-epoch", "stream-agent-launch-fence", "stream-agent-launch-fence-duplicate",
    "stream-agent-launch-job", "stream-agent-launch-job-attribute", "stream-agent-launch-job-membership",
    "stream-agent-launch-limits", "stream-agent-launch-mapping", "stream-agent-launch-mapping-duplicate",
    "stream-agent-launch-member", "stream-agent-launch-nonce", "stream-agent-launch-pipe",
    "stream-agent-launch-publisher", "stream-agent-launch-restricted-token", "stream-agent-launch-resume",
    "stream-agent-launch-security", "stream-agent-launch-system-directory", "stream-agent-launch-thread",
    "stream-agent-launch-token", "stream-agent-launch-token-dacl", "stream-agent-launch-token-protect",
    "stream-agent-launch-token-protect-open", "stream-agent-native-active-console",
    "stream-agent-native-active-console-postcheck", "stream-agent-native-allocation",
    "stream-agent-native-broker-live", "stream-agent-native-broker-pid", "stream-agent-native-capture-open",
    "stream-agent-native-capture-read", "stream-agent-native-console-information-query",
    "stream-agent-native-console-information-shape", "stream-agent-native-console-logon-current",
    "stream-agent-native-console-protocol", "stream-agent-native-console-protocol-query",
    "stream-agent-native-console-state", "stream-agent-native-current-after-desktop",
    "stream-agent-native-current-after-frame", "stream-agent-native-current-before-desktop",
    "stream-agent-native-current-before-frame", "stream-agent-native-desktop-bind",
    "stream-agent-native-desktop-name", "stream-agent-native-desktop-open", "stream-agent-native-dump-policy",
    "stream-agent-native-fence-current", "stream-agent-native-fence-handle", "stream-agent-native-geometry",
    "stream-agent-native-input-desktop-name", "stream-agent-native-input-desktop-open",
    "stream-agent-native-job", "stream-agent-native-mapping-handle", "stream-agent-native-mapping-region",
    "stream-agent-native-mapping-view", "stream-agent-native-process-session",
    "stream-agent-native-ready-write", "stream-agent-native-session", "stream-agent-native-token",
    "stream-agent-native-window-station", "stream-agent-renew", "stream-agent-view", "stream-console-current",
    "stream-console-facts", "stream-console-generation", "stream-console-observe", "stream-console-reconcile",
    "stream-console-session-hint", "stream-control-accept", "stream-control-auth", "stream-control-read",
    "stream-endpoint-agent", "stream-endpoint-binding", "stream-endpoint-worker", "stream-ingress-arguments",
    "stream-ingress-binding-read", "stream-ingress-bound-ack", "stream-ingress-control-binding",
    "stream-ingress-control-open", "stream-ingress-control-proof", "stream-ingress-first-refresh",
    "stream-ingress-instance-binding", "stream-ingress-instance-read", "stream-ingress-pipe-open",
    "stream-ingress-pipe-proof", "stream-ingress-primed", "stream-ingress-request",
    "stream-ingress-request-write", "stream-ingress-worker-proof", "stream-message-description",
    "stream-message-identity", "stream-message-impersonate", "stream-message-level",
    "stream-message-token-open", "stream-message-validation", "stream-report-auth", "stream-report-close",
    "stream-report-decode", "stream-report-read", "stream-report-ready", "stream-standby-authority",
    "stream-standby-native", "stream-standby-postcheck", "stream-supervision-accept",
    "stream-supervision-auth", "stream-supervision-read", "stream-worker-broker", "stream-worker-elevation",
    "stream-worker-identity", "stream-worker-instance", "stream-worker-native-alive",
    "stream-worker-native-authority", "stream-worker-native-close", "stream-worker-native-close-identity",
    "stream-worker-native-consume", "stream-worker-native-cursor", "stream-worker-native-custody",
    "stream-worker-native-header", "stream-worker-native-pointer", "stream-worker-native-trace",
    "stream-worker-pid", "stream-worker-token",
    // sync
    "sync-request-frame-write", "sync-response-binding", "sync-response-frame-read",
    // vnc
    "vnc-listener-owner", "vnc-listener-table", "vnc-scm-open", "vnc-service-open", "vnc-service-recheck",
    "vnc-service-status",
    // worker
    "worker-arguments", "worker-commit", "worker-dll-search", "worker-handoff", "worker-listener",
    "worker-material", "worker-native-open", "worker-native-start", "worker-objects", "worker-package",
    "worker-prime", "worker-ready", "worker-runtime", "worker-token",
};

// True when name is in the vocabulary (exact, case-sensitive).
constexpr bool IsIPCCheck(std::string_view name) {
  return std::binary_search(kIPCChecks.begin(), kIPCChecks.end(), name);
}

}  // namespace kiv::host::machineservice
