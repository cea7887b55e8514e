#!/usr/bin/python3
"""Writes the contract documents of the desktop IPC families.

  author-desktop.py CONTRACTS_ROOT [SURFACES_JSON]

The records are described once here and written as JSON Schema 2020-12 documents:
ipc/desktop-connect/v2/commands (the v2 command envelope, its request records and intent actions)
with the entry entries/desktop-connect/v2/command, and ipc/desktop-connect/v2/c3 (the signed
delivery) with the entry entries/desktop-connect/v2/delivery-frame, the v3 families, the link
families, the workspace records and the two workspace profiles. With SURFACES_JSON it also
writes the catalogue of the 61 presentation surfaces the workspace family embeds. Unions are written as "oneOf" branches told
apart by a const member (the command, the requested command, the action's kind or mode), so the
numeric policy that assemble.py derives from the schemas selects each number's bounds by the
same members. Run it after changing a record's contract, then `assemble.py manifest contracts`.
"""
import importlib.util
import json
import os
import sys

# The profile generator's document helpers, so both generators write documents alike.
_spec = importlib.util.spec_from_file_location(
    "author_profile", os.path.join(os.path.dirname(os.path.abspath(__file__)), "author-profile.py"))
_profile = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_profile)
document, ref, loc, const, enum, boolean = (_profile.document, _profile.ref, _profile.loc, _profile.const,
                                            _profile.enum, _profile.boolean)

V2_COMMANDS = "ipc/desktop-connect/v2/commands"
SAFE_MAX = 9007199254740991


def obj(members, optional=()):
    """A closed object: members is a list of (name, schema); every member not in `optional` is
    required."""
    o = {"type": "object", "properties": dict(members), "additionalProperties": False}
    required = [name for name, _ in members if name not in optional]
    if required:
        o["required"] = required
    return o


def text(min_length=None, max_length=None, **kw):
    s = {"type": "string"}
    if min_length is not None:
        s["minLength"] = min_length
    if max_length is not None:
        s["maxLength"] = max_length
    s.update(kw)
    return s


def integer(minimum, maximum):
    return {"type": "integer", "minimum": minimum, "maximum": maximum}


def one_of(*branches):
    return {"oneOf": list(branches)}


# White space and control characters a host name may not hold: C0, space, DEL, C1 and the
# Unicode space separators, spelt out so every engine reads the same class.
NOT_SPACE = "^[^\u0000-\u0020\u007f-\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000\ufeff]+$"

COMMON = {
    "Id": text(1, 255),
    "IdOrEmpty": text(0, 255),
    "PositiveGeneration": integer(1, SAFE_MAX),
    "RevisionCounter": integer(0, SAFE_MAX),
    "Topic": enum("desktop.capabilities", "desktop.library", "desktop.credentials", "desktop.vault",
                  "desktop.sessions", "desktop.prompts"),
    "ProfileName": text(1, 256),
    "Host": text(1, 253, pattern=NOT_SPACE),
    "Port": integer(1, 65535),
}

ID, GEN, REV = loc("Id"), loc("PositiveGeneration"), loc("RevisionCounter")


def v2_action_defs(credential=None):
    """The intent actions and save drafts; `credential` is the drafts' credential reference (v2:
    an id or the empty text; the v3 families require an id)."""
    credential = credential or loc("IdOrEmpty")
    ssh_draft = obj([("name", loc("ProfileName")), ("host", loc("Host")), ("port", loc("Port")),
                     ("credentialId", credential), ("hostKeyPolicy", enum("prompt", "strict", "acceptNew")),
                     ("knownHostsScope", enum("app", "openssh"))])
    vnc_draft = obj([("name", loc("ProfileName")), ("host", loc("Host")), ("port", loc("Port")),
                     ("credentialId", credential), ("encryption", const("require")),
                     ("authentication", const("vncAuth")), ("certificateVerification", const("system")),
                     ("shared", boolean()), ("viewOnly", boolean()),
                     ("clipboard", enum("disabled", "both", "toRemote", "toLocal"))])
    rdp_plain = obj([("name", loc("ProfileName")), ("host", loc("Host")), ("port", loc("Port")),
                     ("credentialId", credential)])
    rdp_link = obj([("provider", const("rdp")), ("name", loc("ProfileName")), ("credentialId", ID),
                    ("clearCertificatePin", boolean())])
    stream_draft = obj([("provider", const("stream")), ("name", loc("ProfileName")),
                        ("credential_source", const("kiv-link-ephemeral-v1")), ("clearCertificatePin", boolean())])
    paired_draft = obj([("provider", const("pairedHostRdp")), ("credentialId", credential)])

    def save(draft):
        return one_of(
            obj([("mode", const("create")), ("expectedLibraryRevision", REV), ("draft", draft)]),
            obj([("mode", const("update")), ("profileId", ID), ("expectedLibraryRevision", REV), ("draft", draft)]))

    named = ("name", loc("ProfileName"))
    return {
        "SshProfileDraft": ssh_draft,
        "VncProfileDraft": vnc_draft,
        "RdpProfileDraft": one_of(rdp_plain, rdp_link),
        "StreamProfileDraft": stream_draft,
        "PairedHostRdpDraft": paired_draft,
        "SaveSshProfileAction": save(loc("SshProfileDraft")),
        "SaveVncProfileAction": save(loc("VncProfileDraft")),
        "SaveRdpProfileAction": one_of(
            obj([("mode", const("create")), ("expectedLibraryRevision", REV), ("draft", loc("RdpProfileDraft"))]),
            obj([("mode", const("update")), ("profileId", ID), ("expectedLibraryRevision", REV),
                 ("draft", {"anyOf": [loc("RdpProfileDraft"), loc("StreamProfileDraft")]})]),
            obj([("mode", const("pairedHost")), ("profileId", ID), ("expectedLibraryRevision", REV),
                 ("draft", loc("PairedHostRdpDraft"))])),
        "DeleteProfileAction": obj([("profileId", ID), ("expectedLibraryRevision", REV)]),
        "DeleteCredentialAction": obj([
            ("credentialId", text(1, 255, pattern="^[A-Za-z0-9][A-Za-z0-9_.:-]{0,254}$")),
            ("expectedDeviceEpoch", GEN), ("expectedDeviceRevision", REV)]),
        "NativeInteractionAction": one_of(
            obj([("kind", enum("vault.create", "vault.unlock", "vault.automatic", "vault.manual"))]),
            obj([("kind", enum("credential.password.create", "credential.sshKey.create")), named,
                 ("username", loc("ProfileName"))]),
            obj([("kind", const("credential.vncPassword.create")), named])),
        "SessionConnectAction": one_of(
            obj([("kind", const("initial")), ("profileId", ID), ("expectedLibraryRevision", REV)]),
            obj([("kind", const("retry")), ("profileId", ID), ("expectedLibraryRevision", REV),
                 ("sessionId", ID), ("generation", GEN)])),
        "SessionDisconnectAction": obj([("sessionId", ID), ("generation", GEN)]),
        "HostKeyResponseAction": obj([("promptId", ID), ("sessionId", ID), ("generation", GEN),
                                      ("decision", enum("acceptOnce", "pin", "reject"))]),
    }


# The requested commands the v2 entry admits, with the action each carries.
V2_INTENTS = [
    ("library.sshProfile.save", "SaveSshProfileAction"),
    ("library.vncProfile.save", "SaveVncProfileAction"),
    ("library.rdpProfile.save", "SaveRdpProfileAction"),
    ("library.profile.delete", "DeleteProfileAction"),
    ("credentials.delete", "DeleteCredentialAction"),
    ("native.interaction.request", "NativeInteractionAction"),
    ("sessions.connect", "SessionConnectAction"),
    ("sessions.disconnect", "SessionDisconnectAction"),
    ("sessions.secureAttention", "SessionDisconnectAction"),
    ("prompt.hostKey.respond", "HostKeyResponseAction"),
]


def v2_request_defs(intents=None, topics=6):
    """The request records; `intents` are the (requested command, action) pairs a prepare request
    admits and `topics` the most a subscription may name."""
    intents = intents or V2_INTENTS
    ctx, nonce = ("contextGeneration", GEN), ("requestNonce", ID)

    def intent_request(action):
        return obj([ctx, ("intentRef", ID), ("action", loc(action)), nonce])

    rect = obj([("left", {"type": "number", "minimum": -16384, "maximum": 16384}),
                ("top", {"type": "number", "minimum": -16384, "maximum": 16384}),
                ("width", {"type": "number", "exclusiveMinimum": 0, "maximum": 16384}),
                ("height", {"type": "number", "exclusiveMinimum": 0, "maximum": 16384})])
    canvas_head = [ctx, ("sessionId", ID), ("generation", GEN), ("layoutGeneration", GEN)]
    defs = {
        "BootstrapRequest": obj([("catalogDigest", text(pattern="^[0-9a-f]{64}$")), nonce]),
        "ContextRequest": obj([ctx, nonce]),
        "SubscribeRequest": obj([ctx, ("topics", {"type": "array", "items": loc("Topic"), "minItems": 1,
                                                  "maxItems": topics, "uniqueItems": True}), nonce]),
        "SubscriptionRequest": obj([ctx, ("subscriptionId", ID), ("subscriptionGeneration", GEN), nonce]),
        "PrepareIntentRequest": one_of(*[
            obj([ctx, ("requestedCommand", const(command)), ("action", loc(action)), nonce])
            for command, action in intents]),
        "ReadDeliveriesRequest": obj([ctx, ("subscriptionId", ID), ("subscriptionGeneration", GEN),
                                      ("afterDeliveryId", ID), nonce], optional=("afterDeliveryId",)),
        "PageRequest": obj([ctx, ("cursor", ID), ("limit", integer(1, 64)), nonce], optional=("cursor",)),
        "SessionGetRequest": obj([ctx, ("sessionId", ID), ("generation", GEN), nonce]),
        "CanvasRect": rect,
        "CanvasRectRequest": one_of(
            obj(canvas_head + [("visible", const(True)), ("rect", loc("CanvasRect")),
                               ("devicePixelRatio", {"type": "number", "exclusiveMinimum": 0, "maximum": 8}), nonce]),
            obj(canvas_head + [("visible", const(False)), nonce])),
    }
    for command, action in intents:
        name = action.replace("Action", "Request")
        if name not in defs:
            defs[name] = intent_request(action)
    return defs


# The 22 commands of the v2 entry, with the request record each selects.
V2_COMMANDS_TABLE = [
    ("desktop.bootstrap", "BootstrapRequest"),
    ("desktop.snapshot", "ContextRequest"),
    ("desktop.subscribe", "SubscribeRequest"),
    ("desktop.resync", "SubscriptionRequest"),
    ("desktop.unsubscribe", "SubscriptionRequest"),
    ("desktop.intent.prepare", "PrepareIntentRequest"),
    ("desktop.delivery.read", "ReadDeliveriesRequest"),
    ("library.snapshot", "PageRequest"),
    ("library.sshProfile.save", "SaveSshProfileRequest"),
    ("credentials.list", "PageRequest"),
    ("native.interaction.request", "NativeInteractionRequest"),
    ("sessions.list", "ContextRequest"),
    ("sessions.get", "SessionGetRequest"),
    ("sessions.connect", "SessionConnectRequest"),
    ("sessions.disconnect", "SessionDisconnectRequest"),
    ("prompt.hostKey.respond", "HostKeyResponseRequest"),
    ("library.vncProfile.save", "SaveVncProfileRequest"),
    ("library.rdpProfile.save", "SaveRdpProfileRequest"),
    ("sessions.canvasRect", "CanvasRectRequest"),
    ("library.profile.delete", "DeleteProfileRequest"),
    ("credentials.delete", "DeleteCredentialRequest"),
    ("sessions.secureAttention", "SessionDisconnectRequest"),
]


def v2_commands_doc():
    defs = dict(COMMON)
    defs.update(v2_action_defs())
    defs.update(v2_request_defs())
    head = [("v", {"type": "integer", "const": 2}), ("messageType", const("command")), ("opId", ID)]
    defs["DesktopConnectCommand"] = one_of(*[
        obj(head + [("command", const(command)), ("request", loc(record))]) for command, record in V2_COMMANDS_TABLE])
    defs.update(v2_state_defs())
    return document(V2_COMMANDS, defs, None, "The desktop-connect v2 command envelope and its request records; its "
                                             "replies, events and prompts, and the state records they carry.")


