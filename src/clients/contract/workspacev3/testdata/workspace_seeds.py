#!/usr/bin/python3
"""Writes workspace_seeds.json beside this file: documents of the two workspace profiles (commands,
replies, events, deliveries and envelopes of desktop-connect v3 and client-connect v3) and a
snapshot carrying a workspace projection, for the schema differential test.

Rows: {"entry", "document", "mutate", "expect"}: "mutate" asks the test to derive mutations from
the row, "expect" (when present) is the verdict the registry must give. Run it after changing a
row; the JSON is what the test reads.
"""
import copy
import json
import os

HERE = os.path.dirname(os.path.abspath(__file__))
ENTRIES = "/contracts/client/entries/"
PROFILES = [(family, profile) for family in ("desktop-connect/v3", "client-connect/v3")
            for profile in ("tavrin-b1", "windows-overlap")]

RECT = {"left": 0, "top": 0, "width": 640, "height": 480}
HEAD = {"admittedGeneration": 3, "committedGeneration": 2, "authorityRevision": 7}
LAYOUT = {"arrangement": "2x1", "focusedSessionId": "s-1", "devicePixelRatio": 1.5, "modal": False,
          "canvases": [{"sessionId": "s-1", "generation": 1, "kind": "native", "rect": RECT}],
          "regions": [{"id": "r-1", "kind": "hud", "rect": RECT}]}
SESSION = {"sessionId": "s-1", "generation": 1, "protocol": "rdp", "status": "connected", "selected": True,
           "eligible": True}
ALLOCATION = {"issuer": "canvas-coordinator", "resourceId": "12", "documentId": "doc-1", "documentEpoch": 1,
              "sessionId": "s-1", "generation": 1}
SURFACE = {"resourceId": "12", "issuer": "canvas-coordinator", "documentId": "doc-1", "documentEpoch": 1,
           "sessionId": "s-1", "generation": 1, "kind": "native-surface", "disposition": "active", "hidden": False,
           "inputReleased": False, "closed": False, "observerDetached": False, "complete": False}
LEASE = {"resourceId": "18446744073709551615", "issuer": "focus-arbiter", "documentId": "doc-1", "documentEpoch": 1,
         "sessionId": "s-1", "generation": 1, "kind": "lease", "disposition": "active", "custodyRevision": 2,
         "leaseState": "active", "tracked": True,
         "binding": {"status": "linked", "allocation": ALLOCATION, "allocationRevision": 1, "gateRevision": 1,
                     "gateState": "current"}, "complete": False}
HANDLE = {"resourceId": "9", "issuer": "session-manager", "documentId": "doc-1", "documentEpoch": 1,
          "sessionId": "s-1", "generation": 0, "kind": "session-handle", "disposition": "outgoing",
          "handleState": "retiring", "close": {"state": "pending", "operationId": "7"}, "done": {"state": "unknown"},
          "complete": False}
BOUNDARY = {"id": "b-1", "protectionCycle": 1, "visualRect": RECT, "inputRect": RECT}
CHROME = {"status": "known", "transientMode": "reserved", "maxVisibleNativePanes": 2, "chromeRevision": 1,
          "geometryEpoch": 1, "ownerEpoch": 1, "viewport": RECT,
          "regions": [{"id": "c-1", "kind": "edge-bar", "role": "reserved", "visualRect": RECT, "hitRect": RECT,
                       "allocation": ALLOCATION}],
          "protectedBoundary": BOUNDARY}
FINGERPRINT = {"documentId": "doc-1", "processGeneration": 1, "contextGeneration": 5, "rendererIntent": 3,
               "protectionCycle": 0, "route": "session", "foreground": True, "protected": False,
               "nativePresentation": {"revision": 1, "route": "session", "foreground": True, "protected": False,
                                      "protectionCycle": 0},
               "head": HEAD, "sessionRevision": 4, "sessions": [SESSION], "geometryEpoch": 2, "backingScale": 1.5,
               "cssToPointRatio": 1, "chrome": CHROME, "layout": LAYOUT, "owned": [SURFACE]}
INTENT = {"rendererIntent": 3, "protectionCycle": 0, "route": "session", "foreground": True, "protected": False,
          "layoutGeneration": 2, "expected": HEAD, "nativeGeometryRevision": 1, "backingScale": 1.5,
          "cssToPointRatio": 1, "layout": LAYOUT}
PROTECTED = {"kind": "protected-chrome", "protectionCycle": 1, "expected": HEAD, "geometryEpoch": 1, "chromeRevision": 1,
             "boundary": BOUNDARY}
