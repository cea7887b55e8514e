"""An independent data-channel peer (aiortc), driven by the test over its standard streams.

One JSON command a line on standard input; each gets one line {"id": n, "result": {...}} or
{"id": n, "error": "..."} on standard output, and events come as lines {"event": ...}. The
commands and events are those of interop_peer.html:
  {"op": "offer", "config": {...}}                creates the connection and the channel "kiv";
                                                  config "partial" (a list of {"label", and
                                                  "maxRetransmits" or "maxPacketLifeTime", and
                                                  "ordered"}) creates those channels first, each
                                                  reported as {"event": "closed", "label": ...}
                                                  when it closes
  {"op": "answer", "config": {...}, "sdp": "..."}  takes an offer and answers it
  {"op": "remote", "sdp": "..."}                  takes the answer to this peer's offer
  {"op": "candidate", "candidate": {...}}         a remote candidate (null: end of candidates)
  {"op": "exchange", "send": n, "expect": m}      once the channel is open: sends n bytes of its
                                                  own stream, reads m bytes, then "done"
  {"op": "stats"}                                 the selected pair's local and remote types
  {"op": "send", "b64": "..."}                    once the channel is open: one binary message
  {"op": "tap"}                                   from now on every message received comes as
                                                  {"event": "message", "b64": ...}, and the
                                                  channel's close as {"event": "message-end"}
  {"op": "hello"}                                 answers once the peer reads commands
aiortc gathers every candidate before it gives its description, so its candidates come inside
the description, never as events.
"""

import asyncio
import base64
import hashlib
import json
import random
import sys

from aiortc import RTCConfiguration, RTCIceServer, RTCPeerConnection, RTCSessionDescription
from aiortc.sdp import candidate_from_sdp

SIZES = [16384, 1, 65535, 1200, 16384, 4096]
HIGH = 1 << 20


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def stream(n, seed):
    """The peer's own stream: pseudo-random bytes from seed."""
    return random.Random(seed).randbytes(n)


class Peer:
    def __init__(self):
        self.pc = None
        self.channel = None
        self.opened = asyncio.get_event_loop().create_future()
        self.messages = asyncio.Queue()

    def setup(self, config):
        servers = [RTCIceServer(urls=s["urls"], username=s.get("username"), credential=s.get("credential"))
                   for s in config.get("iceServers", [])]
        self.pc = RTCPeerConnection(RTCConfiguration(iceServers=servers))

        @self.pc.on("connectionstatechange")
        def on_state():
            emit({"event": "state", "state": self.pc.connectionState})

        @self.pc.on("datachannel")
        def on_channel(ch):
            self.adopt(ch)

    def adopt(self, ch):
        self.channel = ch

        def on_open():
            emit({"event": "open", "label": ch.label})
            if not self.opened.done():
                self.opened.set_result(True)

        if ch.readyState == "open":
            on_open()
        ch.on("open", on_open)
        ch.on("message", lambda m: self.messages.put_nowait(m))
        ch.on("close", lambda: self.messages.put_nowait(None))

    def partial(self, spec):
        """A channel of partial reliability, besides the one the exchange uses."""
        ch = self.pc.createDataChannel(spec["label"], ordered=spec.get("ordered", True),
                                       maxRetransmits=spec.get("maxRetransmits"),
                                       maxPacketLifeTime=spec.get("maxPacketLifeTime"))
        ch.on("close", lambda: emit({"event": "closed", "label": ch.label}))

    async def send(self, data):
        low = asyncio.Event()
        self.channel.bufferedAmountLowThreshold = HIGH // 2
        self.channel.on("bufferedamountlow", low.set)
        off, i = 0, 0
        while off < len(data):
            while self.channel.bufferedAmount > HIGH:
                low.clear()
                await low.wait()
            n = min(SIZES[i % len(SIZES)], len(data) - off)
            self.channel.send(data[off:off + n])
            off += n
            i += 1
            if i % 16 == 0:
                await asyncio.sleep(0)
        return hashlib.sha256(data).hexdigest()

    async def receive(self, expect):
        h = hashlib.sha256()
        have = 0
        while have < expect:
            m = await self.messages.get()
            if m is None:
                raise RuntimeError("channel closed after %d bytes" % have)
            if isinstance(m, str):
                m = m.encode()
            if have + len(m) > expect:
                raise RuntimeError("more bytes than expected")
            h.update(m)
            have += len(m)
        return h.hexdigest(), have

    async def exchange(self, cmd):
        try:
            await self.opened
            data = stream(cmd["send"], cmd.get("seed", 7))
            receiving = asyncio.ensure_future(self.receive(cmd["expect"]))
            sent = await self.send(data)
            received, n = await receiving
            emit({"event": "done", "sent": sent, "received": received, "bytes": n})
        except Exception as e:  # reported to the test, which fails on it
            emit({"event": "error", "text": str(e)})

    async def tap(self):
        while True:
            m = await self.messages.get()
            if m is None:
                emit({"event": "message-end"})
                return
            if isinstance(m, str):
                m = m.encode()
            emit({"event": "message", "b64": base64.b64encode(m).decode()})

    def stats(self):
        pair = self.pc.sctp.transport.transport._connection._nominated.get(1)
        if pair is None:
            return {"local": "", "remote": ""}
        return {"local": pair.local_candidate.type, "remote": pair.remote_candidate.type}

    async def handle(self, cmd):
        op = cmd["op"]
        if op == "hello":
            return {"events": True}
        if op == "offer":
            config = cmd.get("config", {})
            self.setup(config)
            for spec in config.get("partial", []):
                self.partial(spec)
            self.adopt(self.pc.createDataChannel("kiv"))
            await self.pc.setLocalDescription(await self.pc.createOffer())
            return {"type": "offer", "sdp": self.pc.localDescription.sdp}
        if op == "answer":
            self.setup(cmd.get("config", {}))
            await self.pc.setRemoteDescription(RTCSessionDescription(sdp=cmd["sdp"], type="offer"))
            await self.pc.setLocalDescription(await self.pc.createAnswer())
            return {"type": "answer", "sdp": self.pc.localDescription.sdp}
        if op == "remote":
            await self.pc.setRemoteDescription(RTCSessionDescription(sdp=cmd["sdp"], type="answer"))
            return {}
        if op == "candidate":
            c = cmd.get("candidate")
            if not c or not c.get("candidate"):
                return {}
            line = c["candidate"]
            if line.startswith("candidate:"):
                line = line[len("candidate:"):]
            candidate = candidate_from_sdp(line)
            candidate.sdpMid = c.get("sdpMid")
            candidate.sdpMLineIndex = c.get("sdpMLineIndex")
            await self.pc.addIceCandidate(candidate)
            return {}
        if op == "exchange":
            asyncio.ensure_future(self.exchange(cmd))
            return {}
        if op == "stats":
            return self.stats()
        if op == "send":
            await self.opened
            self.channel.send(base64.b64decode(cmd["b64"]))
            return {}
        if op == "tap":
            asyncio.ensure_future(self.tap())
            return {}
        raise ValueError("unknown command " + op)


async def main():
    peer = Peer()
    loop = asyncio.get_event_loop()
    reader = asyncio.StreamReader(limit=1 << 20)
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            break
        cmd = json.loads(line)
        try:
            emit({"id": cmd["id"], "result": await peer.handle(cmd)})
        except Exception as e:
            emit({"id": cmd["id"], "error": "%s: %s" % (type(e).__name__, e)})
    if peer.pc is not None:
        await peer.pc.close()


asyncio.run(main())
