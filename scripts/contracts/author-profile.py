#!/usr/bin/python3
"""Writes the contract documents of the profile and providers families and the predecessor set.

  author-profile.py CONTRACTS_ROOT PREDECESSOR_ROOT

The library records are described once here, with the helpers below (a three-state member that may
be null, a closed object, a union by a const member), and written as JSON Schema 2020-12 documents:
profile/v1/{common,settings,library,sync,vault}, profile/v1, profile/v2/stream, providers/* and the
entries connection-profile, library-snapshot, safe-library-snapshot and sync-blob. The predecessor
set is the same documents with the stream branches of the library and sync definitions in the
predecessor shape (schema version 1), and its manifest. Run it after changing a record's contract,
then `assemble.py manifest contracts`.
"""
import copy
import hashlib
import json
import os
import sys

BASE = "https://contracts.kiv.invalid/contracts/client/"
DIALECT = "https://json-schema.org/draft/2020-12/schema"


def ref(doc, name=None):
    return {"$ref": "/contracts/client/" + doc + ("#/$defs/" + name if name else "")}


def loc(name):
    return {"$ref": "#/$defs/" + name}


NULL = {"type": "null"}


def nullable(s):
    return {"anyOf": [s, NULL]}


def obj(members, required=(), **extra):
    """members: list of (key, schema). required: keys the contract requires."""
    o = {"type": "object", "properties": dict(members), "additionalProperties": False}
    if required:
        o["required"] = list(required)
    o.update(extra)
    return o


def text(**kw):
    return dict({"type": "string"}, **kw)


def enum(*values):
    return {"enum": list(values)}


def const(v):
    return {"const": v}


# Every integer of the records is a signed 64-bit integer: a contract integer is bounded to that
# range unless it gives a narrower one, so that the contract check refuses any integer a record
# cannot hold instead of passing a document the records then cannot read.
INT64_MIN = -(2 ** 63)
INT64_MAX = 2 ** 63 - 1


def integer(**kw):
    return dict({"type": "integer", "minimum": INT64_MIN, "maximum": INT64_MAX}, **kw)


def boolean():
    return {"type": "boolean"}


def local(s):
    return dict(s, **{"x-kiv-syncable": False})


def atomic(s):
    return dict(s, **{"x-kiv-merge": "atomic"})


def array(items, **kw):
    return dict({"type": "array", "items": items}, **kw)


def ts(s):
    """Three-state member that may be null (the default for three-state members)."""
    return nullable(s)


def block(members, required=()):
    """A settings block: members as (key, schema, nullable)."""
    return obj([(k, ts(s) if n else s) for k, s, n in members], required)


def document(id_path, defs, root=None, comment=None):
    d = {"$schema": DIALECT, "$id": BASE + id_path}
    if comment:
        d["$comment"] = comment
    if root:
        d.update(root)
    if defs:
        d["$defs"] = defs
    return d


# ---- common: scalars, credential references, targets and resources ---------------------------

COMMON = "profile/v1/common"
Id = ref(COMMON, "Id")
Timestamp = ref(COMMON, "Timestamp")
Color = ref(COMMON, "Color")
Port = ref(COMMON, "Port")
NonNegativeInt = ref(COMMON, "NonNegativeInt")
PositiveInt = ref(COMMON, "PositiveInt")
CredentialRef = ref(COMMON, "CredentialRef")
TagName = ref(COMMON, "TagName")

# No white space at either end, anything between (line breaks too). White space is Unicode's
# White_Space set, written as the characters themselves: RE2 and ECMAScript agree on a class of
# literal characters, not on an escape for them.
WHITE_SPACE = "\t\n\v\f\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000"
NO_EDGE_SPACE = "^[^%s]([\\s\\S]*[^%s])?$" % (WHITE_SPACE, WHITE_SPACE)

common_defs = {
    "Id": text(minLength=1, maxLength=255),
    "Timestamp": text(format="date-time",
                      pattern="^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z$"),
    "Color": text(pattern="^#[0-9A-Fa-f]{6}$"),
    "Integer": integer(),
    "SchemaVersion": const(1),
    "Port": integer(minimum=1, maximum=65535),
    "NonNegativeInt": integer(minimum=0),
    "PositiveInt": integer(minimum=1),
    "RevisionCounter": integer(minimum=0, maximum=9007199254740991,
                               **{"x-kiv-canonical-unsigned-integer": True}),
    "ProviderId": enum("rdp", "vnc", "ssh", "stream", "proxmox", "avd", "windows365"),
    "ProtocolTag": enum("rdp", "vnc", "stream", "ssh", "pve-api", "vnc-view"),
    "PromptPolicy": enum("always", "ifMissing", "never"),
    "CredentialKind": enum("password", "ssh-key", "api-token", "oauth-account", "prompt"),
    "TagName": text(minLength=1, maxLength=64, pattern=NO_EDGE_SPACE),
    "CredentialRef": dict(obj([("credentialId", Id)], ["credentialId"]),
                          **{"x-kiv-credential-ref": {"cardinality": "scalar"}}),
    "DirectTarget": obj([("kind", const("direct")), ("host", text(minLength=1)), ("port", Port)],
                        ["kind", "host", "port"]),
    "RuriIdentity": local({"type": "object", "properties": {
        "principal": text(minLength=1), "hostId": text(minLength=1),
        "incarnationRef": {}, "pairingRef": {}, "transport": {}}}),
    "ProxmoxVMResource": obj([("type", enum("qemu", "lxc")), ("node", text(minLength=1)),
                              ("vmid", NonNegativeInt)], ["type", "node", "vmid"]),
    "ProxmoxNodeResource": obj([("type", const("node")), ("node", text(minLength=1))], ["type", "node"]),
    "ProxmoxResource": {"oneOf": [loc("ProxmoxVMResource"), loc("ProxmoxNodeResource")]},
    "AvdResource": obj([("workspaceId", Id), ("resourceId", Id), ("kind", enum("desktop", "remoteApp")),
                        ("alias", text(minLength=1))], ["workspaceId", "resourceId", "kind", "alias"]),
    "Windows365Resource": obj([("cloudPcId", Id), ("kind", const("cloudPc"))], ["cloudPcId", "kind"]),
    "BrokerResource": {"oneOf": [loc("ProxmoxResource"), loc("AvdResource"), loc("Windows365Resource")]},
}


def ruri(tag, safe):
    members = [("kind", const("ruri")), ("deviceId", Id), ("tag", tag), ("lanFirst", ts(boolean()))]
    if not safe:
        members.append(("identity", loc("RuriIdentity")))
    return obj(members, ["kind", "deviceId", "tag"])


