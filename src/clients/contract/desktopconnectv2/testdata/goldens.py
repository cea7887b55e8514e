#!/usr/bin/python3
"""Golden catalogue digests and signed-delivery messages, computed independently of the C++ code.

Written from the catalogue tables and framing rules alone, with hashlib and Debian's
python3-cryptography for Ed25519. Prints one "name value" line per golden; the tests read them.
"""
import hashlib
import struct
import sys

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives import serialization

# (low id, name, command, operation suffix)
ROWS = {
    0x01: ("DesktopBootstrap", "desktop.bootstrap", "bootstrap"),
    0x02: ("DesktopSnapshot", "desktop.snapshot", "snapshot"),
    0x03: ("DesktopSubscribe", "desktop.subscribe", "subscription"),
    0x04: ("DesktopResync", "desktop.resync", "subscription"),
    0x05: ("DesktopUnsubscribe", "desktop.unsubscribe", "subscription"),
    0x06: ("DesktopPrepareIntent", "desktop.intent.prepare", "intent-prepare"),
    0x07: ("DesktopReadDeliveries", "desktop.delivery.read", "delivery-read"),
    0x08: ("LibrarySnapshot", "library.snapshot", "library-read"),
    0x09: ("SaveSshProfile", "library.sshProfile.save", "library-write"),
    0x0A: ("ListCredentials", "credentials.list", "credential-read"),
    0x0B: ("RequestNativeInteraction", "native.interaction.request", "native-interaction"),
    0x0C: ("ListSessions", "sessions.list", "session-read"),
    0x0D: ("GetSession", "sessions.get", "session-read"),
    0x0E: ("ConnectSession", "sessions.connect", "session-connect"),
    0x0F: ("DisconnectSession", "sessions.disconnect", "session-disconnect"),
    0x10: ("RespondHostKey", "prompt.hostKey.respond", "host-key-response"),
    0x11: ("SaveVncProfile", "library.vncProfile.save", "library-write"),
    0x12: ("SaveRdpProfile", "library.rdpProfile.save", "library-write"),
    0x13: ("SetCanvasRect", "sessions.canvasRect", "canvas-layout"),
    0x14: ("RespondCertificate", "prompt.certificate.respond", "certificate-response"),
    0x15: ("DeleteProfile", "library.profile.delete", "library-write"),
    0x16: ("DeleteCredential", "credentials.delete", "credential-write"),
    0x17: ("RequestStreamSAS", "sessions.secureAttention", "secure-attention"),
    0x18: ("SetSessionAudio", "sessions.audio", "session-audio"),
    0x19: ("SendSessionKey", "sessions.key", "session-key"),
    0x20: ("AccountStatus", "account.status", "account-status"),
    0x21: ("AccountSignIn", "account.signIn", "account-signIn"),
    0x22: ("AccountSignOut", "account.signOut", "account-signOut"),
    0x24: ("SyncStatus", "sync.status", "sync-status"),
    0x25: ("SyncPage", "sync.page", "sync-page"),
    0x26: ("SyncPrepare", "sync.prepare", "sync-prepare"),
    0x27: ("SyncSettle", "sync.settle", "sync-settle"),
    0x28: ("SyncNow", "sync.now", "sync-now"),
    0x29: ("AccountDeleteStatus", "account.deleteStatus", "account-deleteStatus"),
}

V2_BASE = list(range(0x01, 0x11)) + [0x15, 0x16]
V2_VNC = list(range(0x01, 0x12)) + [0x15, 0x16]
V2_RDP_VNC = list(range(0x01, 0x14)) + [0x15, 0x16, 0x17]
V3_ORDER = list(range(0x01, 0x14)) + [0x15, 0x16, 0x19, 0x18, 0x17, 0x20, 0x21, 0x22,
                                      0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x14]
