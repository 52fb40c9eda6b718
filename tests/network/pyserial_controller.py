"""A controller played by pyserial on a line that the emulator serves over the network.

    pyserial_controller.py URL FIRMWARE [--line-settings] [--pings N]

Opens URL (socket://HOST:PORT or rfc2217://HOST:PORT) with pyserial, pings, reads the whole
firmware area block after block and compares it with the file FIRMWARE byte for byte. With
--line-settings (rfc2217:// only) it first changes every setting that a client sets over the
network, each of which pyserial waits to see answered with the value it asked for, and reads the
modem lines. With --pings it also times N round trips of a ping and prints their median and
slowest. Prints what
failed and ends with status 1; a warning that pyserial logs counts as a failure.
"""

import logging
import statistics
import sys
import time

import serial

SYNC = b"\x55\xaa\x00"
PING, REPLY_PING = 128, 127
FSTART, RDBLOCK = 14, 4
REPLY_DATA, REPLY_OK = 0, 1
BLOCK = 64
FIRMWARE_SIZE = 262_208


def frame(code, data=b""):
    body = bytes([code, len(data)]) + data
    return SYNC + body + bytes([-sum(body) & 0xFF])


class Failed(Exception):
    pass


def read_frame(port):
    head = port.read(5)
    if len(head) < 5 or head[:3] != SYNC:
        raise Failed(f"no frame came, only {head.hex(' ')}")
    rest = port.read(head[4] + 1)
    whole = head + rest
    if len(rest) < head[4] + 1 or sum(whole[3:]) & 0xFF:
        raise Failed(f"a broken frame came: {whole.hex(' ')}")
    return whole


def request(port, code, data=b""):
    port.write(frame(code, data))
    return read_frame(port)


def ping(port):
    # 0x00 comes back as 0xFF, the byte that telnet doubles, and 0xFF goes out as one.
    for sent in (b"\x12\x34", b"\x00\x00", b"\xff\xff"):
        expected = frame(REPLY_PING, bytes(~b & 0xFF for b in sent) + b"\x00\x00")
        reply = request(port, PING, sent)
        if reply != expected:
            raise Failed(f"ping {sent.hex(' ')} answered {reply.hex(' ')}, not {expected.hex(' ')}")


def change_line_settings(port):
    for baudrate, bytesize, parity, stopbits in (
        (9600, serial.SEVENBITS, serial.PARITY_EVEN, serial.STOPBITS_TWO),
        (1_000_000, serial.FIVEBITS, serial.PARITY_ODD, serial.STOPBITS_ONE_POINT_FIVE),
        (57600, serial.EIGHTBITS, serial.PARITY_MARK, serial.STOPBITS_ONE),
        (115200, serial.EIGHTBITS, serial.PARITY_NONE, serial.STOPBITS_ONE),
    ):
        # Every assignment sends all four settings and waits for their answers.
        port.apply_settings(
            {"baudrate": baudrate, "bytesize": bytesize, "parity": parity, "stopbits": stopbits}
        )
    for level in (False, True):
        port.dtr = level
        port.rts = level
    port.reset_input_buffer()
    port.reset_output_buffer()
    # The modem lines of a device that is there; with poll_modem, pyserial asks for them once its
    # last notification is older than a few tenths of a second, and warns when no answer comes.
    if not (port.cts and port.dsr and port.cd) or port.ri:
        raise Failed(f"modem lines CTS {port.cts} DSR {port.dsr} CD {port.cd} RI {port.ri}")


def timed_pings(port, count):
    expected = frame(REPLY_PING, b"\xed\xcb\x00\x00")
    took = []
    for _ in range(count):
        start = time.perf_counter()
        if request(port, PING, b"\x12\x34") != expected:
            raise Failed("a timed ping was answered wrongly")
        took.append((time.perf_counter() - start) * 1e6)
    return f"{count} pings, median {statistics.median(took):.0f} us, slowest {max(took):.0f} us"


def read_firmware(port):
    reply = request(port, FSTART)
    if reply != frame(REPLY_OK):
        raise Failed(f"FSTART answered {reply.hex(' ')}")
    firmware = bytearray()
    while len(firmware) < FIRMWARE_SIZE:
        reply = request(port, RDBLOCK)
        if reply[3] != REPLY_DATA or reply[4] != BLOCK:
            raise Failed(f"block {len(firmware) // BLOCK} answered {reply[:8].hex(' ')}")
        firmware += reply[5:-1]
    return bytes(firmware)


class Warnings(logging.Handler):
    def __init__(self):
        super().__init__(logging.WARNING)
        self.seen = []

    def emit(self, record):
        self.seen.append(self.format(record))


def main():
    url, firmware_file = sys.argv[1], sys.argv[2]
    line_settings = "--line-settings" in sys.argv[3:]
    pings = int(sys.argv[sys.argv.index("--pings") + 1]) if "--pings" in sys.argv[3:] else 0
    warnings = Warnings()
    logging.getLogger("pySerial").addHandler(warnings)
    with open(firmware_file, "rb") as file:
        expected = file.read()
    try:
        # ?logging=debug: pyserial logs every option and answer it waits for.
        with serial.serial_for_url(url + ("?logging=debug&poll_modem" if url.startswith("rfc2217") else ""),
                                   baudrate=115200, timeout=5) as port:
            if line_settings:
                change_line_settings(port)
            ping(port)
            timing = timed_pings(port, pings) if pings else ""
            started = time.perf_counter()
            firmware = read_firmware(port)
            took = time.perf_counter() - started
    except (Failed, serial.SerialException, ValueError) as failure:
        print(f"{url}: {failure}", file=sys.stderr)
        return 1
    if firmware != expected:
        first = next(i for i, (a, b) in enumerate(zip(firmware, expected)) if a != b)
        print(f"{url}: the firmware read differs from {firmware_file} first at byte {first}", file=sys.stderr)
        return 1
    if warnings.seen:
        print(f"{url}: pyserial warned:\n" + "\n".join(warnings.seen), file=sys.stderr)
        return 1
    print(f"{url}: firmware read, {len(firmware)} bytes in {took:.2f} s" + (f"; {timing}" if timing else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