def broker_target(resource):
    return obj([("kind", const("broker")), ("brokerId", Id), ("resource", resource)],
               ["kind", "brokerId", "resource"])


common_defs["RuriTarget"] = ruri(ref(COMMON, "ProtocolTag"), False)
common_defs["SafeRuriTarget"] = ruri(ref(COMMON, "ProtocolTag"), True)
common_defs["BrokerTarget"] = broker_target(loc("BrokerResource"))
common_defs["Target"] = {"oneOf": [loc("DirectTarget"), loc("RuriTarget"), loc("BrokerTarget")]}
common_defs["SafeTarget"] = {"oneOf": [loc("DirectTarget"), loc("SafeRuriTarget"), loc("BrokerTarget")]}
# The targets a profile of each provider may hold.
for p in ("rdp", "vnc", "ssh", "stream"):
    for safe in (False, True):
        name = ("Safe" if safe else "") + "Target_" + p
        common_defs[name] = {"oneOf": [loc("DirectTarget"), ruri(const(p), safe)]}
for p, res in (("proxmox", "ProxmoxResource"), ("avd", "AvdResource"), ("windows365", "Windows365Resource")):
    common_defs["Target_" + p] = broker_target(loc(res))
common_defs["PveApiTarget"] = {"oneOf": [loc("DirectTarget"), ruri(const("pve-api"), False)]}
common_defs["SafePveApiTarget"] = {"oneOf": [loc("DirectTarget"), ruri(const("pve-api"), True)]}


def target_for(provider, safe):
    if provider in ("proxmox", "avd", "windows365"):
        return ref(COMMON, "Target_" + provider)
    return ref(COMMON, ("Safe" if safe else "") + "Target_" + provider)


# ---- providers: the protocol and provider blocks ----------------------------------------------

Integer = integer()
providers = {}

providers["rdp"] = {
    "GatewayCredential": dict({"oneOf": [
        obj([("mode", const("primary"))], ["mode"]),
        obj([("mode", const("credential")), ("credential", CredentialRef)], ["mode", "credential"])]},
        **{"x-kiv-merge": "discriminator-atomic"}),
    "GatewayBlock": block([
        ("mode", enum("none", "auto", "always"), True), ("host", text(), True),
        ("port", dict(Port, default=443), True),
        ("transport", enum("auto", "http", "rpc", "websocket", "arm"), True),
        ("bypassLocal", boolean(), True), ("credential", loc("GatewayCredential"), True)]),
    "DriveRedirect": obj([("path", text()), ("name", text())], ["path"]),
    "SerialRedirect": obj([("name", text()), ("path", text())], ["name", "path"]),
    "USBDevice": obj([("id", text())], ["id"]),
    "USBRedirect": obj([("enabled", boolean()), ("devices", atomic(array(loc("USBDevice"))))],
                       ["enabled", "devices"]),
    "RedirectBlock": block([
        ("drives", atomic(array(loc("DriveRedirect"))), True), ("printers", boolean(), True),
        ("smartcards", boolean(), True), ("usb", loc("USBRedirect"), True), ("camera", boolean(), True),
        ("serial", atomic(array(loc("SerialRedirect"))), True)]),
    "HyperVSettings": obj([("vmId", text(format="uuid"))], ["vmId"]),
    "SmartcardSettings": obj([("enabled", boolean())], ["enabled"]),
    "RemoteAppSettings": obj([("enabled", boolean()), ("program", text()), ("args", text()), ("workDir", text())],
                             ["enabled", "program", "args", "workDir"]),
    "ExperienceBlock": block([(k, boolean(), True) for k in (
        "wallpaper", "theming", "fullWindowDrag", "menuAnimations", "fontSmoothing", "desktopComposition")]),
    "TimeoutSettings": block([("connectMs", integer(minimum=1, default=15000), True),
                              ("tcpAckMs", integer(minimum=1), True)]),
    "AutoReconnectSettings": block([("enabled", dict(boolean(), default=True), True),
                                    ("maxRetries", integer(minimum=0, default=20), True)]),
}
rdp_members = [
    ("loadBalanceInfo", text()), ("hyperv", loc("HyperVSettings")), ("console", boolean()),
    ("security", enum("auto", "nla", "tls", "rdp", "rdstls", "aad")), ("legacyTls", boolean()),
    ("certPolicy", enum("prompt", "pinFirst", "ignore")), ("networkAutoDetect", boolean()),
    ("connectionType", enum("auto", "lan", "wan", "broadband", "modem")), ("domain", text()),
    ("restrictedAdmin", boolean()), ("remoteCredentialGuard", boolean()),
    ("smartcard", loc("SmartcardSettings")), ("remoteApp", loc("RemoteAppSettings")),
    ("gfx", boolean()), ("h264", boolean()), ("avc444", boolean()), ("remotefx", boolean()),
    ("gfxProgressive", boolean()), ("gfxThinClient", boolean()), ("gfxSmallCache", boolean()),
    ("hwDecode", enum("auto", "off")), ("experience", loc("ExperienceBlock")),
    ("timeouts", loc("TimeoutSettings")), ("autoReconnect", loc("AutoReconnectSettings")),
    ("logLevel", enum("trace", "debug", "info", "warn", "error"))]
providers["rdp"]["RdpSettings"] = block([(k, s, True) for k, s in rdp_members])

ENCODINGS = ["tight", "zrle", "hextile", "copyrect", "raw"]


def vnc_settings(safe):
    return block([
        ("encryption", enum("require", "allowUnencryptedFallback", "none"), True),
        ("tls", loc("VNCTLSSettings"), True),
        ("sshTunnel", loc("SafeVNCSshTunnel" if safe else "VNCSshTunnel"), True),
        ("timeouts", loc("TimeoutSettings"), True),
        ("authMethods", enum("auto", "vncauth", "vencrypt", "ard"), True),
        ("preferredEncodings", atomic(array(enum(*ENCODINGS), uniqueItems=True, default=ENCODINGS)), True),
        ("compression", integer(minimum=0, maximum=9), True),
        ("jpegQuality", {"anyOf": [integer(minimum=0, maximum=9), const("off")]}, True),
        ("colorDepth", enum("server", "24", "16", "8"), True),
        ("continuousUpdates", enum("auto", "off"), True), ("desktopResize", boolean(), True),
        ("viewOnly", boolean(), True), ("cursor", enum("local", "remote", "dot"), True),
        ("scrollAsWheel", boolean(), True), ("shared", boolean(), True)])


