#!/usr/bin/python3
"""Many nodes at once: 64 whole callbacks against one alone (not run by ctest).

The real door runs as a BBS starts it, on one virtual modem exchange at
115200 bit/s, once for one node and once for 64 nodes at the same moment.
Each node has its own BBS line, drop file and caller log; all of them share
the door's directory and so one VERIDIAL.NUM, as a multi-node BBS sets the
door up. A scripted caller per node goes through a whole callback (the
welcome, the number, the search, the hang-up, the call back answered with
ATA, the password, the write-back and the return to the BBS). Measured: the wall time from the doors'
start to the last door's end, and how many of the verified numbers the
numbers file holds afterwards (each once, whole). The same again on a disk
whose syncs take 50 ms each (a slow spinning disk; the sync shim, loaded
with LD_PRELOAD into the doors), and once more on that disk with the dial
limit (MAXDIALS=5: every node looks at and records its dialing in the
shared VERIDIAL.DIA under its lock). Each time one alone and all at once
are interleaved, twice, and each side's two times averaged (fewer records
kept in either round count).

Target: every record kept, and 64 nodes take at most 1.05 times as long as
one, on each disk and with the dial limit (the door's own waits dominate a
callback; no node waits for another's sync under a lock, nor beyond a
moment for anything else).

With --runs N the 64 nodes alone run N times on a heavier set-up (by
default a 1 000 000-record VERIDIAL.NUM and syncs of 50 ms; --records and
--sync-ms change them): each run must end with every record kept and no
caller left waiting for a prompt (a stalled door names it in its standard
error and caller log; any such line fails the run). Exit status 1 when a
run failed.

usage: bench/many_nodes.py [BUILD-DIR] [--runs N [--records R] [--sync-ms MS]]
       (default build; needs veridial, vmodem, libsync_shim.so)
"""
import os
import select
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import benchlib

HERE = os.path.dirname(os.path.abspath(__file__))


def options(argv):
    """The build directory and the --runs, --records, --sync-ms values."""
    build, opts = None, {"--runs": 0, "--records": 1000000, "--sync-ms": 50}
    args = list(argv)
    while args:
        a = args.pop(0)
        if a in opts and args:
            opts[a] = int(args.pop(0))
        elif build is None and not a.startswith("--"):
            build = a
        else:
            sys.exit(__doc__)
    return build or os.path.join(HERE, "..", "build"), opts


BUILD_ARG, OPTIONS = options(sys.argv[1:])
BUILD = os.path.abspath(BUILD_ARG)
VERIDIAL = os.path.join(BUILD, "veridial")
VMODEM = os.path.join(BUILD, "vmodem")
SHIMS = [os.path.join(BUILD, "libsync_shim.so"), os.path.join(BUILD, "tests", "libsync_shim.so")]
RATE = 115200
NODES = 64
SLOW_SYNC_MS = 50


def door_sys(node):
    return ["COM1:", str(RATE), "8", "1", "N", "Y", "N", "Y", "Y", "CALLER %02d" % node, "CHICAGO, IL",
            "312 555-0123", "312 555-0124", "SECRET", "10", "5", "01-01-93", "3600", "60", "NG",
            "23", "Y", "1,2,3", "1", "12/31/99", "7", "Z", "0", "0", "0", "9999"]


def write_lines(path, lines):
    with open(path, "wb") as f:
        f.write("".join(line + "\r\n" for line in lines).encode())


