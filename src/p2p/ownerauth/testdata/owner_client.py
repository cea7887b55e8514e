#!/usr/bin/python3
"""An owner-socket client written from the protocol alone, for the server's tests.

Usage: owner_client.py STATE_DIR ACTION

Reads owner/owner-action.token, sends one request line on owner/owner.sock, and prints each event
line it gets back, until the result event or the end of the stream. Exits 2 on a malformed token
file or event.
"""
import base64
import json
import os
import socket
import sys


def b64url(raw):
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()


def main():
    state_dir, action = sys.argv[1], sys.argv[2]
    with open(os.path.join(state_dir, "owner", "owner-action.token"), "rb") as f:
        token = json.loads(f.read())
    if set(token) != {"v", "hostId", "tokenBase64"} or token["v"] != 1:
        return 2
    request = {
        "v": 1,
        "type": "owner-action-request",
        "requestId": b64url(os.urandom(16)),
        "hostId": token["hostId"],
        "action": action,
        "tokenBase64": token["tokenBase64"],
    }
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(20)
    s.connect(os.path.join(state_dir, "owner", "owner.sock"))
    s.sendall(json.dumps(request, separators=(",", ":")).encode() + b"\n")
    buf = b""
    names = ["v", "type", "requestId", "stage", "authorizationUrl", "expiresAt", "outcome", "reason",
             "policyState", "password"]
    while True:
        chunk = s.recv(65536)
        if not chunk:
            return 0
        buf += chunk
        while b"\n" in buf:
            line, buf = buf.split(b"\n", 1)
            event = json.loads(line, object_pairs_hook=lambda pairs: pairs)
            if [k for k, _ in event] != names:
                print("members out of order: %s" % [k for k, _ in event])
                return 2
            event = dict(event)
            if event["requestId"] != request["requestId"]:
                return 2
            print(json.dumps(event, sort_keys=True))
            if event["type"] == "owner-action-result":
                return 0


if __name__ == "__main__":
    sys.exit(main())
