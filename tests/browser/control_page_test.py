"""The control page in headless Chromium against a running emulator.

    control_page_test.py KPX_EMULATOR

Ends with status 77 (skipped) when no browser can be driven here: scripts/install-deps.sh
installs chromium, chromium-driver and python3-selenium, so it runs wherever the tests are set up.
"""

import sys
import tempfile
import unittest

import page_session as session

GUARD_SECONDS = 30  # against hangs only: what is waited for comes much sooner
REPLY_ERROR = 2

LOG_ROWS = "return [...document.querySelectorAll('#log .entry')]" \
           ".map(e => [Number(e.dataset.n), e.dataset.level, e.querySelector('.text').textContent," \
           " e.querySelector('.mark').className]);"


class ControlPageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        from selenium.webdriver.support.ui import WebDriverWait

        cls.folder = tempfile.TemporaryDirectory()
        cls.emulator = session.Emulator(cls.program, cls.folder.name)
        cls.port = cls.emulator.line()
        cls.browser = session.start_browser(cls.folder.name)
        cls.wait = WebDriverWait(cls.browser, GUARD_SECONDS)
        cls.browser.get(cls.emulator.url)

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        cls.port.close()
        status = cls.emulator.stop()
        cls.folder.cleanup()
        assert status == 0, f"the emulator ended with status {status}"

    def text(self, element_id):
        return self.browser.find_element("id", element_id).text

    def click(self, element_id):
        self.browser.find_element("id", element_id).click()

    def type_into(self, element_id, text):
        field = self.browser.find_element("id", element_id)
        field.clear()
        field.send_keys(text)

    def log_rows(self):
        return self.browser.execute_script(LOG_ROWS)

    def wait_for_log(self, after, text_part):
        """The first log row numbered above `after` whose text holds `text_part`."""
        def found(_):
            return next((row for row in self.log_rows() if row[0] > after and text_part in row[2]), None)
        return self.wait.until(found, f"no log row with {text_part!r} after line {after}")

    def last_row(self):
        rows = self.log_rows()
        return rows[-1][0] if rows else 0

    def test_page_shows_the_served_line_and_the_images(self):
        self.assertEqual(self.browser.title, "KPX")
        self.wait.until(lambda _: self.text("line-name") == self.emulator.pty, "the line's name never showed")
        self.assertIn("open", self.browser.find_element("id", "line-light").get_attribute("class"))
        self.assertEqual(self.text("line-kind"), "pty")
        self.assertEqual(self.text("firmware-version"), "нет")
        self.assertEqual(self.text("journal-links"), "В памяти эмулятора нет журналов.")

    def test_ping_on_the_line_shows_in_the_log_with_its_level_marks(self):
        self.wait_for_log(0, "Управление: http://")
        before = self.last_row()
        self.assertEqual(session.ping(self.port), session.ping_reply())
        command = self.wait_for_log(before, "KPX_CMD_PING")
        self.assertEqual(command[1:], ["command", "KPX_CMD_PING", "mark command"])
        reply = self.wait_for_log(command[0], "OK")
        self.assertEqual(reply[1:], ["ok", "OK", "mark ok"])
        numbers = [row[0] for row in self.log_rows()]
        self.assertEqual(numbers, sorted(set(numbers)), "log lines shown twice or out of order")

    def test_faults_set_from_the_page_change_the_next_reply(self):
        self.type_into("faults", "error-reply,codes=128")
        self.type_into("seed", "18446744073709551615")
        self.click("faults-set")
        self.wait.until(lambda _: "error-reply,codes=128" in self.text("faults-now"), "the faults never showed")
        self.assertIn("18446744073709551615", self.text("message"), "the seed lost digits on its way")
        self.assertEqual(session.ping(self.port), session.controller.frame(REPLY_ERROR))

        self.click("faults-clear")
        self.wait.until(lambda _: self.text("faults-now") == "нет", "the faults were never shown cleared")
        self.assertEqual(session.ping(self.port), session.ping_reply())

    def test_refused_values_are_shown_and_change_nothing(self):
        cases = [
            # (rules, seed, what the message names)
            ("lose-reply,p=200", "", "lose-reply,p=200"),
            ("no-such-fault", "", "no-such-fault"),
            ("lose-reply", "-1", "-1"),
        ]
        for rules, seed, named in cases:
            with self.subTest(rules=rules, seed=seed):
                self.type_into("faults", rules)
                self.type_into("seed", seed)
                self.click("faults-set")
                self.wait.until(lambda _: "error" in self.browser.find_element("id", "message")
                                .get_attribute("class") and named in self.text("message"),
                                f"no error naming {named!r}")
                self.assertTrue(self.text("message").startswith("Ошибка:"), self.text("message"))
        self.assertEqual(self.text("faults-now"), "нет")
        self.assertEqual(session.ping(self.port), session.ping_reply())

    def test_clock_set_from_the_page_shows_in_the_status(self):
        self.type_into("rtc", "@100")
        self.click("rtc-frozen")
        self.click("rtc-set")
        self.wait.until(lambda _: "1970-01-01T00:01:40Z" in self.text("clock-now")
                        and "стоят" in self.text("clock-now"), "the clock never showed")
        self.click("rtc-frozen")
        self.type_into("rtc", "")
        self.click("rtc-set")
        self.wait.until(lambda _: self.text("clock-now") == "часы ПК", "the PC's clock never came back")

    def test_erase_asks_first(self):
        before = self.last_row()
        self.click("erase")
        self.browser.switch_to.alert.dismiss()
        marker = self.last_row()
        self.click("erase")
        self.browser.switch_to.alert.accept()
        erased = self.wait_for_log(before, "Память эмулятора KPX стёрта.")
        self.assertGreater(erased[0], marker, "an erase the user declined was done")
        self.assertIn("Управление (127.0.0.1:", erased[2])


def main():
    missing = session.browser_missing()
    if missing:
        print(f"SKIPPED: {missing}; scripts/install-deps.sh installs chromium chromium-driver python3-selenium")
        return 77
    ControlPageTest.program = sys.argv[1]
    result = unittest.main(argv=sys.argv[:1], exit=False, verbosity=2).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
