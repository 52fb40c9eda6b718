#!/usr/bin/python3
"""What the emulator acknowledged outlives the PC losing power.

    power_cut_test.py KPX_EMULATOR KPXCTL

The emulator's data folder lives on power_cut_fs.py, a filesystem that keeps of each file only
what was synced when its power is cut. kpxctl (or a controller written here, where a transfer must
stop half-way) plays the controller; after the cut the images are read from what the filesystem
kept, by the emulator's own commands. Needs root (to mount) and /dev/fuse.
"""

import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest
import urllib.error
import urllib.request

import serial

HERE = pathlib.Path(__file__).resolve().parent
EMULATOR = KPXCTL = None

JOURNAL_SIZE = 262_400
HEADER_SIZE = 96
U_BLOCK_SIZE = 2_112
SYNC = b"\x55\xaa\x00"
JSTART, WRBLOCK = 3, 8
REPLY_OK = 1


def frame(code, data=b""):
    body = bytes([code, len(data)]) + data
    return SYNC + body + bytes([-sum(body) & 0xFF])


def pattern(count, seed):
    return bytes((i * 7 + seed + (i >> 8)) & 0xFF for i in range(count))


class PoweredFolder:
    """A data folder on the power-cut filesystem, and the emulator serving from it."""

    def __init__(self, work):
        self.work = work
        self.mounted = work / "mounted"
        self.kept = work / "kept"
        self.mounted.mkdir()
        self.filesystem = subprocess.Popen(
            [sys.executable, str(HERE / "power_cut_fs.py"), str(self.mounted), str(self.kept)],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        # The mount is there once the system's table holds it.
        while not self.is_mounted():
            if self.filesystem.poll() is not None:
                raise RuntimeError("the filesystem did not mount: " + self.filesystem.stderr.read().decode())
            os.sched_yield()
        self.emulator = None
        self.log = []

    def is_mounted(self):
        with open("/proc/self/mounts") as mounts:
            return any(line.split()[1] == str(self.mounted) for line in mounts)

    def serve(self, *options, control=False):
        command = [EMULATOR, "--headless", "--data-dir", str(self.mounted), "--tcp", "0", *options]
        if control:
            command += ["--control", "0"]
        self.emulator = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.line = self._announced("TCP ").split()[1]
        if control:
            self.control = self._announced("Управление: ").split("Управление: ")[1].strip().rstrip("/")

    def _announced(self, text, times=1):
        for logged in self.emulator.stdout:
            self.log.append(logged)
            if text in logged:
                times -= 1
                if times == 0:
                    return logged
        raise RuntimeError("the emulator ended before it said " + text + ": " + "".join(self.log))

    def logged(self, text, times):
        """Waits until the emulator's log has said `text` `times` times since it started."""
        said = sum(text in line for line in self.log)
        if said < times:
            self._announced(text, times - said)

    def kpxctl(self, *words):
        return subprocess.run([KPXCTL, "--port", self.line, "--quiet", *words], capture_output=True, text=True)

    def post(self, path, body):
        request = urllib.request.Request(self.control + path, data=body, method="POST",
                                         headers={"X-KPX-Control": "1"})
        try:
            with urllib.request.urlopen(request) as answer:
                return answer.status
        except urllib.error.HTTPError as refused:
            return refused.code

    def steer(self, word):
        (self.mounted / ".power").write_text(word)

    def cut(self):
        """The power goes: the filesystem keeps what was synced, the emulator dies with the PC."""
        self.steer("cut")
        if self.emulator:
            self.emulator.kill()
            rest = self.emulator.communicate()[0]
            self.log.append(rest or "")
        self.close()
        return self.kept

    def close(self):
        if self.emulator and self.emulator.poll() is None:
            self.emulator.kill()
            self.emulator.communicate()
        # Asked of the system's table, not of the mount itself: once the power is cut, the
        # filesystem answers nothing, not even whether its root is a mount.
        if self.is_mounted():
            subprocess.run(["umount", str(self.mounted)], check=True)
        if self.filesystem.poll() is None:
            self.filesystem.kill()
        self.filesystem.wait()


def info(folder):
    shown = subprocess.run([EMULATOR, "--data-dir", str(folder), "--info", "--json"], capture_output=True, text=True,
                           check=True)
    return json.loads(shown.stdout)


def saved_journals(folder, out):
    subprocess.run([EMULATOR, "--data-dir", str(folder), "--save-journals", str(out)], capture_output=True, check=True)
    return [path.read_bytes() for path in sorted(out.glob("journal-*.jur"))]


class PowerCutTest(unittest.TestCase):
    def setUp(self):
        self.work = pathlib.Path(tempfile.mkdtemp(prefix="kpx-power-"))
        self.folder = PoweredFolder(self.work)
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.addCleanup(self.folder.close)
        self.journal = self.work / "journal.jur"
        self.journal.write_bytes(pattern(JOURNAL_SIZE, 11))

    def test_an_acknowledged_journal_is_whole_after_the_cut(self):
        self.folder.serve()
        written = self.folder.kpxctl("write-journal", str(self.journal))
        self.assertEqual(written.returncode, 0, written.stderr)
        kept = self.folder.cut()
        self.assertEqual(saved_journals(kept, self.work / "out"), [self.journal.read_bytes()])

    def test_without_syncing_the_cut_loses_the_acknowledged_journal(self):
        # What the emulator did before it synced: the filesystem keeps nothing it was not asked to.
        self.folder.serve("--sync", "off")
        self.assertEqual(self.folder.kpxctl("write-journal", str(self.journal)).returncode, 0)
        kept = self.folder.cut()
        self.assertEqual(saved_journals(kept, self.work / "out"), [])

    def test_an_acknowledged_u_block_is_whole_after_the_cut(self):
        block = self.work / "u.bin"
        block.write_bytes(pattern(U_BLOCK_SIZE, 5))
        self.folder.serve()
        written = self.folder.kpxctl("write-u", "2", str(block))
        self.assertEqual(written.returncode, 0, written.stderr)
        image = (self.folder.cut() / "KPX_memu.bin").read_bytes()
        start = HEADER_SIZE + 2 * U_BLOCK_SIZE
        self.assertEqual(image[start:start + U_BLOCK_SIZE], block.read_bytes())

    def test_an_operators_load_told_done_is_whole_after_the_cut(self):
        self.folder.serve(control=True)
        self.assertEqual(self.folder.post("/api/journals", self.journal.read_bytes()), 200)
        kept = self.folder.cut()
        self.assertEqual(saved_journals(kept, self.work / "out"), [self.journal.read_bytes()])

    def test_a_journal_not_finished_is_lost_but_never_counted(self):
        self.folder.serve()
        self.assertEqual(self.folder.kpxctl("write-journal", str(self.journal)).returncode, 0)
        # A second journal half-way, each block acknowledged, its FINISHWR never sent.
        with serial.serial_for_url(self.folder.line, timeout=10) as controller:
            for code, data in [(JSTART, b"")] + [(WRBLOCK, pattern(64, n)) for n in range(200)]:
                controller.write(frame(code, data))
                self.assertEqual(controller.read(6), frame(REPLY_OK))
        kept = info(self.folder.cut())
        self.assertEqual(kept["journalsNewestFirst"], [0], "slot 1 holds no journal the header counts")
        self.assertEqual(kept["j"]["writeJournal"], 1)
        self.assertEqual(saved_journals(self.folder.kept, self.work / "out"), [self.journal.read_bytes()])

    def test_every_write_keeps_each_acknowledged_block(self):
        self.folder.serve("--sync", "every-write")
        with serial.serial_for_url(self.folder.line, timeout=10) as controller:
            for code, data in [(JSTART, b"")] + [(WRBLOCK, pattern(64, n)) for n in range(10)]:
                controller.write(frame(code, data))
                self.assertEqual(controller.read(6), frame(REPLY_OK))
        image = (self.folder.cut() / "KPX_memj.bin").read_bytes()
        self.assertEqual(image[HEADER_SIZE:HEADER_SIZE + 640], b"".join(pattern(64, n) for n in range(10)))

    def test_a_sync_that_fails_is_never_an_ok(self):
        self.folder.serve(control=True)
        self.folder.steer("fail-syncs")
        written = self.folder.kpxctl("write-journal", str(self.journal))
        self.assertNotEqual(written.returncode, 0, "FINISHWR must be answered with an error")
        self.assertEqual(self.folder.post("/api/journals", self.journal.read_bytes()), 500)
        # Each refusal says why: "FAULT Невозможно записать на диск файл образа памяти …".
        self.folder.logged("FAULT Невозможно записать на диск", 2)
        # Nothing was finished: the journal written again takes the same slot, the ring moves by one.
        self.folder.steer("syncs")
        self.assertEqual(self.folder.kpxctl("write-journal", str(self.journal)).returncode, 0)
        kept = self.folder.cut()
        self.assertEqual(info(kept)["j"]["writeJournal"], 1)
        self.assertEqual(saved_journals(kept, self.work / "out"), [self.journal.read_bytes()])


if __name__ == "__main__":
    EMULATOR, KPXCTL = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], "-v"])
