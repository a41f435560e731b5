#!/usr/bin/env python3
"""Self-test of compare-olmic-calls.py: a table of small handler logs and
dry-run call files, each with the answer the comparison must give (agree,
or which difference it reports).

usage: compare-olmic-calls-test.py PATH-TO-compare-olmic-calls.py
"""
import json
import os
import subprocess
import sys
import tempfile


def log_line(function, ecx, esi, edi, status):
    return (f"OLMIC {function} ecx={ecx:08X} esi={esi:08X} edi={edi:08X} "
            f"status={status:02X}")


def call(function, rcx, rsi, rdi, status):
    return json.dumps({"function": function,
                       "in": {"rcx": hex(rcx), "rsi": hex(rsi), "rdi": hex(rdi)},
                       "status": f"0x{status:02X}"})


READY = "OLMIC ready: model K4N-QEMU-Q35, version TK4N0102, flash 0x400000 bytes at 0xFFC00000"
# One run as the core makes it: initialisation, a read and a write of the flash.
RUN_LOG = [log_line("10h", 0, 0, 0x7D000004, 0), log_line("11h", 0, 0, 0x7D000000, 0),
           log_line("14h", 0x1000, 0x7C000000, 0xFFC84000, 0),
           log_line("15h", 0x1000, 0x7C000000, 0xFFC84000, 0),
           log_line("41h", 0x7EFAD19C, 0, 0, 0xEF)]
# The same run in the dry run: other buffer addresses (ESI, EDI of 10h and
# 11h, RCX of 41h), the same flash addresses, sizes and statuses.
RUN_CALLS = [call("10h", 0, 0, 0x11208004, 0), call("11h", 0, 0, 0x11208000, 0),
             call("14h", 0x1000, 0x12000000, 0xFFC84000, 0),
             call("15h", 0x1000, 0x12000000, 0xFFC84000, 0),
             call("41h", 0x355D642C, 0, 0, 0xEF)]


def with_item(items, index, value):
    out = list(items)
    out[index] = value
    return out


CASES = [
    # name, debug log lines, calls lines, extra arguments, exit status, text in the output
    ("the same run agrees", [READY] + RUN_LOG, RUN_CALLS, [], 0, "5 calls agree"),
    ("another flash address",
     [READY] + RUN_LOG, with_item(RUN_CALLS, 3, call("15h", 0x1000, 0x12000000, 0xFFC85000, 0)),
     [], 1, "call 4 differs"),
    ("another status",
     [READY] + RUN_LOG, with_item(RUN_CALLS, 2, call("14h", 0x1000, 0x12000000, 0xFFC84000, 0x2A)),
     [], 1, "call 3 differs"),
    ("another size",
     [READY] + RUN_LOG, with_item(RUN_CALLS, 3, call("15h", 0x2000, 0x12000000, 0xFFC84000, 0)),
     [], 1, "call 4 differs"),
    ("a call the dry run did not make", [READY] + RUN_LOG, RUN_CALLS[:-1], [], 1,
     "QEMU made 5 calls, the dry run 4"),
    ("no calls logged at all", [READY], RUN_CALLS, [], 1, "has no run 1"),
    ("the second run of the boot",
     [READY] + RUN_LOG[:2] + RUN_LOG, RUN_CALLS, ["--run", "2"], 0, "5 calls agree"),
    ("the last run of the boot",
     [READY] + RUN_LOG[:2] + RUN_LOG, RUN_CALLS, ["--run", "-1"], 0, "5 calls agree"),
    ("the calls of the second boot",
     [READY] + RUN_LOG[:2] + [READY] + RUN_LOG, RUN_CALLS, ["--boot", "2"], 0, "5 calls agree"),
    ("a refusal line is not a call",
     [READY, "OLMIC 11h refused: identity buffer at 0x10 lies in the first page"] + RUN_LOG,
     RUN_CALLS, [], 0, "5 calls agree"),
    ("a bad number", [READY] + RUN_LOG, RUN_CALLS, ["--run", "x"], 2, "takes a number"),
]


def main(argv):
    if len(argv) != 1:
        print(__doc__.strip().splitlines()[-1])
        return 2
    tool = argv[0]
    failed = 0
    with tempfile.TemporaryDirectory() as tmp:
        for name, log, calls, extra, status, text in CASES:
            debug = os.path.join(tmp, "debug.log")
            jsonl = os.path.join(tmp, "calls.jsonl")
            with open(debug, "w") as f:
                f.write("\n".join(log) + "\n")
            with open(jsonl, "w") as f:
                f.write("\n".join(calls) + "\n")
            r = subprocess.run([sys.executable, tool, debug, jsonl] + extra,
                               capture_output=True, text=True)
            if r.returncode != status or text not in r.stdout:
                print(f"FAIL {name}: exit {r.returncode} (want {status}), output: {r.stdout.strip()}")
                failed += 1
            else:
                print(f"ok   {name}")
    if failed:
        print(f"compare-olmic-calls-test: {failed} of {len(CASES)} cases failed")
        return 1
    print(f"compare-olmic-calls-test: all {len(CASES)} cases hold")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