def setup(directory, nodes, records):
    for name in ("WELCOME", "WELCOMEG.", "NOCALL", "goodbye"):
        shutil.copy(os.path.join(HERE, "..", "samples", name), directory)
    with open(os.path.join(directory, "VERIDIAL.NUM"), "wb") as f:
        for start in range(0, records, 100000):
            f.write(b"".join(b'"%d","AN OLDER CALLER %d"\r\n' % (2000000000 + i * 7, i)
                             for i in range(start, min(records, start + 100000))))
    for node in range(nodes):
        bbs = os.path.join(directory, "node%02d" % node)
        os.mkdir(bbs)
        write_lines(os.path.join(bbs, "DOOR.SYS"), door_sys(node))
        write_lines(os.path.join(directory, "NODE%02d.CFG" % node),
                    [os.path.join(bbs, "DOOR.SYS"), "Bench BBS", "Pat", "Sysop",
                     os.path.join(bbs, "CALLERS.LOG"), "GAP", bbs, "312", "1", "N", "Y", "x", "10,20"])


def bbs_number(node):
    return "55510%02d" % node


def caller_number(node):
    return "55520%02d" % node


def record(node):
    return b'"31255520%02d","CALLER %02d"\r\n' % (node, node)


def callback(c, node, failures):
    """One caller's whole callback; what went wrong goes to `failures`."""
    try:
        for prompt, answer in ((b"Press [", b" "), (b"Press [", b" "), (b"Area code : ", b"312\r"),
                               (b"Prefix (exchange) : ", b"555\r"),
                               (b"Suffix (last four Digits) : ", b"20%02d\r" % node),
                               (b"(R)e-enter number or (C)ontinue with callback? ", b"C\r"),
                               (b"RING", b"ATA\r"), (b"What is your password? :", b"secret\r")):
            c.wait_for(prompt, timeout=300)
            c.sock.sendall(answer)
    except (RuntimeError, OSError) as e:
        failures.append("node %d: %s" % (node, e))


def stalls(directory, nodes):
    """The lines in which a door named its output stalled."""
    found = []
    for node in range(nodes):
        for name in ("door.err", "CALLERS.LOG"):
            path = os.path.join(directory, "node%02d" % node, name)
            if os.path.exists(path):
                with open(path, "rb") as f:
                    found += ["node %d %s: %s" % (node, name, line.decode(errors="replace").strip())
                              for line in f if b"stalled" in line]
    return found


def run(nodes, shim, slow, options=(), sync_ms=SLOW_SYNC_MS, records=1000, problems=None):
    """Runs `nodes` callbacks at once: their wall time in seconds and how
    many of their numbers the numbers file holds, each once. What went
    wrong (callers left waiting, doors that did not end, stalls named) is
    added to `problems` when given."""
    directory = tempfile.mkdtemp(prefix="veridial-nodes-bench-")
    lines = []
    for node in range(nodes):
        lines += ["%s:rfc2217:0:%d:ATS0=1" % (bbs_number(node), RATE), "%s:raw:0:%d" % (caller_number(node), RATE)]
    vm, ports = benchlib.start_exchange(VMODEM, lines, ["--ring-interval", "0.2"])
    doors = []
    try:
        setup(directory, nodes, records)
        callers = []
        for node in range(nodes):
            c = benchlib.Caller(ports[caller_number(node)])
            c.sock.sendall(b"ATDT%s\r" % bbs_number(node).encode())
            callers.append(c)
        for c in callers:
            c.wait_for(b"CONNECT", timeout=60)
        env = dict(os.environ)
        if slow:
            env.update(LD_PRELOAD=shim, VERIDIAL_SYNC_DELAY_MS=str(sync_ms))
        failures = []
        threads = [threading.Thread(target=callback, args=(c, node, failures)) for node, c in enumerate(callers)]
        started = time.monotonic()
        for node in range(nodes):
            env["VERIDIAL_COM1"] = "rfc2217://127.0.0.1:%d" % ports[bbs_number(node)]
            with open(os.path.join(directory, "node%02d" % node, "door.err"), "wb") as err:
                doors.append(subprocess.Popen([VERIDIAL, "NODE%02d.CFG" % node] + list(options), cwd=directory,
                                              env=dict(env),
                                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err))
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for door in doors:
            ended = os.pidfd_open(door.pid)
            try:
                if not select.select([ended], [], [], 120)[0]:
                    failures.append("a door did not end")
            finally:
                os.close(ended)
            door.wait()
        wall = time.monotonic() - started
        with open(os.path.join(directory, "VERIDIAL.NUM"), "rb") as f:
            lines = f.read().split(b"\r\n")
        kept = sum(1 for node in range(nodes) if lines.count(record(node)[:-2]) == 1)
        if problems is not None:
            problems += failures + stalls(directory, nodes)
        for f in failures[:5]:
            print("    " + f)
        if kept < nodes:
            for node in range(nodes):
                if lines.count(record(node)[:-2]) != 1:
                    with open(os.path.join(directory, "node%02d" % node, "CALLERS.LOG"), "rb") as log:
                        print("    node %d not kept; its log ends: %r" % (node, log.read()[-160:]))
                    break
        return wall, kept
    finally:
        for door in doors:
            if door.poll() is None:
                door.kill()
                door.wait()
        benchlib.stop(vm)
        shutil.rmtree(directory, ignore_errors=True)