AI_TASKS = [
    (0xC3030030, "TasksList", "tasks.list", "ipc.desktop-connect-ai-v3.tasks-read"),
    (0xC3030031, "TasksSave", "tasks.save", "ipc.desktop-connect-ai-v3.tasks-write"),
    (0xC3030032, "TasksDelete", "tasks.delete", "ipc.desktop-connect-ai-v3.tasks-write"),
    (0xC3030033, "TasksExecute", "tasks.execute", "ipc.desktop-connect-ai-v3.tasks-execute"),
    (0xC3030034, "TasksCancel", "tasks.cancel", "ipc.desktop-connect-ai-v3.tasks-cancel"),
    (0xC3030035, "TasksRespond", "tasks.respond", "ipc.desktop-connect-ai-v3.tasks-respond"),
]


# Client-connect v3 membership as its table marks it, per low id, in the column order
# d-rdp, d-rdp-vnc, d-ssh, d-vnc, m-manager, m-rdp, m-rdp-vnc, m-vnc.
CC3_BASES = ["desktop-rdp-v3", "desktop-rdp-vnc-v3", "desktop-ssh-v3", "desktop-vnc-v3", "mobile-manager-v3",
             "mobile-rdp-v3", "mobile-rdp-vnc-v3", "mobile-vnc-v3"]
CC3_TABLE = {
    0x01: "xxxxxxxx", 0x02: "xxxxxxxx", 0x03: "xxxxxxxx", 0x04: "xxxxxxxx", 0x05: "xxxxxxxx", 0x06: "xxxxxxxx",
    0x07: "xxxxxxxx", 0x08: "xxxxxxxx", 0x09: "xxxxxxxx", 0x0A: "xxxxxxxx", 0x0B: "xxxxxxxx", 0x0C: "xxxxxxxx",
    0x0D: "xxxxxxxx", 0x0E: "xxxxxxxx", 0x0F: "xxxxxxxx", 0x10: "xxxx....", 0x11: "xxxxxxxx", 0x12: "xxxxxxxx",
    0x13: "xx...xx.", 0x14: "xx.x.xxx", 0x15: "xxxxxxxx", 0x16: "xxxxxxxx", 0x17: "xx...xx.",
}


def family(ids, prefix, ops):
    return [(prefix << 16 | low, ROWS[low][0], ROWS[low][1], ops + ROWS[low][2]) for low in ids]


def lp(text):
    b = text.encode("utf-8")
    return struct.pack(">I", len(b)) + b


def catalog_bytes(entries, version, suffix=""):
    out = b"KIV-DESKTOP-CONNECT-CATALOG" + b"\x00" + struct.pack(">H", version)
    for ident, name, command, operation in entries:
        out += struct.pack(">I", ident) + lp(name) + lp(command) + lp(operation)
    if suffix:
        out += lp(suffix)
    return out


def digest(entries, version, suffix=""):
    return hashlib.sha256(catalog_bytes(entries, version, suffix)).hexdigest()


def sorted_digest(entries, version, suffix=""):
    return digest(sorted(entries, key=lambda e: e[0]), version, suffix)


def signing_message(version, fields, payload):
    order = ["direction", "contextId", "processGeneration", "contextGeneration", "subscriptionGeneration",
             "endpoint", "topic", "topicSequence", "deliveryId", "command", "method", "requestNonce",
             "readNonce"]
    out = b"KIV-C3-SIGNED" + b"\x00" + struct.pack(">H", version)
    for name in order:
        out += lp(str(fields[name]))
    out += lp(hashlib.sha256(payload).hexdigest())
    out += struct.pack(">Q", len(payload)) + payload
    return out


def key_from_seed(seed):
    key = Ed25519PrivateKey.from_private_bytes(seed)
    public = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    return key, public


