#!/usr/bin/python3
"""Peak memory of a whole door session (not run by ctest).

The real door runs as a BBS starts it, on the virtual modem exchange at
115200 bit/s, and a scripted caller goes through a whole callback: the
welcome, the number, the search of the verified-numbers file (no match),
the hang-up, the call back answered with ATA, the password, the write-back
and the return to the BBS. The same session runs twice, with a small verified-numbers
file and caller log and with big ones; the door's peak resident set size
(from GNU time, whose own small image is all the child starts with: a child
of this script would start with the script's memory as its peak) should not
grow with them: the files are streamed, never held.
Graphics are off, so the search's progress dots are one byte each.
Then the dial limit (MAXDIALS=5) with a VERIDIAL.DIA of no lines, 10 000
and 100 000 lines of the last hours (all kept: the file is read as it
streams), and one of 150 000 lines, above 4 MiB, which must work as well.

The same sessions give the time of a whole callback with the big files
against the small ones, from the door's start to its end: the two sizes
run twice, interleaved (the faster of each counts).

usage: bench/session_memory.py [BUILD-DIR]   (default build; needs veridial, vmodem,
       /usr/bin/time)
"""
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import benchlib

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build"))
VERIDIAL = os.path.join(BUILD, "veridial")
VMODEM = os.path.join(BUILD, "vmodem")
TIME = "/usr/bin/time"
RATE = 115200
SIZES = (("small", 1000), ("big", 1000000))  # records in VERIDIAL.NUM, lines in CALLERS.LOG

DOOR_SYS = ["COM1:", str(RATE), "8", "1", "N", "Y", "N", "Y", "Y", "JOHN DOE", "CHICAGO, IL",
            "312 555-2000", "312 555-2001", "SECRET", "10", "5", "01-01-93", "3600", "60", "NG",
            "23", "Y", "1,2,3", "1", "12/31/99", "7", "Z", "0", "0", "0", "9999"]
RECORD = b'"3125552000","JOHN DOE"\r\n'  # what a verified callback appends


def setup(directory, size):
    benchlib.copy_samples(directory)
    benchlib.write_lines(os.path.join(directory, "DOOR.SYS"), DOOR_SYS)
    benchlib.write_lines(os.path.join(directory, "DOOR.CFG"),
                [os.path.join(directory, "DOOR.SYS"), "Bench BBS", "Pat", "Sysop", "CALLERS.LOG", "GAP",
                 directory, "312", "1", "N", "Y", "x", "10,20"])
    with open(os.path.join(directory, "VERIDIAL.NUM"), "wb") as f:
        for start in range(0, size, 10000):
            f.write(b"".join(b'"%d","CALLER NUMBER %d"\r\n' % (2000000000 + i * 7, i)
                             for i in range(start, min(size, start + 10000))))
    with open(os.path.join(directory, "CALLERS.LOG"), "wb") as f:
        for start in range(0, size, 10000):
            f.write(b"".join(b"CALLER %07d is logging in at 12:00:00 01-01-1993\r\n" % i
                             for i in range(start, min(size, start + 10000))))


def write_dials(directory, lines):
    """A VERIDIAL.DIA of `lines` dialings of other numbers, a minute old."""
    stamp = time.strftime("%m-%d-%Y,%H:%M:%S", time.localtime(time.time() - 60)).encode()
    with open(os.path.join(directory, "VERIDIAL.DIA"), "wb") as f:
        for start in range(0, lines, 10000):
            f.write(b"".join(b"%s,%d,1\r\n" % (stamp, 4000000000 + i) for i in range(start, min(lines, start + 10000))))


