#!/usr/bin/python3
"""pyserial's RFC 2217 client against vmodem: it opens without ign_set_control
(every command is answered), sets the line, toggles DTR and reads CD while a
raw caller dials in and the call goes up and down.

usage: pyserial_compat.py PATH-TO-VMODEM
"""
import os
import select
import socket
import subprocess
import sys
import time

try:
    import serial
except ImportError:
    # 77 is a skip for CTest; where every tool must be there it is a failure.
    if os.environ.get("VERIDIAL_NO_SKIP", "") not in ("", "0"):
        print("python3-serial is not installed, and VERIDIAL_NO_SKIP is set: failed")
        sys.exit(1)
    print("python3-serial is not installed: skipped")
    sys.exit(77)

WAIT = 10.0  # generous: the machine may be loaded


def wait_until(test, what, timeout=WAIT):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if test():
            return
        time.sleep(0.05)  # pyserial offers no event for modem-line changes
    raise AssertionError("timed out waiting for " + what)


class Raw:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        self.buf = b""

    def send(self, data):
        self.sock.sendall(data)

    def wait_for(self, text, timeout=WAIT):
        end = time.monotonic() + timeout
        while text not in self.buf:
            left = end - time.monotonic()
            if left <= 0 or not select.select([self.sock], [], [], left)[0]:
                raise AssertionError("timed out waiting for %r, have %r" % (text, self.buf))
            data = self.sock.recv(4096)
            if not data:
                raise AssertionError("closed while waiting for %r" % text)
            self.buf += data


def read_until(ser, text, timeout=WAIT):
    got = b""
    end = time.monotonic() + timeout
    while text not in got and time.monotonic() < end:
        got += ser.read(1)
    if text not in got:
        raise AssertionError("pyserial: timed out waiting for %r, have %r" % (text, got))
    return got


def main():
    vmodem = sys.argv[1]
    proc = subprocess.Popen(
        [vmodem, "--line", "555-1000:raw:0:2400", "--line", "555-2000:rfc2217:0:2400:ATS0=1",
         "--ring-interval", "0.5"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        ports = {}
        for _ in range(2):
            number, kind, address = proc.stdout.readline().split()
            ports[number] = int(address.rsplit(":", 1)[1])

        ser = serial.serial_for_url("rfc2217://127.0.0.1:%d" % ports["555-2000"], baudrate=2400, timeout=0.2)
        # Line settings; each change waits for the server's answer.
        ser.baudrate = 9600
        ser.bytesize = serial.SEVENBITS
        ser.parity = serial.PARITY_EVEN
        ser.stopbits = serial.STOPBITS_TWO
        ser.bytesize = serial.EIGHTBITS
        ser.parity = serial.PARITY_NONE
        ser.stopbits = serial.STOPBITS_ONE
        ser.rts = False
        ser.rts = True
        ser.dtr = False  # no call yet: nothing to hang up
        ser.dtr = True
        assert not ser.cd, "no carrier before a call"
        assert ser.dsr and ser.cts

        caller = Raw(ports["555-1000"])
        caller.send(b"ATDT555-2000\r")
        caller.wait_for(b"CONNECT 2400")
        wait_until(lambda: ser.cd, "CD on")
        read_until(ser, b"CONNECT 2400")

        ser.write(b"hello \xff caller")
        caller.wait_for(b"hello \xff caller")
        caller.send(b"hello door")
        read_until(ser, b"hello door")

        ser.dtr = False  # &D2: hang up
        caller.wait_for(b"NO CARRIER")
        wait_until(lambda: not ser.cd, "CD off")
        ser.dtr = True
        ser.close()
        print("pyserial: open, line settings, DTR, CD: all answered")
    finally:
        proc.terminate()
        try:
            err = proc.communicate(timeout=WAIT)[1]
        except subprocess.TimeoutExpired:
            proc.kill()
            err = proc.communicate()[1]
        if proc.returncode != 0:
            sys.stderr.write(err)
            raise AssertionError("vmodem exit code %d" % proc.returncode)


if __name__ == "__main__":
    main()
