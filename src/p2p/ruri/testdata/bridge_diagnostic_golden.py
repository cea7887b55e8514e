#!/usr/bin/env python3
"""Golden bytes of the host's bridge diagnostic ("bridge-close"), written from the record's format alone.

The record is the compact JSON object of the members "v" (1), "type" ("bridge-close"), "target",
"localPort" (unsigned 16-bit), "localSocketMs" (signed 64-bit), "localToRuriBytes" and
"ruriToLocalBytes" (unsigned 64-bit), "close" and "hostTerminal", in that order, every member always
written. "close" is the bridge's close diagnosis: "firstSide", "firstOperation", "firstReason",
"firstAfterMs" and "durationMs" (signed 64-bit), "localReason", "ruriReason", "eofs", "timeouts" and
"errors" (unsigned 64-bit), in that order, every member always written. Texts escape the quotation
mark, the backslash and the control characters; everything else is raw UTF-8. Run it to rewrite
bridge_diagnostic_golden.json beside it (or give another path to write).
"""
import json
import os
import sys


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


CLOSE_MEMBERS = ["firstSide", "firstOperation", "firstReason", "firstAfterMs", "durationMs", "localReason",
                 "ruriReason", "eofs", "timeouts", "errors"]
CLOSE_NUMBERS = {"firstAfterMs", "durationMs", "eofs", "timeouts", "errors"}


def diagnostic(c):
    close = dict((name, int(c["close"][name]) if name in CLOSE_NUMBERS else c["close"][name])
                 for name in CLOSE_MEMBERS)
    members = [("v", 1), ("type", "bridge-close"), ("target", c["target"]), ("localPort", int(c["localPort"])),
               ("localSocketMs", int(c["localSocketMs"])), ("localToRuriBytes", int(c["localToRuriBytes"])),
               ("ruriToLocalBytes", int(c["ruriToLocalBytes"])), ("close", close),
               ("hostTerminal", c["hostTerminal"])]
    return compact(dict(members))


I64_MIN, I64_MAX, U64_MAX = -(2 ** 63), 2 ** 63 - 1, 2 ** 64 - 1


def case(target, port, socket_ms, l2r, r2l, close, terminal):
    names = CLOSE_MEMBERS
    c = {"target": target, "localPort": str(port), "localSocketMs": str(socket_ms),
         "localToRuriBytes": str(l2r), "ruriToLocalBytes": str(r2l),
         "close": dict((n, str(v) if n in CLOSE_NUMBERS else v) for n, v in zip(names, close)),
         "hostTerminal": terminal}
    c["bytes"] = diagnostic(c)
    return c


def cases():
    return [
        # A bridge that carried nothing: every number zero, every text empty.
        case("rdp", 0, 0, 0, 0, ["", "", "", 0, 0, "", "", 0, 0, 0], "bridge-closed"),
        # A normal close by the local socket.
        case("rdp", 50123, 1834, 14, 36,
             ["local-socket", "read", "eof", 1830, 1834, "eof", "", 1, 0, 0], "bridge-closed"),
        case("stream", 3391, 90000, 1048576, 65536,
             ["ruri-peer", "frame", "invalid-frame", 12, 13, "closed", "invalid-frame", 0, 0, 2], "host-retired"),
        case("stream", 1, 250, 7, 7, ["ruri-peer", "read", "timeout", 249, 250, "", "timeout", 0, 1, 0], "revoked"),
        case("rdp", 65535, 1, 1, 0, ["local-socket", "write", "reset", 0, 1, "reset", "", 0, 0, 1], "host-closed"),
        # Numbers at the limits of their types.
        case("rdp", 65535, I64_MAX, U64_MAX, U64_MAX,
             ["local-socket", "close-write", "io-error", I64_MAX, I64_MAX, "io-error", "closed", U64_MAX, U64_MAX,
              U64_MAX], "bridge-closed"),
        case("rdp", 65535, I64_MIN, 2 ** 53 + 1, 2 ** 63,
             ["ruri-peer", "fin", "eof", I64_MIN, -1, "", "eof", 2 ** 32, 2 ** 53, 2 ** 63], "bridge-closed"),
        # Texts that need escaping and texts beyond ASCII.
        case('t "quoted" \\ /', 443, -1, 2, 3,
             ["line\nfeed\ttab", "cr\r ff\f bs\b", "nul\u0000 us\u001f del\u007f",
              5, 6, "caf\u00e9", "\u2603 \U0001F600", 0, 0, 0], 'term "x" \\'),
    ]


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                              "bridge_diagnostic_golden.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump({"diagnostics": cases()}, f, indent=1, ensure_ascii=True)
        f.write("\n")


if __name__ == "__main__":
    main()
