#!/usr/bin/env python3
"""An activation service written apart from the link's code, for its management channel tests.

It speaks the four activation messages over WebSocket on TLS: it answers a hello with a signed
challenge, checks the one request's connector signature over signing bytes it computes itself,
applies begin, commit, ack, supersede or read to the host's server record, and answers with a
signed receipt. Signing bytes: a label header (u64 LE length, label), then every member of the
kind's field order as a u64 LE length and its encoding (null: 00; a nullable member's value: a
presence byte 01 first; numbers 8 bytes big-endian; fixed-length ids and digests as their decoded
bytes; a nested record as its own complete signing bytes).

Usage: activation_service.py CERT KEY SEED_HEX KID ISSUER ENVIRONMENT HORIZON
It prints "listening PORT ready", then one line per verified request: "verified OP REQUEST_DIGEST".
"""

import asyncio
import base64
import hashlib
import json
import os
import ssl
import struct
import sys
import time

import websockets
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey

FIELDS = {
    "activation-challenge-v1": ["v", "type", "issuer", "environment", "hostId", "channelId", "nonce",
                                "deploymentId", "workerGeneration", "issuedAt", "expiresAt"],
    "activation-request-v1": ["v", "type", "operation", "hostId", "channelId", "challengeDigestBase64",
                              "requestId", "transactionId", "expectedRevision", "expectedRecordDigestBase64",
                              "localRecordDigestBase64", "associationGeneration", "policyRevision",
                              "policyStateDigestBase64"],
    "activation-receipt-v1": ["v", "type", "issuer", "environment", "hostId", "channelId", "requestId",
                              "requestDigestBase64", "deploymentId", "workerGeneration", "outcome", "record",
                              "recordDigestBase64", "observationSourceIdentity", "observationGeneration",
                              "issuedAt", "expiresAt"],
    "server-record-v1": ["v", "hostId", "connectorKeyDigestBase64", "deploymentId", "revision", "state",
                         "transactionId", "associationGeneration", "policyRevision", "policyStateDigestBase64",
                         "fenceGeneration", "writerGeneration", "legacyRetireAfter", "clockUncertaintySeconds",
                         "hostAckDigestBase64"],
}
LABELS = {
    "activation-challenge-v1": "kiv-activation-challenge-v1",
    "activation-request-v1": "kiv-activation-request-v1",
    "activation-receipt-v1": "kiv-activation-receipt-v1",
    "server-record-v1": "kiv-server-activation-record-v1",
}
NULLABLE = {"observationSourceIdentity", "observationGeneration", "transactionId", "expectedRevision",
            "expectedRecordDigestBase64", "localRecordDigestBase64", "associationGeneration", "policyRevision",
            "policyStateDigestBase64", "record", "recordDigestBase64", "legacyRetireAfter", "hostAckDigestBase64",
            "serverRevision", "serverRecordDigestBase64"}
FIXED = {n: 16 for n in ["observationSourceIdentity", "channelId", "nonce", "deploymentId", "requestId",
                         "transactionId", "installationId", "sourceIdentity"]}
FIXED.update({n: 32 for n in ["connectorPubBase64", "connectorKeyDigestBase64", "challengeDigestBase64",
                              "expectedRecordDigestBase64", "localRecordDigestBase64", "policyStateDigestBase64",
                              "requestDigestBase64", "recordDigestBase64", "hostAckDigestBase64",
                              "serverRecordDigestBase64", "recordDigestAtMaxBase64", "serverDigestAtMaxBase64"]})
WINDOW = 30
WORKER = 3


def b64(raw):
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()


def unb64(text, size):
    raw = base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))
    if len(raw) != size or b64(raw) != text:
        raise ValueError("base64 of " + text)
    return raw


def u64le(n):
    return struct.pack("<Q", n)


def member_bytes(name, value):
    if value is None:
        return b"\x00"
    out = b"\x01" if name in NULLABLE else b""
    if isinstance(value, bool):
        return out + (b"\x01" if value else b"\x00")
    if isinstance(value, int):
        return out + struct.pack(">Q", value)
    if isinstance(value, dict):
        return out + signing_bytes("server-record-v1", value)
    if name in FIXED:
        return out + unb64(value, FIXED[name])
    return out + value.encode()


def signing_bytes(kind, fields):
    label = LABELS[kind].encode()
    out = u64le(len(label)) + label
    for name in FIELDS[kind]:
        enc = member_bytes(name, fields.get(name))
        out += u64le(len(enc)) + enc
    return out


def digest(kind, fields):
    return b64(hashlib.sha256(signing_bytes(kind, fields)).digest())


def text(obj):
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False)