def session(directory, options=()):
    """Runs the whole callback; returns the door's peak resident set in KiB
    and the seconds from its start to its end."""
    vm, ports = benchlib.start_exchange(VMODEM, ["555-1000:rfc2217:0:%d:ATS0=1" % RATE,
                                                 "555-2000:raw:0:%d" % RATE],
                                        ["--ring-interval", "0.2"])
    door = None
    try:
        caller = benchlib.Caller(ports["555-2000"])
        caller.sock.sendall(b"ATDT555-1000\r")
        caller.wait_for(b"CONNECT")
        env = dict(os.environ, VERIDIAL_COM1="rfc2217://127.0.0.1:%d" % ports["555-1000"])
        peak = os.path.join(directory, "peak.txt")
        started = time.monotonic()
        with open(os.path.join(directory, "door.err"), "wb") as err:
            door = subprocess.Popen([TIME, "-f", "%M", "-o", peak, VERIDIAL, "DOOR.CFG"] + list(options), cwd=directory,
                                    env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
        for prompt, answer in ((b"Press [", b" "), (b"Press [", b" "), (b"Area code : ", b"312\r"),
                               (b"Prefix (exchange) : ", b"555\r"),
                               (b"Suffix (last four Digits) : ", b"2000\r"),
                               (b"(R)e-enter number or (C)ontinue with callback? ", b"C\r"),
                               (b"RING", b"ATA\r"), (b"What is your password? :", b"secret\r")):
            caller.wait_for(prompt, timeout=120)
            caller.sock.sendall(answer)
        # Verified: the door writes the drop file back and returns to the BBS.
        ended = os.pidfd_open(door.pid)
        try:
            if not select.select([ended], [], [], 60)[0]:
                raise RuntimeError("the door did not end within 60 s of the password")
        finally:
            os.close(ended)
        door.wait()
        seconds = time.monotonic() - started
        door = None
        with open(os.path.join(directory, "VERIDIAL.NUM"), "rb") as f:
            f.seek(-len(RECORD), os.SEEK_END)
            if f.read() != RECORD:
                raise RuntimeError("the callback's number was not recorded")
        with open(peak) as f:
            return int(f.read().split()[-1]), seconds
    finally:
        if door is not None and door.poll() is None:
            try:
                with open("/proc/%d/task/%d/children" % (door.pid, door.pid)) as f:
                    for child in f.read().split():
                        os.kill(int(child), signal.SIGKILL)  # the door under time
            except OSError:
                pass
            door.kill()
            door.wait()
        benchlib.stop(vm)


ROUNDS = 3  # a peak moves by some 3 % from run to run: the least of three


def dial_session(lines):
    """A whole callback with MAXDIALS=5 and a VERIDIAL.DIA of `lines` lines:
    its peak in KiB, or None (said) when the callback failed."""
    directory = tempfile.mkdtemp(prefix="veridial-memory-bench-")
    try:
        setup(directory, 1000)
        write_dials(directory, lines)
        try:
            return session(directory, ["MAXDIALS=5"])[0]
        except RuntimeError as e:
            with open(os.path.join(directory, "door.err"), errors="replace") as f:
                print("  %6d lines: the callback failed: %s %s" % (lines, e, f.read().strip()))
            return None
    finally:
        shutil.rmtree(directory, ignore_errors=True)


def main():
    for tool in (VERIDIAL, VMODEM, TIME):
        if not os.access(tool, os.X_OK):
            sys.exit("not found: %s" % tool)
    print("peak memory and time of a whole callback session at %d bit/s, graphics off" % RATE)
    peaks, times = {}, {}
    for _ in range(2):  # interleaved: small, big, small, big
        for name, size in SIZES:
            directory = tempfile.mkdtemp(prefix="veridial-memory-bench-")
            try:
                setup(directory, size)
                try:
                    peak, seconds = session(directory)
                except RuntimeError as e:
                    errors = os.path.join(directory, "door.err")
                    if os.path.exists(errors):
                        with open(errors, errors="replace") as f:
                            e = "%s\nthe door's errors:\n%s" % (e, f.read())
                    sys.exit("%d records: %s" % (size, e))
                print("  %7d numbers, %7d caller log lines: peak %6d KiB, the door %.1f s" %
                      (size, size, peak, seconds))
                peaks[name] = max(peaks.get(name, 0), peak)
                times[name] = min(times.get(name, seconds), seconds)
            finally:
                shutil.rmtree(directory, ignore_errors=True)
    for name, size in SIZES:
        benchlib.record("session_peak_kib_" + name, peaks[name])
        benchlib.record("session_s_" + name, times[name])
        benchlib.record("session_records_" + name, size)
    print("target: the same peak for both (ratio at most 1.1); the big files' session at most 1.1 times as long")
    print("peak memory with MAXDIALS=5 and the dial file's lines (the least of %d interleaved rounds)" % ROUNDS)
    peaks = {}
    for _ in range(ROUNDS):
        for lines in (0, 10000, 100000):
            peak = dial_session(lines)
            if peak is not None:
                peaks[lines] = min(peaks.get(lines, peak), peak)
    for lines in (0, 10000, 100000):
        if lines in peaks:
            print("  %6d lines of VERIDIAL.DIA (%.1f MiB): peak %6d KiB" % (lines, lines * 34 / 1048576, peaks[lines]))
            benchlib.record("session_peak_kib_dials_%d" % lines, peaks[lines])
    peak = dial_session(150000)
    if peak is not None:
        print("  150000 lines of VERIDIAL.DIA (%.1f MiB): verified, peak %6d KiB" % (150000 * 34 / 1048576, peak))
    benchlib.record("session_dials_ok_150000", 0 if peak is None else 1)
    print("target: within 5 % of no file for 10000 and 100000 lines; 150000 lines (above 4 MiB) work")


if __name__ == "__main__":
    main()