PROOF = {"state": "visible-input-paused", "documentId": "doc-1", "contextGeneration": 5, "protectionCycle": 1,
         "ownerEpoch": 1, "geometryEpoch": 1, "chromeRevision": 1, "expected": HEAD, "proofId": "p-1",
         "owned": [{"allocation": dict(ALLOCATION, kind="native-surface"), "inputReleased": True,
                    "inputExcluded": True, "releaseOperationId": "3", "hidden": False, "closed": False}]}
ACKS = {
    "offer": {"kind": "offer", "offerId": "o-1", "appliedSequence": 1, "rendererIntent": 3, "outcome": "accepted"},
    "withdrawal": {"kind": "withdrawal", "withdrawalId": "w-1", "appliedSequence": 0},
    "chrome-protection": {"proofId": "p-1", "protectionCycle": 1, "ownerEpoch": 1, "geometryEpoch": 1,
                          "chromeRevision": 1, "expected": HEAD, "screenCommitId": "sc-1",
                          "kind": "chrome-protection", "appliedSequence": 2},
}
SNAPSHOT_CAPTURED = {
    "chromeEvidence": CHROME, "historical": True, "state": "captured", "contextGeneration": 5, "rendererIntentFloor": 2,
    "head": HEAD, "sessionRevision": 4, "sessions": [SESSION], "owned": [SURFACE, LEASE, HANDLE],
    "ownerCoverage": {"status": "complete", "revision": 1},
    "presentationEvidence": {"status": "known", "revision": 1, "route": "session", "foreground": True,
                             "protected": False, "protectionCycle": 0},
    "geometryEvidence": {"status": "known", "revision": 1, "backingScale": 2, "cssToPointRatio": 1},
    "preparationGeometry": {"status": "unknown", "revision": 0, "reasonCode": "not-initialized"},
    "layout": LAYOUT,
    "placementEvidence": {"status": "known", "revision": 1, "geometryEpoch": 2, "frameRevision": 1,
                          "mappingRevision": 1},
    "admittedRendererPresentation": {"rendererIntent": 3, "protectionCycle": 0, "route": "session",
                                     "foreground": True, "protected": False},
    "completeJoin": True}
SNAPSHOT_EMPTY = {
    "historical": True, "state": "uninitialised", "contextGeneration": 1, "rendererIntentFloor": 0,
    "head": {"admittedGeneration": 0, "committedGeneration": 0, "authorityRevision": 0}, "sessionRevision": 0,
    "sessions": [], "owned": [], "ownerCoverage": {"status": "incomplete", "revision": 0, "reasonCode": "not-initialized"},
    "presentationEvidence": {"status": "unknown", "revision": 0, "reasonCode": "source-unavailable"},
    "geometryEvidence": {"status": "unknown", "revision": 0, "reasonCode": "measurement-failed"},
    "preparationGeometry": {"status": "unknown", "revision": 0, "reasonCode": "not-initialized"}}


def command(name, request):
    return {"v": 3, "messageType": "command", "opId": "op-1", "command": name, "request": request}


def reply(name, method, result, ok=True):
    return {"v": 3, "messageType": "reply", "reply": name + ".reply", "command": name, "method": method,
            "requestNonce": "n-1", "ok": ok, "result": result}


def event(name, data):
    return {"v": 3, "messageType": "event", "topic": "desktop.workspace", "seq": 4, "event": name, "data": data}


def mutation(action):
    return {"contextGeneration": 5, "intentRef": "i-1", "action": action, "requestNonce": "n-1"}


def with_path(doc, path, value):
    """A copy of doc with the member at path (a list of keys and indexes) set, or removed when value
    is DELETE."""
    out = copy.deepcopy(doc)
    node = out
    for key in path[:-1]:
        node = node[key]
    if value is DELETE:
        del node[path[-1]]
    else:
        node[path[-1]] = value
    return out


DELETE = object()


