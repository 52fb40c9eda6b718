#!/usr/bin/python3
"""The controller's side of a few exchanges through pyserial's URL handlers (socket://,
rfc2217://): a client of a network line that this project did not write.

Usage: pyserial_controller.py URL ping COUNT        the round trips' median and slowest, in us
       pyserial_controller.py URL read-firmware FILE

Before its exchanges it changes the baud rate and purges both ways, which over rfc2217:// waits
for the server's answers and fails without them. Every read waits at most GUARD seconds: only a
guard against a hang, never a measure. Exit status 1 on a wrong or missing reply.
"""
import statistics
import sys
import time

import serial

GUARD = 30
BLOCK = 64
FIRMWARE_SIZE = 262_208
FSTART, RDBLOCK, PING = 14, 4, 128
REPLY_DATA, REPLY_OK, REPLY_PING = 0, 1, 127


def frame(code, data=b""):
    body = bytes([code, len(data)]) + data
    return b"\x55\xaa\x00" + body + bytes([-sum(body) & 0xFF])


def exchange(port, code, data=b""):
    port.write(frame(code, data))
    head = port.read(5)
    if len(head) < 5 or head[:3] != b"\x55\xaa\x00":
        sys.exit(f"no reply to command {code}: {head.hex(' ')}")
    rest = port.read(head[4] + 1)
    if len(rest) < head[4] + 1 or sum(head[3:] + rest) & 0xFF:
        sys.exit(f"a broken reply to command {code}: {(head + rest).hex(' ')}")
    return head[3], rest[:-1]


def ping(port, count):
    times = []
    for _ in range(count):
        start = time.perf_counter()
        reply = exchange(port, PING, b"\x12\x34")
        times.append((time.perf_counter() - start) * 1e6)
        if reply != (REPLY_PING, b"\xed\xcb\x00\x00"):
            sys.exit(f"a wrong ping reply: {reply}")
    print(f"ping x{count}: median {statistics.median(times):.0f} us, slowest {max(times):.0f} us")


def read_firmware(port, path):
    start = time.perf_counter()
    if exchange(port, FSTART) != (REPLY_OK, b""):
        sys.exit("the firmware area's start was not answered with OK")
    firmware = bytearray()
    while len(firmware) < FIRMWARE_SIZE:
        code, data = exchange(port, RDBLOCK)
        if code != REPLY_DATA or len(data) != BLOCK:
            sys.exit(f"block {len(firmware) // BLOCK}: reply {code} with {len(data)} bytes")
        firmware += data
    with open(path, "wb") as out:
        out.write(firmware)
    print(f"firmware read in {time.perf_counter() - start:.2f} s")


def main():
    url, command, argument = sys.argv[1:4]
    with serial.serial_for_url(url, baudrate=115_200, timeout=GUARD) as port:
        port.baudrate = 9_600
        port.baudrate = 115_200
        port.reset_input_buffer()
        port.reset_output_buffer()
        if command == "ping":
            ping(port, int(argument))
        else:
            read_firmware(port, argument)


if __name__ == "__main__":
    main()