def main():
    v2 = lambda ids: family(ids, 0xC302, "ipc.desktop-connect-v2.")
    v3 = family(V3_ORDER, 0xC303, "ipc.desktop-connect-v3.")
    ai = v3 + AI_TASKS
    print("v2-base", digest(v2(V2_BASE), 2))
    print("v2-vnc", digest(v2(V2_VNC), 2))
    print("v2-rdp-vnc", digest(v2(V2_RDP_VNC), 2))
    print("v2-rdp-vnc-without-sas", digest(v2(V2_RDP_VNC)[:-1], 2))
    print("v2-empty", digest([], 2))
    print("v3-empty", digest([], 3))
    print("v3-qualification", digest(v3, 3))
    print("v3-sorted", sorted_digest(v3, 3))
    print("v3-as-version-2", digest(v3, 2))
    print("ai", sorted_digest(ai, 3))
    print("ai-suffix", sorted_digest(ai, 3, "ai"))
    print("ai-in-order", digest(ai, 3))

    for column, base in enumerate(CC3_BASES):
        ids = [low for low in sorted(CC3_TABLE) if CC3_TABLE[low][column] == "x"]
        entries = family(ids, 0xC303, "ipc.client-connect-v3.")
        print("cc3-ids-" + base, ",".join("%04x" % low for low in ids))
        print("cc3-digest-" + base, sorted_digest(entries, 3, base))
        ai = base[:-3] + "-ai-v3"
        print("cc3-digest-" + ai, sorted_digest(entries, 3, ai))
    print("cc3-digest-unknown", sorted_digest([], 3, "Desktop-rdp-v3"))

    # Signing: a reply and an event under fixed fields. The key is the first seed in a fixed
    # sequence whose public key begins with a zero byte; the reply's delivery id is the first in a
    # fixed sequence whose signature begins with a zero byte.
    i = 0
    while True:
        seed = hashlib.sha256(b"golden-seed-%d" % i).digest()
        key, public = key_from_seed(seed)
        if public[0] == 0:
            break
        i += 1
    print("seed", seed.hex())
    print("public-key", public.hex())
    payload = '{"ok":true,"text":"caf\u00e9"}'.encode("utf-8")
    print("payload", payload.hex())
    reply = {
        "direction": "host-to-web-reply", "contextId": "ctx-1", "processGeneration": 7,
        "contextGeneration": 3, "subscriptionGeneration": 1, "endpoint": "reply", "topic": "",
        "topicSequence": 0, "deliveryId": "", "command": "sessions.connect", "method": "ConnectSession",
        "requestNonce": "nonce-9", "readNonce": "nonce-9",
    }
    j = 0
    while True:
        reply["deliveryId"] = "delivery-%d" % j
        message = signing_message(2, reply, payload)
        signature = key.sign(message)
        if signature[0] == 0:
            break
        j += 1
    print("reply-delivery-id", reply["deliveryId"])
    print("reply-message", message.hex())
    print("reply-signature", signature.hex())
    # The client-connect v3 form frames the same fields with version 3.
    j = 0
    while True:
        reply["deliveryId"] = "v3-delivery-%d" % j
        message = signing_message(3, reply, payload)
        signature = key.sign(message)
        if signature[0] == 0:
            break
        j += 1
    print("v3-reply-delivery-id", reply["deliveryId"])
    print("v3-reply-message", message.hex())
    print("v3-reply-signature", signature.hex())
    print("v3-reply-as-version-2", signing_message(2, reply, payload).hex())
    event = {
        "direction": "host-to-web-event", "contextId": "ctx-1", "processGeneration": 7,
        "contextGeneration": 3, "subscriptionGeneration": 18446744073709551615,
        "endpoint": "desktopHostKeyPrompt", "topic": "desktop.prompts", "topicSequence": 42,
        "deliveryId": "event-1", "command": "", "method": "", "requestNonce": "", "readNonce": "read-2",
    }
    message = signing_message(2, event, payload)
    print("event-message", message.hex())
    print("event-signature", key.sign(message).hex())
    return 0


if __name__ == "__main__":
    sys.exit(main())