providers["vnc"] = {
    "VNCTLSSettings": obj([("mode", enum("anonymous", "x509")), ("certPolicy", enum("prompt", "pinFirst", "ignore"))],
                          ["mode", "certPolicy"]),
    "VNCSshTunnel": obj([("profileId", local(Id))], ["profileId"]),
    "SafeVNCSshTunnel": obj([]),
    "TimeoutSettings": block([("connectMs", integer(minimum=1, default=10000), True),
                              ("readMs", integer(minimum=1, default=30000), True)]),
    "VncSettings": vnc_settings(False),
    "SafeVncSettings": vnc_settings(True),
}

AUTH = ["publickey", "keyboard-interactive", "password"]


def forward(dynamic):
    if dynamic:
        return obj([("bind", text()), ("port", Port)], ["bind", "port"])
    return obj([("bind", text()), ("port", Port), ("host", text()), ("hostPort", Port)],
               ["bind", "port", "host", "hostPort"])


def ssh_settings(safe):
    m = [
        ("hostKeyPolicy", enum("prompt", "strict", "acceptNew")), ("knownHostsScope", enum("app", "openssh")),
        ("jumpHosts", atomic(array(Id))), ("proxyCommand", local(text())),
        ("keepalive", loc("KeepaliveSettings")), ("compression", boolean()), ("agent", loc("SSHAgentSettings")),
        ("certificates", atomic(dict(array(CredentialRef, uniqueItems=True),
                                     **{"x-kiv-credential-ref": {"cardinality": "ordered-array-item"}}))),
        ("authOrder", atomic(array(enum(*AUTH), uniqueItems=True, default=AUTH))),
        ("term", text(default="xterm-256color")),
        ("cols", {"anyOf": [integer(minimum=1), const("auto")], "default": "auto"}),
        ("rows", {"anyOf": [integer(minimum=1), const("auto")], "default": "auto"}),
        ("font", loc("SSHFont")), ("theme", text()), ("scrollback", integer(minimum=0, default=10000)),
        ("bell", enum("visual", "audio", "off")), ("cursorStyle", enum("block", "underline", "bar")),
        ("copyOnSelect", boolean()), ("pasteConfirmMultiline", boolean()), ("startupCommand", text()),
        ("shell", enum("default", "command")),
        ("localeEnv", local(dict({"type": "object", "propertyNames": {"pattern": "^(LANG|LC_[A-Z_]+)$"},
                                  "additionalProperties": text()}, **{"x-kiv-sensitive": True}))),
        ("local", atomic(array(loc("Forward")))), ("remote", atomic(array(loc("Forward")))),
        ("dynamic", atomic(array(loc("DynamicForward")))), ("x11", const("off")), ("sftp", loc("SFTPSettings"))]
    if safe:
        m = [(k, s) for k, s in m if k not in ("proxyCommand", "localeEnv")]
    return block([(k, s, True) for k, s in m])


providers["ssh"] = {
    "KeepaliveSettings": block([("intervalS", integer(minimum=0, default=30), True),
                                ("maxMissed", integer(minimum=0, default=3), True)]),
    "SSHAgentSettings": block([("use", dict(boolean(), default=True), True),
                               ("forward", dict(boolean(), default=False), True)]),
    "SSHFont": obj([("family", text()), ("size", {"type": "number", "exclusiveMinimum": 0})], ["family", "size"]),
    "SFTPSettings": obj([("enabled", dict(boolean(), default=True)), ("startDir", text())], ["enabled", "startDir"]),
    "Forward": forward(False),
    "DynamicForward": forward(True),
    "SshSettings": ssh_settings(False),
    "SafeSshSettings": ssh_settings(True),
}

providers["stream"] = {
    "StreamFocus": obj([("enabled", boolean()), ("zoomFactor", {"type": "number", "minimum": 1}),
                        ("follow", enum("caret", "window"))], ["enabled", "zoomFactor", "follow"]),
    "StreamGamepad": obj([("enabled", nullable(boolean())), ("profile", text())], ["enabled", "profile"]),
    "StreamBitrate": dict(obj([("mode", enum("auto", "cap")), ("maxKbps", integer(minimum=1))], ["mode"]),
                          **{"if": {"properties": {"mode": const("cap")}, "required": ["mode"]},
                             "then": {"required": ["maxKbps"]}}),
    "StreamFPS": obj([("target", enum(60, 30))], ["target"]),
    "KivStreamSettings": block([("focus", loc("StreamFocus"), True), ("gamepad", loc("StreamGamepad"), True),
                                ("viewOnly", boolean(), True), ("bitrate", loc("StreamBitrate"), True),
                                ("fps", loc("StreamFPS"), True)]),
}

ACTIONS = ["start", "shutdown", "stop", "reboot", "reset", "suspend", "resume"]


def spice(safe):
    m = [("handler", enum("remote-viewer", "custom")),
         ("customPath", local(nullable(text()))),
         ("proxyOverride", nullable(text())), ("fullscreen", boolean())]
    if safe:
        return obj([x for x in m if x[0] != "customPath"], ["handler", "proxyOverride", "fullscreen"])
    o = obj(m, ["handler", "customPath", "proxyOverride", "fullscreen"])
    o["if"] = {"properties": {"handler": const("custom")}, "required": ["handler"]}
    o["then"] = {"properties": {"customPath": text(minLength=1)}}
    return o


def proxmox_settings(safe):
    return block([
        ("consoleType", enum("auto", "novnc", "xterm", "serial:0", "serial:1", "serial:2", "serial:3", "spice"), True),
        ("spice", loc("SafeSpiceSettings" if safe else "SpiceSettings"), True),
        ("allowedActions", atomic(array(enum(*ACTIONS), uniqueItems=True)), True)])


providers["proxmox"] = {
    "SpiceSettings": spice(False),
    "SafeSpiceSettings": spice(True),
    "ProxmoxSettings": proxmox_settings(False),
    "SafeProxmoxSettings": proxmox_settings(True),
}

PROVIDER_FILES = {"rdp": "rdp", "vnc": "vnc", "ssh": "ssh", "stream": "stream", "proxmox": "proxmox"}


def prov(p, name):
    return ref("providers/v1/" + p, name)


# ---- settings: the shared blocks and the settings documents ------------------------------------

