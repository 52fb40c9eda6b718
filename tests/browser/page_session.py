"""An emulator serving a pseudo-terminal with its control API, and headless Chromium on its page.

Shared by the page's browser test and the script that takes the page's picture. Chromium, its
driver and the Selenium bindings are Debian's (chromium, chromium-driver, python3-selenium).
"""

import os
import pathlib
import queue
import shutil
import signal
import subprocess
import sys
import threading

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "network"))
import pyserial_controller as controller  # noqa: E402  (a controller's frames, shared with the network tests)

import serial  # noqa: E402

CHROMEDRIVER = "/usr/bin/chromedriver"


def browser_missing():
    """Why no browser can be driven here, or None."""
    if not shutil.which("chromium") or not os.access(CHROMEDRIVER, os.X_OK):
        return "chromium or chromium-driver is not installed"
    try:
        import selenium  # noqa: F401
    except ImportError:
        return "python3-selenium is not installed"
    return None


class Emulator:
    """kpx-emulator --headless on a pseudo-terminal of its own, with --control on a free port."""

    def __init__(self, program, folder, *extra):
        self.process = subprocess.Popen(
            [program, "--headless", "--data-dir", str(pathlib.Path(folder) / "data"), "--control", "127.0.0.1:0",
             *extra],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, encoding="utf-8")
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        first = self.next_line()
        if not first.startswith("PTY "):
            raise RuntimeError(f"the emulator did not say its pseudo-terminal: {first!r}")
        self.pty = first[4:]
        announced = self.next_line()
        while "Управление: http://" not in announced:
            announced = self.next_line()
        self.url = announced[announced.index("http://"):]

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def next_line(self, guard_seconds=30):
        line = self.lines.get(timeout=guard_seconds)
        if line is None:
            raise RuntimeError(f"the emulator ended with status {self.process.wait()}")
        return line

    def line(self):
        """The controller's end of the served line."""
        return serial.Serial(self.pty, timeout=5)

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        return self.process.wait(timeout=30)


def ping(port, sent=b"\x12\x34"):
    """A ping's reply as it came."""
    return controller.request(port, controller.PING, sent)


def ping_reply(sent=b"\x12\x34"):
    return controller.frame(controller.REPLY_PING, bytes(~b & 0xFF for b in sent) + b"\x00\x00")


def error_reply():
    return controller.frame(2)


def downloads(folder):
    """Where the browser started in `folder` saves what the page gives to save."""
    return pathlib.Path(folder) / "downloads"


def start_browser(folder, width=1280, height=900):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.add_argument("--headless=new")
    options.add_argument(f"--user-data-dir={pathlib.Path(folder) / 'chromium'}")
    options.add_argument(f"--window-size={width},{height}")
    options.add_argument("--disable-dev-shm-usage")
    options.add_experimental_option("prefs", {"download.default_directory": str(downloads(folder)),
                                              "download.prompt_for_download": False})
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    # The driver is named, so that Selenium never looks for one on the network.
    return webdriver.Chrome(service=Service(executable_path=CHROMEDRIVER), options=options)
