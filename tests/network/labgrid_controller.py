"""A lab farm's serial port: labgrid's own classes drive the emulator's RFC 2217 line.

    labgrid_controller.py EMULATOR

Loads a firmware of known bytes into images of its own, serves them with EMULATOR --rfc2217 on a
free loopback port, and drives the line through a labgrid environment whose NetworkSerialPort is
that port, with labgrid's SerialDriver: a ping, the version and the firmware's first block. Prints
what failed and ends with status 1.
"""

import os
import subprocess
import sys
import tempfile

from labgrid import Environment
from pexpect import TIMEOUT

from pyserial_controller import BLOCK, FSTART, PING, RDBLOCK, REPLY_DATA, REPLY_OK, REPLY_PING, Failed, frame, request

GETVERSION = 13
FIRMWARE_SIZE = 262_208
VERSION_TAIL = 0x06

ENVIRONMENT = """\
targets:
  main:
    resources:
      NetworkSerialPort:
        host: {host}
        port: {port}
        speed: 115200
        protocol: rfc2217
    drivers:
      SerialDriver: {{}}
"""


class DriverLine:
    """Reads and writes as pyserial does, through labgrid's driver, which may hand over fewer bytes
    than asked for or more."""

    def __init__(self, driver):
        self.driver = driver
        self.pending = b""

    def write(self, data):
        self.driver.write(data)

    def read(self, size):
        while len(self.pending) < size:
            try:
                self.pending += self.driver.read(size - len(self.pending), timeout=10.0)
            except TIMEOUT:
                break
        taken, self.pending = self.pending[:size], self.pending[size:]
        return taken


def served_line(emulator):
    first = emulator.stdout.readline().decode()
    if not first.startswith("RFC2217 rfc2217://"):
        raise Failed(f"the emulator's first line is {first!r}")
    return first.removeprefix("RFC2217 rfc2217://").strip().rsplit(":", 1)


def talk(driver, firmware):
    line = DriverLine(driver)
    reply = request(line, PING, b"\x12\x34")
    if reply != frame(REPLY_PING, b"\xed\xcb\x00\x00"):
        raise Failed(f"ping answered {reply.hex(' ')}")
    reply = request(line, GETVERSION)
    if reply != frame(REPLY_DATA, firmware[:3] + bytes([VERSION_TAIL])):
        raise Failed(f"the version answered {reply.hex(' ')}")
    if (reply := request(line, FSTART)) != frame(REPLY_OK):
        raise Failed(f"FSTART answered {reply.hex(' ')}")
    reply = request(line, RDBLOCK)
    if reply != frame(REPLY_DATA, firmware[:BLOCK]):
        raise Failed(f"the first block answered {reply.hex(' ')}")


def main():
    program = sys.argv[1]
    with tempfile.TemporaryDirectory() as scratch:
        firmware = bytes((i * 7 + 3) & 0xFF for i in range(FIRMWARE_SIZE))
        firmware_file = os.path.join(scratch, "firmware.bin")
        with open(firmware_file, "wb") as file:
            file.write(firmware)
        data = os.path.join(scratch, "data")
        subprocess.run([program, "--data-dir", data, "--load-firmware", firmware_file], check=True,
                       stdout=subprocess.DEVNULL)
        with subprocess.Popen([program, "--headless", "--data-dir", data, "--rfc2217", "127.0.0.1:0"],
                              stdout=subprocess.PIPE) as emulator:
            try:
                host, port = served_line(emulator)
                config = os.path.join(scratch, "environment.yaml")
                with open(config, "w", encoding="utf-8") as file:
                    file.write(ENVIRONMENT.format(host=host, port=port))
                target = Environment(config).get_target("main")
                driver = target.get_driver("SerialDriver")
                talk(driver, firmware)
                target.deactivate(driver)
            except Failed as failure:
                print(f"labgrid's serial driver: {failure}", file=sys.stderr)
                return 1
            finally:
                emulator.terminate()
            if emulator.wait(timeout=30) != 0:
                print(f"the emulator ended with status {emulator.returncode}", file=sys.stderr)
                return 1
    print("labgrid's serial driver: ping, version and the first block answered")
    return 0


if __name__ == "__main__":
    sys.exit(main())
