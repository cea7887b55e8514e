#!/usr/bin/python3
# Writes host_golden.inc: the host's proof forms and the canonical forms of the service's
# host-auth-ok, session-terminal and host-channel-invalidated values, rebuilt from their layouts
# (u64 little-endian length before every element, integers 8 bytes big-endian, an optional
# member as a presence byte and its value), with Ed25519 signatures from python3-cryptography.
import base64, hashlib, os, struct
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives import serialization

def b64u(b): return base64.urlsafe_b64encode(b).rstrip(b"=").decode()
def unb64u(s): return base64.urlsafe_b64decode(s + "=" * (-len(s) % 4))
def el(b): return struct.pack("<Q", len(b)) + b
def txt(s): return el(s.encode())
def u64(n): return el(struct.pack(">Q", n))
def raw(s): return el(unb64u(s))
def opt_u64(v): return el(b"\x00" if v is None else b"\x01" + struct.pack(">Q", v))
def opt_raw(s): return el(b"\x00" if s is None else b"\x01" + unb64u(s))

def host_id(key):
    d = int.from_bytes(hashlib.sha256(key).digest()[:20], "big")
    return "".join("0123456789abcdefghjkmnpqrstvwxyz"[(d >> (5 * (31 - i))) & 31] for i in range(32))

def keypair(seed):
    k = Ed25519PrivateKey.from_private_bytes(seed)
    return k, k.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)

SERVER, SERVER_PUB = keypair(bytes([7] * 32))
CONNECTOR, CONNECTOR_PUB = keypair(bytes([9] * 32))
HOST = host_id(CONNECTOR_PUB)
CHAN = b64u(bytes([5] * 16))
NONCE = b64u(bytes([8] * 16))
REQ = b64u(bytes([4] * 16))
EVENT = b64u(bytes([10] * 16))
POLICY = b64u(bytes([1] * 32))
AUTH = b64u(bytes([11] * 32))
SID = "0123456789abcdef0123456789abcdef"
T0, T1 = 1700000000, 1700000030

challenge = (txt("ruzozar-register-challenge-v3") + u64(3) + txt("https://signal.example") + txt("prod") + txt(HOST) +
             raw(CHAN) + raw(NONCE) + u64(3) + u64(9) + raw(POLICY) + u64(T0) + u64(T1))
challenge_digest = hashlib.sha256(challenge).digest()

def proof(capability):
    return txt("ruzozar-register-proof-v3") + u64(3) + el(challenge_digest) + txt(capability) + raw(POLICY)

UNATTENDED = "ruzozar-session-auth-v3-unattended-v1"
STREAM = "ruzozar-session-auth-v3-unattended-stream-v1"
proof_bytes = proof(UNATTENDED)
connector_sig = CONNECTOR.sign(proof_bytes)
capability_form = txt("kiv-host-capability-v3") + el(challenge_digest) + txt(UNATTENDED) + raw(POLICY) + el(connector_sig)
capability_digest = b64u(hashlib.sha256(capability_form).digest())

control_challenge = (txt("kiv-host-control-auth-challenge-v3") + u64(3) + txt("control-auth-challenge-v3") +
                     txt("https://signal.example") + txt("prod") + txt(HOST) + raw(CHAN) + raw(NONCE) + u64(3) +
                     u64(T0) + u64(T1))
control_digest = b64u(hashlib.sha256(control_challenge).digest())
control_proof = txt("kiv-host-control-auth-proof-v3") + u64(3) + raw(control_digest) + txt("ruzozar-host-control-auth-v3")

def auth_ok(scope, gen, rev, policy, cap):
    return (txt("kiv-host-auth-ok-v3") + u64(3) + txt("host-auth-ok-v3") + raw(REQ) + txt(HOST) + raw(CHAN) +
            txt(scope) + el(challenge_digest) + opt_u64(gen) + opt_u64(rev) + opt_raw(policy) + opt_raw(cap) +
            u64(T0) + u64(T1))

ok_serve = auth_ok("serve", 3, 9, POLICY, capability_digest)
ok_control = auth_ok("control", 3, None, None, None)
ok_enrollment = auth_ok("enrollment", None, None, None, None)
terminal = (txt("kiv-session-terminal-v3") + u64(3) + txt("session-terminal-v3") + raw(EVENT) + txt(SID) + txt(HOST) +
            raw(CHAN) + raw(AUTH) + txt("revoked") + u64(T0) + u64(T1))
invalidated = (txt("kiv-host-channel-invalidated-v3") + u64(3) + txt("host-channel-invalidated-v3") + raw(EVENT) +
               txt(HOST) + raw(CHAN) + u64(3) + txt("server-shutdown") + u64(T0) + u64(T1))

rows = {
    "kHostServerPubHex": SERVER_PUB.hex(), "kHostConnectorSeedHex": bytes([9] * 32).hex(),
    "kHostConnectorPubHex": CONNECTOR_PUB.hex(), "kHostConnectorID": HOST,
    "kHostChallengeHex": challenge.hex(), "kHostChallengeSig": b64u(SERVER.sign(challenge)),
    "kHostChallengeDigest64": b64u(challenge_digest),
    "kHostProofHex": proof_bytes.hex(), "kHostProofStreamHex": proof(STREAM).hex(),
    "kHostProofSig": b64u(connector_sig), "kHostCapabilityFormLen": len(capability_form),
    "kHostCapabilityDigest64": capability_digest,
    "kHostControlChallengeSig": b64u(SERVER.sign(control_challenge)), "kHostControlDigest64": control_digest,
    "kHostControlProofHex": control_proof.hex(),
    "kHostAuthOKServeHex": ok_serve.hex(), "kHostAuthOKServeSig": b64u(SERVER.sign(ok_serve)),
    "kHostAuthOKControlHex": ok_control.hex(), "kHostAuthOKControlSig": b64u(SERVER.sign(ok_control)),
    "kHostAuthOKEnrollmentHex": ok_enrollment.hex(), "kHostAuthOKEnrollmentSig": b64u(SERVER.sign(ok_enrollment)),
    "kHostTerminalHex": terminal.hex(), "kHostTerminalSig": b64u(SERVER.sign(terminal)),
    "kHostInvalidatedHex": invalidated.hex(), "kHostInvalidatedSig": b64u(SERVER.sign(invalidated)),
}
out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "host_golden.inc")
with open(out, "w") as f:
    f.write("// Generated by host_golden.py; do not edit.\n")
    for k, v in rows.items():
        if isinstance(v, int):
            f.write("constexpr size_t %s = %d;\n" % (k, v))
        else:
            f.write('constexpr std::string_view %s = "%s";\n' % (k, v))
