#!/usr/bin/python3
"""Benchmark of vmodem (not run by ctest).

1. Paced data rate against the configured rate: a raw caller sends a steady
   stream through a call to a raw line at 2400 and at 115200 bit/s; the rate
   is measured at the receiver from the first to the last byte.
2. CPU use while lines wait: idle lines with their DTEs connected, one
   line ringing (a caller waiting out a long S7) and one call up with no
   data, sampled from /proc/PID/stat over 10 seconds.

usage: bench/vmodem_bench.py [PATH-TO-VMODEM]   (default build/vmodem)
"""
import os
import select
import socket
import sys
import time

import benchlib

HERE = os.path.dirname(os.path.abspath(__file__))
VMODEM = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build", "vmodem")


def start(lines, extra=()):
    return benchlib.start_exchange(VMODEM, lines, extra)


def connect(port):
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def wait_for(sock, text, timeout=10):
    buf = b""
    end = time.monotonic() + timeout
    while text not in buf:
        if not select.select([sock], [], [], max(0, end - time.monotonic()))[0]:
            raise RuntimeError("timed out waiting for %r" % text)
        buf += sock.recv(4096)
    return buf


def measure_rate(rate, seconds):
    proc, ports = start(["1:raw:0:%d" % rate, "2:raw:0:%d:ATS0=1" % rate])
    try:
        a, b = connect(ports["1"]), connect(ports["2"])
        a.sendall(b"ATD2\r")
        wait_for(a, b"CONNECT")
        wait_for(b, b"CONNECT")
        total = int(rate / 10 * seconds)
        data = bytes((i % 251) + 1 for i in range(total))
        a.setblocking(False)
        sent = got = 0
        first = last = None
        while got < total:
            want_write = [a] if sent < total else []
            r, w, _ = select.select([b], want_write, [], 10)
            if not r and not w:
                raise RuntimeError("stalled at %d of %d bytes" % (got, total))
            if w:
                try:
                    sent += a.send(data[sent:sent + 65536])
                except BlockingIOError:
                    pass
            if r:
                chunk = b.recv(65536)
                now = time.monotonic()
                if first is None:
                    first = now
                got += len(chunk)
                last = now
        measured = (total - 1) * 10 / (last - first)
        return measured
    finally:
        benchlib.stop(proc)


def measure_idle(seconds):
    lines = ["10:raw:0:2400", "11:rfc2217:0:2400", "12:raw:0:9600", "13:rfc2217:0:9600",
             "20:raw:0:2400:ATS7=255", "21:rfc2217:0:2400",
             "30:raw:0:9600", "31:raw:0:9600:ATS0=1"]
    proc, ports = start(lines, ["--ring-interval", "6"])
    try:
        socks = {n: connect(p) for n, p in ports.items()}
        socks["20"].sendall(b"ATD21\r")   # 21 rings for the whole run
        wait_for(socks["21"], b"RING")
        socks["30"].sendall(b"ATD31\r")   # a call up, no data
        wait_for(socks["30"], b"CONNECT")
        time.sleep(0.5)
        t0, c0 = time.monotonic(), benchlib.cpu_seconds(proc.pid)
        time.sleep(seconds)
        t1, c1 = time.monotonic(), benchlib.cpu_seconds(proc.pid)
        return c1 - c0, t1 - t0
    finally:
        benchlib.stop(proc)


def main():
    print("vmodem benchmark (%s)" % os.path.realpath(VMODEM))
    ok = True
    for rate, seconds in ((2400, 10), (115200, 10)):
        measured = measure_rate(rate, seconds)
        dev = (measured - rate) / rate * 100
        ok &= abs(dev) <= 2
        print("  paced rate  %6d bit/s configured: %9.1f bit/s measured (%+.2f%%)" % (rate, measured, dev))
        benchlib.record("vmodem_rate_bps_%d" % rate, measured)
    cpu, wall = measure_idle(10)
    print("  idle CPU    8 lines (6 idle with DTEs, 1 ringing, 1 call without data): "
          "%.2f s CPU in %.1f s (%.2f%%)" % (cpu, wall, cpu / wall * 100))
    ok &= cpu / wall < 0.01
    benchlib.record("vmodem_idle_cpu_s", cpu)
    benchlib.record("vmodem_idle_wall_s", wall)
    print("  result: %s" % ("within targets (rate within 2%, idle CPU under 1%)" if ok else "OUT OF TARGET"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
