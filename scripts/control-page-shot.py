"""Takes the control page's picture: control-page-shot.py KPX_EMULATOR PICTURE.png

A controller's few requests on the line, then faults set from the page itself and a few more
requests, so that the picture shows the log's marks, the faults in use and what the counters
counted.
"""

import pathlib
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "browser"))
import page_session as session  # noqa: E402

controller = session.controller


def main():
    program, picture = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as folder:
        emulator = session.Emulator(program, folder)
        browser = session.start_browser(folder, 1280, 1000)
        try:
            with emulator.line() as port:
                browser.get(emulator.url)
                session.ping(port)
                controller.request(port, controller.FSTART)
                for _ in range(2):
                    controller.request(port, controller.RDBLOCK)
                browser.find_element("id", "faults").send_keys("error-reply,every=2\ndelay=300,every=5")
                browser.find_element("id", "seed").send_keys("42")
                browser.find_element("id", "faults-set").click()
                while "error-reply" not in browser.find_element("id", "faults-now").text:
                    time.sleep(0.1)
                for _ in range(5):
                    session.ping(port)
                    controller.request(port, controller.RDBLOCK)
                # Two refreshes of the page: the last lines and the status in.
                browser.execute_script("document.activeElement.blur(); document.getElementById('controls').scrollTop = 0;")
                time.sleep(1.2)
                browser.save_screenshot(picture)
        finally:
            browser.quit()
            emulator.stop()
    print(picture)


if __name__ == "__main__":
    main()
