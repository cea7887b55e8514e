#!/usr/bin/env python3
"""A legacy signalling peer for the host's serving tests, written from the message formats alone.

Each connection gets a fresh 32-byte challenge nonce; the peer waits for "register" and checks its
proof: an Ed25519 signature by "pub" over b"kiv-register-v1" followed by the nonce and the host
id, each after its length as an unsigned 64-bit little-endian number. It answers the connection's
scripted verdict ("ok": register-ok then close, "err": register-err, "hold": register-ok and keep
the connection open until the host closes it) and prints one line per registration:
    register <n> proof=<good|bad> host=<hostId> pub=<hex> version=<connectorVersion> targets=<a,b>
A bad proof is always answered with register-err, whatever the script says.

Usage: legacy_signal_peer.py PORT_FILE VERDICT[,VERDICT...]
"""
import asyncio
import base64
import json
import os
import struct
import sys

import websockets
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey


def proof_bytes(nonce: bytes, host_id: str) -> bytes:
    h = host_id.encode("utf-8")
    return b"kiv-register-v1" + struct.pack("<Q", len(nonce)) + nonce + struct.pack("<Q", len(h)) + h


async def main() -> None:
    port_file, script = sys.argv[1], sys.argv[2].split(",")
    count = 0
    done = asyncio.Event()

    async def serve(ws, path=None):
        nonlocal count
        n = count
        count += 1
        verdict = script[n] if n < len(script) else "err"
        nonce = os.urandom(32)
        await ws.send(json.dumps({"v": 1, "type": "challenge", "nonce": base64.b64encode(nonce).decode()}))
        raw = await ws.recv()
        msg = json.loads(raw)
        if msg.get("v") != 1 or msg.get("type") != "register":
            print(f"register {n} proof=bad unexpected={msg.get('type')}", flush=True)
            await ws.close()
            return
        pub = base64.b64decode(msg.get("pub", ""))
        sig = base64.b64decode(msg.get("proof", ""))
        host = msg.get("hostId", "")
        try:
            Ed25519PublicKey.from_public_bytes(pub).verify(sig, proof_bytes(nonce, host))
            good = True
        except (InvalidSignature, ValueError):
            good = False
        print(f"register {n} proof={'good' if good else 'bad'} host={host} pub={pub.hex()} "
              f"version={msg.get('connectorVersion', '')} targets={','.join(msg.get('targets', []))}", flush=True)
        if not good or verdict == "err":
            await ws.send(json.dumps({"v": 1, "type": "register-err"}))
        else:
            await ws.send(json.dumps({"v": 1, "type": "register-ok", "hostId": host}))
        if verdict == "hold" and good:
            try:
                await ws.wait_closed()
            except Exception:
                pass
        else:
            await asyncio.sleep(0.05)
            await ws.close()
        if n + 1 >= len(script):
            done.set()

    async with websockets.serve(serve, "127.0.0.1", 0) as server:
        port = server.sockets[0].getsockname()[1]
        tmp = port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(str(port))
        os.rename(tmp, port_file)
        try:
            await asyncio.wait_for(done.wait(), timeout=30)
        except asyncio.TimeoutError:
            print("timeout", flush=True)


asyncio.run(main())
