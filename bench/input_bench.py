#!/usr/bin/python3
"""Benchmark of line input in a remote session (not run by ctest).

The real door runs against the virtual modem exchange at 115200 bit/s with a
caller on a raw line.

1. Keystroke-to-echo latency: the door runs on a tmux terminal, the sysop
   presses F10, and in the chat the caller sends one key at a time and waits
   for its echo (the key after its colour sequence): median and 99th
   percentile. The same exchange of bytes with
   an instant echo on the far side gives what the line itself costs (its
   rate and the exchange's pacing); the difference is the door's.
2. CPU while a prompt waits: the door runs detached as a BBS starts it, at
   the welcome screen's press-any-key prompt, sampled from /proc/PID/stat
   over 10 seconds.

usage: bench/input_bench.py [BUILD-DIR]   (default build; needs veridial, vmodem, tmux)
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import benchlib

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build"))
VERIDIAL = os.path.join(BUILD, "veridial")
VMODEM = os.path.join(BUILD, "vmodem")
RATE = 115200
KEYS = 500

DOOR_SYS = ["COM1:", str(RATE), "8", "1", "N", "Y", "N", "Y", "Y", "JOHN DOE", "CHICAGO, IL",
            "312 555-0123", "312 555-0124", "SECRET", "10", "5", "01-01-93", "3600", "60", "GR",
            "23", "Y", "1,2,3", "1", "12/31/99", "7", "Z", "0", "0", "0", "9999"]


def setup(directory):
    with open(os.path.join(directory, "DOOR.SYS"), "wb") as f:
        f.write("".join(line + "\r\n" for line in DOOR_SYS).encode())
    cfg = [os.path.join(directory, "DOOR.SYS"), "Bench BBS", "Pat", "Sysop", "CALLERS.LOG", "GAP",
           directory, "312", "1", "N", "Y", "x", "10,20"]
    with open(os.path.join(directory, "DOOR.CFG"), "wb") as f:
        f.write("".join(line + "\r\n" for line in cfg).encode())


def start_exchange():
    return benchlib.start_exchange(VMODEM, ["5551000:rfc2217:0:%d:ATS0=1" % RATE, "5552000:raw:0:%d" % RATE],
                                   ["--ring-interval", "0.2"])


class Caller(benchlib.Caller):
    def dial(self):
        self.sock.sendall(b"ATDT555-1000\r")
        self.wait_for(b"CONNECT %d" % RATE)


def door_env(ports):
    env = dict(os.environ)
    env["VERIDIAL_COM1"] = "rfc2217://127.0.0.1:%d" % ports["5551000"]
    return env


def measure(caller):
    samples = []
    for i in range(KEYS):
        key = b"abcdefghijklmnopqrstuvwxy"[i % 25:i % 25 + 1]
        if i % 60 == 59:
            key = b"\r"  # a new chat line now and then
        t0 = time.perf_counter()
        caller.sock.sendall(key)
        caller.wait_for(b"\n" if key == b"\r" else b"m" + key, timeout=10)
        samples.append(time.perf_counter() - t0)
    samples.sort()
    return statistics.median(samples), samples[int(len(samples) * 0.99) - 1]


def baseline():
    """The same exchange of bytes through the exchange with an instant echo on
    the far side: what the line itself (rate and pacing) costs."""
    proc, ports = benchlib.start_exchange(VMODEM, ["1:raw:0:%d" % RATE, "2:raw:0:%d:ATS0=1" % RATE])
    try:
        caller, far = Caller(ports["1"]), Caller(ports["2"])
        caller.sock.sendall(b"ATD2\r")
        caller.wait_for(b"CONNECT")
        far.wait_for(b"CONNECT")
        def echo():
            while True:
                b = far.sock.recv(1)
                if not b:
                    return
                far.sock.sendall(b"\r\n" if b == b"\r" else b"\x1b[1;36;40m" + b)
        threading.Thread(target=echo, daemon=True).start()
        return measure(caller)
    finally:
        benchlib.stop(proc)


def latency(directory):
    vm, ports = start_exchange()
    sock = "veridial-bench-%d" % os.getpid()
    try:
        caller = Caller(ports["5552000"])
        caller.dial()
        cmd = "cd %s && VERIDIAL_COM1=rfc2217://127.0.0.1:%d exec %s DOOR.CFG 2>door.err" % (
            directory, ports["5551000"], VERIDIAL)
        subprocess.run(["tmux", "-L", sock, "-f", "/dev/null", "new-session", "-d", "-x", "80",
                        "-y", "25", cmd], check=True)
        caller.wait_for(b"Press [")
        time.sleep(0.5)
        subprocess.run(["tmux", "-L", sock, "send-keys", "-t", "0", "F10"], check=True)
        caller.wait_for(b"This is Pat Sysop. ")
        med, p99 = measure(caller)
        base_med, base_p99 = baseline()
        print("keystroke to echo at %d bit/s, %d keys: median %.2f ms, p99 %.2f ms" %
              (RATE, KEYS, med * 1e3, p99 * 1e3))
        print("  the line alone (instant echo through the exchange): median %.2f ms, p99 %.2f ms" %
              (base_med * 1e3, base_p99 * 1e3))
        print("  the door beyond the line: median %.2f ms, p99 %.2f ms (target < 5 ms)" %
              ((med - base_med) * 1e3, (p99 - base_p99) * 1e3))
        for name, value in (("echo_door_median_ms", med), ("echo_door_p99_ms", p99),
                            ("echo_line_median_ms", base_med), ("echo_line_p99_ms", base_p99)):
            benchlib.record(name, value * 1e3)
        subprocess.run(["tmux", "-L", sock, "send-keys", "-t", "0", "Escape"], check=True)
        subprocess.run(["tmux", "-L", sock, "send-keys", "-t", "0", "F8"], check=True)
        time.sleep(1)
    finally:
        subprocess.run(["tmux", "-L", sock, "kill-server"], stderr=subprocess.DEVNULL)
        benchlib.stop(vm)


def idle_cpu(directory):
    vm, ports = start_exchange()
    door = None
    try:
        caller = Caller(ports["5552000"])
        caller.dial()
        door = subprocess.Popen([VERIDIAL, "DOOR.CFG"], cwd=directory, env=door_env(ports),
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        caller.wait_for(b"Press [")
        t0, w0 = benchlib.cpu_seconds(door.pid), time.monotonic()
        time.sleep(10)
        t1, w1 = benchlib.cpu_seconds(door.pid), time.monotonic()
        used = t1 - t0
        print("remote prompt waiting %.1f s: %.3f s of CPU = %.3f%% of a core (target < 1%%)" %
              (w1 - w0, used, 100 * used / (w1 - w0)))
        benchlib.record("remote_prompt_cpu_s", used)
        benchlib.record("remote_prompt_wall_s", w1 - w0)
        # The flow goes on past the welcome to further prompts: end it as a
        # BBS ends a door whose caller has gone.
        door.terminate()
        door.wait(timeout=30)
    finally:
        if door and door.poll() is None:
            door.kill()
            door.wait()
        benchlib.stop(vm)


def main():
    for tool in (VERIDIAL, VMODEM):
        if not os.access(tool, os.X_OK):
            sys.exit("not built: %s" % tool)
    if not shutil.which("tmux"):
        sys.exit("tmux is needed")
    for run in (latency, idle_cpu):
        directory = tempfile.mkdtemp(prefix="veridial-bench-")
        try:
            setup(directory)
            run(directory)
        finally:
            shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()
