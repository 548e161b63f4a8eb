#!/usr/bin/python3
"""CPU of the real door across a whole callback at 2400 bit/s (not run by ctest).

The door runs detached as a BBS starts it, on a virtual modem exchange line
at 2400 bit/s, a scripted caller on the exchange's raw line typing as a
person does (a key at a time, a few per second). Its CPU (all threads, from
/proc/PID/stat) is taken at each step the caller sees, so that every state
of the callback has its own share of a core:

  keys      the welcome, the number typed key by key
  quiet prompt
            10 s at "(R)e-enter number or (C)ontinue", nothing typed: what
            the other states are held against
  hang-up   (C)ontinue typed, the door's last lines, DTR off, the caller's DCD falling
            (NO CARRIER), the door's waits while the line is down, ATZ,
            ATDT, up to the caller's first RING
  redial    the ringing until the caller answers with ATA at the third
            RING, and the connection
  password, ending
            the connection up again, the password (or one-time code)
            typed key by key, the write-back, the closing lines, the
            door's exit (the caller stays on line, back at the BBS)

Two callbacks: a DOOR.SYS caller with a password, and a DOOR32.SYS caller
(comm type 1, the one-time code) whose line is BUSY the first time (the
caller's modem off hook, ATH1): the door waits out its forty seconds,
redials, and the caller, back on hook, answers the second call. There the
state "hang-up, busy, waits" (the hang-up, the first dialling, BUSY, the
door's wait for a carrier that does not come) ends at the caller's ATH0,
before the second dialling.

Target: below 1 % of a core in every state (a state above the welcome
prompt's clearly is one that spins).

usage: bench/callback_cpu.py [BUILD-DIR]   (default build; needs veridial, vmodem)
"""
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time

import benchlib

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build"))
VERIDIAL = os.path.join(BUILD, "veridial")
VMODEM = os.path.join(BUILD, "vmodem")
RATE = 2400
KEY_GAP_S = 0.25  # a person typing
TIMEOUT_S = 180
QUIET_S = 10

DOOR_SYS = ["COM1:", str(RATE), "8", "1", "N", "Y", "N", "Y", "Y", "JOHN DOE", "CHICAGO, IL",
            "312 555-0123", "312 555-0124", "SECRET", "10", "5", "01-01-93", "3600", "60", "GR",
            "23", "Y", "1,2,3", "1", "12/31/99", "7", "Z", "0", "0", "0", "9999"]
# Comm type 1 (a modem), the handle COM1, then the rate, the BBS, record 7.
DOOR32_SYS = ["1", "1", str(RATE), "Some BBS 1.0", "7", "John Doe", "JD", "10", "60", "1", "3"]


def setup(directory, door32):
    benchlib.copy_samples(directory)
    drop, bbs_type = ("DOOR32.SYS", "MYSTIC") if door32 else ("DOOR.SYS", "GAP")
    benchlib.write_lines(os.path.join(directory, drop), DOOR32_SYS if door32 else DOOR_SYS)
    benchlib.write_lines(os.path.join(directory, "DOOR.CFG"),
                [os.path.join(directory, drop), "Bench BBS", "Pat", "Sysop", "CALLERS.LOG", bbs_type,
                 directory, "312", "1", "N", "Y", "x", "10,20"])


class Door:
    """The door's process and its CPU at each step, with the wall time."""

    def __init__(self, proc):
        self.proc, self.steps = proc, []
        self.mark()

    def mark(self):
        try:
            cpu = benchlib.cpu_seconds(self.proc.pid)
        except (FileNotFoundError, ProcessLookupError):
            cpu = self.steps[-1][0] if self.steps else 0.0
        self.steps.append((cpu, time.monotonic()))

    def ended(self):
        """Waits for the door's exit; the CPU at its end is the whole run's
        (its own and its threads', read before it is reaped)."""
        deadline = time.monotonic() + TIMEOUT_S
        while time.monotonic() < deadline:
            # A zombie's /proc entry still holds its times.
            with open("/proc/%d/stat" % self.proc.pid) as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    break
            time.sleep(0.05)
        else:
            raise RuntimeError("the door did not end")
        self.mark()
        self.proc.wait()


def type_slowly(caller, text):
    for ch in text:
        caller.sock.sendall(ch.encode())
        time.sleep(KEY_GAP_S)