SETTINGS = "profile/v1/settings"
ALL = ["rdp", "vnc", "ssh", "stream", "proxmox", "avd", "windows365"]
BLOCK_PROVIDERS = {
    "display": ["rdp", "vnc", "stream", "proxmox", "avd", "windows365"], "input": ALL, "clipboard": ALL,
    "audio": ["rdp", "stream", "avd", "windows365"], "telemetry": ALL, "gateway": ["rdp"],
    "redirect": ["rdp", "stream", "avd", "windows365"], "rdp": ["rdp", "stream"], "vnc": ["vnc", "proxmox"],
    "ssh": ["ssh", "proxmox"], "kiv": ["stream"], "proxmox": ["proxmox"], "voice": ALL}
BLOCKS = list(BLOCK_PROVIDERS)


def display(safe):
    d = block([
        ("mode", enum("fit-window", "fixed", "dynamic", "fullscreen"), True), ("fixed", loc("FixedDisplay"), True),
        ("colorDepth", enum(8, 15, 16, 24, 32), True),
        ("scaling", enum("auto", "100", "125", "150", "200", "remote"), True), ("smartSizing", boolean(), True),
        ("monitors", loc("SafeMonitorSelection" if safe else "MonitorSelection"), True),
        ("startMonitor", text(), True), ("hiDpiPolicy", enum("scaleLocal", "scaleRemote"), True)])
    d["properties"]["colorDepth"]["anyOf"][0]["default"] = 32
    d["if"] = {"properties": {"mode": const("fixed")}, "required": ["mode"]}
    d["then"] = {"required": ["fixed"], "properties": {"fixed": loc("FixedDisplay")}}
    return d


settings_defs = {
    "FixedDisplay": obj([("w", integer(minimum=1)), ("h", integer(minimum=1))], ["w", "h"]),
    "MonitorSelection": obj([("mode", enum("single", "all", "selected")),
                             ("ids", local(atomic(array(text()))))], ["mode", "ids"]),
    "SafeMonitorSelection": obj([("mode", enum("single", "all", "selected"))], ["mode"]),
    "DisplayBlock": display(False),
    "SafeDisplayBlock": display(True),
    "MouseInput": block([("scrollInvert", boolean(), True), ("middleClickPaste", boolean(), True)]),
    "TouchInput": block([("enabled", boolean(), True), ("gestures", boolean(), True)]),
    "GamepadInput": block([("enabled", boolean(), True)]),
    "InputBlock": block([
        ("keyboardLayout", text(minLength=1), True), ("unicodeInput", boolean(), True),
        ("grabKeys", enum("whenFullscreen", "always", "never"), True), ("mouse", loc("MouseInput"), True),
        ("touch", loc("TouchInput"), True),
        ("gamepad", dict(loc("GamepadInput"), **{"x-kiv-providers": ["stream"]}), True)]),
    "ClipboardBlock": block([("enabled", boolean(), True), ("direction", enum("both", "toRemote", "toLocal"), True),
                             ("files", boolean(), True)]),
    "AudioBlock": block([("playback", enum("local", "remote", "off"), True), ("capture", enum("on", "off"), True)]),
    "TelemetryBlock": block([("qoe", enum("inherit", "on", "off"), True)]),
    "VoiceBlock": block([
        ("enabled", boolean(), True), ("language", text(), True), ("sttSampleRate", enum(16000, 24000), True),
        ("silenceTimeoutMs", integer(minimum=0), True), ("ttsEnabled", boolean(), True),
        ("ttsVoice", text(), True)]),
}


def block_schema(name, safe):
    own = {"display": "SafeDisplayBlock" if safe else "DisplayBlock", "input": "InputBlock",
           "clipboard": "ClipboardBlock", "audio": "AudioBlock", "telemetry": "TelemetryBlock",
           "voice": "VoiceBlock"}
    if name in own:
        return loc(own[name])
    return {"gateway": prov("rdp", "GatewayBlock"), "redirect": prov("rdp", "RedirectBlock"),
            "rdp": prov("rdp", "RdpSettings"),
            "vnc": prov("vnc", "SafeVncSettings" if safe else "VncSettings"),
            "ssh": prov("ssh", "SafeSshSettings" if safe else "SshSettings"),
            "kiv": prov("stream", "KivStreamSettings"),
            "proxmox": prov("proxmox", "SafeProxmoxSettings" if safe else "ProxmoxSettings")}[name]


def settings_doc(safe, blocks=BLOCKS):
    members = []
    for b in blocks:
        s = dict(block_schema(b, safe), **{"x-kiv-providers": BLOCK_PROVIDERS[b]})
        members.append((b, ts(s)))
    return obj(members)


settings_defs["SettingsDoc"] = settings_doc(False)
settings_defs["SafeSettingsDoc"] = settings_doc(True)

NO_GAMEPAD = {"properties": {"input": {"anyOf": [NULL, {"not": {"required": ["gamepad"]}}]}}}
EXCLUDED = {
    "rdp": ["vnc", "ssh", "kiv", "proxmox"],
    "vnc": ["audio", "gateway", "redirect", "rdp", "ssh", "kiv", "proxmox"],
    "ssh": ["display", "audio", "gateway", "redirect", "rdp", "vnc", "kiv", "proxmox"],
    "proxmox": ["audio", "gateway", "redirect", "rdp", "kiv"],
    "avd": ["gateway", "rdp", "vnc", "ssh", "kiv", "proxmox"],
    "windows365": ["gateway", "rdp", "vnc", "ssh", "kiv", "proxmox"],
    "stream1": ["gateway", "vnc", "ssh", "proxmox"],
}
CAPTURE_OFF = {"anyOf": [NULL, {"properties": {"capture": {"enum": ["off", None]}}}]}


def provider_settings(p, safe):
    """The settings document a profile of provider p may carry."""
    allowed = [b for b in BLOCKS if b not in EXCLUDED[p]]
    rules = [{"propertyNames": enum(*allowed)}]
    doc = "SafeSettingsDoc" if safe else "SettingsDoc"
    if p != "stream1":
        rules.append(NO_GAMEPAD)
    if p == "vnc":
        rules.append({"properties": {"clipboard": {"anyOf": [NULL, {"properties": {"files": {"enum": [False, None]}}}]}}})
    if p == "stream1":
        rules.append({"properties": {
            "rdp": {"anyOf": [NULL, {"properties": {
                "security": {"enum": ["nla", None]}, "gfx": {"enum": [True, None]},
                "h264": {"enum": [True, None]}, "avc444": {"enum": [True, None]}}}]},
            "audio": CAPTURE_OFF,
            "display": {"anyOf": [NULL, {"properties": {"monitors": {
                "anyOf": [NULL, {"properties": {"mode": const("single")}}]}}}]}}})
    return {"allOf": [loc(doc)] + rules}