class Service:
    def __init__(self, seed_hex, kid, issuer, environment, horizon, deployment=None):
        self.key = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(seed_hex))
        self.kid, self.issuer, self.environment = kid, issuer, environment
        self.horizon = horizon or None
        self.records = {}
        # The deployment the host was provisioned for, when given; a fresh one otherwise.
        self.deployment = deployment or b64(os.urandom(16))
        self.source = b64(os.urandom(16))
        self.generation = 0

    def signed(self, kind, value):
        sig = self.key.sign(signing_bytes(kind, value))
        return text({"value": value, "kid": self.kid, "sigBase64": b64(sig)})

    def never(self, host, key_digest):
        return {"v": 1, "hostId": host, "connectorKeyDigestBase64": key_digest, "deploymentId": self.deployment,
                "revision": 1, "state": "never", "transactionId": None, "associationGeneration": None,
                "policyRevision": None, "policyStateDigestBase64": None, "fenceGeneration": 0,
                "writerGeneration": WORKER, "legacyRetireAfter": None, "clockUncertaintySeconds": 1,
                "hostAckDigestBase64": None}

    def apply(self, host, req, request_digest):
        cur = self.records[host]
        op = req["operation"]
        same_tx = cur["transactionId"] is not None and cur["transactionId"] == req["transactionId"]
        expected = (req["expectedRevision"] == cur["revision"]
                    and req["expectedRecordDigestBase64"] == digest("server-record-v1", cur))
        acked = cur["hostAckDigestBase64"] is not None
        if op == "read":
            return "observed", cur
        nxt = dict(cur)
        nxt["revision"] = cur["revision"] + 1
        if op in ("begin", "supersede"):
            allowed = cur["state"] == "never" if op == "begin" else cur["state"] != "never"
            if allowed and expected:
                for name in ("transactionId", "associationGeneration", "policyRevision", "policyStateDigestBase64"):
                    nxt[name] = req[name]
                nxt.update(state="pending", fenceGeneration=cur["fenceGeneration"] + 1,
                           legacyRetireAfter=self.horizon, hostAckDigestBase64=None)
                self.records[host] = nxt
                return "pending", nxt
            if same_tx:
                return ("pending" if cur["state"] == "pending" else "acknowledged" if acked else "activated"), cur
        elif op == "commit":
            if cur["state"] == "pending" and same_tx and expected and cur["legacyRetireAfter"] is not None:
                nxt["state"] = "activated"
                self.records[host] = nxt
                return "activated", nxt
            if cur["state"] == "activated" and same_tx:
                return ("acknowledged" if acked else "activated"), cur
        elif op == "ack":
            if cur["state"] == "activated" and same_tx and expected and not acked:
                nxt["hostAckDigestBase64"] = request_digest
                self.records[host] = nxt
                return "acknowledged", nxt
            if cur["state"] == "activated" and same_tx and acked:
                return "acknowledged", cur
        return "conflict", cur

    async def handle(self, ws):
        hello = json.loads(await ws.recv())
        if hello.get("type") != "activation-hello-v1":
            print("fault hello", flush=True)
            return
        host = hello["hostId"]
        pub = unb64(hello["connectorPubBase64"], 32)
        self.records.setdefault(host, self.never(host, b64(hashlib.sha256(pub).digest())))
        now = int(time.time())
        challenge = {"v": 1, "type": "activation-challenge-v1", "issuer": self.issuer,
                     "environment": self.environment, "hostId": host, "channelId": b64(os.urandom(16)),
                     "nonce": b64(os.urandom(16)), "deploymentId": self.deployment, "workerGeneration": WORKER,
                     "issuedAt": now, "expiresAt": now + WINDOW}
        await ws.send(self.signed("activation-challenge-v1", challenge))
        message = json.loads(await ws.recv())
        req = message["value"]
        request_bytes = signing_bytes("activation-request-v1", req)
        try:
            Ed25519PublicKey.from_public_bytes(pub).verify(unb64(message["connectorSigBase64"], 64), request_bytes)
        except Exception:
            print("fault signature", flush=True)
            return
        if (req["channelId"] != challenge["channelId"] or req["hostId"] != host
                or req["challengeDigestBase64"] != digest("activation-challenge-v1", challenge)):
            print("fault binding", flush=True)
            return
        request_digest = b64(hashlib.sha256(request_bytes).digest())
        print("verified", req["operation"], request_digest, flush=True)
        outcome, record = self.apply(host, req, request_digest)
        self.generation += 1
        now = int(time.time())
        receipt = {"v": 1, "type": "activation-receipt-v1", "issuer": self.issuer, "environment": self.environment,
                   "hostId": host, "channelId": challenge["channelId"], "requestId": req["requestId"],
                   "requestDigestBase64": request_digest, "deploymentId": self.deployment,
                   "workerGeneration": WORKER, "outcome": outcome, "record": record,
                   "recordDigestBase64": digest("server-record-v1", record),
                   "observationSourceIdentity": self.source, "observationGeneration": self.generation,
                   "issuedAt": now, "expiresAt": now + WINDOW}
        await ws.send(self.signed("activation-receipt-v1", receipt))
        try:
            await ws.recv()
        except websockets.ConnectionClosed:
            pass


async def main():
    cert, key, seed, kid, issuer, environment, horizon = sys.argv[1:8]
    deployment = sys.argv[8] if len(sys.argv) > 8 else None
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(cert, key)
    service = Service(seed, kid, issuer, environment, int(horizon), deployment)
    async with websockets.serve(service.handle, "127.0.0.1", 0, ssl=tls, max_size=4096) as server:
        port = server.sockets[0].getsockname()[1]
        print(f"listening {port} ready", flush=True)
        await asyncio.Future()


if __name__ == "__main__":
    asyncio.run(main())