def v2_state_defs():
    """The v2 state records (the v3 account, sync and certificate records left out), the reply,
    event, prompt and envelope; a delivery is the signed delivery of the v2 delivery document."""
    defs = state_defs([command for command, _ in V2_INTENTS])
    for v3_only in ("AccountStatus", "AccountDeletionStatus", "SyncStatus", "RecordType", "SyncPageResult",
                    "SyncPrepareResult", "SyncSettleResult", "SyncSettleFailure", "CertificateResponseResult"):
        del defs[v3_only]
    defs["SignedDelivery"] = ref(V2_C3, "DesktopSignedDelivery")
    defs["Reply"] = family_reply(2, V2_RESULTS)
    defs["Event"] = family_event(2, V2_EVENTS)
    defs["Prompt"] = family_prompt(2, False)
    defs["Envelope"] = one_of(loc("DesktopConnectCommand"), loc("Event"), loc("Prompt"))
    return defs


# ---- The v3 families: desktop-connect v3, its AI form and client-connect v3 -------------------

V3_COMMANDS = "desktop-connect/v3/commands"
AI_COMMANDS = "desktop-connect-ai/v3/commands"
CC3_COMMANDS = "ipc/client-connect/v3/commands"

SESSION_KEYS = (["tab", "enter", "esc", "space", "backspace", "delete", "home", "end", "pgup", "pgdn", "up", "down",
                 "left", "right", "meta"] + ["f%d" % i for i in range(1, 13)] + ["a", "c", "v", "x", "r", "l", "d", "e"])
# A service id: 21 URL-safe Base64 characters and a last one whose two spare bits are zero.
SERVICE_ID = "^[A-Za-z0-9_-]{21}[AQgw]$"
UUID4 = "^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"

# The v3 set of subscription topics: the six desktop topics, then the account and sync topics.
V3_TOPICS = ["desktop.capabilities", "desktop.library", "desktop.credentials", "desktop.vault", "desktop.sessions",
             "desktop.prompts", "account", "sync"]

CERTIFICATE_INTENT = ("prompt.certificate.respond", "CertificateResponseAction")
V3_INTENTS = V2_INTENTS + [CERTIFICATE_INTENT, ("sessions.audio", "SessionAudioAction"),
                           ("sessions.key", "SessionKeyAction")]

V3_ONLY_COMMANDS = [
    ("sessions.key", "SessionKeyRequest"),
    ("sessions.audio", "SessionAudioRequest"),
    ("prompt.certificate.respond", "CertificateResponseRequest"),
    ("account.status", "ContextRequest"),
    ("account.signIn", "AccountIntentRequest"),
    ("account.signOut", "AccountIntentRequest"),
    ("account.deleteStatus", "ContextRequest"),
    ("sync.status", "ContextRequest"),
    ("sync.now", "ContextRequest"),
    ("sync.page", "SyncPageRequest"),
    ("sync.prepare", "SyncPrepareRequest"),
    ("sync.settle", "SyncSettleRequest"),
]


def v3_action_defs():
    defs = v2_action_defs(credential=ID)
    defs.update({
        "SessionKeyAction": obj([("sessionId", ID), ("generation", GEN), ("key", enum(*SESSION_KEYS)),
                                 ("modifiers", {"type": "array", "items": enum("ctrl", "alt", "shift", "meta"),
                                                "maxItems": 4, "uniqueItems": True})]),
        "SessionAudioAction": obj([("sessionId", ID), ("generation", GEN), ("enabled", boolean())]),
        "CertificateResponseAction": obj([("promptId", ID), ("sessionId", ID), ("generation", GEN),
                                          ("attemptId", ID), ("protocol", enum("rdp", "vnc")),
                                          ("decision", enum("reject", "acceptOnce", "pin"))]),
    })
    return defs


def v3_request_defs(intents):
    ctx, nonce = ("contextGeneration", GEN), ("requestNonce", ID)
    defs = v2_request_defs(intents=intents, topics=len(V3_TOPICS))
    service = text(22, 22, pattern=SERVICE_ID)
    typed_root = obj([("kind", enum("profile", "providerFolderOverlay")), ("id", ID)])
    simple = ["enable", "disable", "bindCredential", "deleteAccount", "signIn", "signOut"]
    selection_ids = {"type": "array", "items": ID, "minItems": 1, "maxItems": 32, "uniqueItems": True}
    defs.update({
        "AccountIntentRequest": obj([ctx, nonce, ("intentId", ID)]),
        "TypedRoot": typed_root,
        "CloneSelection": one_of(
            obj([("mode", const("roots")), ("roots", {"type": "array", "items": loc("TypedRoot"), "minItems": 1,
                                                      "maxItems": 256, "uniqueItems": True})]),
            obj([("mode", const("allBookmarksAndOrganization"))])),
        "SyncPageRequest": one_of(
            obj([ctx, nonce, ("kind", enum("pending", "conflicts")), ("cursor", text(1, 128))], optional=("cursor",)),
            obj([ctx, nonce, ("kind", const("cloneSelection")), ("intentId", service), ("cursor", service)])),
        "SyncPrepareRequest": one_of(
            obj([ctx, nonce, ("action", enum(*simple))]),
            obj([ctx, nonce, ("action", const("cloneLocal")), ("selection", loc("CloneSelection"))]),
            obj([ctx, nonce, ("action", enum("restoreRecord", "repairConflict", "abandonConflict")),
                 ("selectionIds", selection_ids)])),
        "SyncSettleRequest": obj([ctx, nonce, ("intentId", service), ("decision", enum("confirm", "cancel"))]),
    })
    return defs


def task_defs():
    """The six task commands of the AI form: their request records and the prepare actions."""
    uuid = text(36, 36, pattern=UUID4)
    ctx, nonce, intent = ("contextGeneration", GEN), ("requestNonce", ID), ("intentId", ID)
    counter = integer(0, SAFE_MAX)
    members = {
        "tasks.list": ([("startRef", ID)], ("startRef",)),
        "tasks.save": ([("taskId", uuid), ("expectedRevision", counter), ("name", text(1, 128)),
                        ("instruction", text(1, 8192)), ("targetOS", enum("windows", "mac", "linux"))], ("taskId",)),
        "tasks.delete": ([("taskId", uuid), ("expectedRevision", counter)], ()),
        "tasks.execute": ([("taskId", uuid), ("taskRevision", GEN), ("sessionId", uuid),
                           ("connectionGeneration", GEN)], ()),
        "tasks.cancel": ([("runId", uuid), ("startRef", ID)], ("runId", "startRef")),
        "tasks.respond": ([("runId", uuid), ("promptId", uuid), ("ackToken", text(1, 4096)),
                           ("decision", enum("approve", "reject", "answer")), ("text", text(1, 4096))], ("text",)),
    }
    defs, commands, intents = {}, [], []
    for command, (extra, optional) in members.items():
        stem = "Task" + command.split(".")[1].capitalize()
        head = [ctx, nonce] + ([] if command == "tasks.list" else [intent])
        defs[stem + "Request"] = obj(head + extra, optional=optional)
        defs[stem + "Action"] = obj(extra, optional=optional)
        commands.append((command, stem + "Request"))
        intents.append((command, stem + "Action"))
    return defs, commands, intents


def v3_commands_doc(doc_id, commands, intents, extra_defs=None, comment="", state=None):
    defs = dict(COMMON)
    defs["Topic"] = enum(*V3_TOPICS)
    defs.update(v3_action_defs())
    defs.update(v3_request_defs(intents))
    defs.update(extra_defs or {})
    head = [("v", {"type": "integer", "const": 3}), ("messageType", const("command")), ("opId", ID)]
    defs["Command"] = one_of(*[
        obj(head + [("command", const(command)), ("request", loc(record))]) for command, record in commands])
    if state:
        defs.update(state())
    return document(doc_id, defs, None, comment)


def desktop_v3_doc():
    return v3_commands_doc(V3_COMMANDS, V2_COMMANDS_TABLE + V3_ONLY_COMMANDS, V3_INTENTS,
                           comment="The desktop-connect v3 command envelope over its 34 commands, its replies, events, prompts "
                                   "and signed deliveries, and the state records they carry.",
                           state=lambda: v3_state_defs(V3_RESULTS, V3_EVENTS, V3_ENDPOINTS, V3_INTENTS))


def desktop_ai_v3_doc():
    tasks, commands, intents = task_defs()
    return v3_commands_doc(AI_COMMANDS, V2_COMMANDS_TABLE + V3_ONLY_COMMANDS + commands, V3_INTENTS + intents, tasks,
                           comment="The desktop-connect AI v3 command envelope: the v3 commands and the task commands; its "
                                   "replies, events, prompts and signed deliveries, and the state records they carry.",
                           state=lambda: v3_state_defs(AI_RESULTS, AI_EVENTS, AI_ENDPOINTS, V3_INTENTS + task_defs()[2], tasks=True))


def client_connect_v3_doc():
    return v3_commands_doc(CC3_COMMANDS, V2_COMMANDS_TABLE + [("prompt.certificate.respond",
                                                               "CertificateResponseRequest")],
                           V2_INTENTS + [CERTIFICATE_INTENT],
                           comment="The client-connect v3 command envelope over the 23 commands of its catalogue, its replies, "
                                   "events, prompts and signed deliveries, and the state records they carry.",
                           state=lambda: v3_state_defs(CC3_RESULTS, V2_EVENTS + [V3_EVENTS[-1]], CC3_ENDPOINTS, V2_INTENTS + [CERTIFICATE_INTENT], signin=False))


# ---- The link pairing and access-device families -----------------------------------------------

PAIRING = "ipc/ruzozar-pairing/v1/pairing"
ACCESS_DEVICES = "ipc/ruzozar-access-devices/v1/access-devices"

LINK_COMMON = {
    # Printable ASCII without space.
    "Token": text(1, 128, pattern="^[!-~]+$"),
    "Positive": integer(1, SAFE_MAX),
    "OperationId": text(36, 36, pattern="^[0-9a-f]{8}-[0-9a-f]{4}-[1-5][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"),
    "Mechanism": enum("windows-tpm", "windows-dpapi"),
}

PAIRING_METHODS = [("BeginRuzOzarPairing", "ruzozar.pairing.begin"), ("CancelRuzOzarPairing", "ruzozar.pairing.cancel"),
                   ("RuzOzarPairingStatus", "ruzozar.pairing.status"), ("ResyncRuzOzarPairing", "desktop.resync"),
                   ("SetRuzOzarPairingCredential", "ruzozar.pairing.credential")]
ACCESS_DEVICE_METHODS = [("ListRuzOzarAccessDevices", "ruzozar.access-devices.list"),
                         ("RefreshRuzOzarAccessDevices", "ruzozar.access-devices.refresh"),
                         ("RevokeThisRuzOzarDevice", "ruzozar.access-devices.revokeThis"),
                         ("RuzOzarAccessDevicesStatus", "ruzozar.access-devices.status"),
                         ("CancelRuzOzarAccessDevices", "ruzozar.access-devices.cancel")]

FAILED_REASONS = ["codeIncorrectOrExpired", "accessOfferNotReceived", "upgradeRequired", "signInRequired", "vaultLocked",
                  "networkUnavailable", "accountChanged", "unavailable", "unsupportedTarget",
                  "deviceProtectionUnavailable"]


def link_command(commands):
    """The command envelope over (command, request definition) pairs."""
    head = [("v", {"type": "integer", "const": 3}), ("messageType", const("command")), ("opId", loc("Token"))]
    return one_of(*[obj(head + [("command", const(c)), ("request", loc(r))]) for c, r in commands])


def link_reply(methods):
    """The reply envelope: each method with its command, "ok" with a result or "unavailable"."""
    branches = []
    for method, command in methods:
        head = [("v", {"type": "integer", "const": 3}), ("messageType", const("reply")), ("method", const(method)),
                ("opId", loc("Token")), ("command", const(command)), ("requestNonce", loc("Token")),
                ("contextGeneration", loc("Positive"))]
        branches.append(obj(head + [("status", const("ok")), ("result", loc("Snapshot"))]))
        branches.append(obj(head + [("status", const("unavailable")), ("failure", const("unavailable"))]))
    return one_of(*branches)