for p in EXCLUDED:
    for safe in (False, True):
        settings_defs[("Safe" if safe else "") + "Settings_" + p] = provider_settings(p, safe)

# ---- profile/v2/stream: the second-generation stream profile -----------------------------------

STREAM2 = "profile/v2/stream"
STREAM_BLOCKS = ["display", "input", "clipboard", "audio", "telemetry", "redirect", "kiv", "voice"]


def stream2_settings(safe):
    doc = ref(SETTINGS, "SafeSettingsDoc" if safe else "SettingsDoc")
    return {"allOf": [doc, {"propertyNames": enum(*STREAM_BLOCKS)}, {"properties": {
        "audio": CAPTURE_OFF,
        "display": {"anyOf": [NULL, {"properties": {"monitors": {
            "anyOf": [NULL, {"properties": {"mode": const("single")}}]}}}]}}}]}


def session_block():
    return obj([
        ("reconnect", enum("auto", "ask", "off")), ("onClose", enum("ask", "closeTab", "keep")),
        ("reconnectAttempts", ts(integer(minimum=0, default=5))), ("reconnectBackoffMs", ts(integer(minimum=0))),
        ("keepAwake", ts(boolean())), ("autoConnectOnStart", ts(boolean())),
        ("idleDisconnectMin", ts(integer(minimum=0))), ("openIn", ts(enum("window", "tab", "pane")))],
        ["reconnect", "onClose"])


def profile(provider_const, version, target, settings, safe, stream2=False):
    m = [("id", Id), ("schemaVersion", const(version)), ("provider", provider_const),
         ("name", text(minLength=1, maxLength=256)), ("folderId", nullable(Id)),
         ("tags", array(TagName, uniqueItems=True)), ("favorite", boolean()), ("color", nullable(Color)),
         ("icon", nullable(text(minLength=1, maxLength=128))), ("notes", ts(text(maxLength=16384))),
         ("target", target), ("promptPolicy", ref(COMMON, "PromptPolicy")), ("templateId", nullable(Id)),
         ("settings", settings), ("session", ref("profile/v1/library", "SessionBlock")),
         ("automotive", ref("profile/v1/library", "AutomotiveBlock")),
         ("lastConnectedAt", nullable(Timestamp)), ("connectCount", NonNegativeInt), ("updatedAt", Timestamp),
         ("deleted", dict(boolean(), default=False))]
    if not safe:
        m.append(("securityPolicy", local({"type": "object"})))
    if stream2:
        m += [("credential_source", const("kiv-link-ephemeral-v1")), ("repair_required", boolean())]
    else:
        m.append(("credential", nullable(CredentialRef)))
    req = ["id", "schemaVersion", "provider", "name", "folderId", "tags", "favorite", "target", "promptPolicy",
           "templateId", "settings", "session", "automotive", "connectCount", "updatedAt"]
    if stream2:
        req.append("credential_source")
    return obj(m, req)


def template(provider_const, version, settings, stream2=False):
    m = [("id", Id), ("schemaVersion", const(version)), ("provider", provider_const),
         ("name", text(minLength=1, maxLength=256)), ("settings", settings), ("updatedAt", Timestamp),
         ("deleted", boolean())]
    if stream2:
        m += [("credential_source", const("kiv-link-ephemeral-v1")), ("repair_required", boolean())]
    else:
        m.append(("credential", nullable(CredentialRef)))
    req = ["id", "schemaVersion", "provider", "name", "settings", "updatedAt"]
    if stream2:
        req.append("credential_source")
    return obj(m, req)


stream2_defs = {
    "Settings": stream2_settings(False),
    "SafeSettings": stream2_settings(True),
    "ConnectionProfile": profile(const("stream"), 2, target_for("stream", False), loc("Settings"), False, True),
    "SafeConnectionProfile": profile(const("stream"), 2, target_for("stream", True), loc("SafeSettings"), True, True),
    "Template": template(const("stream"), 2, loc("Settings"), True),
    "SafeTemplate": template(const("stream"), 2, loc("SafeSettings"), True),
}

# ---- library: profiles, templates, folders, tags, favorites, overlays, brokers, snapshot ---------

LIBRARY = "profile/v1/library"
GENERIC = ["rdp", "vnc", "ssh", "proxmox", "avd", "windows365"]


def psettings(p, safe):
    return ref(SETTINGS, ("Safe" if safe else "") + "Settings_" + p)


def profile_union(kind, safe, predecessor):
    """kind: "profile" or "template". The stream branch of the current set refers to profile/v2/stream;
    the predecessor set holds the version-1 shape inline."""
    branches = []
    for p in GENERIC:
        if kind == "profile":
            branches.append(profile(const(p), 1, target_for(p, safe), psettings(p, safe), safe))
        else:
            branches.append(template(const(p), 1, psettings(p, safe)))
    if predecessor:
        if kind == "profile":
            branches.append(profile(const("stream"), 1, target_for("stream", safe), psettings("stream1", safe), safe))
        else:
            branches.append(template(const("stream"), 1, psettings("stream1", safe)))
    else:
        name = {("profile", False): "ConnectionProfile", ("profile", True): "SafeConnectionProfile",
                ("template", False): "Template", ("template", True): "SafeTemplate"}[(kind, safe)]
        branches.append(ref(STREAM2, name))
    return {"oneOf": branches}


def folder_defaults(safe, predecessor):
    doc = "SafeSettings_" if safe else "Settings_"
    m = []
    for p in ALL:
        if p == "stream":
            s = psettings("stream1", safe) if predecessor else ref(STREAM2, "SafeSettings" if safe else "Settings")
        else:
            s = ref(SETTINGS, doc + p)
        m.append((p, ts(s)))
    return obj(m)


def folder(safe):
    return obj([("id", Id), ("name", text(minLength=1)), ("parentId", nullable(Id)), ("sort", NonNegativeInt),
                ("defaults", loc("_SafeFolderDefaults" if safe else "FolderDefaults")),
                ("createdAt", Timestamp), ("updatedAt", Timestamp), ("deleted", boolean()),
                ("defaultCredential", nullable(CredentialRef))],
               ["id", "name", "parentId", "sort", "defaults", "createdAt", "updatedAt"])


def overlay(p, safe):
    return obj([("id", Id), ("schemaVersion", const(1)), ("provider", const(p)), ("brokerId", Id),
                ("folderKey", Id), ("mountFolderId", nullable(Id)), ("sort", NonNegativeInt),
                ("defaultCredential", nullable(CredentialRef)),
                ("defaults", obj([(p, nullable(ref(SETTINGS, ("SafeSettings_" if safe else "Settings_") + p)))])),
                ("updatedAt", Timestamp)],
               ["id", "schemaVersion", "provider", "brokerId", "folderKey", "defaults", "updatedAt"])


