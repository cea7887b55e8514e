#!/usr/bin/env python3
"""A v3 signalling service written apart from the link's code, for the host channel's tests.

It answers a host's bootstrap on WebSocket over TLS. Scope "serve": a register challenge signed
under its own key, then the host's register proof is checked (the connector signature over the
proof form, the digest of the challenge, the policy-state digest of the expected tuple) and
answered with a host-auth-ok naming the host capability digest it computed itself. Scope
"control": a control-auth challenge and the control proof checked the same way, answered with a
control host-auth-ok. Every form is built here from its layout: a framed label, then each member
framed in order, a frame being an 8-byte little-endian length and the bytes (numbers 8 bytes
big-endian, ids and digests their decoded bytes, an optional member a presence byte first).

Usage: v3_service.py CERT KEY SEED_HEX KID ISSUER ENVIRONMENT GENERATION REVISION DIGEST
It prints "listening PORT ready", then one line per step it verified, and "fault WHAT" when a
check fails (the connection is then closed).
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

WINDOW = 30
UNATTENDED = "ruzozar-session-auth-v3-unattended-v1"
UNATTENDED_STREAM = "ruzozar-session-auth-v3-unattended-stream-v1"
CONTROL = "ruzozar-host-control-auth-v3"


def b64(raw):
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()


def unb64(text, size):
    raw = base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))
    if len(raw) != size or b64(raw) != text:
        raise ValueError("base64 of " + text)
    return raw


def frame(data):
    return struct.pack("<Q", len(data)) + data


def u64(n):
    return struct.pack(">Q", n)


def opt_u64(n):
    return b"\x00" if n is None else b"\x01" + u64(n)


def opt_raw32(text):
    return b"\x00" if text is None else b"\x01" + unb64(text, 32)


def form(label, items):
    return frame(label.encode()) + b"".join(frame(item) for item in items)


def register_challenge_bytes(c):
    return form("ruzozar-register-challenge-v3", [
        u64(c["v"]), c["issuer"].encode(), c["environment"].encode(), c["hostId"].encode(),
        unb64(c["channelId"], 16), unb64(c["nonce"], 16), u64(c["associationGeneration"]),
        u64(c["policyRevision"]), unb64(c["policyStateDigest"], 32), u64(c["issuedAt"]), u64(c["expiresAt"])])


def register_proof_bytes(p):
    return form("ruzozar-register-proof-v3", [
        u64(p["v"]), unb64(p["challengeDigest"], 32), p["capability"].encode(), unb64(p["policyStateDigest"], 32)])


def capability_bytes(challenge_digest, p):
    return form("kiv-host-capability-v3", [
        challenge_digest, p["capability"].encode(), unb64(p["policyStateDigest"], 32), unb64(p["connectorSig"], 64)])


def control_challenge_bytes(c):
    return form("kiv-host-control-auth-challenge-v3", [
        u64(c["v"]), c["type"].encode(), c["issuer"].encode(), c["environment"].encode(), c["hostId"].encode(),
        unb64(c["channelId"], 16), unb64(c["nonce"], 16), u64(c["associationGeneration"]), u64(c["issuedAt"]),
        u64(c["expiresAt"])])


def control_proof_bytes(p):
    return form("kiv-host-control-auth-proof-v3", [u64(3), unb64(p["challengeDigestBase64"], 32),
                                                   p["capability"].encode()])


def host_auth_ok_bytes(a):
    return form("kiv-host-auth-ok-v3", [
        u64(a["v"]), a["type"].encode(), unb64(a["requestId"], 16), a["hostId"].encode(), unb64(a["channelId"], 16),
        a["scope"].encode(), unb64(a["challengeDigestBase64"], 32), opt_u64(a["associationGeneration"]),
        opt_u64(a["policyRevision"]), opt_raw32(a["policyStateDigestBase64"]),
        opt_raw32(a["hostCapabilityDigestBase64"]), u64(a["issuedAt"]), u64(a["expiresAt"])])


def host_id_of(pub):
    # The first 20 bytes of the key's SHA-256 in lower-case base32 without i, l, o and u.
    alphabet = "0123456789abcdefghjkmnpqrstvwxyz"
    n = int.from_bytes(hashlib.sha256(pub).digest()[:20], "big")
    return "".join(alphabet[(n >> (5 * (31 - i))) & 31] for i in range(32))


def text(obj):
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False)


def say(*words):
    print(*words, flush=True)


class Fault(Exception):
    pass


class Service:
    def __init__(self, seed_hex, kid, issuer, environment, generation, revision, digest):
        self.key = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(seed_hex))
        self.kid, self.issuer, self.environment = kid, issuer, environment
        self.generation, self.revision, self.digest = generation, revision, digest

    def signed(self, value, data):
        return {"value": value, "kid": self.kid, "sigBase64": b64(self.key.sign(data))}

    async def receive(self, ws, kind):
        message = await ws.recv()
        if not isinstance(message, str):
            raise Fault("binary " + kind)
        doc = json.loads(message)
        if doc.get("v") != 3 or doc.get("type") != kind or not isinstance(doc.get("body"), dict):
            raise Fault("expected " + kind + " got " + str(doc.get("type")))
        return doc["body"]

    async def send(self, ws, kind, body):
        await ws.send(text({"v": 3, "type": kind, "body": body}))

    def auth_ok(self, boot, channel, challenge_digest, scope, generation, revision, state, capability):
        now = int(time.time())
        value = {"v": 3, "type": "host-auth-ok-v3", "requestId": boot["requestId"], "hostId": boot["hostId"],
                 "channelId": channel, "scope": scope, "challengeDigestBase64": b64(challenge_digest),
                 "associationGeneration": generation, "policyRevision": revision, "policyStateDigestBase64": state,
                 "hostCapabilityDigestBase64": capability, "issuedAt": now, "expiresAt": now + WINDOW}
        return self.signed(value, host_auth_ok_bytes(value))

    async def register(self, ws, boot, pub):
        now = int(time.time())
        channel = b64(os.urandom(16))
        challenge = {"v": 3, "issuer": self.issuer, "environment": self.environment, "hostId": boot["hostId"],
                     "channelId": channel, "nonce": b64(os.urandom(16)), "associationGeneration": self.generation,
                     "policyRevision": self.revision, "policyStateDigest": self.digest, "issuedAt": now,
                     "expiresAt": now + WINDOW}
        await self.send(ws, "register-challenge-v3", self.signed(challenge, register_challenge_bytes(challenge)))
        proof = await self.receive(ws, "register-proof-v3")
        challenge_digest = hashlib.sha256(register_challenge_bytes(challenge)).digest()
        if proof["v"] != 3 or proof["capability"] not in (UNATTENDED, UNATTENDED_STREAM):
            raise Fault("register proof shape")
        try:
            Ed25519PublicKey.from_public_bytes(pub).verify(unb64(proof["connectorSig"], 64),
                                                           register_proof_bytes(proof))
        except Exception:
            raise Fault("register proof signature")
        if proof["challengeDigest"] != b64(challenge_digest):
            raise Fault("register proof challenge digest")
        if proof["policyStateDigest"] != self.digest:
            raise Fault("register proof policy digest")
        capability = b64(hashlib.sha256(capability_bytes(challenge_digest, proof)).digest())
        say("verified register-proof", boot["hostId"], channel, proof["capability"], capability)
        await self.send(ws, "host-auth-ok-v3", self.auth_ok(boot, channel, challenge_digest, "serve", self.generation,
                                                            self.revision, self.digest, capability))
        return channel

    async def control(self, ws, boot, pub):
        now = int(time.time())
        channel = b64(os.urandom(16))
        challenge = {"v": 3, "type": "control-auth-challenge-v3", "issuer": self.issuer,
                     "environment": self.environment, "hostId": boot["hostId"], "channelId": channel,
                     "nonce": b64(os.urandom(16)), "associationGeneration": self.generation, "issuedAt": now,
                     "expiresAt": now + WINDOW}
        await self.send(ws, "control-auth-challenge-v3", self.signed(challenge, control_challenge_bytes(challenge)))
        proof = await self.receive(ws, "control-auth-proof-v3")
        challenge_digest = hashlib.sha256(control_challenge_bytes(challenge)).digest()
        if proof["capability"] != CONTROL:
            raise Fault("control proof capability")
        try:
            Ed25519PublicKey.from_public_bytes(pub).verify(unb64(proof["connectorSigBase64"], 64),
                                                           control_proof_bytes(proof))
        except Exception:
            raise Fault("control proof signature")
        if proof["challengeDigestBase64"] != b64(challenge_digest):
            raise Fault("control proof challenge digest")
        say("verified control-auth-proof", boot["hostId"], channel)
        await self.send(ws, "host-auth-ok-v3", self.auth_ok(boot, channel, challenge_digest, "control",
                                                            self.generation, None, None, None))
        return channel

    async def handle(self, ws):
        try:
            boot = await self.receive(ws, "host-bootstrap-v3")
            pub = unb64(boot["connectorPubBase64"], 32)
            if host_id_of(pub) != boot["hostId"]:
                raise Fault("host id of connector key")
            if boot["scope"] == "serve":
                await self.register(ws, boot, pub)
            elif boot["scope"] == "control":
                await self.control(ws, boot, pub)
            else:
                raise Fault("scope " + str(boot["scope"]))
            async for message in ws:
                say("received", message if isinstance(message, str) else "binary")
        except Fault as f:
            say("fault", str(f))
        except websockets.ConnectionClosed:
            pass
        except Exception as e:  # a malformed document
            say("fault", type(e).__name__, str(e))
        say("closed")


async def main():
    cert, key, seed, kid, issuer, environment, generation, revision, digest = sys.argv[1:10]
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(cert, key)
    service = Service(seed, kid, issuer, environment, int(generation), int(revision), digest)
    async with websockets.serve(service.handle, "127.0.0.1", 0, ssl=tls, max_size=16384) as server:
        port = server.sockets[0].getsockname()[1]
        say(f"listening {port} ready")
        await asyncio.Future()


if __name__ == "__main__":
    asyncio.run(main())