def pairing_doc():
    ctx, nonce, op = ("contextGeneration", loc("Positive")), ("requestNonce", loc("Token")), ("operation", loc("OperationId"))
    operation_or_none = text(0, 36, pattern="^$|^[0-9a-f]{8}-[0-9a-f]{4}-[1-5][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
    head = [("mode", enum("legacy", "hostAccessDevice")), ("operation", operation_or_none)]
    defs = dict(LINK_COMMON)
    defs.update({
        "BeginRequest": obj([ctx, nonce, op, ("kind", const("begin")),
                             ("code", dict(text(1, 4096), **{"x-kiv-sensitive": True}))]),
        "CancelRequest": obj([ctx, nonce, op, ("kind", const("cancel"))]),
        "ContextRequest": obj([ctx, nonce]),
        "CredentialRequest": obj([ctx, nonce, op, ("computerId", text(1, 128)), ("credentialId", text(1, 128)),
                                  ("expectedLibraryRevision", integer(0, SAFE_MAX))]),
        "Command": link_command([("ruzozar.pairing.begin", "BeginRequest"), ("ruzozar.pairing.cancel", "CancelRequest"),
                                 ("ruzozar.pairing.status", "ContextRequest"), ("desktop.resync", "ContextRequest"),
                                 ("ruzozar.pairing.credential", "CredentialRequest")]),
        "StatusRecord": one_of(
            obj(head + [("state", enum("idle", "signaling", "pairing", "saving", "cancelled")), ("reason", const("none"))],
                optional=("mode",)),
            obj([("target", enum("stream", "rdp", "vnc"))] + head +
                [("state", const("paired")), ("reason", const("none")), ("computerId", text(1, 128)),
                 ("hostName", text(1, 256))], optional=("target", "mode")),
            obj(head + [("state", const("failed")), ("reason", enum(*FAILED_REASONS))], optional=("mode",)),
            obj([head[0], ("ruriRef", loc("OperationId")), head[1], ("state", const("pendingRecovery")),
                 ("reason", const("enrollmentPending"))], optional=("mode",)),
            obj(head + [("state", const("expired")), ("reason", const("pairingTimedOut"))], optional=("mode",))),
        "Snapshot": obj([("protectionMechanism", loc("Mechanism")), ("watermark", loc("Positive")),
                         ("subscriptionGeneration", loc("Positive")),
                         ("record", {"anyOf": [loc("StatusRecord"), {"type": "null"}]})],
                        optional=("protectionMechanism",)),
        "Reply": link_reply(PAIRING_METHODS),
    })
    return document(PAIRING, defs, None, "The link pairing v1 command, reply and status snapshot.")


def access_devices_doc():
    ctx, nonce, op = ("contextGeneration", loc("Positive")), ("requestNonce", loc("Token")), ("operation", loc("OperationId"))
    hex64 = text(64, 64, pattern="^[0-9a-f]{64}$")

    def request(page):
        extra = [("page", integer(0, 31))] if page else []
        optional = ("page",) if page else ()
        return one_of(obj([ctx, nonce, op, ("computerId", loc("OperationId"))] + extra, optional=optional),
                      obj([ctx, nonce, op, ("ruriRef", loc("OperationId"))] + extra, optional=optional))

    defs = dict(LINK_COMMON)
    defs.update({
        "Request": request(False),
        "StatusRequest": request(True),
        "Command": link_command([(c, "StatusRequest" if c.endswith(".status") else "Request")
                                 for _, c in ACCESS_DEVICE_METHODS]),
        "Row": obj([("deviceId", hex64), ("enrollmentId", text(0, 128)), ("fingerprint", hex64), ("label", text(0, 128)),
                    ("enrolledAt", {"anyOf": [text(0, 64), {"type": "null"}]}),
                    ("state", enum("active", "pending", "revoked")), ("currentDevice", boolean()),
                    ("pendingSync", boolean())]),
        "StatusRecord": obj([("protectionMechanism", loc("Mechanism")), ("operation", loc("OperationId")),
                             ("ruriRef", loc("OperationId")),
                             ("state", enum("loading", "ready", "revoking", "revocationPending", "revoked",
                                            "unavailable", "sessionBusy", "cancelled")),
                             ("hostName", text(0, 256)), ("fingerprint", text(0, 64)), ("canRevoke", boolean()),
                             ("rows", {"type": "array", "items": loc("Row"), "maxItems": 8}),
                             ("page", integer(0, 31)), ("total", integer(0, 256)), ("pendingSync", boolean())],
                            optional=("protectionMechanism", "ruriRef")),
        "Snapshot": obj([("watermark", loc("Positive")), ("subscriptionGeneration", loc("Positive")),
                         ("record", {"anyOf": [loc("StatusRecord"), {"type": "null"}]})]),
        "Reply": link_reply(ACCESS_DEVICE_METHODS),
    })
    return document(ACCESS_DEVICES, defs, None, "The link access-devices v1 command, reply and status snapshot.")


V2_C3 = "ipc/desktop-connect/v2/c3"

# Canonical padded standard Base64: whole quads, then at most one padded quad whose spare bits
# are zero.
CANONICAL_BASE64 = "^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/][AQgw]==|[A-Za-z0-9+/]{2}[AEIMQUYcgkosw048]=)?$"


V2_ENDPOINTS = ["desktopCapabilities", "desktopLibrary", "desktopCredentials", "desktopVault", "desktopSessions",
                "desktopHostKeyPrompt", "reply"]


def signed_delivery(direction, max_payload, max_base64, endpoints=None):
    return obj([
        ("direction", const(direction)), ("contextId", ID), ("processGeneration", GEN),
        ("contextGeneration", GEN), ("subscriptionGeneration", GEN),
        ("endpoint", enum(*(endpoints or V2_ENDPOINTS))),
        ("topic", text(0, 128)), ("topicSequence", REV), ("deliveryId", ID), ("command", text(0, 128)),
        ("method", text(0, 128)), ("requestNonce", text(0, 255)), ("readNonce", ID),
        ("payloadLength", integer(0, max_payload)), ("payloadSha256", text(pattern="^[0-9a-f]{64}$")),
        ("payloadBase64", text(0, max_base64, pattern=CANONICAL_BASE64)),
        ("signatureBase64", text(88, 88, pattern="^[A-Za-z0-9+/]{85}[AQgw]==$"))])


def v2_c3_doc():
    defs = dict(COMMON)
    defs["DesktopSignedDelivery"] = one_of(signed_delivery("host-to-web-reply", 262144, 349528),
                                           signed_delivery("host-to-web-event", 65536, 87384))
    defs["DeliveryFrame"] = {"type": "array", "items": loc("DesktopSignedDelivery"), "maxItems": 8}
    return document(V2_C3, defs, None, "The desktop-connect v2 signed delivery and the delivery frame.")


# ---- The workspace records: layouts, acceptance, acknowledgements, receipts, the snapshot -------

def _not_above(bound):
    """A pattern for the decimals of exactly len(bound) digits whose value is at most bound."""
    alternatives = []
    for i, digit in enumerate(bound):
        low = 1 if i == 0 else 0
        if int(digit) > low:
            top = int(digit) - 1
            digits = "[%d-%d]" % (low, top) if top > low else str(low)
            rest = len(bound) - i - 1
            alternatives.append(bound[:i] + digits + ("[0-9]{%d}" % rest if rest else ""))
    alternatives.append(bound)
    return "|".join(alternatives)


# An owner's resource number: a canonical decimal of an unsigned 64-bit value.
OWNED_ID = "^(?:[1-9][0-9]{0,18}|" + _not_above(str(2 ** 64 - 1)) + ")$"
WS_ROUTES = ["manager", "session", "background", "closing"]
WS_ISSUERS = ["session-manager", "canvas-coordinator", "focus-arbiter", "vnc-transport-owner",
              "terminal-attachment-owner"]
WS_KINDS = ["session-open", "session-handle", "native-surface", "staged-surface", "observer", "lease", "vnc-transport",
            "terminal-transport"]
WS_REASONS = ["not-initialized", "source-unavailable", "owner-incomplete", "measurement-failed", "retired",
              "unsupported"]
REGION_KINDS = ["edge-handle", "edge-bar", "hud", "prompt", "menu", "strip", "library", "task-tools", "pane-header",
                "toast"]


def workspace_defs():
    """Every workspace record, each a closed object with exactly its members; the names begin
    "Workspace", "Chrome" or "Protected" so they sit beside a family's own records."""
    wid, counter, positive = loc("WorkspaceId"), loc("WorkspaceCounter"), loc("WorkspacePositive")
    owned_id, ratio, flag = loc("WorkspaceOwnedId"), loc("WorkspaceRatio"), boolean()
    route = enum(*WS_ROUTES)
    reason = enum(*WS_REASONS)
    head, layout, rect = loc("WorkspaceHead"), loc("WorkspaceLayout"), loc("WorkspaceRect")
    sessions = array(loc("WorkspaceSessionProjection"), 64)
    owned = array(loc("WorkspaceOwnedDisposition"), 256)
    fact = loc("WorkspaceOwnedCompletionFact")
    presentation = [("rendererIntent", positive), ("protectionCycle", counter), ("route", route),
                    ("foreground", flag), ("protected", flag)]
    evidence = lambda status, members: obj([("status", status), ("revision", counter)] + members +
                                           [("reasonCode", reason)],
                                           optional=[name for name, _ in members] + ["reasonCode"])
    known = enum("known", "unknown")
    layout_members = lambda focused: [("arrangement", enum("tabs", "2x1", "1x2", "2x2")), ("focusedSessionId", focused),
                                      ("devicePixelRatio", ratio), ("modal", flag),
                                      ("canvases", array(loc("WorkspaceCanvas"), 4)),
                                      ("regions", array(loc("WorkspaceRegion"), 32))]
    snapshot_head = [("chromeEvidence", loc("ChromeEvidence")), ("historical", const(True))]
    snapshot_body = [("contextGeneration", positive), ("rendererIntentFloor", counter), ("head", head),
                     ("sessionRevision", counter), ("sessions", sessions), ("owned", owned),
                     ("ownerCoverage", loc("WorkspaceOwnerCoverage")),
                     ("presentationEvidence", loc("WorkspacePresentationEvidence")),
                     ("geometryEvidence", loc("WorkspaceGeometryEvidence")),
                     ("preparationGeometry", loc("WorkspacePreparationGeometry"))]
    captured = [("layout", loc("WorkspaceHistoricalLayout")), ("placementEvidence", loc("WorkspacePlacementEvidence")),
                ("admittedRendererPresentation", loc("WorkspaceRendererPresentation")), ("completeJoin", flag)]
    return {
        "WorkspaceId": text(1, 256),
        "WorkspaceCounter": integer(0, SAFE_MAX),
        "WorkspacePositive": integer(1, SAFE_MAX),
        "WorkspaceOwnedId": text(1, 20, pattern=OWNED_ID),
        "WorkspaceRatio": {"type": "number", "exclusiveMinimum": 0, "maximum": 8},
        "WorkspaceRect": obj([("left", {"type": "number", "minimum": 0, "maximum": 16384}),
                              ("top", {"type": "number", "minimum": 0, "maximum": 16384}),
                              ("width", {"type": "number", "minimum": 0.000001, "maximum": 16384}),
                              ("height", {"type": "number", "minimum": 0.000001, "maximum": 16384})]),
        "WorkspaceCanvas": obj([("sessionId", wid), ("generation", positive), ("kind", enum("native", "dom")),
                                ("rect", rect)]),
        "WorkspaceRegion": obj([("id", wid), ("kind", enum(*REGION_KINDS)), ("rect", rect)], optional=("id",)),
        "WorkspaceLayout": obj(layout_members(text(1, 256)), optional=("focusedSessionId",)),
        "WorkspaceHistoricalLayout": obj(layout_members(text(1, 256)), optional=("focusedSessionId",)),
        "WorkspaceHead": obj([("admittedGeneration", counter), ("committedGeneration", counter),
                              ("authorityRevision", counter)]),
        "WorkspaceSessionProjection": obj([
            ("sessionId", wid), ("generation", positive), ("protocol", enum("ssh", "vnc", "rdp", "stream", "terminal")),
            ("status", enum("connecting", "connected", "disconnecting", "disconnected", "failed")),
            ("selected", flag), ("eligible", flag)]),
        "WorkspaceOwnedCompletionFact": obj([("state", enum("unknown", "pending", "succeeded", "failed", "unsupported")),
                                             ("operationId", owned_id)], optional=("operationId",)),
        "WorkspaceFocusAllocationRef": obj([("issuer", const("canvas-coordinator")), ("resourceId", owned_id),
                                            ("documentId", wid), ("documentEpoch", positive), ("sessionId", wid),
                                            ("generation", positive)]),
        "WorkspaceFocusBinding": obj([("status", enum("unknown", "linked")),
                                      ("reasonCode", enum("unavailable", "stale", "ambiguous", "unsupported")),
                                      ("allocation", loc("WorkspaceFocusAllocationRef")),
                                      ("allocationRevision", positive), ("gateRevision", positive),
                                      ("gateState", enum("current", "fenced", "unknown"))],
                                     optional=("reasonCode", "allocation", "allocationRevision", "gateRevision",
                                               "gateState")),
        "WorkspaceOwnedDisposition": obj([
            ("resourceId", owned_id), ("issuer", enum(*WS_ISSUERS)), ("documentId", wid), ("documentEpoch", positive),
            ("sessionId", wid), ("generation", counter), ("kind", enum(*WS_KINDS)),
            ("disposition", enum("active", "staged", "outgoing", "legacy", "failed-cleanup", "retired")),
            ("openState", enum("unknown", "pending", "failed", "unsupported")),
            ("handleState", enum("active", "retiring", "retired", "failed-cleanup")), ("close", fact), ("done", fact),
            ("hidden", flag), ("inputReleased", flag), ("closed", flag), ("observerDetached", flag),
            ("custodyRevision", positive), ("leaseState", enum("active", "revoked")), ("tracked", flag),
            ("binding", loc("WorkspaceFocusBinding")), ("release", fact), ("ownerRelease", fact), ("complete", flag)],
            optional=("openState", "handleState", "close", "done", "hidden", "inputReleased", "closed",
                      "observerDetached", "custodyRevision", "leaseState", "tracked", "binding", "release",
                      "ownerRelease")),
        "WorkspaceNativePresentation": obj([("revision", positive), ("route", route), ("foreground", flag),
                                            ("protected", flag), ("protectionCycle", counter)]),
        "WorkspaceFingerprint": obj([
            ("documentId", wid), ("processGeneration", positive), ("contextGeneration", positive),
            ("rendererIntent", positive), ("protectionCycle", counter), ("route", route), ("foreground", flag),
            ("protected", flag), ("nativePresentation", loc("WorkspaceNativePresentation")), ("head", head),
            ("sessionRevision", counter), ("sessions", sessions), ("geometryEpoch", counter), ("backingScale", ratio),
            ("cssToPointRatio", ratio), ("chrome", loc("ChromeEvidence")), ("layout", layout), ("owned", owned)],
            optional=("chrome",)),
        "WorkspaceMutationIntent": obj(presentation[:5] + [
            ("layoutGeneration", positive), ("expected", head), ("nativeGeometryRevision", positive),
            ("backingScale", ratio), ("cssToPointRatio", ratio), ("layout", layout)]),
        "WorkspacePreparedAction": one_of(obj([("workspaceIntent", loc("WorkspaceMutationIntent"))]),
                                          obj([("protectedChrome", loc("ProtectedChromeAction"))])),
        "WorkspaceMutationRequest": obj([("contextGeneration", positive), ("intentRef", wid),
                                         ("action", loc("WorkspacePreparedAction")), ("requestNonce", wid)]),
        "WorkspaceLayoutMutationRequest": obj([
            ("contextGeneration", positive), ("intentRef", wid),
            ("action", obj([("workspaceIntent", loc("WorkspaceMutationIntent"))])), ("requestNonce", wid)]),
        "WorkspaceAcceptanceIntent": obj([("rendererIntent", positive), ("protectionCycle", counter),
                                          ("expected", head), ("fingerprint", loc("WorkspaceFingerprint"))]),
        "WorkspaceAcceptRequest": obj([
            ("contextGeneration", positive), ("intentRef", wid),
            ("action", obj([("workspaceAcceptance", loc("WorkspaceAcceptanceIntent"))])), ("requestNonce", wid)]),
        "WorkspaceOffer": obj([
            ("offerId", wid), ("documentId", wid), ("processGeneration", positive), ("contextGeneration", positive),
            ("laneSequence", positive), ("rendererIntent", positive), ("protectionCycle", counter), ("head", head),
            ("fingerprint", loc("WorkspaceFingerprint")), ("sessionRevision", counter), ("sessions", sessions),
            ("owned", owned)]),
        "WorkspaceWithdrawal": obj([
            ("withdrawalId", wid), ("documentId", wid), ("contextGeneration", positive), ("laneSequence", positive),
            ("coveredOfferWatermark", counter),
            ("reason", enum("mutation", "local-restriction", "resync", "context-retirement"))]),
        "WorkspaceAck": one_of(
            obj([("kind", const("offer")), ("offerId", wid), ("appliedSequence", counter),
                 ("rendererIntent", positive), ("outcome", enum("accepted", "rejected"))]),
            obj([("kind", const("withdrawal")), ("withdrawalId", wid), ("appliedSequence", counter)]),
            obj([("proofId", wid), ("protectionCycle", positive), ("ownerEpoch", positive),
                 ("geometryEpoch", positive), ("chromeRevision", positive), ("expected", head),
                 ("screenCommitId", wid), ("kind", const("chrome-protection")), ("appliedSequence", counter)])),
        "WorkspaceAckRequest": obj([("contextGeneration", positive), ("requestNonce", wid),
                                    ("ack", loc("WorkspaceAck"))]),
        "WorkspaceControlReceipt": obj([
            ("requestNonce", wid), ("applied", flag), ("appliedSequence", counter), ("offerId", wid),
            ("withdrawalId", wid),
            ("outcome", enum("accepted", "rejected", "withdrawn", "retired", "duplicate", "stale", "protected-ready")),
            ("retiredThroughIntent", counter), ("controlGeneration", positive)], optional=("offerId", "withdrawalId")),
        "WorkspaceLocalWithdrawalRequest": obj([
            ("contextGeneration", positive), ("requestNonce", wid), ("retireThroughIntent", counter),
            ("appliedSequence", counter), ("controlGeneration", positive)]),
        "WorkspaceLocalWithdrawalReceipt": obj([
            ("contextGeneration", positive), ("requestNonce", wid), ("retiredThroughIntent", counter),
            ("appliedSequence", counter), ("controlGeneration", positive), ("receiptId", wid)]),
        "WorkspaceResyncRetirement": obj([("retiredThroughIntent", counter), ("controlGeneration", positive),
                                          ("receiptId", wid)]),
        "WorkspaceOwnerCoverage": evidence(enum("complete", "incomplete"), []),
        "WorkspacePresentationEvidence": evidence(known, [("route", route), ("foreground", flag),
                                                          ("protected", flag), ("protectionCycle", counter)]),
        "WorkspaceGeometryEvidence": evidence(known, [("backingScale", ratio), ("cssToPointRatio", ratio)]),
        "WorkspacePreparationGeometry": evidence(known, [("backingScale", ratio)]),
        "WorkspacePlacementEvidence": evidence(known, [("geometryEpoch", counter), ("frameRevision", counter),
                                                       ("mappingRevision", counter)]),
        "WorkspaceRendererPresentation": obj(presentation),
        "WorkspaceHistoricalSnapshot": one_of(
            obj(snapshot_head + [("state", const("uninitialised"))] + snapshot_body, optional=("chromeEvidence",)),
            obj(snapshot_head + [("state", const("captured"))] + snapshot_body + captured,
                optional=["chromeEvidence"] + [name for name, _ in captured])),
        "WorkspaceHistoricalReceipt": obj([
            ("chromeProtection", loc("ProtectedChromeReceipt")), ("requestNonce", wid),
            ("outcome", enum("committed", "offer-enqueued", "rejected", "stale")), ("head", head),
            ("historical", const(True))], optional=("chromeProtection",)),
        "ChromeEvidence": one_of(
            obj([("status", const("known")), ("transientMode", enum("reserved", "composited")),
                 ("maxVisibleNativePanes", integer(1, 4)), ("chromeRevision", positive), ("geometryEpoch", positive),
                 ("ownerEpoch", positive), ("viewport", rect), ("regions", array(loc("ChromeRegion"), 32)),
                 ("protectedBoundary", loc("ProtectedChromeBoundary"))], optional=("protectedBoundary",)),
            obj([("status", enum("unknown", "unsupported")), ("reasonCode", text(1, 128))])),
        "ChromeRegion": obj([
            ("id", wid), ("kind", enum(*[k for k in REGION_KINDS if k != "prompt"])),
            ("role", enum("reserved", "transient")), ("visualRect", rect), ("hitRect", rect),
            ("allocation", loc("WorkspaceFocusAllocationRef"))], optional=("hitRect", "allocation")),
        "ProtectedChromeBoundary": obj([("id", wid), ("protectionCycle", positive), ("visualRect", rect),
                                        ("inputRect", rect)]),
        "ProtectedChromeAction": obj([
            ("kind", const("protected-chrome")), ("protectionCycle", positive), ("expected", head),
            ("geometryEpoch", positive), ("chromeRevision", positive), ("boundary", loc("ProtectedChromeBoundary"))]),
        "ProtectedAllocationRef": obj([
            ("issuer", enum(*WS_ISSUERS)), ("resourceId", owned_id), ("documentId", wid), ("documentEpoch", positive),
            ("sessionId", wid), ("generation", counter), ("kind", enum(*WS_KINDS))]),
        "ProtectedAllocationFact": obj([
            ("allocation", loc("ProtectedAllocationRef")), ("inputReleased", flag), ("inputExcluded", flag),
            ("releaseOperationId", owned_id), ("hidden", flag), ("closed", flag)]),
        "ProtectedChromeProof": obj([
            ("state", enum("visible-input-paused", "hidden", "unknown")), ("documentId", wid),
            ("contextGeneration", positive), ("protectionCycle", positive), ("ownerEpoch", positive),
            ("geometryEpoch", positive), ("chromeRevision", positive), ("expected", head), ("proofId", wid),
            ("owned", array(loc("ProtectedAllocationFact"), 256))]),
        "ProtectedChromeReceipt": obj([
            ("state", enum("unsupported", "input-fenced", "native-proof-pending", "inert-screen-committed",
                           "protected-ready")),
            ("protectionCycle", positive), ("proof", loc("ProtectedChromeProof"))], optional=("proof",)),
    }


# ---- The state records: command results, the snapshot, events and prompts ----------------------

TIMESTAMP = text(24, 24, pattern="^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}[.][0-9]{3}Z$")
HEX64 = text(64, 64, pattern="^[0-9a-f]{64}$")
UPPER_CODE = text(1, 128, pattern="^[A-Z][A-Z0-9_]{0,127}$")
FAILURE_CLASSES = ["validation", "authorization", "unavailable", "incompatible", "conflict", "transport", "internal"]
TPM_REASONS = ["tpm-retained-dpapi", "tpm-provider-open-refused", "tpm-key-create-refused", "tpm-key-properties-refused",
               "tpm-key-finalize-refused", "tpm-key-acl-refused", "tpm-key-qualification-refused",
               "tpm-verification-refused"]
PROTECTION_REASONS = ["none", "native-unavailable", "cancelled", "wrong-user", "storage-unavailable",
                      "retained-root-invalid", "dpapi-unseal-refused", "both-mechanisms-failed", "retained-tpm-root-open",
                      "tpm-retained-dpapi", "tpm-key-found", "tpm-probe-indeterminate", "tpm-provider-open-refused",
                      "tpm-key-open-refused", "tpm-key-create-refused", "tpm-key-properties-refused",
                      "tpm-property-read-refused", "tpm-key-finalize-refused", "tpm-key-acl-refused",
                      "tpm-key-qualification-refused", "tpm-encrypt-refused", "tpm-decrypt-refused",
                      "tpm-verification-refused"]
PROTECTION_STAGES = ["initialization", "admission", "lease", "legacy-read", "random", "historical-unknown", "key-probe",
                     "verified", "verification", "qualification", "root-publication", "legacy-remove", "root-read",
                     "dpapi-verification", "dpapi-unseal", "retained-tpm-root-open", "NCryptOpenStorageProvider",
                     "NCryptOpenKey", "NCryptCreatePersistedKey", "NCryptSetProperty", "NCryptGetProperty",
                     "NCryptFinalizeKey", "NCryptEncrypt", "NCryptDecrypt"]
RECOVERY_PAIRS = [("unchecked", ["none"]), ("offline", ["hostUnavailable", "transportLost", "budgetExhausted"]),
                  ("reconnecting", ["none"]), ("ready", ["none"]),
                  ("blocked", ["identityUnverified", "accessRevoked", "signInRequired", "vaultLocked",
                               "credentialRequired", "trustRequired", "unavailable"]),
                  ("stopped", ["none", "pinSuperseded"])]
SESSION_STATUS = ["resolving", "connecting", "connected", "disconnecting", "disconnected", "failed"]
# The events of the desktop topics: (event, topic, data record).
V2_EVENTS = [("desktop.capabilities.changed", "desktop.capabilities", "Capabilities"),
             ("library.snapshot", "desktop.library", "LibraryPage"),
             ("credentials.snapshot", "desktop.credentials", "CredentialPage"),
             ("vault.status.changed", "desktop.vault", "VaultStatus"),
             ("sessions.snapshot", "desktop.sessions", "SessionListSnapshot"),
             ("sessions.session.changed", "desktop.sessions", "SessionDetailSnapshot"),
             ("sessions.session.removed", "desktop.sessions", "SessionRemoved"),
             ("prompt.hostKey.closed", "desktop.prompts", "PromptClosed")]
V3_EVENTS = V2_EVENTS + [("account.changed", "account", "AccountStatus"), ("sync.changed", "sync", "SyncStatus"),
                         ("prompt.closed", "desktop.prompts", "PromptClosed")]
AI_EVENTS = V3_EVENTS + [("tasks.library.changed", "tasks", "TaskRevision"), ("tasks.changed", "tasks", "TaskRun")]

# The result record of each command's success reply.
V2_RESULTS = {
    "desktop.bootstrap": "BootstrapResult", "desktop.snapshot": "Snapshot", "desktop.subscribe": "SubscriptionResult",
    "desktop.resync": "SubscriptionResult", "desktop.unsubscribe": "UnsubscribeResult",
    "desktop.intent.prepare": "PrepareIntentResult", "desktop.delivery.read": "DeliveryReadResult",
    "library.snapshot": "LibraryPage", "library.sshProfile.save": "SavedSshProfile", "credentials.list": "CredentialPage",
    "native.interaction.request": "NativeInteractionResult", "sessions.list": "SessionListSnapshot",
    "sessions.get": "SessionDetailSnapshot", "sessions.connect": "SessionDetailSnapshot",
    "sessions.disconnect": "SessionDetailSnapshot", "prompt.hostKey.respond": "HostKeyResponseResult",
    "library.vncProfile.save": "SavedVncProfile", "library.rdpProfile.save": "SavedRdpProfile",
    "sessions.canvasRect": "CanvasRectResult", "library.profile.delete": "DeletedProfile",
    "credentials.delete": "DeletedCredential", "sessions.secureAttention": "SessionDetailSnapshot",
}
V3_RESULTS = dict(V2_RESULTS, **{
    "sessions.key": "SessionDetailSnapshot", "sessions.audio": "SessionDetailSnapshot",
    "prompt.certificate.respond": "CertificateResponseResult", "account.status": "AccountStatus",
    "account.signIn": "AccountStatus", "account.signOut": "AccountStatus", "account.deleteStatus": "AccountDeletionStatus",
    "sync.status": "SyncStatus", "sync.now": "SyncStatus", "sync.page": "SyncPageResult",
    "sync.prepare": "SyncPrepareResult", "sync.settle": "SyncSettleResult",
})
CC3_RESULTS = dict(V2_RESULTS, **{"prompt.certificate.respond": "CertificateResponseResult"})
AI_RESULTS = dict(V3_RESULTS, **{
    "tasks.list": "TaskList", "tasks.save": "TaskSaveResult", "tasks.delete": "TaskRevision",
    "tasks.execute": "TaskExecuteResult", "tasks.cancel": "TaskCancelResult", "tasks.respond": "TaskRespondResult",
})
RECORD_TYPES = ["profile", "folder", "tag", "favorite", "template", "broker", "credentialMetadata",
                "providerFolderOverlay"]
SETTLE_CODES = ["INVALID_REQUEST", "INVALID_DOCUMENT", "ACTOR_MISMATCH", "DUPLICATE_REVISION_DIVERGENCE",
                "REVISION_FUTURE_TIME", "AUTH_REQUIRED", "PROOF_INVALID", "STALE_ATTEMPT", "SYNC_DISABLED",
                "SYNC_REQUIRES_UPGRADE", "ACTOR_REVOKED", "NOT_FOUND", "RECEIPT_UNKNOWN", "REQUEST_ID_REUSE",
                "ACTOR_ID_REUSE", "TOMBSTONED_ID_REUSE", "RESTORE_INVALID", "CAPACITY_BLOCKED", "ACCOUNT_DELETED",
                "BASE_STALE", "BODY_TOO_LARGE", "CONTRACT_UPDATE_REQUIRED", "PRECONDITION_REQUIRED", "RATE_LIMITED",
                "AUTHORITY_UNAVAILABLE", "MERGE_CONFLICT"]
TASK_REASONS = ["executionUnavailable", "cancelled", "failed", "interrupted", "identityUnavailable",
                "automationUnavailable", "reconciliationUnavailable", "snapshotUnavailable", "snapshotStale",
                "snapshotInvalid", "journalUnavailable", "admissionDenied", "admissionUnavailable", "computeUnavailable",
                "responseFiltered", "responseTimeout", "invalidActions", "actionUnavailable", "promptUnavailable",
                "budgetExceeded", "judgeUnavailable", "finishUnavailable"]


def array(items, max_items, min_items=0, unique=False):
    a = {"type": "array", "items": items, "maxItems": max_items}
    if min_items:
        a["minItems"] = min_items
    if unique:
        a["uniqueItems"] = True
    return a


def state_defs(requested_commands):
    """The records the core describes a desktop client's state with; `requested_commands` are the
    commands a prepare result may name."""
    name, host, port = text(1, 256), loc("Host"), loc("Port")
    mechanism = enum("none", "windows-tpm", "windows-dpapi")
    available = [("available", const(True))]
    unavailable = [("available", const(False)), ("unavailableCode", UPPER_CODE)]

    def summary(head, members):
        """The available and the unavailable form of a profile summary."""
        optional = tuple(n for n, _ in head)
        return one_of(obj(head + members + available, optional=optional),
                      obj(head + members + unavailable, optional=optional))

    link_head = [("ruriPairing", loc("RuriPairing")), ("hostOfflineLastTime", boolean()),
                 ("ruriRecovery", loc("RuriRecovery"))]
    review = ("migrationReview", boolean())
    recovery = one_of(*[obj([("origin", enum("explicit", "automaticStream")), ("state", const(state)),
                             ("reason", enum(*reasons))], optional=("origin",)) for state, reasons in RECOVERY_PAIRS])
    shapes = [(["ssh"], [("terminalAttach", const(True))]), (["ssh", "vnc"], [("vncAttach", const(True))]),
              (["ssh", "vnc", "rdp"], [("vncAttach", const(True)), ("rdpCanvas", const(True))]),
              (["ssh", "rdp"], [("rdpCanvas", const(True))]),
              (["ssh", "vnc", "rdp", "stream"], [("vncAttach", const(True)), ("rdpCanvas", const(True))]),
              (["ssh", "rdp", "stream"], [("rdpCanvas", const(True))]), ([], [("terminalAttach", const(False))])]
    kinds = ["vault.create", "vault.unlock", "vault.automatic", "vault.manual", "credential.password.create",
             "credential.sshKey.create", "credential.vncPassword.create"]

    def capabilities(providers, flags):
        members = [("revision", REV), ("remoteSessionProviders", const(providers)),
                   ("nativeInteractions", array(enum(*kinds), 7, unique=True))]
        fixed = dict(flags)
        members.append(("terminalAttach", fixed.get("terminalAttach", boolean())))
        members.append(("vncAttach", fixed.get("vncAttach", boolean())))
        members.append(("rdpCanvas", fixed.get("rdpCanvas", boolean())))
        optional = tuple(n for n in ("vncAttach", "rdpCanvas") if n not in fixed)
        return obj(members, optional=optional)

    def projection(provider, surface, statuses, actions, extra):
        head = [("audioEnabled", boolean()), ("streamHost", loc("StreamHost")), ("ruriRecovery", loc("RuriRecovery"))]
        head = [m for m in head if m[0] in extra]
        members = head + [("sessionId", ID), ("generation", GEN), ("profileId", ID), ("profileName", name),
                          ("provider", const(provider))]
        if "ruriTransport" in extra:
            members.append(("ruriTransport", enum("ruri-direct", "ruri-relay", "ruri-relay-forced")))
        members += [("surface", const(surface)), ("status", enum(*statuses)),
                    ("supportedActions", array(enum(*actions), 3, unique=True))]
        if "promptId" in extra:
            members.append(("promptId", ID))
        members.append(("failure", loc("DomainFailure")))
        if "security" in extra:
            members.append(("security", loc("VncSessionSecurity")))
        optional = tuple(n for n, _ in members if n in extra or n == "failure")
        return obj(members, optional=optional)

    fingerprint = text(50, 50, pattern="^SHA256:[A-Za-z0-9+/]{43}$")
    prompt_head = [("promptId", ID), ("sessionId", ID), ("generation", GEN), ("host", text(1, 253)), ("port", port),
                   ("algorithm", text(1, 128, pattern="^[!-~]+$")), ("sha256Fingerprint", fingerprint)]
    prompt_tail = [("createdAt", TIMESTAMP), ("expiresAt", TIMESTAMP)]
    counts = obj([(t, integer(0, 2147483647)) for t in RECORD_TYPES])
    label = text(0, 256, pattern="^[^\r\n\u2028\u2029]*$")
    typed_roots = array(loc("TypedRoot"), 32)
    prepare_actions = ["enable", "disable", "bindCredential", "deleteAccount", "signIn", "signOut", "cloneLocal",
                       "restoreRecord", "repairConflict", "abandonConflict"]
    service = text(22, 22, pattern=SERVICE_ID)
    count = integer(0, 2147483647)
    snap_gen = integer(0, SAFE_MAX)
    clone_codes = [("validation", False, ["clone-invalid-selection", "clone-invalid-jump-target", "clone-jump-cycle",
                                          "clone-deleted-credential-reference", "clone-missing-dependency"]),
                   ("authorization", False, ["clone-intent-stale"]), ("execution", True, ["clone-storage-unavailable"])]
    defs = {
        "Timestamp": TIMESTAMP,
        "DomainFailure": obj([("class", enum(*FAILURE_CLASSES)), ("code", UPPER_CODE), ("retryable", boolean())]),
        "ProductVersion": obj([("display", text(1, 128)), ("full", text(1, 256))]),
        "BootstrapResult": obj([("productVersion", loc("ProductVersion")), ("ready", const(True)),
                                ("catalogDigest", HEX64), ("contextId", ID), ("contextGeneration", GEN),
                                ("processGeneration", GEN), ("subscriptionGeneration", GEN)],
                               optional=("productVersion",)),
        "SubscriptionResult": obj([("subscriptionId", ID), ("subscriptionGeneration", GEN),
                                   ("snapshot", loc("Snapshot"))]),
        "UnsubscribeResult": obj([("disposed", const(True)), ("subscriptionGeneration", GEN)]),
        "PrepareIntentResult": obj([("intentRef", ID), ("requestedCommand", enum(*requested_commands)),
                                    ("expiresAt", TIMESTAMP)]),
        "DeliveryReadResult": obj([("deliveries", array(loc("SignedDelivery"), 8)), ("resyncRequired", boolean())]),
        "SavedSshProfile": obj([("revision", REV), ("profile", loc("SshProfileSummary"))]),
        "SavedVncProfile": obj([("revision", REV), ("profile", loc("VncProfileSummary"))]),
        "SavedRdpProfile": obj([("revision", REV), ("profile", one_of(loc("RdpProfileSummary"),
                                                                      loc("StreamProfileSummary")))]),
        "DeletedProfile": obj([("profileId", ID), ("revision", REV), ("outcome", enum("deleted", "alreadyAbsent")),
                               ("credentialDisposition", enum("removed", "retainedShared", "notPresent")),
                               ("disconnectedSessions", integer(0, 8))]),
        "DeletedCredential": obj([("credentialId", ID), ("deviceEpoch", GEN), ("deviceRevision", REV),
                                  ("outcome", const("deleted"))]),
        "NativeInteractionResult": one_of(
            obj([("interactionId", ID), ("outcome", const("cancelled")), ("vault", loc("VaultStatus"))]),
            obj([("interactionId", ID), ("outcome", const("completed")), ("vault", loc("VaultStatus")),
                 ("credential", loc("CredentialSummary"))], optional=("credential",))),
        "CanvasRectResult": obj([("sessionId", ID), ("generation", GEN), ("layoutGeneration", GEN),
                                 ("applied", boolean()), ("visible", boolean())]),
        "HostKeyResponseResult": obj([("consumed", const(True)), ("decision", enum("acceptOnce", "pin", "reject"))]),
        "CertificateResponseResult": obj([("closed", const(True)), ("status", const("closed"))]),
        "SessionListSnapshot": obj([("revision", REV), ("sessions", array(loc("SessionProjection"), 32))]),
        "SessionDetailSnapshot": obj([("revision", REV), ("session", loc("SessionProjection"))]),
        "Snapshot": obj([("workspaceProjection", loc("WorkspaceHistoricalSnapshot")), ("capabilities", loc("Capabilities")),
                         ("library", loc("LibraryPage")), ("credentials", loc("CredentialPage")),
                         ("vault", loc("VaultStatus")), ("sessions", loc("SessionListSnapshot")),
                         ("prompts", array(loc("HostKeyPrompt"), 8)), ("topicWatermarks", loc("TopicWatermarks"))],
                        optional=("workspaceProjection",)),
        "TopicWatermarks": obj([("workspace", REV)] + [(t, REV) for t in V3_TOPICS[:6]], optional=("workspace",)),
        "Capabilities": one_of(*[capabilities(p, f) for p, f in shapes]),
        "LibraryPage": obj([("status", enum("available", "unavailable", "recovering")),
                            ("unavailableCode", const("LIBRARY_UNAVAILABLE")), ("revision", REV), ("snapshotId", ID),
                            ("profiles", array(loc("ProfileSummary"), 64)), ("nextCursor", {"anyOf": [ID, {"type": "null"}]})],
                           optional=("status", "unavailableCode")),
        "CredentialPage": obj([("deviceRevision", REV), ("revision", REV), ("vault", loc("VaultStatus")),
                               ("credentials", array(loc("CredentialSummary"), 64)),
                               ("nextCursor", {"anyOf": [ID, {"type": "null"}]})], optional=("deviceRevision",)),
        "VaultStatus": obj([("accessDeviceProtection", loc("AccessDeviceProtection")),
                            ("streamProtectionWarning", const("crash-dumps")), ("autoUnlock", loc("VaultAutoStatus")),
                            ("epoch", REV), ("revision", REV), ("state", enum("missing", "locked", "unlocked", "unavailable")),
                            ("interactionInProgress", boolean())],
                           optional=("accessDeviceProtection", "streamProtectionWarning", "autoUnlock", "epoch")),
        "VaultAutoStatus": obj([("state", enum("pending", "manual", "enabled", "failed")), ("mechanism", mechanism),
                                ("reason", enum("none", "recovery-required", "enrollment-failed", *TPM_REASONS))]),
        "AccessDeviceProtection": obj([("state", enum("ready", "unavailable")), ("mechanism", mechanism),
                                       ("reason", enum(*PROTECTION_REASONS)), ("stage", enum(*PROTECTION_STAGES)),
                                       ("status", text(8, 8, pattern="^[0-9A-F]{8}$"))], optional=("status",)),
        "HostKeyPrompt": one_of(
            obj(prompt_head + [("change", const("unknown"))] + prompt_tail),
            obj(prompt_head + [("previousFingerprint", fingerprint), ("change", const("changed"))] + prompt_tail)),
        "PromptClosed": obj([("promptId", ID), ("sessionId", ID), ("generation", GEN),
                             ("reason", enum("answered", "expired", "orphaned", "disconnected", "shutdown"))]),
        "SessionRemoved": obj([("sessionId", ID), ("generation", GEN), ("revision", REV)]),
        "RuriPairing": obj([("pairedAt", text(format="date-time")), ("hostSuffix", text(8, 8, pattern="^[0-9a-z]{8}$")),
                            ("older", boolean())]),
        "RuriRecovery": recovery,
        "SshProfileSummary": summary([review], [
            ("id", ID), ("name", name), ("host", host), ("port", port), ("credentialId", ID), ("username", name),
            ("hostKeyPolicy", enum("prompt", "strict", "acceptNew")), ("knownHostsScope", enum("app", "openssh"))]),
        "VncProfileSummary": summary(link_head + [("transport", const("ruri")), review], [
            ("id", ID), ("name", name), ("host", host), ("port", port), ("credentialId", ID),
            ("encryption", const("require")), ("authentication", const("vncAuth")),
            ("certificateVerification", const("system")), ("shared", boolean()), ("viewOnly", boolean()),
            ("clipboard", enum("disabled", "both", "toRemote", "toLocal"))]),
        "RdpProfileSummary": summary(link_head + [("transport", const("ruri")), review], [
            ("provider", const("rdp")), ("id", ID), ("name", name), ("host", host), ("port", port),
            ("credentialId", ID), ("username", name)]),
        "StreamProfileSummary": summary(link_head + [review], [
            ("credential_source", const("kiv-link-ephemeral-v1")), ("provider", const("stream")), ("id", ID),
            ("name", name), ("hostName", text(1, 256)), ("transport", const("ruri"))]),
        "ProfileSummary": one_of(loc("SshProfileSummary"), loc("VncProfileSummary"), loc("RdpProfileSummary"),
                                 loc("StreamProfileSummary")),
        "CredentialSummary": one_of(
            obj([("eligibleProviders", array(enum("ssh", "vnc", "rdp"), 3, unique=True)), ("id", ID), ("name", name),
                 ("kind", enum("password", "ssh-key")), ("username", text(0, 256)), ("updatedAt", TIMESTAMP)],
                optional=("eligibleProviders",)),
            obj([("eligibleProviders", array(enum("ssh", "vnc", "rdp"), 3, unique=True)), ("id", ID), ("name", name),
                 ("kind", const("password")), ("usage", const("vnc")), ("updatedAt", TIMESTAMP)],
                optional=("eligibleProviders",))),
        "SessionProjection": one_of(
            projection("ssh", "terminal", SESSION_STATUS + ["awaitingHostKey"], ["disconnect", "retry", "terminalAttach"],
                       {"promptId"}),
            projection("vnc", "canvas", SESSION_STATUS, ["disconnect", "retry", "vncAttach"],
                       {"security", "ruriTransport"}),
            projection("rdp", "canvas", SESSION_STATUS, ["disconnect", "retry", "canvasRect", "audio"],
                       {"ruriTransport", "audioEnabled"}),
            projection("stream", "canvas", SESSION_STATUS, ["disconnect", "retry", "canvasRect", "audio"],
                       {"ruriTransport", "ruriRecovery", "streamHost", "audioEnabled"})),
        "VncSessionSecurity": obj([("encrypted", const(True)), ("credentialProtected", const(True)),
                                   ("userAuthenticated", const(True)), ("serverAuthenticated", const(True)),
                                   ("transportType", enum("VeNCrypt-X509", "KIV Ruri")), ("authType", const("VNCAuth"))]),
        "StreamHost": obj([("statusExpiresAtMs", integer(1, SAFE_MAX)), ("sasExpiresAtMs", integer(1, SAFE_MAX)),
                           ("generation", GEN),
                           ("desktop", enum("default", "lock", "login", "secure-uac", "secure", "unknown")),
                           ("phase", enum("ready", "switching", "reconnecting", "unavailable", "unknown")),
                           ("mode", enum("attended", "unattended", "unknown")),
                           ("unattendedConsent", enum("enabled", "disabled", "unknown")), ("sas", loc("StreamSAS"))],
                          optional=("statusExpiresAtMs", "sasExpiresAtMs")),
        "StreamSAS": obj([("availability", enum("enabled", "disabled", "unsupported", "unknown")),
                          ("outcome", enum("pending", "accepted", "observed", "refused", "unsupported", "unconfirmed")),
                          ("accepted", boolean())], optional=("outcome", "accepted")),
        # The account and sync results of the v3 families.
        "AccountStatus": obj([("state", enum("signedOut", "signedIn", "refreshRequired")),
                              ("accountEpoch", integer(0, SAFE_MAX)), ("displayLabel", text(1, 256))],
                             optional=("displayLabel",)),
        "AccountDeletionStatus": obj([("state", enum("none", "deleting", "fenced", "primaryPurging", "dataPurged",
                                                     "identityDeleting", "retentionPending", "complete")),
                                      ("jobId", ID), ("completedAt", TIMESTAMP)], optional=("jobId", "completedAt")),
        "SyncStatus": obj([("state", enum("disabled", "signedOut", "locked", "idle", "pulling", "pushing", "offline",
                                          "readOnly", "authenticationRequired", "updateRequired", "sizeBlocked",
                                          "mergeConflict", "deleting")),
                           ("requestedEnabled", boolean()), ("pendingCount", count), ("conflictCount", count),
                           ("lastSuccessAt", TIMESTAMP), ("failureCode", UPPER_CODE), ("snapshotGeneration", snap_gen)],
                          optional=("lastSuccessAt", "failureCode")),
        "RecordType": enum(*RECORD_TYPES),
        "SyncPageResult": one_of(
            obj([("kind", const("pending")),
                 ("pending", array(obj([("id", ID), ("recordType", loc("RecordType")),
                                        ("operation", enum("upsert", "delete")), ("updatedAt", TIMESTAMP)]), 32)),
                 ("nextCursor", text(1, 128)), ("count", count), ("snapshotGeneration", snap_gen)],
                optional=("nextCursor",)),
            obj([("kind", const("conflicts")),
                 ("conflicts", array(obj([("id", ID), ("kind", enum("concurrent", "graph")),
                                          ("recordType", loc("RecordType")), ("displayName", text(0, 256)),
                                          ("allowedActions", array(enum("restoreRecord", "repairConflict",
                                                                        "abandonConflict"), 3, 1, True)),
                                          ("createdAt", TIMESTAMP), ("reviewKind", const("migration")),
                                          ("mappingTargets", array({"type": "object"}, 32))],
                                         optional=("recordType", "displayName", "reviewKind", "mappingTargets")), 32)),
                 ("nextCursor", text(1, 128)), ("count", count), ("snapshotGeneration", snap_gen)],
                optional=("nextCursor",)),
            obj([("intentId", service), ("closureDigest", HEX64), ("roots", typed_roots), ("nextCursor", service)],
                optional=("nextCursor",))),
        "SyncPrepareResult": one_of(
            obj([("intentId", service), ("action", enum(*[a for a in prepare_actions if a != "cloneLocal"])),
                 ("expiresAt", TIMESTAMP), ("summary", text(1, 512))]),
            obj([("intentId", service), ("action", const("cloneLocal")), ("expiresAt", TIMESTAMP),
                 ("selectionMode", enum("roots", "allBookmarksAndOrganization")), ("rootCount", count),
                 ("closureCounts", counts), ("closureDigest", HEX64), ("sourceGeneration", snap_gen),
                 ("destinationGeneration", snap_gen), ("sourceLabel", label), ("destinationLabel", label),
                 ("reusedTagCount", count), ("firstRoots", typed_roots), ("nextCursor", service)],
                optional=("nextCursor",))),
        "SyncSettleResult": one_of(
            obj([("action", enum(*prepare_actions)), ("cancelled", boolean())]),
            obj([("action", const("cloneLocal")), ("cancelled", const(False)), ("destinationGeneration", snap_gen),
                 ("createdCounts", counts), ("reusedTagCount", count)])),
        "SyncSettleFailure": one_of(
            obj([("class", enum(*FAILURE_CLASSES)), ("code", enum(*SETTLE_CODES)), ("retryable", boolean())]),
            *[obj([("class", const(cls)), ("code", enum(*codes)), ("retryable", const(retry))])
              for cls, retry, codes in clone_codes],
            obj([("class", enum(*FAILURE_CLASSES)), ("code", const("clone-too-large")), ("retryable", const(False))])),
    }
    defs.update(workspace_defs())
    return defs


def task_state_defs():
    """The task results and the parts of a task list and of the task events."""
    uuid = text(36, 36, pattern=UUID4)
    counter = integer(0, SAFE_MAX)
    task = obj([("id", uuid), ("revision", counter), ("name", text(1, 128)), ("instruction", text(1, 8192)),
                ("targetOS", enum("windows", "mac", "linux"))])
    run = obj([("runId", uuid), ("sessionId", uuid), ("connectionGeneration", GEN), ("seq", GEN),
               ("state", enum("preparing", "minting", "observing", "infer", "validate", "awaitingUser", "act",
                              "observe", "judge", "done", "failed", "cancelling", "cancelled")),
               ("turn", counter), ("actionCount", counter), ("inputReleased", boolean()), ("slotReleased", boolean()),
               ("reason", enum(*TASK_REASONS)),
               ("prompt", obj([("promptId", uuid), ("ackToken", text(1, 4096)), ("kind", enum("safety", "answer")),
                               ("text", text(1, 4096))]))],
              optional=("inputReleased", "slotReleased", "reason", "prompt"))
    start = obj([("startRef", ID), ("phase", enum("prepared", "consumed", "accepted", "cancelling", "released", "unknown")),
                 ("runId", uuid), ("outcome", enum("expired", "refused", "cancelledBeforeConsumption")),
                 ("run", loc("TaskRun"))], optional=("runId", "outcome", "run"))
    row = obj([("runId", uuid), ("taskId", uuid), ("taskRevision", GEN), ("name", text(1, 128)),
               ("targetOS", enum("windows", "mac", "linux")), ("protocol", enum("rdp", "stream", "vnc")),
               ("startedAt", integer(1, SAFE_MAX)), ("finishedAt", counter),
               ("outcome", enum("active", "done", "failed", "cancelled", "interrupted")),
               ("reason", {"anyOf": [const(""), enum(*TASK_REASONS)]}), ("turn", counter), ("actionCount", counter)])
    return {
        "Task": task, "TaskRun": run, "TaskStart": start,
        "TaskHistory": obj([("revision", counter), ("rows", array(row, 65))]),
        "TaskList": obj([("revision", counter), ("tasks", array(loc("Task"), 128)), ("run", loc("TaskRun")),
                         ("start", loc("TaskStart")), ("history", loc("TaskHistory"))],
                        optional=("run", "start", "history")),
        "TaskSaveResult": obj([("task", loc("Task")), ("revision", counter)]),
        "TaskRevision": obj([("revision", GEN)]),
        "TaskExecuteResult": obj([("runId", uuid), ("state", const("preparing"))]),
        "TaskCancelResult": one_of(obj([("runId", uuid), ("state", enum("cancelling", "cancelled"))]), loc("TaskStart")),
        "TaskRespondResult": obj([("accepted", const(True))]),
        "TaskFailure": obj([("class", enum("validation", "authorization", "unavailable", "conflict", "internal")),
                            ("code", UPPER_CODE), ("retryable", boolean())]),
    }


def certificate_prompt():
    head = [("kind", const("certificate")), ("promptId", ID), ("sessionId", ID), ("generation", GEN),
            ("attemptId", ID), ("protocol", enum("rdp", "vnc")), ("host", text(1, 253)), ("port", loc("Port"))]
    tail = [("logicalProfileId", ID), ("leafSha256", HEX64)]
    after = [("validationReasons", array(enum("untrustedRoot", "selfSigned", "hostnameMismatch", "changedPin"), 8)),
             ("createdAt", TIMESTAMP), ("expiresAt", TIMESTAMP), ("subject", text(0, 1024)), ("issuer", text(0, 1024))]
    decisions = array(enum("reject", "acceptOnce", "pin"), 3)
    ruri_decisions = {"const": ["reject", "pin"]}
    branches = []
    for transport, allowed in ((None, decisions), ("ruri", ruri_decisions)):
        for change in ("untrusted", "changed"):
            members = head + ([("transport", const(transport))] if transport else []) + tail
            if change == "changed":
                members.append(("previousLeafSha256", HEX64))
            members += [("change", const(change))] + after + [("allowedDecisions", allowed)]
            branches.append(obj(members, optional=("port",)))
    return one_of(*branches)


def family_reply(version, results, failure="DomainFailure", task_commands=()):
    """The reply envelope over each command: "ok" true with the command's result, false with a failure."""
    branches = []
    for command, result in results.items():
        head = [("v", {"type": "integer", "const": version}), ("messageType", const("reply")),
                ("reply", const(command + ".reply")), ("command", const(command)), ("method", text(1, 128)),
                ("requestNonce", ID)]
        fail = "TaskFailure" if command in task_commands else failure
        if command == "sync.settle":
            fail = "SyncSettleFailure"
        branches.append(obj(head + [("ok", const(True)), ("result", loc(result))]))
        branches.append(obj(head + [("ok", const(False)), ("result", loc(fail))]))
    return one_of(*branches)


def family_event(version, events):
    return one_of(*[obj([("v", {"type": "integer", "const": version}), ("messageType", const("event")),
                         ("topic", const(topic)), ("seq", REV), ("event", const(event)), ("data", loc(data))])
                    for event, topic, data in events])


def family_prompt(version, certificate):
    head = [("v", {"type": "integer", "const": version}), ("messageType", const("prompt")),
            ("topic", const("desktop.prompts")), ("seq", REV)]
    branches = [obj(head + [("event", const("prompt.hostKey")), ("data", loc("HostKeyPrompt"))])]
    if certificate:
        branches.append(obj(head + [("event", const("prompt.certificate")), ("data", loc("CertificatePrompt"))]))
    return one_of(*branches)



# The endpoints a v3 delivery may name: the v2 endpoints, the certificate and trust prompts and
# the sync status; the AI form adds its task endpoint.
V3_ENDPOINTS = ["desktopCapabilities", "desktopLibrary", "desktopCredentials", "desktopVault", "desktopSessions",
                "desktopHostKeyPrompt", "desktopCertificatePrompt", "desktopTrustPrompt", "syncStatus", "reply"]
CC3_ENDPOINTS = V3_ENDPOINTS[:8] + ["reply"]
AI_ENDPOINTS = V3_ENDPOINTS + ["tasks"]


def v3_snapshot_defs(defs, signin, tasks):
    """The v3 snapshot: the v2 snapshot whose pending prompts are told apart by "kind" (the host-key
    prompt as "sshHostKey", the certificate prompt record); with sign-in it also carries the account
    and the sync status, with their topics' watermarks, and the AI form the task topic's."""
    defs["SnapshotHostKeyPrompt"] = one_of(*[
        obj([("kind", const("sshHostKey"))] + list(branch["properties"].items()))
        for branch in defs["HostKeyPrompt"]["oneOf"]])
    defs["SnapshotPrompt"] = one_of(loc("SnapshotHostKeyPrompt"), loc("CertificatePrompt"))
    snapshot = defs["Snapshot"]
    snapshot["properties"]["prompts"] = array(loc("SnapshotPrompt"), 8)
    watermarks = defs["TopicWatermarks"]
    added = (["account", "sync"] if signin else []) + (["tasks"] if tasks else [])
    for topic in added:
        watermarks["properties"][topic] = REV
        watermarks["required"].append(topic)
    if signin:
        snapshot["properties"]["account"] = loc("AccountStatus")
        snapshot["properties"]["sync"] = loc("SyncStatus")
        snapshot["required"] += ["account", "sync"]


def v3_state_defs(results, events, endpoints, intents, tasks=False, signin=True):
    """The records, reply, event, prompt and delivery definitions a v3 family's document adds;
    `intents` are the (requested command, action) pairs its prepare requests admit."""
    defs = state_defs([command for command, _ in intents])
    if tasks:
        defs.update(task_state_defs())
        # An execute preparation names the start record the page follows the start by.
        prepared = defs["PrepareIntentResult"]
        defs["PrepareIntentResult"] = obj(list(prepared["properties"].items()) + [("startRef", ID)],
                                          optional=("startRef",))
    defs["CertificatePrompt"] = certificate_prompt()
    v3_snapshot_defs(defs, signin, tasks)
    defs["SyncSettleFailure"] = {"anyOf": [loc("DomainFailure"), defs["SyncSettleFailure"]]}
    task_commands = [command for command, _ in task_defs()[1]] if tasks else []
    defs["Reply"] = family_reply(3, results, task_commands=task_commands)
    defs["Event"] = family_event(3, events)
    defs["Prompt"] = family_prompt(3, True)
    defs["SignedDelivery"] = one_of(signed_delivery("host-to-web-reply", 262144, 349528, endpoints),
                                    signed_delivery("host-to-web-event", 65536, 87384, endpoints))
    defs["DeliveryFrame"] = array(loc("SignedDelivery"), 8)
    defs["Envelope"] = one_of(loc("Command"), loc("Event"), loc("Prompt"))
    return defs


FILES = {
    "schemas/ipc/desktop-connect/v2/c3.schema.json": v2_c3_doc,
    "schemas/entries/desktop-connect/v2/delivery-frame.schema.json":
        lambda: document("entries/desktop-connect/v2/delivery-frame", None, ref(V2_C3, "DeliveryFrame")),
    "schemas/ipc/desktop-connect/v2/commands.schema.json": v2_commands_doc,
    "schemas/entries/desktop-connect/v2/command.schema.json":
        lambda: document("entries/desktop-connect/v2/command", None, ref(V2_COMMANDS, "DesktopConnectCommand")),
    "schemas/desktop-connect/v3/commands.schema.json": desktop_v3_doc,
    "schemas/entries/desktop-connect/v3/command.schema.json":
        lambda: document("entries/desktop-connect/v3/command", None, ref(V3_COMMANDS, "Command")),
    "schemas/desktop-connect-ai/v3/commands.schema.json": desktop_ai_v3_doc,
    "schemas/entries/desktop-connect-ai/v3/command.schema.json":
        lambda: document("entries/desktop-connect-ai/v3/command", None, ref(AI_COMMANDS, "Command")),
    "schemas/ipc/client-connect/v3/commands.schema.json": client_connect_v3_doc,
    "schemas/ipc/ruzozar-pairing/v1/pairing.schema.json": pairing_doc,
    "schemas/ipc/ruzozar-access-devices/v1/access-devices.schema.json": access_devices_doc,
    "schemas/entries/client-connect/v3/command.schema.json":
        lambda: document("entries/client-connect/v3/command", None, ref(CC3_COMMANDS, "Command")),
    "schemas/entries/ruzozar-pairing/v1/command.schema.json":
        lambda: document("entries/ruzozar-pairing/v1/command", None, ref(PAIRING, "Command")),
    "schemas/entries/ruzozar-pairing/v1/reply.schema.json":
        lambda: document("entries/ruzozar-pairing/v1/reply", None, ref(PAIRING, "Reply")),
    "schemas/entries/ruzozar-pairing/v1/status.schema.json":
        lambda: document("entries/ruzozar-pairing/v1/status", None, ref(PAIRING, "Snapshot")),
    "schemas/entries/ruzozar-access-devices/v1/command.schema.json":
        lambda: document("entries/ruzozar-access-devices/v1/command", None, ref(ACCESS_DEVICES, "Command")),
    "schemas/entries/ruzozar-access-devices/v1/reply.schema.json":
        lambda: document("entries/ruzozar-access-devices/v1/reply", None, ref(ACCESS_DEVICES, "Reply")),
    "schemas/entries/ruzozar-access-devices/v1/status.schema.json":
        lambda: document("entries/ruzozar-access-devices/v1/status", None, ref(ACCESS_DEVICES, "Snapshot")),
}


def _family_files():
    """The v3 families' reply, event, prompt, envelope and delivery-frame documents: each refers
    to its definition in the family's commands document."""
    families = [("ipc/desktop-connect/v2", "entries/desktop-connect/v2", V2_COMMANDS),
                ("desktop-connect/v3", "entries/desktop-connect/v3", V3_COMMANDS),
                ("desktop-connect-ai/v3", "entries/desktop-connect-ai/v3", AI_COMMANDS),
                ("ipc/client-connect/v3", "entries/client-connect/v3", CC3_COMMANDS)]
    files = {}
    for family, entries, commands in families:
        v2 = commands == V2_COMMANDS  # the v2 delivery documents are written on their own
        for name, definition in (("events", "Event"), ("prompts", "Prompt"), ("c3", "DeliveryFrame"),
                                 ("envelope", "Envelope")):
            if v2 and name == "c3":
                continue
            files["schemas/%s/%s.schema.json" % (family, name)] = (
                lambda f=family, n=name, c=commands, d=definition: document("%s/%s" % (f, n), None, ref(c, d)))
        for name, definition in (("reply", "Reply"), ("event", "Event"), ("prompt", "Prompt"),
                                 ("envelope", "Envelope"), ("delivery-frame", "DeliveryFrame")):
            if v2 and name == "delivery-frame":
                continue
            files["schemas/%s/%s.schema.json" % (entries, name)] = (
                lambda e=entries, n=name, c=commands, d=definition: document("%s/%s" % (e, n), None, ref(c, d)))
    return files


FILES.update(_family_files())


# ---- The workspace profiles: Tavrin-B1 and windows-overlap of desktop-connect v3 and client-connect v3

WORKSPACE_TOPIC = "desktop.workspace"
# (profile, most topics a subscription may name, whether the certificate intent and the stream and
# link RDP drafts are admitted)
WORKSPACE_PROFILES = [("tavrin-b1", 10, False), ("windows-overlap", 11, True)]
WORKSPACE_COMMANDS = [
    ("sessions.arrange", "WorkspaceLayoutMutationRequest", "WorkspaceHistoricalReceipt"),
    ("sessions.dock", "WorkspaceLayoutMutationRequest", "WorkspaceHistoricalReceipt"),
    ("sessions.focus", "WorkspaceLayoutMutationRequest", "WorkspaceHistoricalReceipt"),
    ("chrome.regions", "WorkspaceMutationRequest", "WorkspaceHistoricalReceipt"),
    ("workspace.accept", "WorkspaceAcceptRequest", "WorkspaceHistoricalReceipt"),
    ("workspace.ack", "WorkspaceAckRequest", "WorkspaceControlReceipt"),
    ("workspace.withdraw", "WorkspaceLocalWithdrawalRequest", "WorkspaceLocalWithdrawalReceipt"),
    ("desktop.intent.prepare", "PrepareIntentRequest", "PrepareIntentResult"),
    ("desktop.subscribe", "WorkspaceSubscribeRequest", "SubscriptionResult"),
    ("desktop.resync", "SubscriptionRequest", "WorkspaceResyncResult"),
]
WORKSPACE_EVENTS = [("workspace.acceptance.offer", WORKSPACE_TOPIC, "WorkspaceOffer"),
                    ("workspace.acceptance.withdrawal", WORKSPACE_TOPIC, "WorkspaceWithdrawal")]
# The family documents a profile's records come from: (family folder, entries folder, commands
# document, the family's endpoints).
WORKSPACE_FAMILIES = [("desktop-connect/v3", "entries/desktop-connect/v3", "desktop-connect/v3", V3_COMMANDS),
                      ("ipc/client-connect/v3", "entries/client-connect/v3", "client-connect/v3", CC3_COMMANDS)]


def workspace_profile_doc(family, base, profile, topics, full):
    """One profile's commands document: the ten workspace commands, their replies, the two
    acceptance events and the signed deliveries, over the records of the family's document."""
    ctx, nonce = ("contextGeneration", GEN), ("requestNonce", ID)
    intents = V2_INTENTS + ([CERTIFICATE_INTENT] if full else [])
    defs = dict(COMMON)
    defs.update(v3_action_defs())
    if not full:
        # Without the stream and link drafts: the plain RDP draft, created or updated.
        plain = obj([("name", loc("ProfileName")), ("host", loc("Host")), ("port", loc("Port")), ("credentialId", ID)])
        defs["RdpProfileDraft"] = plain
        defs["SaveRdpProfileAction"] = one_of(
            obj([("mode", const("create")), ("expectedLibraryRevision", REV), ("draft", loc("RdpProfileDraft"))]),
            obj([("mode", const("update")), ("profileId", ID), ("expectedLibraryRevision", REV),
                 ("draft", loc("RdpProfileDraft"))]))
    for name in ("StreamProfileDraft", "PairedHostRdpDraft"):
        if not full:
            del defs[name]
    defs["PrepareIntentRequest"] = one_of(*[
        obj([ctx, ("requestedCommand", const(command)), ("action", loc(action)), nonce]) for command, action in intents])
    defs["SubscriptionRequest"] = obj([ctx, ("subscriptionId", ID), ("subscriptionGeneration", GEN), nonce])
    defs["WorkspaceSubscribeRequest"] = obj([ctx, ("topics", dict(array(enum(*(V3_TOPICS + [WORKSPACE_TOPIC])), topics,
                                                                        min_items=1, unique=True),
                                                                  contains=const(WORKSPACE_TOPIC))), nonce])
    # The records that live in the family's document.
    for name in ["PrepareIntentResult", "SubscriptionResult", "Snapshot", "DomainFailure", "SignedDelivery"] + [
            n for n in workspace_defs()]:
        defs[name] = ref(base, name)
    defs["WorkspaceResyncResult"] = obj([("subscriptionId", ID), ("subscriptionGeneration", GEN),
                                         ("snapshot", loc("Snapshot")),
                                         ("workspaceRetirement", loc("WorkspaceResyncRetirement"))],
                                        optional=("workspaceRetirement",))
    head = [("v", {"type": "integer", "const": 3}), ("messageType", const("command")), ("opId", ID)]
    defs["Command"] = one_of(*[obj(head + [("command", const(command)), ("request", loc(record))])
                               for command, record, _ in WORKSPACE_COMMANDS])
    defs["Reply"] = family_reply(3, {command: result for command, _, result in WORKSPACE_COMMANDS})
    defs["Event"] = family_event(3, WORKSPACE_EVENTS)
    endpoints = (V3_ENDPOINTS if base == V3_COMMANDS else CC3_ENDPOINTS) + ["desktopWorkspaceAcceptance"]
    defs["SignedDelivery"] = one_of(signed_delivery("host-to-web-reply", 262144, 349528, endpoints),
                                    signed_delivery("host-to-web-event", 65536, 87384, endpoints))
    defs["DeliveryFrame"] = array(loc("SignedDelivery"), 8)
    defs["Envelope"] = one_of(loc("Command"), loc("Event"))
    return document("%s/%s/commands" % (family, profile), defs, None,
                    "The %s workspace profile of %s: the ten workspace commands, their replies, the acceptance "
                    "events and the signed deliveries." % (profile, family))


def _workspace_files():
    files = {}
    for family, entries, product, base in WORKSPACE_FAMILIES:
        for profile, topics, full in WORKSPACE_PROFILES:
            commands = "%s/%s/commands" % (family, profile)
            files["schemas/%s/%s-commands.schema.json" % (family, profile)] = (
                lambda f=family, b=base, p=profile, t=topics, w=full: workspace_profile_doc(f, b, p, t, w))
            for name, definition in (("events", "Event"), ("c3", "DeliveryFrame")):
                files["schemas/%s/%s-%s.schema.json" % (family, profile, name)] = (
                    lambda f=family, p=profile, n=name, c=commands, d=definition:
                    document("%s/%s/%s" % (f, p, n), None, ref(c, d)))
            for name, definition in (("command", "Command"), ("reply", "Reply"), ("event", "Event"),
                                     ("envelope", "Envelope"), ("delivery-frame", "DeliveryFrame")):
                files["schemas/%s/%s-%s.schema.json" % (entries, profile, name)] = (
                    lambda e=entries, p=profile, n=name, c=commands, d=definition:
                    document("%s/%s/%s" % (e, p, n), None, ref(c, d)))
            top = "qualification" if profile == "tavrin-b1" else "product"
            files["schemas/%s/%s/%s/envelope.schema.json" % (top, profile, product)] = (
                lambda t=top, p=profile, pr=product, c=commands:
                document("%s/%s/%s/envelope" % (t, p, pr), None, ref(c, "Envelope")))
    return files


FILES.update(_workspace_files())


# The presentation surfaces: (first id, last id, kind, validator, protected, successor, subjects).
SURFACE_ROWS = [
    (1, 14, "manager", "manager", False, 1, [
        "start-up manager (locked or missing vault, no sessions)", "computers list and detail",
        "add-computer protocol menu", "add or edit computer modal", "delete-computer confirmation and conflicts",
        "delete-credential confirmation", "access-devices page", "tasks manager page", "delete-task confirmation",
        "account pages", "settings pages", "sync enable and migration choices",
        "empty, onboarding and recovery states of the manager", "generic dialog close and focus restore"]),
    (15, 20, "native-secret", "native", True, 1, [
        "native create-vault prompt", "native unlock prompt", "native password credential creation",
        "native VNC password creation", "native SSH key picker and passphrase",
        "managed native interaction errors and time-outs"]),
    (21, 23, "pairing", "pairing", True, 1, [
        "link pairing entry (host code, PIN, replacement host)", "pairing in progress and its failures",
        "paired-success review and credential attachment"]),
    (24, 24, "certificate", "certificate", True, 1, ["RDP or stream-link certificate decision before the first canvas"]),
    (25, 25, "protected", "refusal", True, 1, ["VNC certificate and SSH host-key decisions"]),
    (26, 28, "protected", "task", True, 1, [
        "AI safety or answer prompt over the manager", "the same over a committed session",
        "AI response refused, expired or aborted"]),
    (29, 30, "protected", "refusal", True, 1, [
        "protected map failures and concurrent prompts", "generic protected fallback after hidden or released owners"]),
    (31, 38, "session", "session", False, 31, [
        "session bar and tabs", "wide session navigation", "session tools and panels", "delete-task modal in a session",
        "AI run footer", "arranger menu", "tool and header hover disclosures",
        "empty, failed or disconnected canvas placeholder"]),
    (39, 39, "recovery", "refusal", True, 1, ["placement refusal and restore failure"]),
    (40, 43, "session", "session", False, 31, [
        "native connect, retry and disconnect errors", "managed mutation withdrawal and settlement",
        "route returns between session and manager", "toast or transient message over a native canvas"]),
    (44, 44, "manager", "manager", False, 1, ["manager owner invalidated or superseded"]),
    (45, 45, "recovery", "refusal", True, 1, [
        "manager renewal exhausted or missing owner, port, history, capture or commit"]),
    (46, 46, "manager", "manager", False, 1, ["manager acknowledgement observed after its initial 145-second deadline"]),
    (47, 48, "session", "session", False, 31, ["minimise, restore, maximise and resize",
                                                "window move, DPI or zoom change"]),
    (49, 49, "manager", "manager", False, 1, ["sign-in through the external browser"]),
    (50, 51, "recovery", "refusal", True, 1, ["native forwarding failures and custody refusals",
                                               "resync, delivery gaps and stale offers"]),
    (52, 53, "terminal", "terminal", False, 1, ["workspace binding or document retirement",
                                                 "window close and shutdown"]),
    (54, 54, "native-secret", "native", True, 1, ["terminal multi-line paste confirmation"]),
    (55, 55, "session", "session", False, 31, ["desktop lock, log-off and remote-control changes"]),
    (56, 56, "terminal", "terminal", False, 1, ["invalidated product document or start-up failure"]),
    (57, 61, "preview", "unsupported", False, 1, [
        "link connect factor entry", "add-review identities and targets", "host pairing manager",
        "host preview about and start or stop", "gallery and legacy screens"]),
]


def surfaces():
    out = []
    for first, last, kind, validator, protected, successor, subjects in SURFACE_ROWS:
        assert len(subjects) == last - first + 1, (first, last)
        for i, subject in zip(range(first, last + 1), subjects):
            out.append({"id": i, "name": subject, "kind": kind, "validator": validator, "protected": protected,
                        "reachable": kind != "preview", "successor": successor, "refusal": 45,
                        "terminal": kind == "terminal"})
    assert [s["id"] for s in out] == list(range(1, 62))
    return out


def encode(doc):
    return (json.dumps(doc, indent=2, ensure_ascii=True) + "\n").encode()


def main(contracts, surfaces_json=None):
    if surfaces_json:
        os.makedirs(os.path.dirname(surfaces_json), exist_ok=True)
        with open(surfaces_json, "wb") as fh:
            fh.write(encode(surfaces()))
    for rel, make in FILES.items():
        path = os.path.join(contracts, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as fh:
            fh.write(encode(make()))


if __name__ == "__main__":
    main(*sys.argv[1:])
