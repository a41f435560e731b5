#!/usr/bin/env python3
"""Holds the firmware calls the OLMIC handler logged on QEMU against the calls
a dry run recorded (flashsim's calls.jsonl), call by call: the function,
ECX (where it is no buffer address), EDI where it addresses the flash (14h,
15h, 1Bh) and the status. Buffer addresses are the firmware's pool and
differ.

usage: compare-olmic-calls.py DEBUG_LOG CALLS_JSONL [--boot N] [--run K]

DEBUG_LOG is QEMU's debug console. --boot N takes the calls of the Nth boot
(from its "OLMIC ready" line; default 1); --run K the Kth run in it, a run
starting where a 10h is followed by 11h, as the core's initialisation does
(default 1; -1 the last). Exit status 0 when both sequences agree, 1 with the
first difference otherwise, 2 for a bad argument or file.
"""
import json
import re
import sys

FLASH_FUNCTIONS = {"14h", "15h", "1Bh"}
# Functions whose RCX holds a buffer address.
ECX_BUFFER_FUNCTIONS = {"41h"}
LOG_LINE = re.compile(
    r"OLMIC ([0-9A-F]{2}h) ecx=([0-9A-F]{8}) esi=[0-9A-F]{8} edi=([0-9A-F]{8}) "
    r"status=([0-9A-F]{2})$")


def key(function, ecx, edi, status):
    return (function, None if function in ECX_BUFFER_FUNCTIONS else ecx,
            edi if function in FLASH_FUNCTIONS else None, status)


def text(k):
    function, ecx, edi, status = k
    count = f" ecx=0x{ecx:X}" if ecx is not None else ""
    where = f" edi=0x{edi:X}" if edi is not None else ""
    return f"{function}{count}{where} status {status:02X}h"


def qemu_runs(path, boot):
    calls, seen = [], 0
    with open(path, errors="replace") as log:
        for line in log:
            if line.startswith("OLMIC ready"):
                seen += 1
                continue
            m = LOG_LINE.match(line.strip())
            if m and seen == boot:
                calls.append(key(m[1], int(m[2], 16), int(m[3], 16), int(m[4], 16)))
    starts = [i for i in range(len(calls))
              if calls[i][0] == "10h" and i + 1 < len(calls) and calls[i + 1][0] == "11h"]
    if not starts:
        return [calls] if calls else []
    if starts[0] != 0:
        starts.insert(0, 0)
    return [calls[a:b] for a, b in zip(starts, starts[1:] + [len(calls)])]


def dry_run_calls(path):
    calls = []
    with open(path) as f:
        for line in f:
            c = json.loads(line)
            calls.append(key(c["function"], int(c["in"]["rcx"], 16) & 0xFFFFFFFF,
                             int(c["in"]["rdi"], 16) & 0xFFFFFFFF, int(c["status"], 16)))
    return calls


def main(argv):
    args, boot, run = [], 1, 1
    i = 0
    while i < len(argv):
        if argv[i] in ("--boot", "--run") and i + 1 < len(argv):
            try:
                value = int(argv[i + 1])
            except ValueError:
                print(f"compare-olmic-calls: {argv[i]} takes a number, not '{argv[i + 1]}'")
                return 2
            if argv[i] == "--boot":
                boot = value
            else:
                run = value
            i += 2
        else:
            args.append(argv[i])
            i += 1
    if len(args) != 2:
        print("usage: compare-olmic-calls.py DEBUG_LOG CALLS_JSONL [--boot N] [--run K]")
        return 2
    try:
        runs = qemu_runs(args[0], boot)
        sim = dry_run_calls(args[1])
    except (OSError, ValueError, KeyError) as e:
        print(f"compare-olmic-calls: {e}")
        return 2
    index = run - 1 if run > 0 else run
    if run == 0 or not -len(runs) <= index < len(runs):
        print(f"compare-olmic-calls: boot {boot} of {args[0]} has no run {run} ({len(runs)} runs)")
        return 1
    qemu = runs[index]
    for n, (q, s) in enumerate(zip(qemu, sim), 1):
        if q != s:
            print(f"compare-olmic-calls: call {n} differs: QEMU {text(q)}, dry run {text(s)}")
            return 1
    if len(qemu) != len(sim):
        shorter = "the dry run" if len(sim) < len(qemu) else "QEMU"
        longer = qemu if len(sim) < len(qemu) else sim
        print(f"compare-olmic-calls: QEMU made {len(qemu)} calls, the dry run {len(sim)}; "
              f"after {shorter}'s last, {text(longer[min(len(qemu), len(sim))])}")
        return 1
    print(f"compare-olmic-calls: {len(qemu)} calls agree")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