CLOUD = enum("public", "usgov", "china")


def broker(p, safe):
    endpoint = {"proxmox": "SafeProxmoxBrokerEndpoint" if safe else "ProxmoxBrokerEndpoint",
                "avd": "AvdBrokerEndpoint", "windows365": "Windows365BrokerEndpoint"}[p]
    creds = "ProxmoxCredentials" if p == "proxmox" else "CloudCredentials"
    m = [("id", Id), ("schemaVersion", const(1)), ("provider", const(p)), ("name", text()),
         ("endpoint", loc(endpoint))]
    if not safe:
        m.append(("cache", loc("BrokerDiscoveryCache")))
    m += [("updatedAt", Timestamp), ("deleted", boolean()), ("credentials", loc(creds))]
    req = [k for k, _ in m if k != "deleted"]
    return obj(m, req)


def proxmox_endpoint(safe):
    return obj([("apiUrl", text(format="uri", pattern="^https://")),
                ("certPolicy", enum("pinFirst", "ca", "prompt")),
                ("pinnedCertificateFingerprint", nullable(text())), ("realm", nullable(text())),
                ("target", ref(COMMON, "SafePveApiTarget" if safe else "PveApiTarget")),
                ("inventory", loc("ProxmoxInventorySettings"))],
               ["apiUrl", "certPolicy", "pinnedCertificateFingerprint", "realm", "target", "inventory"])


def inventory_item(p):
    if p == "proxmox":
        return dict(obj([
            ("id", Id), ("name", text()), ("type", enum("qemu", "lxc", "node")), ("node", text()),
            ("vmid", nullable(integer(minimum=0))), ("status", nullable(text())), ("template", nullable(boolean())),
            ("tags", array(text())), ("pool", nullable(text())), ("cpu", nullable({"type": "number", "minimum": 0})),
            ("mem", nullable({"type": "number", "minimum": 0})), ("uptime", nullable(integer(minimum=0))),
            ("haState", nullable(text())),
            ("availableConsoleTypes", array(enum("novnc", "xterm", "serial", "spice")))],
            ["id", "name", "type", "node", "vmid", "status", "template", "tags", "pool", "cpu", "mem", "uptime",
             "haState", "availableConsoleTypes"]),
            **{"if": {"properties": {"type": const("node")}, "required": ["type"]},
               "then": {"properties": {"vmid": NULL}}, "else": {"properties": {"vmid": integer(minimum=0)}}})
    if p == "avd":
        return obj([("id", Id), ("workspaceId", Id), ("resourceId", Id), ("name", text()), ("alias", text()),
                    ("kind", enum("desktop", "remoteApp")), ("available", boolean()), ("reason", nullable(text()))],
                   ["id", "workspaceId", "resourceId", "name", "alias", "kind", "available", "reason"])
    return obj([("id", Id), ("cloudPcId", Id), ("name", text()), ("deviceName", nullable(text())),
                ("available", boolean()), ("reason", nullable(text())),
                ("provisioningStatus", enum(
                    "notProvisioned", "provisioning", "provisioned", "inGracePeriod", "deprovisioning", "failed",
                    "provisionedWithWarnings", "resizing", "restoring", "pendingProvision", "unknownFutureValue",
                    "movingRegion", "resizePendingLicense", "modifyingSingleSignOn", "refreshPolicyConfiguration",
                    "preparing", None)),
                ("powerState", enum("running", "poweredOff", "unknown", None)),
                ("provisioningType", enum("dedicated", "shared", "unknownFutureValue", None))],
               ["id", "cloudPcId", "name", "deviceName", "available", "reason", "provisioningStatus", "powerState",
                "provisioningType"])


RES = {"proxmox": "ProxmoxResource", "avd": "AvdResource", "windows365": "Windows365Resource"}
PNAME = {"proxmox": "Proxmox", "avd": "AVD", "windows365": "Windows365"}


