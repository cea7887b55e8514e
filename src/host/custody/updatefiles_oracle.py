# The update state files as an independent JSON encoder writes them: compact, members in order,
# "<", ">" and "&" escaped. One file per line: name, a tab, the bytes.
import base64
import json


def dump(value):
    text = json.dumps(value, separators=(",", ":"), ensure_ascii=False)
    return text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")


installation = [3] + [0] * 14 + [9]
floors = {
    "release_sequence": 12,
    "security_epoch": 2,
    "state_schema": 3,
    "package_id": "1.4.0-x64",
    "artifact_sha256": "a" * 64,
    "inventory_sha256": "b" * 64,
}
before = {
    "Version": 1,
    "InstallationID": installation,
    "State": {
        "initialized": True,
        "floors": floors,
        "beta": {"sequence": 7, "digest": "c" * 64},
        "stable": {"sequence": 0, "digest": ""},
    },
}
after = json.loads(json.dumps(before))
after["State"]["beta"] = {"sequence": 8, "digest": "d" * 64}
settings = {
    "Version": 1,
    "InstallationID": installation,
    "Revision": 4,
    "Channel": "beta",
    "AutoCheck": True,
    "AutoDownload": False,
    "Install": "ask",
    "Principal": "S-1-5-21-1-2-3-1000",
    "BetaConsentVersion": 0,
}
status = {
    "Version": 1,
    "InstallationID": installation,
    "Settings": settings,
    "InstalledVersion": "1.4.0",
    "CandidateID": "e" * 64,
    "CandidateVersion": "1.5.0 <beta> & more",
    "Phase": "downloading",
    "Reason": "",
    "LiveSessions": True,
    "Suspended": False,
    "Verified": True,
    "DownloadedBytes": 4096,
    "TotalBytes": 65536,
    "NoticeUntil": "2026-12-29T13:00:00.25Z",
    "LastCheck": "2026-12-29T12:00:00Z",
    "Release": 13,
}
credential = {
    "Version": 1,
    "InstallationID": installation,
    "ExpiresAt": "2027-01-28T12:00:00.5Z",
    "Cipher": base64.b64encode(bytes(range(250, 256)) + b"KIV").decode(),
}
for name, value in [
    ("updates.json", before),
    ("updates.pending.json", {"Version": 1, "Before": before, "After": after}),
    ("updates-status.json", status),
    ("updates-credential.json", credential),
]:
    print(name + "\t" + dump(value))
