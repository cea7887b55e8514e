#!/usr/bin/python3
# Test helper: a hostile "sftp" subsystem. The mode is read from the file named by the first
# argument: "huge" answers the client's first packet with a packet length of 262,145; "listing"
# speaks enough SFTP version 3 to serve one directory whose NAME packets total over 4 MiB;
# "stall" answers the version, then on OPENDIR creates the mode file's name + ".stalled" and
# never answers again.
import struct
import sys

mode = open(sys.argv[1]).read().strip()
inp, out = sys.stdin.buffer, sys.stdout.buffer


def read_packet():
    head = inp.read(4)
    if len(head) < 4:
        sys.exit(0)
    (n,) = struct.unpack(">I", head)
    body = inp.read(n)
    return body[0], body[1:]


def send(payload):
    out.write(struct.pack(">I", len(payload)) + payload)
    out.flush()


def string(b):
    return struct.pack(">I", len(b)) + b


read_packet()  # INIT
if mode == "huge":
    out.write(struct.pack(">I", 262145) + b"\x02" + b"\0" * 64)
    out.flush()
    sys.exit(0)
send(b"\x02" + struct.pack(">I", 3))
sent = 0
while True:
    kind, rest = read_packet()
    (rid,) = struct.unpack(">I", rest[:4])
    if kind == 11 and mode == "stall":
        open(sys.argv[1] + ".stalled", "w").close()
        while inp.read(65536):
            pass
        sys.exit(0)
    if kind == 11:  # OPENDIR
        send(b"\x66" + struct.pack(">I", rid) + string(b"dir"))
    elif kind == 12:  # READDIR
        if sent >= 25:
            send(b"\x65" + struct.pack(">II", rid, 1) + string(b"eof") + string(b""))
            continue
        entries = b""
        for i in range(100):
            name = (b"%06d-" % (sent * 100 + i)) + b"x" * 2000
            entries += string(name) + string(name) + struct.pack(">I", 0)
        send(b"\x68" + struct.pack(">II", rid, 100) + entries)
        sent += 1
    else:
        send(b"\x65" + struct.pack(">II", rid, 0) + string(b"ok") + string(b""))
