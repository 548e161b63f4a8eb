"""What the Python benchmarks share: the virtual modem exchange, a caller on
one of its raw lines, CPU from /proc, and the figures bench/run collects."""
import os
import select
import shutil
import socket
import subprocess
import time


def record(name, value):
    """With VERIDIAL_BENCH_RESULTS set (bench/run sets it), adds the line
    "NAME VALUE" to that file; the benchmark's own output stays as it is."""
    path = os.environ.get("VERIDIAL_BENCH_RESULTS")
    if path:
        with open(path, "a") as f:
            f.write("%s %.6g\n" % (name, value))


def write_lines(path, lines):
    """A BBS text file: the lines, each ended with CR LF."""
    with open(path, "wb") as f:
        f.write("".join(line + "\r\n" for line in lines).encode())


def copy_samples(directory):
    """The sample screens a session shows, into the door's directory."""
    for name in ("WELCOME", "WELCOMEG.", "NOCALL", "goodbye"):
        shutil.copy(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "samples", name), directory)


def start_exchange(vmodem, lines, extra=()):
    """Starts vmodem with one --line per entry; returns the process and the
    DTE port of each number as vmodem prints them."""
    args = [vmodem]
    for line in lines:
        args += ["--line", line]
    args += list(extra)
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    ports = {}
    for _ in lines:
        number, _kind, address = proc.stdout.readline().split()
        ports[number] = int(address.rsplit(":", 1)[1])
    return proc, ports


def stop(proc):
    proc.terminate()
    proc.wait()


def cpu_seconds(pid):
    """User and system time of a process so far, from /proc/PID/stat."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Caller:
    """A terminal on a raw line of the exchange."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""

    def wait_for(self, text, timeout=60):
        """Reads until `text` has come; what follows it stays for the next wait."""
        end = time.monotonic() + timeout
        while text not in self.buf:
            left = end - time.monotonic()
            if left <= 0 or not select.select([self.sock], [], [], left)[0]:
                raise RuntimeError("timed out waiting for %r; got %r" % (text, self.buf[-200:]))
            chunk = self.sock.recv(65536)
            if not chunk:
                raise RuntimeError("connection closed")
            self.buf += chunk
        at = self.buf.index(text) + len(text)
        self.buf = self.buf[at:]
