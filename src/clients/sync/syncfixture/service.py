#!/usr/bin/python3
"""A stand-in of the library sync service for the tests, on loopback over TLS.

It keeps real state across requests: one head per account (ETag, generation, blob), the
actors of each account with their public keys, credential epochs and revocation, receipts of
accepted mutations and the request ids already used. Every request's proof is checked with
libsodium (python3-nacl) over the same lines the client signs.

The test steers hostile answers through a script file: {"id": n, "modes": [...]}. Whenever the
id changes the modes are queued afresh, and each request takes the next one:
  "redirect"          302 to another path
  "truncated"         a 200 whose body stops short of its Content-Length
  "huge"              a 200 carrying 64 MiB
  "stall"             no answer at all for 5 s
  "wrong_generation"  a push answered 204 with a generation below its base
  "wrong_attempt"     the attempt id echoed wrong
  "fail:CODE:STATUS"  a failure document with that code and status
  "bare_304"          a 304 answer to whatever was asked
The config file (JSON) names the audience, the accounts by bearer token and the actors.

As the policy it announces ("record-lww-v2") says, a push is merged into the head record by
record, the last writer winning (merge_records); a push that changes nothing of what it sent
stores its body as it came.

Replay mode (config "replay": true) is for the benchmark that sends the client's own bodies from
another HTTP client: the bearer token still names the account, but no proof is checked, and
POST /fixture/checkpoint keeps the current heads, POST /fixture/reset puts them back and forgets
the request ids and receipts since, so that every run meets the same state.
"""

import argparse
import base64
import hashlib
import json
import os
import socketserver
import ssl
import sys
import threading
import time
from datetime import datetime, timezone
from http.server import BaseHTTPRequestHandler, HTTPServer

import nacl.exceptions
import nacl.signing

BASE = "/billing/sync/v1"
POLICY = "record-lww-v2"
FAILURE_STATUS = {
    "AUTH_REQUIRED": 401, "PROOF_INVALID": 401, "ACTOR_REVOKED": 403, "BASE_STALE": 412,
    "MERGE_CONFLICT": 409, "REQUEST_ID_REUSE": 409, "INVALID_DOCUMENT": 400, "INVALID_REQUEST": 400,
    "BODY_TOO_LARGE": 413, "PRECONDITION_REQUIRED": 428, "AUTHORITY_UNAVAILABLE": 503, "NOT_FOUND": 404,
    "RECEIPT_UNKNOWN": 404, "STALE_ATTEMPT": 401, "ACTOR_MISMATCH": 400,
}


def service_id():
    return base64.urlsafe_b64encode(os.urandom(16)).rstrip(b"=").decode()


def revision_key(record):
    """The revision order: wall time as text, then counter, then actor id."""
    rev = record.get("revision") or {}
    return (str(rev.get("wallTime", "")).encode(), int(rev.get("counter", 0)), str(rev.get("actorId", "")).encode())


def merge_records(stored, pushed):
    """Merges a pushed library into the stored one record by record, the last writer winning.

    Each record is known by its type and id. Of two versions the one with the newer revision
    stays; a credential metadata tombstone beats a live version whatever the revisions; on equal
    revisions the pushed version stays. A stored record the push does not name stays as it is.
    The merged records: the pushed ones in their order (each the winning version), then the
    stored ones the push did not name. Also tells whether every pushed version won and nothing
    else stayed, when the pushed body is the head as it was sent.
    """
    def key(r):
        return (r.get("type"), r.get("id"))
    kept = {key(r): r for r in stored}
    merged, whole = [], True
    for r in pushed:
        old = kept.pop(key(r), None)
        winner = r
        if old is not None:
            if r.get("type") == "credentialMetadata" and bool(old.get("deleted")) != bool(r.get("deleted")):
                winner = old if old.get("deleted") else r
            elif revision_key(old) > revision_key(r):
                winner = old
        whole = whole and winner is r
        merged.append(winner)
    rest = [r for r in stored if key(r) in kept]
    return merged + rest, whole and not rest


