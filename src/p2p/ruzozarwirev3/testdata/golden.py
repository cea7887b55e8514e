#!/usr/bin/python3
# Writes golden.inc: canonical signing bytes of the v3 link protocol rebuilt from the layouts
# (u64 little-endian length before every element, integers 8 bytes big-endian), their SHA-256
# digests, and Ed25519 signatures made with python3-cryptography over fixed seeds.
import base64, hashlib, os, struct
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives import serialization

def b64u(b): return base64.urlsafe_b64encode(b).rstrip(b"=").decode()
def unb64u(s): return base64.urlsafe_b64decode(s + "=" * (-len(s) % 4))
def el(b): return struct.pack("<Q", len(b)) + b
def txt(s): return el(s.encode())
def u64(n): return el(struct.pack(">Q", n))
def raw(s): return el(unb64u(s))
def boolean(v): return el(b"\x01" if v else b"\x00")
def nullable_u64(v): return el(b"\x00" if v is None else b"\x01" + struct.pack(">Q", v))
def nullable_b64(s): return el(b"\x00" if s is None else b"\x01" + unb64u(s))

SID = "0123456789abcdef0123456789abcdef"
ATTEMPT = b64u(bytes(range(16)))
PRINCIPAL = "01234567-89ab-cdef-0123-456789abcdef:fedcba98-7654-3210-fedc-ba9876543210"
HOST = "0123456789abcdefghjkmnpqrstvwxyz"
HOSTCAP = b64u(bytes([1] * 32))
TRANSPORT = b64u(bytes([2] * 32))
SALT = b64u(bytes([3] * 16))
REQ = b64u(bytes([4] * 16))
CHAN = b64u(bytes([5] * 16))
CTXDIGEST = b64u(bytes([6] * 32))
ISSUED, EXPIRES = 1700000000, 1700000060

setup = (txt("kiv-unattended-preflight-setup-v1") + u64(3) + txt("metadata-only") + txt(SID) + raw(ATTEMPT) +
         txt(PRINCIPAL) + txt(HOST) + txt("rdp") + u64(7) + u64(9) + boolean(False) +
         txt("unattended-password") + txt("effective-off") + raw(HOSTCAP) + raw(TRANSPORT) + u64(4) + raw(SALT) +
         u64(ISSUED) + u64(EXPIRES))
setup_digest = b64u(hashlib.sha256(setup).digest())
ok = (txt("kiv-unattended-preflight-ok-v3") + u64(3) + txt("unattended-preflight-ok-v3") + raw(REQ) + raw(CHAN) +
      el(setup) + raw(setup_digest) + u64(ISSUED) + u64(EXPIRES))
open_ = (txt("kiv-unattended-preflight-open-v3") + u64(3) + txt("unattended-preflight-open-v3") + raw(CHAN) +
         el(setup) + raw(setup_digest) + u64(ISSUED) + u64(EXPIRES))
targets = u64(2) + txt("rdp") + txt("vnc")
policy = boolean(False) + u64(9) + u64(7) + txt("unattended-password") + nullable_u64(4) + nullable_b64(SALT)
payload = (u64(3) + txt("associated") + txt(HOST) + txt("1.2.3") + txt("windows") + txt("desk-01") + el(targets) +
           el(policy))
metadata = txt("kiv-unattended-host-metadata-v1") + u64(1) + raw(CTXDIGEST) + el(payload)

def authorization(unattended):
    return (txt("kiv-session-authorization-v3") + u64(3) + txt(SID) + raw(ATTEMPT) + txt(PRINCIPAL) + txt(HOST) +
            txt("rdp") + u64(7) + u64(9) + boolean(not unattended) +
            txt("unattended-password" if unattended else "host-code") +
            txt("effective-off" if unattended else "required") + raw(HOSTCAP) + raw(TRANSPORT) +
            nullable_u64(4 if unattended else None) + nullable_b64(SALT if unattended else None))

client_auth_ok = (txt("kiv-client-auth-ok-v3") + u64(3) + txt("client-auth-ok-v3") + raw(REQ) + raw(CHAN) +
                  txt(PRINCIPAL) + u64(1700003600) + u64(1700000000) + u64(1700000030))
