#!/usr/bin/python3
"""The control API's /metrics as Prometheus takes them.

    prometheus_scrape_test.py KPX_EMULATOR

An emulator serves a line over TCP with its control API behind a token; pyserial pings it. Debian's
promtool checks the text of /metrics, and a real Prometheus scrapes it with the token and is asked
through its own HTTP API for the pings counted.
"""

import json
import pathlib
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
import urllib.request

import serial

EMULATOR = None
PINGS = 7


def frame(code, data=b""):
    body = bytes([code, len(data)]) + data
    return b"\x55\xaa\x00" + body + bytes([-sum(body) & 0xFF])


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class PrometheusScrapeTest(unittest.TestCase):
    def setUp(self):
        self.work = pathlib.Path(tempfile.mkdtemp(prefix="kpx-metrics-"))
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        (self.work / "token").write_text("metrics-secret\n")
        self.emulator = subprocess.Popen(
            [EMULATOR, "--headless", "--data-dir", str(self.work / "data"), "--tcp", "0", "--control", "0",
             "--control-token", str(self.work / "token")],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.addCleanup(self.stop, self.emulator)
        self.line = self.emulator.stdout.readline().split()[1]
        for logged in self.emulator.stdout:
            if "Управление: " in logged:
                self.control = logged.split("Управление: ")[1].strip()
                break
        # Its log goes on being read, so that it never waits for its output.
        threading.Thread(target=lambda: all(True for _ in self.emulator.stdout), daemon=True).start()

    @staticmethod
    def stop(process):
        if process.poll() is None:
            process.terminate()
        process.wait()

    def metrics(self):
        request = urllib.request.Request(self.control + "metrics",
                                         headers={"Authorization": "Bearer metrics-secret"})
        with urllib.request.urlopen(request) as answer:
            self.assertTrue(answer.headers["Content-Type"].startswith("text/plain; version=0.0.4"))
            return answer.read().decode()

    def test_prometheus_scrapes_the_counts_of_a_running_line(self):
        with serial.serial_for_url(self.line, timeout=10) as controller:
            for _ in range(PINGS):
                controller.write(frame(128, b"\x12\x34"))
                self.assertEqual(len(controller.read(10)), 10)

        text = self.metrics()
        checked = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True, text=True)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        self.assertIn('command="KPX_CMD_PING"} %d\n' % PINGS, text)

        port = free_port()
        target = urllib.parse.urlsplit(self.control).netloc
        (self.work / "prometheus.yml").write_text(json.dumps({
            "global": {"scrape_interval": "1s"},
            "scrape_configs": [{
                "job_name": "kpx",
                "authorization": {"credentials_file": str(self.work / "token")},
                "static_configs": [{"targets": [target]}],
            }],
        }))
        prometheus = subprocess.Popen(
            ["prometheus", "--config.file", str(self.work / "prometheus.yml"), "--storage.tsdb.path",
             str(self.work / "tsdb"), "--web.listen-address", "127.0.0.1:%d" % port],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(self.stop, prometheus)
        query = "http://127.0.0.1:%d/api/v1/query?%s" % (
            port, urllib.parse.urlencode({"query": 'kpx_requests_total{command="KPX_CMD_PING"}'}))
        # Until its first scrape has come in; the test's time-out bounds the wait.
        while True:
            self.assertIsNone(prometheus.poll(), "prometheus ended")
            try:
                with urllib.request.urlopen(query) as answer:
                    result = json.load(answer)["data"]["result"]
            except OSError:
                result = []
            if result:
                break
            time.sleep(0.2)
        self.assertEqual(result[0]["value"][1], str(PINGS))
        self.assertEqual(result[0]["metric"]["line"], self.line.replace("socket://", "tcp-listen://"))


if __name__ == "__main__":
    EMULATOR = sys.argv[1]
    unittest.main(argv=[sys.argv[0], "-v"])