def callback(busy):
    """One whole callback; returns [(state, cpu_s, wall_s)] in order."""
    directory = tempfile.mkdtemp(prefix="veridial-callback-bench-")
    vm, ports = benchlib.start_exchange(
        VMODEM, ["5551000:rfc2217:0:%d:ATS0=1" % RATE, "5552000:raw:0:%d" % RATE], ["--ring-interval", "2"])
    door = None
    try:
        setup(directory, busy)
        caller = benchlib.Caller(ports["5552000"])
        caller.sock.sendall(b"ATDT555-1000\r")
        caller.wait_for(b"CONNECT %d" % RATE)
        env = dict(os.environ, VERIDIAL_COM1="rfc2217://127.0.0.1:%d" % ports["5551000"])
        with open(os.path.join(directory, "door.err"), "wb") as err:
            door = Door(subprocess.Popen([VERIDIAL, "DOOR.CFG"], cwd=directory, env=env, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=err))
        states = []

        def step(name):
            door.mark()
            states.append(name)

        caller.wait_for(b"Press [", timeout=TIMEOUT_S)
        step("start")
        for prompt, answer in ((None, " "), (b"Press [", " "), (b"Area code : ", "312\r"),
                               (b"Prefix (exchange) : ", "555\r"), (b"Suffix (last four Digits) : ", "2000\r")):
            if prompt:
                caller.wait_for(prompt, timeout=TIMEOUT_S)
            type_slowly(caller, answer)
        caller.wait_for(b"(R)e-enter number or (C)ontinue with callback? ", timeout=TIMEOUT_S)
        if not busy:
            # What the other states are held against: a prompt nobody types at.
            step("keys")
            time.sleep(QUIET_S)
            step("quiet prompt")
        type_slowly(caller, "C\r")
        code = None
        if busy:
            caller.wait_for(b"Your one-time code is ", timeout=TIMEOUT_S)
            while b" - I will ask" not in caller.buf:
                if not select.select([caller.sock], [], [], TIMEOUT_S)[0]:
                    raise RuntimeError("no end of the code's line: %r" % caller.buf[:300])
                chunk = caller.sock.recv(65536)
                if not chunk:
                    raise RuntimeError("connection closed")
                caller.buf += chunk
            found = re.match(rb"(?:\x1b\[[0-9;]*m)*([0-9]{6})", caller.buf)
            if not found:
                raise RuntimeError("no one-time code shown: %r" % caller.buf[:300])
            code = found.group(1).decode()
        if busy:
            step("keys")
        caller.wait_for(b"NO CARRIER", timeout=TIMEOUT_S)
        if busy:
            # Off hook: the door's first dialling hears BUSY.
            caller.sock.sendall(b"ATH1\r")
            caller.wait_for(b"OK", timeout=TIMEOUT_S)
            # The door's first dialling (some seven seconds after the
            # hang-up) has heard BUSY by now; back on hook while the door
            # still waits out its forty seconds, the caller answers the
            # redial.
            time.sleep(25)
            caller.sock.sendall(b"ATH0\r")
            caller.wait_for(b"OK", timeout=TIMEOUT_S)
            step("hang-up, busy, waits")
        caller.wait_for(b"RING", timeout=TIMEOUT_S)
        if not busy:
            step("hang-up")
        for _ in range(2):  # a person answers at the third ring
            caller.wait_for(b"RING", timeout=TIMEOUT_S)
        caller.sock.sendall(b"ATA\r")
        caller.wait_for(b"CONNECT", timeout=TIMEOUT_S)
        step("redial")
        if busy:
            caller.wait_for(b"What is your code?     :", timeout=TIMEOUT_S)
            type_slowly(caller, code + "\r")
        else:
            caller.wait_for(b"What is your password? :", timeout=TIMEOUT_S)
            type_slowly(caller, "secret\r")
        door.ended()
        states.append("code, ending" if busy else "password, ending")
        with open(os.path.join(directory, "CALLERS.LOG"), "rb") as f:
            log = f.read()
        if b"NEW LEVEL 20" not in log:
            raise RuntimeError("the caller was not verified; the log ends %r" % log[-300:])
        s = door.steps
        return [(states[i], s[i + 1][0] - s[i][0], s[i + 1][1] - s[i][1]) for i in range(1, len(states))] + \
            [("whole", s[-1][0] - s[0][0], s[-1][1] - s[0][1])]
    finally:
        if door and door.proc.poll() is None:
            door.proc.kill()
            door.proc.wait()
        benchlib.stop(vm)
        shutil.rmtree(directory, ignore_errors=True)


def main():
    for tool in (VERIDIAL, VMODEM):
        if not os.access(tool, os.X_OK):
            sys.exit("not built: %s" % tool)
    for busy, key, title in ((False, "callback", "a whole callback, DOOR.SYS and its password"),
                             (True, "callback_busy", "BUSY at the first dialling, the redial, the one-time code")):
        print("%s at %d bit/s:" % (title, RATE))
        for state, cpu, wall in callback(busy):
            print("  %-12s %6.3f s CPU over %5.1f s = %.3f%% of a core" % (state, cpu, wall, 100 * cpu / wall))
            name = key + "_" + re.sub(r"[^a-z]+", "_", state).strip("_")
            benchlib.record(name + "_cpu_s", cpu)
            benchlib.record(name + "_wall_s", wall)
    print("target: below 1% of a core in every state")


if __name__ == "__main__":
    main()
