#!/usr/bin/python3
# An independent device for the connect factor, written from the exchange's rules alone: it reads
# the host's challenge, rebuilds the context bytes and checks the host's signature over them,
# derives w from the typed host code or from the unattended password, and runs its side of SPAKE2
# (pA = x*G + w*M; K = 8*x*(pB - w*N)), the transcript, the key schedule and both confirmation
# MACs. One JSON object a line on stdin and stdout:
#   in  {"challenge": {...}, "hostPub": b64url, "code": "RRRR-SSSS-SSSS"}   (or "password")
#   out {"pA": b64url}
#   in  {"pB": b64url}
#   out {"mac": b64url}                                  the confirm-a MAC
#   in  {"mac": b64url}                                  the host's confirm-b MAC
#   out {"ok": true|false}
# Any refusal prints {"error": "..."} and ends.
import base64
import hashlib
import hmac
import json
import os
import struct
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from nacl import bindings as nb

L = 2**252 + 27742317777372353535851937790883648493
M = bytes.fromhex("d048032c6ea0b6d697ddc2e86bda85a33adac920f1bf18e1b0c6d166a5cecdaf")
N = bytes.fromhex("d3bfb518f44f3430f29d0c92af503865a1ed3281dc69b35dd868ba85f886c4ab")
CODE_ALPHABET = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"


def b64d(text):
    raw = base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))
    if base64.urlsafe_b64encode(raw).rstrip(b"=").decode() != text:
        raise ValueError("not canonical base64url")
    return raw


def b64e(raw):
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()


def frame(*fields):
    return b"".join(struct.pack("<Q", len(f)) + f for f in fields)


def u64(n):
    return struct.pack(">Q", n)


def le(n):
    return int.to_bytes(n % L, 32, "little")


def fold(text):
    out = text.upper().replace("-", "").replace("I", "1").replace("L", "1").replace("O", "0")
    if any(c not in CODE_ALPHABET for c in out):
        raise ValueError("not a code")
    return out


def scrypt_scalar(password, salt):
    out = hashlib.scrypt(password, salt=salt, n=32768, r=8, p=1, dklen=64, maxmem=64 * 1024 * 1024)
    return int.from_bytes(out, "big") % L


def context_bytes(c):
    fields = [c["purpose"].encode(), c["sid"].encode(), b64d(c["attemptIdBase64"]), c["hostId"].encode(),
              c["principal"].encode(), c["target"].encode(), b64d(c["sessionAuthorizationDigestBase64"]),
              c["targetSnapshotVersion"].encode(), c["hostSessionGeneration"].encode(), b64d(c["hostNonceBase64"])]
    if c["purpose"] == "kiv-connect-factor-v1":
        fields.append(c["rendezvous"].encode())
    else:
        fields += [u64(c["passwordGeneration"]), b64d(c["kdfSaltBase64"])]
    fields += [u64(c["issuedAt"]), u64(c["expiresAt"])]
    return frame(*fields)


def send(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def main():
    first = json.loads(sys.stdin.readline())
    challenge = first["challenge"]
    ctx = challenge["context"]
    host_pub = b64d(first["hostPub"])
    cb = context_bytes(ctx)
    try:
        Ed25519PublicKey.from_public_bytes(host_pub).verify(b64d(challenge["connectorSigBase64"]), cb)
    except InvalidSignature:
        send({"error": "signature"})
        return
    if not (ctx["issuedAt"] < ctx["expiresAt"] <= ctx["issuedAt"] + 60):
        send({"error": "window"})
        return
    purpose = ctx["purpose"]
    if purpose == "kiv-connect-factor-v1":
        code = fold(first["code"])
        if code[:4] != ctx["rendezvous"]:
            send({"error": "rendezvous"})
            return
        w = scrypt_scalar(f"{code[:4]}:{code[4:]}".encode(), b"KIV-PAIR-SALT-1")
        label = b"KIV-CONNECT-FACTOR-v1"
    else:
        salt = b"KIV-UNATTENDED-W-v1" + frame(ctx["hostId"].encode(), u64(ctx["passwordGeneration"]),
                                             b64d(ctx["kdfSaltBase64"]))
        w = scrypt_scalar(fold(first["password"]).encode(), salt)
        label = b"KIV-CONNECT-UNATTENDED-v1"
    x = int.from_bytes(os.urandom(64), "little") % L
    pa = nb.crypto_core_ed25519_add(nb.crypto_scalarmult_ed25519_base_noclamp(le(x)),
                                    nb.crypto_scalarmult_ed25519_noclamp(le(w), M))
    send({"pA": b64e(pa)})

    pb = b64d(json.loads(sys.stdin.readline())["pB"])
    diff = nb.crypto_core_ed25519_sub(pb, nb.crypto_scalarmult_ed25519_noclamp(le(w), N))
    k = nb.crypto_scalarmult_ed25519_noclamp(le(8 * x), diff)
    tt = frame(b"kiv-client:" + ctx["principal"].encode(), b"kiv-connector:" + ctx["hostId"].encode(), pa, pb, k,
               int.to_bytes(w, 32, "big"), host_pub)
    transcript = frame(purpose.encode(), cb, tt)
    ka = hashlib.sha256(transcript).digest()[16:]
    kc = HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=b"ConfirmationKeys" + label).derive(ka)
    send({"mac": b64e(hmac.new(kc[:16], transcript, "sha256").digest())})

    mac_b = b64d(json.loads(sys.stdin.readline())["mac"])
    send({"ok": hmac.compare_digest(mac_b, hmac.new(kc[16:], transcript, "sha256").digest())})


main()