def rows():
    out = []

    def add(entry, doc, mutate=False, expect=None):
        row = {"entry": ENTRIES + entry, "document": doc, "mutate": mutate}
        if expect is not None:
            row["expect"] = expect
        out.append(row)

    arrange = command("sessions.arrange", mutation({"workspaceIntent": INTENT}))
    regions = command("chrome.regions", mutation({"protectedChrome": PROTECTED}))
    accept = command("workspace.accept", mutation({"workspaceAcceptance": {"rendererIntent": 3, "protectionCycle": 0,
                                                                           "expected": HEAD,
                                                                           "fingerprint": FINGERPRINT}}))
    withdraw = command("workspace.withdraw", {"contextGeneration": 5, "requestNonce": "n-1", "retireThroughIntent": 3,
                                              "appliedSequence": 2, "controlGeneration": 1})
    subscribe = command("desktop.subscribe", {"contextGeneration": 5, "topics": ["desktop.sessions", "desktop.workspace"],
                                              "requestNonce": "n-1"})
    resync = command("desktop.resync", {"contextGeneration": 5, "subscriptionId": "sub-1", "subscriptionGeneration": 1,
                                        "requestNonce": "n-1"})
    prepare = command("desktop.intent.prepare", {"contextGeneration": 5, "requestedCommand": "sessions.disconnect",
                                                 "action": {"sessionId": "s-1", "generation": 1}, "requestNonce": "n-1"})
    certificate = command("desktop.intent.prepare", {
        "contextGeneration": 5, "requestedCommand": "prompt.certificate.respond",
        "action": {"promptId": "p-1", "sessionId": "s-1", "generation": 1, "attemptId": "a-1", "protocol": "rdp",
                   "decision": "pin"}, "requestNonce": "n-1"})
    receipt = {"chromeProtection": {"state": "protected-ready", "protectionCycle": 1, "proof": PROOF},
               "requestNonce": "n-1", "outcome": "committed", "head": HEAD, "historical": True}
    control = {"requestNonce": "n-1", "applied": True, "appliedSequence": 1, "offerId": "o-1", "outcome": "accepted",
               "retiredThroughIntent": 0, "controlGeneration": 1}
    local = {"contextGeneration": 5, "requestNonce": "n-1", "retiredThroughIntent": 3, "appliedSequence": 2,
             "controlGeneration": 1, "receiptId": "rc-1"}
    offer = event("workspace.acceptance.offer", {
        "offerId": "o-1", "documentId": "doc-1", "processGeneration": 1, "contextGeneration": 5, "laneSequence": 1,
        "rendererIntent": 3, "protectionCycle": 0, "head": HEAD, "fingerprint": FINGERPRINT, "sessionRevision": 4,
        "sessions": [SESSION], "owned": [SURFACE, LEASE]})
    withdrawal = event("workspace.acceptance.withdrawal", {
        "withdrawalId": "w-1", "documentId": "doc-1", "contextGeneration": 5, "laneSequence": 2,
        "coveredOfferWatermark": 1, "reason": "resync"})

    first = True
    for family, profile in PROFILES:
        at = "%s/%s/" % (family, profile)
        # Every command, reply and event at each profile; mutations at the first profile only.
        for doc in (arrange, regions, accept, withdraw, subscribe, resync, prepare):
            add(at + "command", doc, mutate=first and doc is not accept)
        add(at + "command", command("sessions.dock", mutation({"workspaceIntent": INTENT})))
        add(at + "command", command("sessions.focus", mutation({"workspaceIntent": INTENT})))
        for kind, ack in ACKS.items():
            add(at + "command", command("workspace.ack", {"contextGeneration": 5, "requestNonce": "n-1", "ack": ack}),
                mutate=first)
        add(at + "command", certificate, expect=profile == "windows-overlap")
        add(at + "reply", reply("sessions.arrange", "ArrangeSessions", receipt), mutate=first)
        add(at + "reply", reply("workspace.ack", "AckWorkspace", control), mutate=first)
        add(at + "reply", reply("workspace.withdraw", "WithdrawWorkspace", local), mutate=first)
        add(at + "reply", reply("chrome.regions", "ChromeRegions", {"class": "validation", "code": "STALE", "retryable": False}, ok=False))
        add(at + "event", offer, mutate=first)
        add(at + "event", withdrawal, mutate=first)
        add(at + "envelope", withdrawal)
        add(at + "envelope", regions)
        # A command whose request is the other workspace command's.
        add(at + "command", command("sessions.focus", mutation({"protectedChrome": PROTECTED})), expect=False)
        add(at + "command", with_path(subscribe, ["request", "topics"], ["desktop.sessions"]), expect=False)
        add(at + "command", command("sessions.connect", {"contextGeneration": 5, "requestNonce": "n-1"}), expect=False)
        first = False

    # The bounds of the records, through the first profile's command and event entries.
    at = "desktop-connect/v3/tavrin-b1/"
    intent = ["request", "action", "workspaceIntent"]
    edges = [
        (arrange, intent + ["layout", "canvases", 0, "rect", "width"], 0.000001, True),
        (arrange, intent + ["layout", "canvases", 0, "rect", "width"], 0, False),
        (arrange, intent + ["layout", "canvases", 0, "rect", "left"], 16384, True),
        (arrange, intent + ["layout", "canvases", 0, "rect", "left"], -1, False),
        (arrange, intent + ["layout", "devicePixelRatio"], 8, True),
        (arrange, intent + ["layout", "devicePixelRatio"], 0, False),
        (arrange, intent + ["layout", "canvases"], [LAYOUT["canvases"][0]] * 4, True),
        (arrange, intent + ["layout", "canvases"], [LAYOUT["canvases"][0]] * 5, False),
        (arrange, intent + ["layout", "regions"], [LAYOUT["regions"][0]] * 32, True),
        (arrange, intent + ["layout", "regions"], [LAYOUT["regions"][0]] * 33, False),
        (arrange, intent + ["layout", "focusedSessionId"], "", False),
        (arrange, intent + ["layout", "focusedSessionId"], "f" * 256, True),
        (arrange, intent + ["layout", "focusedSessionId"], "f" * 257, False),
        (arrange, intent + ["layout", "focusedSessionId"], DELETE, True),
        (arrange, intent + ["layoutGeneration"], 9007199254740991, True),
        (arrange, intent + ["layoutGeneration"], 9007199254740992, False),
        (arrange, intent + ["layoutGeneration"], 0, False),
        (arrange, intent + ["protectionCycle"], 0, True),
        (arrange, ["request", "action"], {"workspaceIntent": INTENT, "protectedChrome": PROTECTED}, False),
        (regions, ["request", "action", "protectedChrome", "protectionCycle"], 0, False),
        (accept, ["request", "action", "workspaceAcceptance", "fingerprint", "owned"], [SURFACE] * 256, True),
        (accept, ["request", "action", "workspaceAcceptance", "fingerprint", "owned"], [SURFACE] * 257, False),
        (accept, ["request", "action", "workspaceAcceptance", "fingerprint", "sessions"], [SESSION] * 64, True),
        (accept, ["request", "action", "workspaceAcceptance", "fingerprint", "sessions"], [SESSION] * 65, False),
        (accept, ["request", "action", "workspaceAcceptance", "fingerprint", "chrome"], DELETE, True),
        (accept, ["request", "action", "workspaceAcceptance", "fingerprint", "chrome"],
         {"status": "unsupported", "reasonCode": "no-overlay"}, True),
        (accept, ["request", "action", "workspaceAcceptance", "fingerprint", "chrome", "maxVisibleNativePanes"], 5,
         False),
        (accept, ["request", "action", "workspaceAcceptance", "fingerprint", "chrome", "regions", 0, "kind"], "prompt",
         False),
    ]
    for owned_id, ok in (("1", True), ("18446744073709551615", True), ("18446744073709551616", False),
                         ("99999999999999999999", False), ("012", False), ("0", False), ("9" * 19, True)):
        edges.append((accept, ["request", "action", "workspaceAcceptance", "fingerprint", "owned", 0, "resourceId"],
                      owned_id, ok))
    for doc, path, value, ok in edges:
        add(at + "command", with_path(doc, path, value), expect=ok)
    ack = lambda a: command("workspace.ack", {"contextGeneration": 5, "requestNonce": "n-1", "ack": a})
    add(at + "command", ack(dict(ACKS["withdrawal"], rendererIntent=3)), expect=False)
    add(at + "command", ack(dict(ACKS["offer"], outcome="withdrawn")), expect=False)
    add(at + "command", ack(with_path(ACKS["chrome-protection"], ["screenCommitId"], DELETE)), expect=False)

    # The snapshot's projection, at the v3 families' reply entries.
    base = json.load(open(os.path.join(HERE, "../../desktopconnectv3/testdata/state_seeds.json")))[0]["document"]
    for projection, ok in ((SNAPSHOT_CAPTURED, True), (SNAPSHOT_EMPTY, True),
                           (dict(SNAPSHOT_EMPTY, layout=LAYOUT), False), (dict(SNAPSHOT_EMPTY, historical=False), False),
                           (with_path(SNAPSHOT_CAPTURED, ["layout", "focusedSessionId"], ""), False),
                           ({"anything": True}, False)):
        for family in ("desktop-connect/v3", "client-connect/v3", "desktop-connect-ai/v3"):
            add(family + "/reply", with_path(base, ["result", "snapshot", "workspaceProjection"], projection), expect=ok)
    # The resync retirement at the profiles' reply entries.
    resync_reply = with_path(base, ["reply"], "desktop.resync.reply")
    resync_reply = with_path(resync_reply, ["command"], "desktop.resync")
    retired = with_path(resync_reply, ["result", "workspaceRetirement"],
                        {"retiredThroughIntent": 3, "controlGeneration": 1, "receiptId": "rc-1"})
    add(at + "reply", retired, expect=True)
    add(at + "reply", with_path(retired, ["result", "workspaceRetirement", "controlGeneration"], 0), expect=False)
    return out


if __name__ == "__main__":
    with open(os.path.join(HERE, "workspace_seeds.json"), "w") as fh:
        fh.write("[\n" + ",\n".join(json.dumps(row, separators=(",", ":")) for row in rows()) + "\n]\n")
