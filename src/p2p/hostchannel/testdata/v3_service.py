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

After a serving registration it may open one session on the channel (OPEN, a JSON object): it
sends session-open-v3 with a v3 lease it signs under its lease key, then runs the client's leg of
the connect factor: it checks the host's signature over the factor context bytes it builds from
its own lease, waits for the host code (written by the test to the file "codeFile") or takes the
unattended password (with its generation and salt), and runs SPAKE2 as the client, checking the
host's confirmation.

Usage: v3_service.py CERT KEY SEED_HEX KID ISSUER ENVIRONMENT GENERATION REVISION DIGEST NOW [OPEN]
NOW is the service's Unix time (0: the system clock; "@PATH": the number the file holds when read).

A client's channel (its first frame client-auth-v3) is served by the client roles of CLIENT (a JSON
object with "client" in OPEN's place): a client-auth-ok-v3 it signs under its frame key, a
connect-ok-v3 with a lease it signs under its lease key, naming the client's transport key; then,
as the host under the host's seed, the access-device challenge, the device's proof checked (its
signature under the device key over the admission bytes, every challenge member echoed, the
device and enrolment expected) and answered with a signed authorization binding the proof's hash;
then the connect-factor challenge and SPAKE2 as the host, checking the client's confirmation. With
"fault" in CLIENT, the named record is spoiled once, so that the client must refuse it.
With "watch" in CLIENT (an object naming "afterRevision"), a connection is served as a device's
catch-up on signalling v1 instead: a "challenge" with a fresh nonce, the device's "hello" (its
token checked), then its "access-device-watch", whose proof is checked under the device key over
the watch bytes built here (the nonce, principal, host id, device id, enrolment id and revision);
the service then sends nothing more. With "fault" "watch-nonce" it checks the proof against
another nonce, so the check must fail.
With "renew" in OPEN, the service then answers the host's lease-renew-v3 with a lease-renew-ok-v3
carrying the lease under the next epoch. It prints "listening PORT ready", then one
line per step it verified, and "fault WHAT" when a check fails (the connection is then closed).
"""

import asyncio
import base64
import hashlib
import hmac
import json
import os
import ssl
import struct
import sys
import time

import websockets
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from nacl import bindings as nb

WINDOW = 30
UNATTENDED = "ruzozar-session-auth-v3-unattended-v1"
UNATTENDED_STREAM = "ruzozar-session-auth-v3-unattended-stream-v1"
CONTROL = "ruzozar-host-control-auth-v3"
HOST_CODE = "kiv-connect-factor-v1"
UNATTENDED_PURPOSE = "kiv-connect-unattended-v1"
# The SPAKE2 group: edwards25519 with the RFC 9382 points M and N.
ORDER = 2**252 + 27742317777372353535851937790883648493
M = bytes.fromhex("d048032c6ea0b6d697ddc2e86bda85a33adac920f1bf18e1b0c6d166a5cecdaf")
N = bytes.fromhex("d3bfb518f44f3430f29d0c92af503865a1ed3281dc69b35dd868ba85f886c4ab")
CLOCK = [0]


def now_seconds():
    if isinstance(CLOCK[0], str):
        with open(CLOCK[0]) as f:
            return int(f.read().strip())
    return CLOCK[0] or int(time.time())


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


def items(*fields):
    return b"".join(frame(f) for f in fields)


def authorization_digest(a):
    def opt(v, enc):
        return b"\x00" if v is None else b"\x01" + enc(v)
    return hashlib.sha256(items(
        b"kiv-session-authorization-v3", u64(a["v"]), a["sid"].encode(), unb64(a["attemptIdBase64"], 16),
        a["principal"].encode(), a["hostId"].encode(), a["target"].encode(), u64(a["associationGeneration"]),
        u64(a["policyRevision"]), b"\x01" if a["twoFactorRequired"] else b"\x00", a["secondFactor"].encode(),
        a["policyAckState"].encode(), unb64(a["hostCapabilityDigest"], 32), unb64(a["transportPubBase64"], 32),
        opt(a["passwordGeneration"], u64), opt(a["kdfSaltBase64"], lambda t: unb64(t, 16)))).digest()


def factor_context_bytes(c):
    if c["purpose"] == HOST_CODE:
        last = [c["rendezvous"].encode()]
    else:
        last = [u64(c["passwordGeneration"]), unb64(c["kdfSaltBase64"], 16)]
    return items(c["purpose"].encode(), c["sid"].encode(), unb64(c["attemptIdBase64"], 16), c["hostId"].encode(),
                 c["principal"].encode(), c["target"].encode(), unb64(c["sessionAuthorizationDigestBase64"], 32),
                 c["targetSnapshotVersion"].encode(), c["hostSessionGeneration"].encode(),
                 unb64(c["hostNonceBase64"], 16), *last, u64(c["issuedAt"]), u64(c["expiresAt"]))


def scalar_of(digest64):
    return int.from_bytes(digest64, "big") % ORDER


def host_code_w(typed):
    folded = typed.upper().replace("-", "").replace("I", "1").replace("L", "1").replace("O", "0")
    rendezvous, secret = folded[:4], folded[4:]
    return scalar_of(hashlib.scrypt(f"{rendezvous}:{secret}".encode(), salt=b"KIV-PAIR-SALT-1", n=32768, r=8, p=1,
                                    dklen=64, maxmem=64 * 1024 * 1024))


def unattended_w(password, host, generation, salt):
    label = b"KIV-UNATTENDED-W-v1" + items(host.encode(), u64(generation), unb64(salt, 16))
    return scalar_of(hashlib.scrypt(password.encode(), salt=label, n=32768, r=8, p=1, dklen=64,
                                    maxmem=64 * 1024 * 1024))


def le32(k):
    return int.to_bytes(k % ORDER, 32, "little")


def times(k, point):
    return nb.crypto_scalarmult_ed25519_noclamp(le32(k), point)


def times_base(k):
    return nb.crypto_scalarmult_ed25519_base_noclamp(le32(k))


def host_id_of(pub):
    # The first 20 bytes of the key's SHA-256 in lower-case base32 without i, l, o and u.
    alphabet = "0123456789abcdefghjkmnpqrstvwxyz"
    n = int.from_bytes(hashlib.sha256(pub).digest()[:20], "big")
    return "".join(alphabet[(n >> (5 * (31 - i))) & 31] for i in range(32))


def text(obj):
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False)


def say(*words):
    # One write per line, so that a reader never sees a line in parts.
    sys.stdout.write(" ".join(str(w) for w in words) + "\n")
    sys.stdout.flush()


class Fault(Exception):
    pass


def client_auth_ok_bytes(v):
    return form("kiv-client-auth-ok-v3", [
        u64(v["v"]), v["type"].encode(), unb64(v["requestId"], 16), unb64(v["channelId"], 16),
        v["principal"].encode(), u64(v["authExpiresAt"]), u64(v["issuedAt"]), u64(v["expiresAt"])])


ADMISSION_MEMBERS = ["capability", "principal", "hostId", "deviceId", "enrollmentId", "sid", "attemptIdBase64", "gen",
                     "nonceBase64", "transportPubBase64", "target", "authorizationDigestBase64", "leaseDigestBase64",
                     "revision", "headBase64", "issuedAt", "expiresAt", "challengeSigBase64", "proofHashBase64"]


# The watch proof's label is written bare (no length before it), then each member framed.
def watch_bytes(nonce, principal, host_id, device_id, enrollment_id, revision):
    return b"ruzozar/access-device-watch/v1" + b"".join(
        frame(item) for item in [nonce, principal.encode(), host_id.encode(), device_id.encode(),
                                 enrollment_id.encode(), u64(revision)])


def admission_bytes(a):
    out = b"ruzozar/" + a["type"].encode() + b"/v1\x00"
    for name in ADMISSION_MEMBERS:
        value = a.get(name, "")
        data = str(value).encode() if isinstance(value, int) else value.encode()
        out += struct.pack(">I", len(data)) + data
    return out


def spoiled(signature):
    raw = bytearray(base64.urlsafe_b64decode(signature + "=" * (-len(signature) % 4)))
    raw[0] ^= 1
    return b64(bytes(raw))


class Service:
    def __init__(self, seed_hex, kid, issuer, environment, generation, revision, digest, open_plan=None):
        self.client_plan = open_plan.get("client") if open_plan else None
        self.open = None if self.client_plan is not None else open_plan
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
        now = now_seconds()
        value = {"v": 3, "type": "host-auth-ok-v3", "requestId": boot["requestId"], "hostId": boot["hostId"],
                 "channelId": channel, "scope": scope, "challengeDigestBase64": b64(challenge_digest),
                 "associationGeneration": generation, "policyRevision": revision, "policyStateDigestBase64": state,
                 "hostCapabilityDigestBase64": capability, "issuedAt": now, "expiresAt": now + WINDOW}
        return self.signed(value, host_auth_ok_bytes(value))

    async def register(self, ws, boot, pub):
        now = now_seconds()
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
        if self.open:
            self.channel = channel
            await self.session(ws, boot, pub, capability)
        return channel

    def lease(self, boot, capability, authorization=None, epoch=1):
        """A lease of the plan's session: a fresh authorization, or the one given under a later epoch."""
        o, now = self.open, now_seconds()
        off = "password" in o
        authorization = authorization or {
            "v": 3, "sid": o["sid"], "attemptIdBase64": b64(os.urandom(16)), "principal": o["principal"],
            "hostId": boot["hostId"], "target": o["target"], "associationGeneration": self.generation,
            "policyRevision": self.revision, "twoFactorRequired": not off,
            "secondFactor": "unattended-password" if off else "host-code",
            "policyAckState": "effective-off" if off else "required", "hostCapabilityDigest": capability,
            "transportPubBase64": b64(os.urandom(32)),
            "passwordGeneration": o["passwordGeneration"] if off else None,
            "kdfSaltBase64": o["kdfSalt"] if off else None}
        claims = {"v": 3, "iss": o["iss"], "aud": "kiv-p2p-lease-v3", "sid": o["sid"], "hostId": boot["hostId"],
                  "principal": o["principal"], "epoch": epoch, "iat": now - 1, "nbf": now - 1, "exp": now + 250,
                  "authorization": authorization, "authorizationDigestBase64": b64(authorization_digest(authorization))}
        header = b64(text({"alg": "EdDSA", "kid": o["leaseKid"]}).encode())
        body = b64(text(claims).encode())
        key = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(o["leaseSeed"]))
        signature = b64(key.sign((header + "." + body).encode()))
        return header + "." + body + "." + signature, claims

    async def factor(self, ws, kind, sid):
        message = await ws.recv()
        if not isinstance(message, str):
            raise Fault("binary " + kind)
        doc = json.loads(message)
        if doc.get("type") != kind or doc.get("v") != 1 or doc.get("sid") != sid:
            raise Fault("expected " + kind + " got " + str(doc.get("type")))
        return doc

    async def session(self, ws, boot, pub, capability):
        o = self.open
        jws, claims = self.lease(boot, capability)
        authorization = claims["authorization"]
        await ws.send(text({"v": 3, "type": "session-open-v3", "sid": o["sid"], "leaseJws": jws}))
        say("sent session-open", o["sid"], claims["authorizationDigestBase64"])
        purpose = UNATTENDED_PURPOSE if "password" in o else HOST_CODE
        challenge = await self.factor(ws, "challenge", o["sid"])
        context = challenge["context"]
        expected = {"purpose": purpose, "sid": o["sid"], "attemptIdBase64": authorization["attemptIdBase64"],
                    "hostId": boot["hostId"], "principal": o["principal"], "target": o["target"],
                    "sessionAuthorizationDigestBase64": claims["authorizationDigestBase64"]}
        if "password" in o:
            expected.update(passwordGeneration=o["passwordGeneration"], kdfSaltBase64=o["kdfSalt"])
        for name, value in expected.items():
            if context.get(name) != value:
                raise Fault("factor context " + name)
        if challenge["purpose"] != purpose or challenge["attemptIdBase64"] != authorization["attemptIdBase64"]:
            raise Fault("challenge binding")
        now = now_seconds()
        if not (context["issuedAt"] <= now < context["expiresAt"] and context["expiresAt"] - context["issuedAt"] <= 60
                and context["expiresAt"] <= claims["exp"]):
            raise Fault("factor context window")
        context_bytes = factor_context_bytes(context)
        try:
            Ed25519PublicKey.from_public_bytes(pub).verify(unb64(challenge["connectorSigBase64"], 64), context_bytes)
        except Exception:
            raise Fault("factor context signature")
        say("verified challenge", context["hostNonceBase64"])
        if "password" in o:
            w = unattended_w(o["password"], boot["hostId"], o["passwordGeneration"], o["kdfSalt"])
        else:
            for _ in range(1000):
                if os.path.exists(o["codeFile"]) and os.path.getsize(o["codeFile"]) > 0:
                    break
                await asyncio.sleep(0.01)
            with open(o["codeFile"]) as f:
                w = host_code_w(f.read().strip())
        x = int.from_bytes(os.urandom(64), "little") % ORDER
        pa = nb.crypto_core_ed25519_add(times_base(x), times(w, M))
        common = {"v": 1, "purpose": purpose, "sid": o["sid"], "attemptIdBase64": authorization["attemptIdBase64"]}
        await ws.send(text(dict(common, type="pake-a", pA=b64(pa))))
        pb = unb64((await self.factor(ws, "pake-b", o["sid"]))["pB"], 32)
        k = times(8 * x, nb.crypto_core_ed25519_sub(pb, times(w, N)))
        tt = items(b"kiv-client:" + o["principal"].encode(), b"kiv-connector:" + boot["hostId"].encode(), pa, pb, k,
                   int.to_bytes(w, 32, "big"), pub)
        schedule = items(purpose.encode(), context_bytes, tt)
        ka = hashlib.sha256(schedule).digest()[16:]
        label = b"KIV-CONNECT-UNATTENDED-v1" if "password" in o else b"KIV-CONNECT-FACTOR-v1"
        kc = HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=b"ConfirmationKeys" + label).derive(ka)
        await ws.send(text(dict(common, type="confirm-a", mac=b64(hmac.new(kc[:16], schedule, "sha256").digest()))))
        confirm = await self.factor(ws, "confirm-b", o["sid"])
        if not hmac.compare_digest(unb64(confirm["mac"], 32), hmac.new(kc[16:], schedule, "sha256").digest()):
            raise Fault("confirm-b mac")
        say("verified confirm-b", o["sid"])
        if o.get("renew"):
            await self.renew(ws, boot, capability, claims)

    async def renew(self, ws, boot, capability, claims):
        o = self.open
        message = await ws.recv()
        request = json.loads(message) if isinstance(message, str) else {}
        if (request.get("v") != 3 or request.get("type") != "lease-renew-v3" or request.get("sid") != o["sid"]
                or request.get("authorizationDigestBase64") != claims["authorizationDigestBase64"]):
            raise Fault("lease renew request")
        say("verified lease-renew", o["sid"], request["reqId"])
        jws, renewed = self.lease(boot, capability, claims["authorization"], claims["epoch"] + 1)
        now = now_seconds()
        value = {"v": 3, "type": "lease-renew-ok-v3", "sid": o["sid"], "channelId": self.channel,
                 "reqId": request["reqId"], "authorizationDigestBase64": renewed["authorizationDigestBase64"],
                 "leaseJws": jws, "issuedAt": now, "expiresAt": now + WINDOW}
        data = form("kiv-lease-renew-ok-v3", [
            u64(value["v"]), value["type"].encode(), value["sid"].encode(), unb64(value["channelId"], 16),
            value["reqId"].encode(), unb64(value["authorizationDigestBase64"], 32), value["leaseJws"].encode(),
            u64(value["issuedAt"]), u64(value["expiresAt"])])
        await self.send(ws, "lease-renew-ok-v3", self.signed(value, data))
        say("sent lease-renew-ok", o["sid"], renewed["epoch"])

    async def control(self, ws, boot, pub):
        now = now_seconds()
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

    def client_lease(self, c, sid, attempt, transport_pub):
        now = now_seconds()
        authorization = {
            "v": 3, "sid": sid, "attemptIdBase64": attempt, "principal": c["principal"], "hostId": c["hostId"],
            "target": c["target"], "associationGeneration": c["associationGeneration"],
            "policyRevision": c["policyRevision"], "twoFactorRequired": True, "secondFactor": "host-code",
            "policyAckState": "required", "hostCapabilityDigest": b64(bytes([0x55]) * 32),
            "transportPubBase64": transport_pub, "passwordGeneration": None, "kdfSaltBase64": None}
        claims = {"v": 3, "iss": c["iss"], "aud": "kiv-p2p-lease-v3", "sid": sid, "hostId": c["hostId"],
                  "principal": c["principal"], "epoch": 1, "iat": now, "nbf": now, "exp": now + 250,
                  "authorization": authorization, "authorizationDigestBase64": b64(authorization_digest(authorization))}
        header = b64(text({"alg": "EdDSA", "kid": c["leaseKid"]}).encode())
        body = b64(text(claims).encode())
        key = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(c["leaseSeed"]))
        signature = b64(key.sign((header + "." + body).encode()))
        if c.get("fault") == "lease-signature":
            signature = spoiled(signature)
        return header + "." + body + "." + signature, claims

    async def client(self, ws, hello):
        c, now = self.client_plan, now_seconds()
        fault = c.get("fault")
        host_key = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(c["hostSeed"]))
        host_pub = host_key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        if host_id_of(host_pub) != c["hostId"]:
            raise Fault("host id of the plan")
        body = hello.get("body") or {}
        if hello.get("v") != 3 or body.get("token") != c["token"]:
            raise Fault("client-auth token")
        unb64(body["requestId"], 16)
        channel = b64(os.urandom(16))
        value = {"v": 3, "type": "client-auth-ok-v3", "requestId": body["requestId"], "channelId": channel,
                 "principal": c["principal"], "authExpiresAt": now + 3600, "issuedAt": now, "expiresAt": now + WINDOW}
        signed = self.signed(value, client_auth_ok_bytes(value))
        if fault == "auth-ok-signature":
            signed["sigBase64"] = spoiled(signed["sigBase64"])
        await self.send(ws, "client-auth-ok-v3", signed)
        init = json.loads(await ws.recv())
        if (init.get("v") != 3 or init.get("type") != "connect-init-v3" or init.get("hostId") != c["hostId"]
                or init.get("target") != c["target"]):
            raise Fault("connect-init")
        attempt, transport_pub = init["attemptIdBase64"], init["transportPubBase64"]
        unb64(attempt, 16)
        unb64(transport_pub, 32)
        sid = os.urandom(16).hex()
        jws, claims = self.client_lease(c, sid, attempt, transport_pub)
        await ws.send(text({"v": 3, "type": "connect-ok-v3", "sid": sid, "leaseJws": jws}))
        say("sent connect-ok", sid)
        digest = claims["authorizationDigestBase64"]
        if "device" in c:
            d = c["device"]
            challenge = {"v": 3, "type": "access-device-challenge-v3", "capability": "host-access-device-v1",
                         "sid": sid, "hostId": c["hostId"], "principal": c["principal"], "attemptIdBase64": attempt,
                         "gen": 1, "transportPubBase64": transport_pub, "target": c["target"],
                         "leaseDigestBase64": b64(hashlib.sha256(jws.encode()).digest()),
                         "authorizationDigestBase64": digest, "revision": d["revision"], "headBase64": d["head"],
                         "nonceBase64": b64(os.urandom(32)), "issuedAt": now, "expiresAt": now + 60}
            challenge["sigBase64"] = b64(host_key.sign(admission_bytes(challenge)))
            if fault == "device-challenge-signature":
                challenge["sigBase64"] = spoiled(challenge["sigBase64"])
            await ws.send(text(challenge))
            proof = json.loads(await ws.recv())
            if proof.get("type") != "access-device-proof-v3":
                raise Fault("access-device-proof type")
            for name, value in challenge.items():
                if name not in ("type", "sigBase64") and proof.get(name) != value:
                    raise Fault("access-device-proof member " + name)
            if proof.get("challengeSigBase64") != challenge["sigBase64"]:
                raise Fault("access-device-proof challenge signature")
            if proof.get("deviceId") != d["deviceId"] or proof.get("enrollmentId") != d["enrollmentId"]:
                raise Fault("access-device-proof device")
            try:
                Ed25519PublicKey.from_public_bytes(bytes.fromhex(d["pub"])).verify(
                    unb64(proof["sigBase64"], 64), admission_bytes(proof))
            except Exception:
                raise Fault("access-device-proof signature")
            say("verified access-device-proof", proof["deviceId"], proof["enrollmentId"])
            authorized = dict(proof, type="access-device-authorized-v3")
            authorized["proofHashBase64"] = b64(hashlib.sha256(admission_bytes(proof) +
                                                               proof["sigBase64"].encode()).digest())
            authorized["sigBase64"] = b64(host_key.sign(admission_bytes(authorized)))
            if fault == "device-authorized-signature":
                authorized["sigBase64"] = spoiled(authorized["sigBase64"])
            await ws.send(text(authorized))
        typed = c["code"]
        context = {"purpose": HOST_CODE, "sid": sid, "attemptIdBase64": attempt, "hostId": c["hostId"],
                   "principal": c["principal"], "target": c["target"], "sessionAuthorizationDigestBase64": digest,
                   "targetSnapshotVersion": "snap-1", "hostSessionGeneration": "gen-1",
                   "hostNonceBase64": b64(os.urandom(16)), "rendezvous": typed[:4], "issuedAt": now,
                   "expiresAt": now + 60}
        context_bytes = factor_context_bytes(context)
        connector_sig = b64(host_key.sign(context_bytes))
        if fault == "factor-context-signature":
            connector_sig = spoiled(connector_sig)
        common = {"v": 1, "purpose": HOST_CODE, "sid": sid, "attemptIdBase64": attempt}
        await ws.send(text(dict(common, type="challenge", context=context, connectorSigBase64=connector_sig)))
        w = host_code_w(typed)
        pa = unb64((await self.factor(ws, "pake-a", sid))["pA"], 32)
        y = int.from_bytes(os.urandom(64), "little") % ORDER
        pb = nb.crypto_core_ed25519_add(times_base(y), times(w, N))
        await ws.send(text(dict(common, type="pake-b", pB=b64(pb))))
        k = times(8 * y, nb.crypto_core_ed25519_sub(pa, times(w, M)))
        tt = items(b"kiv-client:" + c["principal"].encode(), b"kiv-connector:" + c["hostId"].encode(), pa, pb, k,
                   int.to_bytes(w, 32, "big"), host_pub)
        schedule = items(HOST_CODE.encode(), context_bytes, tt)
        ka = hashlib.sha256(schedule).digest()[16:]
        kc = HKDF(algorithm=hashes.SHA256(), length=32, salt=None,
                  info=b"ConfirmationKeys" + b"KIV-CONNECT-FACTOR-v1").derive(ka)
        confirm = await self.factor(ws, "confirm-a", sid)
        if not hmac.compare_digest(unb64(confirm["mac"], 32), hmac.new(kc[:16], schedule, "sha256").digest()):
            raise Fault("confirm-a mac")
        say("verified confirm-a", sid)
        mac = hmac.new(kc[16:], schedule, "sha256").digest()
        if fault == "confirm-b":
            mac = bytes([mac[0] ^ 1]) + mac[1:]
        await ws.send(text(dict(common, type="confirm-b", mac=b64(mac))))

    async def watch(self, ws):
        c = self.client_plan
        nonce = os.urandom(32)
        await ws.send(text({"v": 1, "type": "challenge", "nonce": base64.b64encode(nonce).decode()}))
        hello = json.loads(await ws.recv())
        if hello.get("v") != 1 or hello.get("type") != "hello" or hello.get("token") != c["token"]:
            raise Fault("watch hello")
        w = json.loads(await ws.recv())
        device = c["device"]
        if (w.get("v") != 1 or w.get("type") != "access-device-watch" or w.get("hostId") != c["hostId"] or
                w.get("deviceId") != device["deviceId"] or w.get("enrollmentId") != device["enrollmentId"] or
                w.get("afterRevision") != c["watch"]["afterRevision"]):
            raise Fault("watch members")
        if c.get("fault") == "watch-nonce":
            nonce = bytes([nonce[0] ^ 1]) + nonce[1:]
        proof = base64.b64decode(w["proof"], validate=True)
        try:
            Ed25519PublicKey.from_public_bytes(bytes.fromhex(device["pub"])).verify(
                proof, watch_bytes(nonce, c["principal"], c["hostId"], device["deviceId"], device["enrollmentId"],
                                   w["afterRevision"]))
        except Exception:
            raise Fault("watch proof")
        say("verified access-device-watch", w["afterRevision"])

    async def handle(self, ws):
        try:
            if self.client_plan is not None and "watch" in self.client_plan:
                await self.watch(ws)
                async for message in ws:
                    say("received", message if isinstance(message, str) else "binary")
                say("closed")
                return
            if self.client_plan is not None:
                hello = json.loads(await ws.recv())
                if hello.get("type") != "client-auth-v3":
                    raise Fault("expected client-auth-v3 got " + str(hello.get("type")))
                await self.client(ws, hello)
                async for message in ws:
                    say("received", message if isinstance(message, str) else "binary")
                say("closed")
                return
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
    cert, key, seed, kid, issuer, environment, generation, revision, digest, now = sys.argv[1:11]
    CLOCK[0] = now[1:] if now.startswith("@") else int(now)
    open_plan = json.loads(sys.argv[11]) if len(sys.argv) > 11 else None
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(cert, key)
    service = Service(seed, kid, issuer, environment, int(generation), int(revision), digest, open_plan)
    async with websockets.serve(service.handle, "127.0.0.1", 0, ssl=tls, max_size=16384) as server:
        port = server.sockets[0].getsockname()[1]
        say(f"listening {port} ready")
        await asyncio.Future()


if __name__ == "__main__":
    asyncio.run(main())