def library_defs(predecessor):
    d = {
        "SessionBlock": session_block(),
        "AutomotiveBlock": obj([("exposed", boolean()), ("allowedActions", array(text(), uniqueItems=True))],
                               ["exposed", "allowedActions"]),
        "ConnectionProfile": profile_union("profile", False, predecessor),
        "SafeConnectionProfile": profile_union("profile", True, predecessor),
        "Template": profile_union("template", False, predecessor),
        "_SafeTemplate": profile_union("template", True, predecessor),
        "FolderDefaults": folder_defaults(False, predecessor),
        "_SafeFolderDefaults": folder_defaults(True, predecessor),
        "Folder": folder(False),
        "_SafeFolder": folder(True),
        "Tag": obj([("name", TagName), ("color", nullable(Color)), ("updatedAt", Timestamp), ("deleted", boolean())],
                   ["name", "updatedAt"]),
        "Favorite": obj([("profileId", Id), ("sort", NonNegativeInt), ("updatedAt", Timestamp),
                         ("deleted", boolean())], ["profileId", "sort", "updatedAt"]),
        "ProviderFolderOverlay": {"oneOf": [loc(PNAME[p] + "ProviderFolderOverlay") for p in RES]},
        # The overlay as it leaves the device: its defaults are safe settings documents.
        "_SafeProviderFolderOverlay": {"oneOf": [loc("Safe" + PNAME[p] + "ProviderFolderOverlay") for p in RES]},
        "ProxmoxInventorySettings": obj([("cacheTtlMin", integer(minimum=1, default=5)),
                                         ("showTemplates", boolean()), ("showStopped", boolean()),
                                         ("groupBy", enum("node", "pool", "tag"))],
                                        ["cacheTtlMin", "showTemplates", "showStopped", "groupBy"]),
        "ProxmoxBrokerEndpoint": proxmox_endpoint(False),
        "SafeProxmoxBrokerEndpoint": proxmox_endpoint(True),
        "AvdBrokerEndpoint": obj([("feedUrl", nullable(text(format="uri"))), ("tenantId", nullable(text())),
                                  ("clientId", text(default="a85cf173-4192-42f8-81fa-777a763e6e2c")),
                                  ("cloud", CLOUD), ("feedRefreshMin", integer(minimum=1, default=60))],
                                 ["feedUrl", "tenantId", "clientId", "cloud", "feedRefreshMin"]),
        "Windows365BrokerEndpoint": obj([("tenantId", nullable(text())), ("clientId", text(format="uuid")),
                                         ("cloud", CLOUD), ("feedRefreshMin", integer(minimum=1, default=60))],
                                        ["tenantId", "clientId", "cloud", "feedRefreshMin"]),
        "ProxmoxCredentials": obj([("ticketCredential", nullable(CredentialRef)),
                                   ("tokenCredential", nullable(CredentialRef))],
                                  ["ticketCredential", "tokenCredential"]),
        "CloudCredentials": obj([("credential", nullable(CredentialRef))], ["credential"]),
        "BrokerSyncError": obj([("category", enum("auth", "network", "provider", "validation", "internal")),
                                ("code", text()), ("retryable", boolean())], ["category", "code", "retryable"]),
        "BrokerCacheSync": {"oneOf": [
            obj([("state", const("idle"))], ["state"]),
            obj([("state", const("syncing")), ("startedAt", Timestamp)], ["state", "startedAt"]),
            obj([("state", const("failed")), ("failedAt", Timestamp), ("error", loc("BrokerSyncError"))],
                ["state", "failedAt", "error"])]},
        "BrokerDiscoveryCache": local(obj([
            ("cachedAt", nullable(Timestamp)), ("lastSyncedAt", nullable(Timestamp)),
            ("sync", loc("BrokerCacheSync")), ("snapshot", nullable(loc("ProviderFolderSnapshot")))],
            ["cachedAt", "lastSyncedAt", "sync", "snapshot"])),
        "ProviderFolderSnapshot": {"oneOf": [loc(PNAME[p] + "ProviderFolderSnapshot") for p in RES]},
        "BrokerProfile": {"oneOf": [loc(PNAME[p] + "BrokerProfile") for p in RES]},
        "SafeBrokerProfile": {"oneOf": [loc("Safe" + PNAME[p] + "BrokerProfile") for p in RES]},
    }
    for p in RES:
        d[PNAME[p] + "ProviderFolderOverlay"] = overlay(p, False)
        d["Safe" + PNAME[p] + "ProviderFolderOverlay"] = overlay(p, True)
        d[PNAME[p] + "BrokerProfile"] = broker(p, False)
        d["Safe" + PNAME[p] + "BrokerProfile"] = broker(p, True)
        d[PNAME[p] + "InventoryItem"] = inventory_item(p)
        d[PNAME[p] + "BrokerTargetEntry"] = obj([("provider", const(p)), ("item", loc(PNAME[p] + "InventoryItem")),
                                                 ("target", ref(COMMON, "Target_" + p))],
                                                ["provider", "item", "target"])
        d[PNAME[p] + "ProviderFolderNode"] = obj([
            ("identity", obj([("provider", const(p)), ("brokerId", Id), ("folderKey", Id)],
                             ["provider", "brokerId", "folderKey"])),
            ("parentFolderKey", nullable(Id)), ("displayName", text(minLength=1)), ("sort", NonNegativeInt),
            ("targets", array(loc(PNAME[p] + "BrokerTargetEntry")))],
            ["identity", "parentFolderKey", "displayName", "sort", "targets"])
        d[PNAME[p] + "ProviderFolderSnapshot"] = obj([
            ("schemaVersion", const(1)), ("provider", const(p)), ("brokerId", Id), ("observedAt", Timestamp),
            ("folders", array(loc(PNAME[p] + "ProviderFolderNode")))],
            ["schemaVersion", "provider", "brokerId", "observedAt", "folders"])
    lists = ["profiles", "folders", "tags", "favorites", "templates", "providerFolderOverlays"]
    d["LibrarySnapshot"] = obj([("profiles", array(loc("ConnectionProfile"))), ("folders", array(loc("Folder"))),
                                ("tags", array(loc("Tag"))), ("favorites", array(loc("Favorite"))),
                                ("templates", array(loc("Template"))),
                                ("providerFolderOverlays", array(loc("ProviderFolderOverlay")))], lists)
    d["SafeLibrarySnapshot"] = obj([("profiles", array(loc("SafeConnectionProfile"))),
                                    ("folders", array(loc("_SafeFolder"))), ("tags", array(loc("Tag"))),
                                    ("favorites", array(loc("Favorite"))), ("templates", array(loc("_SafeTemplate"))),
                                    ("providerFolderOverlays", array(loc("_SafeProviderFolderOverlay")))], lists)
    return d


# ---- vault: credential metadata ----------------------------------------------------------------

vault_defs = {
    "CredentialMetadata": obj([("id", Id), ("name", text(minLength=1)), ("kind", ref(COMMON, "CredentialKind")),
                               ("username", text()), ("domain", text()), ("expiresAt", Timestamp),
                               ("createdAt", Timestamp), ("updatedAt", Timestamp)],
                              ["id", "name", "kind", "updatedAt"]),
}

# ---- sync: the sync records and the sync blob --------------------------------------------------

SYNC_TYPES = [("profile", "SyncConnectionProfile", "id"), ("folder", "SyncFolder", "id"),
              ("tag", "SyncTag", "name"), ("favorite", "SyncFavorite", "profileId"),
              ("template", "SyncTemplate", "id"), ("broker", "SyncBrokerProfile", "id"),
              ("credentialMetadata", "SyncCredentialMetadata", "id"),
              ("providerFolderOverlay", "SyncProviderFolderOverlay", "id")]