def timestamp(t):
    d = datetime.fromtimestamp(t, tz=timezone.utc)
    return d.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (d.microsecond // 1000)


class State:
    def __init__(self, config, script_path):
        self.lock = threading.Lock()
        self.config = config
        self.script_path = script_path
        self.script_id = None
        self.modes = []
        self.heads = {}  # account -> {"etag", "generation", "blob"}
        self.requests = {}  # (account, request id) -> body digest
        self.receipts = {}
        self.conflicts = {}  # (account, conflict id) -> True while open
        self.checkpoint = None  # replay mode: the heads to reset to

    def save_checkpoint(self):
        with self.lock:
            self.checkpoint = {a: dict(h) for a, h in self.heads.items()}

    def reset(self):
        with self.lock:
            if self.checkpoint is None:
                return False
            self.heads = {a: dict(h) for a, h in self.checkpoint.items()}
            self.requests = {}
            self.receipts = {}
            self.conflicts = {}
            return True

    def head(self, account):
        if account not in self.heads:
            self.heads[account] = {"etag": '"%s"' % service_id(), "generation": 0, "blob": None}
        return self.heads[account]

    def next_mode(self):
        try:
            with open(self.script_path) as f:
                script = json.load(f)
        except (OSError, ValueError):
            script = None
        with self.lock:
            if script is not None and script.get("id") != self.script_id:
                self.script_id = script.get("id")
                self.modes = list(script.get("modes", []))
            return self.modes.pop(0) if self.modes else None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "syncfixture"

    def log_message(self, fmt, *args):
        sys.stderr.write("syncfixture: " + (fmt % args) + "\n")

    # ---- replies ----
    def reply(self, status, headers, body=b""):
        self.send_response(status)
        state = self.server.state
        for k, v in self.common_headers():
            self.send_header(k, v)
        for k, v in headers:
            self.send_header(k, v)
        if status not in (204, 304):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body:
            self.wfile.write(body)

    def common_headers(self):
        state = self.server.state
        account = getattr(self, "account", None)
        gen = state.head(account)["generation"] if account else 0
        out = [
            ("X-Kiv-Request-Id", self.headers.get("X-Kiv-Request-Id", "")),
            ("X-Kiv-Attempt-Id", self.attempt_echo()),
            ("X-Kiv-Generation", str(getattr(self, "generation_override", gen))),
            ("X-Kiv-Config-Epoch", "1"),
            ("X-Kiv-Server-Time", timestamp(time.time() + state.config.get("time_offset_ms", 0) / 1000.0)),
        ]
        if state.config.get("policy", True):
            out.append(("X-Kiv-Sync-Policy", POLICY))
        return [(k, v) for k, v in out if v != ""]

    def attempt_echo(self):
        if getattr(self, "mode", None) == "wrong_attempt":
            return service_id()
        return self.headers.get("X-Kiv-Attempt-Id", "")

    def failure(self, code, status=None, conflict=None, extra=()):
        doc = {"v": 1, "code": code}
        if conflict:
            doc["conflictId"] = conflict
        body = json.dumps(doc, separators=(",", ":")).encode()
        self.reply(status or FAILURE_STATUS[code], [("Content-Type", "application/json")] + list(extra), body)

    # ---- proof ----
    def verify(self, method, body):
        state = self.server.state
        cfg = state.config
        auth = self.headers.get("Authorization", "")
        if not auth.startswith("Bearer ") or auth[7:] not in cfg["accounts"]:
            return "AUTH_REQUIRED"
        token = auth[7:]
        self.account = cfg["accounts"][token]
        if cfg.get("replay"):
            return None
        actor_id = self.headers.get("X-Kiv-Actor", "")
        if actor_id == "new":
            # Enrolment and recovery: the proof is made with the key being enrolled.
            if self.path not in (BASE + "/actors/enroll", BASE + "/actors/recover"):
                return "PROOF_INVALID"
            try:
                doc = json.loads(body)
                key = doc["publicKey"]
                actor = {"key": base64.urlsafe_b64decode(key + "=" * (-len(key) % 4)).hex(), "epoch": 0}
            except (ValueError, KeyError, TypeError):
                return "INVALID_DOCUMENT"
        else:
            with state.lock:
                actor = cfg["actors"].get(actor_id)
            if actor is None or actor["account"] != self.account:
                return "PROOF_INVALID"
            if actor.get("revoked"):
                return "ACTOR_REVOKED"
        if self.headers.get("X-Kiv-Credential-Epoch") != str(actor["epoch"]):
            return "PROOF_INVALID"
        policy = self.headers.get("X-Kiv-Sync-Policy") == POLICY
        path = self.path
        line11 = self.headers.get("X-Kiv-Base-Generation", "-")
        line12 = self.headers.get("If-Match", "-") if method in ("PUT", "POST") else "-"
        extra = self.headers.get("X-Kiv-Repair-Set-Digest")
        if path.endswith("/abandon"):
            try:
                line11 = str(json.loads(body)["baseGeneration"])
            except (ValueError, KeyError, TypeError):
                return "INVALID_DOCUMENT"
        lines = [
            "KIV-SYNC-REQUEST-POLICY-V2" if policy else "KIV-SYNC-REQUEST-V1",
            cfg["audience"], method, path, hashlib.sha256(token.encode()).hexdigest(), actor_id,
            str(actor["epoch"]), self.headers.get("X-Kiv-Request-Id", ""),
            self.headers.get("X-Kiv-Attempt-Id", ""), self.headers.get("X-Kiv-Issued-At", ""),
            line11, line12, hashlib.sha256(body).hexdigest(),
        ]
        if extra is not None:
            lines.append(extra)
        if policy:
            lines.append(POLICY)
        text = "".join(l + "\n" for l in lines).encode()
        proof = self.headers.get("X-Kiv-Proof", "")
        try:
            sig = base64.urlsafe_b64decode(proof + "=" * (-len(proof) % 4))
            nacl.signing.VerifyKey(bytes.fromhex(actor["key"])).verify(text, sig)
        except (ValueError, nacl.exceptions.BadSignatureError):
            return "PROOF_INVALID"
        return None

    # ---- hostile answers ----
    def hostile(self):
        mode = self.mode
        if mode is None or mode in ("wrong_generation", "wrong_attempt"):
            return False
        if mode == "redirect":
            extra = [("ETag", self.server.state.head(self.account)["etag"])] if self.command == "GET" else []
            self.reply(302, [("Location", BASE + "/elsewhere")] + extra)
        elif mode == "truncated":
            self.send_response(200)
            for k, v in self.common_headers():
                self.send_header(k, v)
            self.send_header("ETag", self.server.state.head(self.account)["etag"])
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b'{"v":1,"records":[')
            self.wfile.flush()
            self.close_connection = True
        elif mode == "huge":
            self.send_response(200)
            for k, v in self.common_headers():
                self.send_header(k, v)
            self.send_header("ETag", self.server.state.head(self.account)["etag"])
            self.send_header("Content-Type", "application/json")
            size = 64 << 20
            self.send_header("Content-Length", str(size))
            self.end_headers()
            chunk = b" " * (1 << 20)
            try:
                for _ in range(64):
                    self.wfile.write(chunk)
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                pass
            self.close_connection = True
        elif mode == "stall":
            time.sleep(5)
            self.close_connection = True
        elif mode.startswith("fail:"):
            _, code, status = mode.split(":")
            extra = [("ETag", self.server.state.head(self.account)["etag"])] if self.command == "GET" else []
            conflict = None
            if code == "MERGE_CONFLICT":
                conflict = service_id()
                with self.server.state.lock:
                    self.server.state.conflicts[(self.account, conflict)] = True
            self.failure(code, int(status), conflict=conflict, extra=extra)
        elif mode == "bare_304":
            self.reply(304, [("ETag", self.server.state.head(self.account)["etag"])])
        else:
            return False
        return True

    # ---- endpoints ----
    def read_body(self):
        n = int(self.headers.get("Content-Length", "0"))
        return self.rfile.read(n) if n else b""

    def handle_one(self, method):
        state = self.server.state
        body = self.read_body()
        if state.config.get("replay") and method == "POST" and self.path in ("/fixture/checkpoint", "/fixture/reset"):
            if self.path == "/fixture/checkpoint":
                state.save_checkpoint()
                return self.reply(204, [])
            return self.reply(204 if state.reset() else 409, [])
        self.mode = state.next_mode()
        code = self.verify(method, body)
        if code:
            extra = []
            if method == "GET" and getattr(self, "account", None):
                extra = [("ETag", state.head(self.account)["etag"])]
            return self.failure(code, extra=extra)
        if self.hostile():
            return
        if method == "POST" and self.path.startswith(BASE + "/conflicts/"):
            return self.conflict_exchange(body)
        if method == "POST" and self.path.startswith(BASE + "/actors/"):
            return self.actor_exchange(body)
        if self.path != BASE + "/library":
            return self.failure("NOT_FOUND")
        with state.lock:
            head = state.head(self.account)
            if method == "GET":
                etag = head["etag"]
                if self.headers.get("If-None-Match") == etag:
                    return self.reply(304, [("ETag", etag)])
                if head["blob"] is None:
                    return self.reply(204, [("ETag", etag)])
                return self.reply(200, [("ETag", etag), ("Content-Type", "application/json")], head["blob"])
            # PUT
            if self.headers.get("If-Match") is None or self.headers.get("X-Kiv-Base-Generation") is None:
                return self.failure("PRECONDITION_REQUIRED")
            request_id = self.headers.get("X-Kiv-Request-Id", "")
            digest = hashlib.sha256(body).hexdigest()
            key = (self.account, request_id)
            if key in state.requests and state.requests[key] != digest:
                return self.failure("REQUEST_ID_REUSE")
            if (self.headers.get("If-Match") != head["etag"] or
                    self.headers.get("X-Kiv-Base-Generation") != str(head["generation"])):
                return self.failure("BASE_STALE")
            try:
                doc = json.loads(body)
                if not isinstance(doc, dict) or not isinstance(doc.get("records"), list):
                    raise ValueError
            except ValueError:
                return self.failure("INVALID_DOCUMENT")
            state.requests[key] = digest
            base = head["generation"]
            head["generation"] = base + 1
            head["etag"] = '"%s"' % service_id()
            stored = json.loads(head["blob"])["records"] if head["blob"] is not None else []
            records, whole = merge_records(stored, doc["records"])
            if whole:
                head["blob"] = body
            else:
                doc["records"] = records
                head["blob"] = json.dumps(doc, separators=(",", ":"), ensure_ascii=False).encode()
            receipt = service_id()
            state.receipts[receipt] = {"requestId": request_id, "generation": head["generation"]}
            if self.mode == "wrong_generation":
                self.generation_override = max(base - 1, 0)
            return self.reply(204, [("ETag", head["etag"]), ("X-Kiv-Receipt-Id", receipt)])

    def actor_exchange(self, body):
        state = self.server.state
        actors = state.config["actors"]
        doc = json.loads(body)
        with state.lock:
            head = state.head(self.account)
            if self.path == BASE + "/actors/revoke":
                target = actors.get(doc.get("actorId"))
                if target is None or target["account"] != self.account:
                    return self.failure("NOT_FOUND")
                target["revoked"] = True
                target["epoch"] += 1
                answer = {"v": 1, "actorId": doc["actorId"], "credentialEpoch": target["epoch"], "revoked": True}
                return self.reply(200, [("Content-Type", "application/json")], json.dumps(answer).encode())
            epoch = 1
            if self.path == BASE + "/actors/recover":
                retired = actors.get(doc.get("replacesActorId"))
                if retired is None or retired["account"] != self.account:
                    return self.failure("ACTOR_MISMATCH")
                retired["revoked"] = True
                epoch = retired["epoch"] + 1
            new_id = service_id()
            key = doc["publicKey"]
            actors[new_id] = {"account": self.account, "epoch": epoch, "revoked": False,
                              "key": base64.urlsafe_b64decode(key + "=" * (-len(key) % 4)).hex()}
            answer = {"v": 1, "actorId": new_id, "credentialEpoch": epoch, "headGeneration": head["generation"],
                      "maxRevision": None}
            return self.reply(201, [("Content-Type", "application/json")], json.dumps(answer).encode())

    def conflict_exchange(self, body):
        state = self.server.state
        parts = self.path[len(BASE + "/conflicts/"):].split("/")
        if len(parts) != 2 or parts[1] not in ("repair", "abandon"):
            return self.failure("NOT_FOUND")
        conflict, action = parts
        with state.lock:
            head = state.head(self.account)
            if (self.account, conflict) not in state.conflicts:
                return self.failure("NOT_FOUND")
            if action == "abandon":
                doc = json.loads(body)
                if set(doc) != {"v", "baseGeneration", "repairSetDigest"} or doc["v"] != 1:
                    return self.failure("INVALID_DOCUMENT")
                if doc["baseGeneration"] != head["generation"]:
                    return self.failure("BASE_STALE")
            else:
                if (self.headers.get("If-Match") != head["etag"] or
                        self.headers.get("X-Kiv-Base-Generation") != str(head["generation"])):
                    return self.failure("BASE_STALE")
                head["blob"] = body
            del state.conflicts[(self.account, conflict)]
            head["generation"] += 1
            head["etag"] = '"%s"' % service_id()
            receipt = service_id()
            state.receipts[receipt] = {"requestId": self.headers.get("X-Kiv-Request-Id", ""),
                                       "generation": head["generation"], "conflictId": conflict}
            return self.reply(204, [("ETag", head["etag"]), ("X-Kiv-Receipt-Id", receipt)])

    def do_GET(self):
        self.handle_one("GET")

    def do_PUT(self):
        self.handle_one("PUT")

    def do_POST(self):
        self.handle_one("POST")


class Server(socketserver.ThreadingMixIn, HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--config", required=True)
    ap.add_argument("--script", required=True)
    args = ap.parse_args()
    with open(args.config) as f:
        config = json.load(f)
    server = Server(("127.0.0.1", args.port), Handler)
    server.state = State(config, args.script)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(args.cert, args.key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print("syncfixture listening", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