def main():
    shim = next((s for s in SHIMS if os.access(s, os.R_OK)), None)
    for tool in (VERIDIAL, VMODEM):
        if not os.access(tool, os.X_OK):
            sys.exit("not found: %s" % tool)
    if not shim:
        sys.exit("not found: %s" % " or ".join(SHIMS))
    if OPTIONS["--runs"]:
        runs, records, sync_ms = OPTIONS["--runs"], OPTIONS["--records"], OPTIONS["--sync-ms"]
        print("%d runs of %d whole callbacks at once at %d bit/s, %d records in VERIDIAL.NUM, syncs of %d ms" %
              (runs, NODES, RATE, records, sync_ms))
        failed = 0
        for k in range(1, runs + 1):
            problems = []
            wall, kept = run(NODES, shim, True, sync_ms=sync_ms, records=records, problems=problems)
            ok = kept == NODES and not problems
            failed += 0 if ok else 1
            print("  run %d: %.1f s, records kept %d of %d, %s" %
                  (k, wall, kept, NODES, "no stall" if ok else "FAILED"), flush=True)
            for p in problems[:5]:
                print("    " + p)
        print("%d of %d runs without a stall" % (runs - failed, runs))
        sys.exit(1 if failed else 0)
    print("whole callbacks at %d bit/s on one exchange, one shared VERIDIAL.NUM" % RATE)
    # On this disk, on the slow disk, and there with the dial limit (each node
    # reads and records its dialing in the shared VERIDIAL.DIA under its
    # lock): the two sides interleaved, one alone then all at once, twice.
    for slow, options, suffix, disk in ((False, (), "", "this disk"),
                                        (True, (), "_slow", "syncs of %d ms" % SLOW_SYNC_MS),
                                        (True, ("MAXDIALS=5",), "_dials", "MAXDIALS=5, syncs of %d ms" % SLOW_SYNC_MS)):
        alone = many = 0.0
        kept = NODES
        for _ in range(2):
            a, _ = run(1, shim, slow, options)
            m, k = run(NODES, shim, slow, options)
            alone, many, kept = alone + a / 2, many + m / 2, min(kept, k)
        show(disk, suffix, alone, many, kept)
    print("target: every record kept; %d nodes at most 1.05 times as long as one, on each disk and with MAXDIALS" %
          NODES)


def show(disk, suffix, alone, many, kept):
    print("  %s: 1 node %.1f s, %d nodes %.1f s (ratio %.2f), records kept %d of %d" %
          (disk, alone, NODES, many, many / alone, kept, NODES), flush=True)
    benchlib.record("nodes_wall_s_1" + suffix, alone)
    benchlib.record("nodes_wall_s_%d%s" % (NODES, suffix), many)
    benchlib.record("nodes_kept_%d%s" % (NODES, suffix), kept)

if __name__ == "__main__":
    main()