def sync_defs(predecessor):
    lib = "profile/v1/library"
    d = {
        "Revision": obj([("wallTime", Timestamp), ("counter", ref(COMMON, "RevisionCounter")), ("actorId", Id)],
                        ["wallTime", "counter", "actorId"]),
        "RestoreGrant": obj([("tombstoneRevision", loc("Revision")), ("grantId", Id)],
                            ["tombstoneRevision", "grantId"]),
        "SyncConnectionProfile": profile_union("profile", True, predecessor),
        "SyncTemplate": profile_union("template", True, predecessor),
        "SyncFolder": obj([("id", Id), ("name", text(minLength=1)), ("parentId", nullable(Id)),
                           ("sort", NonNegativeInt), ("defaults", ref(lib, "_SafeFolderDefaults")),
                           ("createdAt", Timestamp), ("updatedAt", Timestamp),
                           ("defaultCredential", nullable(CredentialRef))],
                          ["id", "name", "parentId", "sort", "defaults", "createdAt", "updatedAt"]),
        "SyncTag": obj([("name", TagName), ("color", nullable(Color)), ("updatedAt", Timestamp)],
                       ["name", "updatedAt"]),
        "SyncFavorite": obj([("profileId", Id), ("sort", NonNegativeInt), ("updatedAt", Timestamp)],
                            ["profileId", "sort", "updatedAt"]),
        "SyncBrokerProfile": ref(lib, "SafeBrokerProfile"),
        "SyncCredentialMetadata": ref("profile/v1/vault", "CredentialMetadata"),
        "SyncProviderFolderOverlay": ref(lib, "_SafeProviderFolderOverlay"),
    }
    branches = []
    for t, docname, ident in SYNC_TYPES:
        rid = text(minLength=1) if t == "tag" else Id
        branches.append(dict(obj([
            ("type", const(t)), ("id", rid), ("revision", loc("Revision")), ("deleted", boolean()),
            ("restore", loc("RestoreGrant")), ("doc", nullable(loc(docname)))],
            ["type", "id", "revision", "deleted", "doc"]), **{
            "if": {"properties": {"deleted": const(True)}, "required": ["deleted"]},
            "then": {"properties": {"doc": NULL}, "not": {"required": ["restore"]}},
            "else": {"properties": {"doc": loc(docname)}},
            "x-kiv-sync-record": {"owner": docname, "identity": ident, "revision": "revision"}}))
    d["SyncRecord"] = {"oneOf": branches}
    d["SyncBlobV1"] = dict(obj([("v", const(1)), ("generatedAt", Timestamp), ("deviceId", Id),
                                ("libraryVersion", NonNegativeInt),
                                ("records", dict(array(loc("SyncRecord")), **{"x-kiv-unique-by": ["type", "id"]}))],
                               ["v", "generatedAt", "deviceId", "libraryVersion", "records"]),
                           **{"x-kiv-account-scoped": True})
    return d


# ---- writing -----------------------------------------------------------------------------------

def documents(predecessor):
    docs = {
        "profile/v1/common": document("profile/v1/common", common_defs),
        "profile/v1/settings": document("profile/v1/settings", settings_defs),
        "profile/v1/library": document("profile/v1/library", library_defs(predecessor)),
        "profile/v1/sync": document("profile/v1/sync", sync_defs(predecessor)),
        "profile/v1/vault": document("profile/v1/vault", vault_defs),
        "entries/v1/connection-profile": document("entries/v1/connection-profile", None,
                                                  ref("profile/v1/library", "ConnectionProfile")),
        "entries/v1/library-snapshot": document("entries/v1/library-snapshot", None,
                                                ref("profile/v1/library", "LibrarySnapshot")),
        "entries/v1/safe-library-snapshot": document("entries/v1/safe-library-snapshot", None,
                                                     ref("profile/v1/library", "SafeLibrarySnapshot")),
        "entries/v1/sync-blob": document("entries/v1/sync-blob", None, ref("profile/v1/sync", "SyncBlobV1")),
    }
    for p, defs in providers.items():
        docs["providers/v1/" + p] = document("providers/v1/" + p, defs)
    return docs


CURRENT_FILES = {
    "profile/v1/common": "schemas/profile/v1/common.schema.json",
    "profile/v1/settings": "schemas/profile/v1/settings.schema.json",
    "profile/v1/library": "schemas/profile/v1/library.schema.json",
    "profile/v1/sync": "schemas/profile/v1/sync.schema.json",
    "profile/v1/vault": "schemas/profile/v1/vault.schema.json",
    "entries/v1/connection-profile": "schemas/entries/v1/connection-profile.schema.json",
    "entries/v1/library-snapshot": "schemas/entries/v1/library-snapshot.schema.json",
    "entries/v1/safe-library-snapshot": "schemas/entries/v1/safe-library-snapshot.schema.json",
    "entries/v1/sync-blob": "schemas/entries/v1/sync-blob.schema.json",
    "providers/v1/rdp": "schemas/providers/rdp.schema.json",
    "providers/v1/vnc": "schemas/providers/vnc.schema.json",
    "providers/v1/ssh": "schemas/providers/ssh.schema.json",
    "providers/v1/stream": "schemas/providers/stream.schema.json",
    "providers/v1/proxmox": "schemas/providers/proxmox.schema.json",
}


def encode(doc):
    return (json.dumps(doc, indent=2, ensure_ascii=False) + "\n").encode()


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as fh:
        fh.write(data)


def main(contracts, predecessor_root):
    current = documents(False)
    for i, path in CURRENT_FILES.items():
        write(os.path.join(contracts, path), encode(current[i]))
    write(os.path.join(contracts, "schemas/profile/v2/stream.schema.json"),
          encode(document(STREAM2, stream2_defs)))
    write(os.path.join(contracts, "schemas/profile/v1/profile_v1.schema.json"),
          encode(document("profile/v1", None, ref("profile/v1/library", "ConnectionProfile"),
                          "The connection profile of the first profile generation.")))
    for p in ("avd", "windows365"):
        endpoint = "AvdBrokerEndpoint" if p == "avd" else "Windows365BrokerEndpoint"
        defs = {"Resource": ref(COMMON, RES[p]), "Endpoint": ref(LIBRARY, endpoint),
                "InventoryItem": ref(LIBRARY, PNAME[p] + "InventoryItem"),
                "BrokerProfile": ref(LIBRARY, PNAME[p] + "BrokerProfile"),
                "ProviderFolderOverlay": ref(LIBRARY, PNAME[p] + "ProviderFolderOverlay")}
        write(os.path.join(contracts, "schemas/providers/%s.schema.json" % p),
              encode(document("providers/v1/" + p, defs)))

    old = documents(True)
    legacy = {"profile/v1/library": "library-legacy.schema.json", "profile/v1/sync": "sync-legacy.schema.json"}
    order = ["entries/v1/connection-profile", "entries/v1/library-snapshot", "entries/v1/safe-library-snapshot",
             "entries/v1/sync-blob", "profile/v1/common", "profile/v1/library", "profile/v1/settings",
             "profile/v1/sync", "profile/v1/vault", "providers/v1/proxmox", "providers/v1/rdp", "providers/v1/ssh",
             "providers/v1/stream", "providers/v1/vnc"]
    resources = []
    for i in order:
        if i in legacy:
            rel, data = legacy[i], encode(old[i])
        else:
            rel = "predecessor/" + CURRENT_FILES[i][len("schemas/"):]
            data = encode(current[i])
        write(os.path.join(predecessor_root, rel), data)
        resources.append({"id": i, "path": rel, "sha256": hashlib.sha256(data).hexdigest()})
    manifest = encode({"v": 1, "resources": resources})
    write(os.path.join(predecessor_root, "predecessor/manifest.json"), manifest)
    print(hashlib.sha256(manifest).hexdigest())


if __name__ == "__main__":
    main(*sys.argv[1:])