# The renewal answers a lease whose authorization is the unattended one above.
AUTH_DIGEST = b64u(hashlib.sha256(authorization(True)).digest())
renew_ok = (txt("kiv-lease-renew-ok-v3") + u64(3) + txt("lease-renew-ok-v3") + txt(SID) + raw(CHAN) + txt("renew-1") +
            raw(AUTH_DIGEST) + txt("header.payload.signature") + u64(1700000000) + u64(1700000030))

# The host's challenge forms: values of the context tests (issuer, environment, host of key 0x42*32).
def host_id(key):
    d = int.from_bytes(hashlib.sha256(key).digest()[:20], "big")
    return "".join("0123456789abcdefghjkmnpqrstvwxyz"[(d >> (5 * (31 - i))) & 31] for i in range(32))
HOST42 = host_id(bytes([0x42] * 32))
register_challenge = (txt("ruzozar-register-challenge-v3") + u64(3) + txt("https://signal.example") + txt("prod") +
                      txt(HOST42) + raw(CHAN) + raw(b64u(bytes([8] * 16))) + u64(3) + u64(9) + raw(HOSTCAP) +
                      u64(1700000000) + u64(1700000030))
control_challenge = (txt("kiv-host-control-auth-challenge-v3") + u64(3) + txt("control-auth-challenge-v3") +
                     txt("https://signal.example") + txt("prod") + txt(HOST42) + raw(CHAN) + raw(b64u(bytes([8] * 16))) +
                     u64(3) + u64(1700000000) + u64(1700000030))
enrollment_challenge = (txt("kiv-enrollment-register-challenge-v2") + u64(2) + txt("https://signal.example") +
                        txt("prod") + txt(HOST42) + raw(CHAN) + raw(b64u(bytes([8] * 16))) + u64(1700000000) +
                        u64(1700000030))

def sign(seed, msg):
    k = Ed25519PrivateKey.from_private_bytes(seed)
    pub = k.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    return pub.hex(), b64u(k.sign(msg))

cur_pub, cur_sig_auth = sign(bytes([7] * 32), client_auth_ok)
prev_pub, prev_sig_auth = sign(bytes([8] * 32), client_auth_ok)
_, cur_sig_renew = sign(bytes([7] * 32), renew_ok)
_, prev_sig_renew = sign(bytes([8] * 32), renew_ok)
_, sig_ok = sign(bytes([7] * 32), ok)
_, sig_open = sign(bytes([8] * 32), open_)

def h(b): return hashlib.sha256(b).hexdigest()
rows = {
    "kSetupDigestHex": h(setup), "kSetupDigest64": setup_digest, "kSetupBytesLen": len(setup),
    "kOKDigestHex": h(ok), "kOpenDigestHex": h(open_), "kMetadataDigestHex": h(metadata),
    "kTargetsHex": targets.hex(),
    "kAuthUnattendedDigestHex": h(authorization(True)), "kAuthHostCodeDigestHex": h(authorization(False)),
    "kClientAuthOKHex": client_auth_ok.hex(), "kRenewOKDigestHex": h(renew_ok), "kAuthUnattendedDigest64": AUTH_DIGEST,
    "kAuthHostCodeDigest64": b64u(hashlib.sha256(authorization(False)).digest()),
    "kHostKey42ID": HOST42,
    "kRegisterChallengeDigest64": b64u(hashlib.sha256(register_challenge).digest()),
    "kControlChallengeDigest64": b64u(hashlib.sha256(control_challenge).digest()),
    "kEnrollmentChallengeDigest64": b64u(hashlib.sha256(enrollment_challenge).digest()),
    "kCurrentPubHex": cur_pub, "kPreviousPubHex": prev_pub,
    "kAuthOKSigCurrent": cur_sig_auth, "kAuthOKSigPrevious": prev_sig_auth,
    "kRenewOKSigCurrent": cur_sig_renew, "kRenewOKSigPrevious": prev_sig_renew, "kPreflightOKSig": sig_ok, "kPreflightOpenSigPrevious": sig_open,
}
out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "golden.inc")
with open(out, "w") as f:
    f.write("// Generated by golden.py; do not edit.\n")
    for k, v in rows.items():
        if isinstance(v, int):
            f.write("constexpr size_t %s = %d;\n" % (k, v))
        else:
            f.write('constexpr std::string_view %s = "%s";\n' % (k, v))
