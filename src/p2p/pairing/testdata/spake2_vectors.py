#!/usr/bin/python3
# Independent oracle for the pairing exchange, written from its rules alone: the password scalars
# of a pairing code and of an unattended password, both public values, the shared point (here as
# (8*x*y)*G, not by the subtraction the library uses), the transcript, the key schedule, both
# confirmation MACs, the channel key and a sealed host payload; and the QR payload's CBOR bytes
# through cbor2. spake2_test.cc and code_test.cc hold what it prints.
import base64
import hashlib
import hmac
import struct

import cbor2
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives import serialization
from nacl import bindings as nb

L = 2**252 + 27742317777372353535851937790883648493
M = bytes.fromhex("d048032c6ea0b6d697ddc2e86bda85a33adac920f1bf18e1b0c6d166a5cecdaf")
N = bytes.fromhex("d3bfb518f44f3430f29d0c92af503865a1ed3281dc69b35dd868ba85f886c4ab")
ALPHABET = "0123456789abcdefghjkmnpqrstvwxyz"

RENDEZVOUS = "7K3M"
SECRET = "Q8ZP4XWD"
PRINCIPAL = "01234567-89ab-cdef-0123-456789abcdef:fedcba98-7654-3210-fedc-ba9876543210"
X_WIDE = bytes(range(0x10, 0x50))  # 64 bytes, little-endian, reduced modulo l
Y_WIDE = bytes(range(0x90, 0xd0))
HOST_SEED = bytes(range(0x20, 0x40))
UNATTENDED = "0123456789ABCDEFGHJKMNPQRS"
UNATTENDED_HOST = "0123456789abcdefghjkmnpqrstvwxyz"
UNATTENDED_GENERATION = 3
UNATTENDED_SALT = bytes(range(0xa0, 0xb0))


def le(n):
    return int.to_bytes(n, 32, "little")


def frame(*fields):
    return b"".join(struct.pack("<Q", len(f)) + f for f in fields)


def scrypt_scalar(password, salt):
    out = hashlib.scrypt(password, salt=salt, n=32768, r=8, p=1, dklen=64, maxmem=64 * 1024 * 1024)
    return int.from_bytes(out, "big") % L


def host_id(pub):
    bits = int.from_bytes(hashlib.sha256(pub).digest()[:20], "big")
    return "".join(ALPHABET[(bits >> (5 * (31 - i))) & 31] for i in range(32))


def mul(k, p):
    return nb.crypto_scalarmult_ed25519_noclamp(le(k % L), p)


def base(k):
    return nb.crypto_scalarmult_ed25519_base_noclamp(le(k % L))


def hkdf(ikm, info, n):
    return HKDF(algorithm=hashes.SHA256(), length=n, salt=None, info=info).derive(ikm)


def show(name, value):
    print(f"{name} = {value.hex() if isinstance(value, bytes) else value}")


w = scrypt_scalar(f"{RENDEZVOUS}:{SECRET}".encode(), b"KIV-PAIR-SALT-1")
wu = scrypt_scalar(UNATTENDED.encode(), b"KIV-UNATTENDED-W-v1" +
                   frame(UNATTENDED_HOST.encode(), struct.pack(">Q", UNATTENDED_GENERATION), UNATTENDED_SALT))
x = int.from_bytes(X_WIDE, "little") % L
y = int.from_bytes(Y_WIDE, "little") % L
X = nb.crypto_core_ed25519_add(base(x), mul(w, M))
Y = nb.crypto_core_ed25519_add(base(y), mul(w, N))
K = base(8 * x * y)
host = Ed25519PrivateKey.from_private_bytes(HOST_SEED)
host_pub = host.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
hid = host_id(host_pub)
tt = frame(b"kiv-client:" + PRINCIPAL.encode(), b"kiv-connector:" + hid.encode(), X, Y, K,
           int.to_bytes(w, 32, "big"), host_pub)
h = hashlib.sha256(tt).digest()
ke, ka = h[:16], h[16:]
kc = hkdf(ka, b"ConfirmationKeys" + b"KIV-SPAKE2-v1", 32)
kca, kcb = kc[:16], kc[16:]
kch = hkdf(ke, b"KIV-SPAKE2-chan-v1", 32)
payload = (b'{"v":2,"hostId":"' + hid.encode() +
           b'","connectorVersion":"1.4.0","hostOs":"linux","hostName":"Lab Box","targets":["rdp","vnc"]}')
nonce = bytes([2]) + struct.pack(">Q", 0) + bytes(3)
sealed = ChaCha20Poly1305(kch).encrypt(nonce, payload, RENDEZVOUS.encode())

show("w", le(w))
show("w_unattended", le(wu))
show("X", X)
show("Y", Y)
show("K", K)
show("host_pub", host_pub)
show("host_id", hid)
show("tt", tt)
show("KcA", kca)
show("KcB", kcb)
show("cA", hmac.new(kca, tt, "sha256").digest())
show("cB", hmac.new(kcb, tt, "sha256").digest())
show("kch", kch)
show("payload", payload.decode())
show("sealed", sealed)
show("qr_cbor", cbor2.dumps({1: 2, 2: RENDEZVOUS, 3: SECRET, 4: ""}))
show("qr_cbor_url", cbor2.dumps({1: 2, 2: RENDEZVOUS, 3: SECRET, 4: "wss://signal.example/v1"}))
show("qr_text", "KIVPAIR2." + base64.urlsafe_b64encode(cbor2.dumps({1: 2, 2: RENDEZVOUS, 3: SECRET, 4: ""})).rstrip(b"=").decode())

# The connect-factor context bytes of factor_test.cc's two contexts.
def factor_context(purpose, last):
    return frame(purpose.encode(), b"0123456789abcdef0123456789abcdef", bytes([1] * 16), hid.encode(),
                 PRINCIPAL.encode(), b"rdp", bytes([2] * 32), b"snap-1", b"gen-1", bytes([3] * 16), *last,
                 struct.pack(">Q", 1800000000), struct.pack(">Q", 1800000060))


show("factor_context", factor_context("kiv-connect-factor-v1", [b"1K3M"]))
show("unattended_context", factor_context("kiv-connect-unattended-v1", [struct.pack(">Q", 3), UNATTENDED_SALT]))
