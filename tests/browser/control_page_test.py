"""The control page in headless Chromium against a running emulator.

    control_page_test.py KPX_EMULATOR

Ends with status 77 (skipped) when no browser can be driven here: scripts/install-deps.sh
installs chromium, chromium-driver and python3-selenium, so it runs wherever the tests are set up.
"""

import pathlib
import sys
import tempfile
import unittest

import page_session as session

GUARD_SECONDS = 30  # against hangs only: what is waited for comes much sooner
REPLY_ERROR = 2
JOURNAL_SIZE = 832 + 4087 * 64

LOG_ROWS = "return [...document.querySelectorAll('#log .entry')]" \
           ".map(e => [Number(e.dataset.n), e.dataset.level, e.querySelector('.text').textContent," \
           " e.querySelector('.mark').className]);"


# How often the page asked for the log instead of having it streamed (a stream still open is no
# finished request, so it is not among them).
LOG_QUESTIONS = "return performance.getEntriesByType('resource')" \
                ".filter(e => new URL(e.name).pathname === '/api/log').length;"


class PageFixture(unittest.TestCase):
    """One emulator and one browser on its page for the whole class."""

    @classmethod
    def setUpClass(cls):
        from selenium.webdriver.support.ui import WebDriverWait

        cls.folder = tempfile.TemporaryDirectory()
        cls.emulator = session.Emulator(cls.program, cls.folder.name, *cls.emulator_options_in(cls.folder.name))
        cls.port = cls.emulator.line()
        cls.browser = session.start_browser(cls.folder.name)
        cls.wait = WebDriverWait(cls.browser, GUARD_SECONDS)
        cls.browser.get(cls.emulator.url + cls.url_suffix())

    @classmethod
    def emulator_options_in(cls, folder):
        return ()

    @classmethod
    def url_suffix(cls):
        return ""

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

    def reopen(self, url):
        """The page loaded anew: only a fragment changed would not load it."""
        self.browser.get("about:blank")
        self.browser.get(url)

    def wait_for_text(self, element_id, wanted, why):
        self.wait.until(lambda _: wanted(self.text(element_id)), why)


class ControlPageTest(PageFixture):
    """The page on an emulator without a token. The tests share the emulator: only the uploads
    change what the images hold, and they come last by name."""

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
        self.assertEqual(self.text("log-transport"), "поток")
        self.assertEqual(self.browser.execute_script(LOG_QUESTIONS), 0, "the log was asked for instead of streamed")

    def test_counters_show_a_ping_after_their_reset(self):
        self.click("counters-reset")
        self.wait_for_text("message", lambda text: text == "Счётчики сброшены", "the counters were never reset")
        self.assertEqual(session.ping(self.port), session.ping_reply())
        self.wait_for_text("counts", lambda text: {"KPX_CMD_PING 1", "KPX_REPLY_PING 1"} <= set(text.splitlines()),
                           "the ping never showed in the counters")
        self.assertEqual(self.text("bytes-out"), str(len(session.ping_reply())))

    def test_line_dropped_from_the_page_comes_back(self):
        before = self.last_row()
        self.type_into("drop-ms", "100")
        self.click("drop")
        self.wait_for_text("message", lambda text: text == "Линия отключена на 100 мс", "the drop was never answered")
        self.wait_for_log(before, "линия отключена на 100 мс")
        self.wait_for_log(before, "Линия снова подключена")
        self.assertEqual(session.ping(self.port), session.ping_reply())

    def test_uploads_load_the_memory_and_the_journal_link_saves_the_very_file(self):
        folder = pathlib.Path(self.folder.name)
        firmware = folder / "firmware.bin"
        firmware.write_bytes(b"\x00\x39\x30" + bytes(997))
        journal = folder / "uploaded.jur"
        journal.write_bytes(bytes((i * 7 + i // 256) & 0xFF for i in range(JOURNAL_SIZE)))

        self.browser.find_element("id", "firmware-file").send_keys(str(firmware))
        self.click("firmware-load")
        self.wait_for_text("firmware-version", lambda text: text == "123.45", "the firmware's version never showed")
        self.assertEqual(self.text("message"), "прошивка загружена (1000 байт)")

        self.browser.find_element("id", "journal-file").send_keys(str(journal))
        self.assertEqual(self.text("journal-file-name"), "uploaded.jur")
        self.click("journal-load")
        self.wait_for_text("journal-links", lambda text: text.startswith("journal-01.jur"), "no link to the journal")
        self.browser.find_element("link text", "journal-01.jur").click()
        saved = session.downloads(folder) / "journal-01.jur"
        self.wait.until(lambda _: saved.exists() and saved.stat().st_size == JOURNAL_SIZE, "the journal was never saved")
        self.assertEqual(saved.read_bytes(), journal.read_bytes(), "the saved journal differs from the uploaded one")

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

    def test_scenario_run_from_the_page_shows_its_steps_and_verdict(self):
        self.type_into("scenario", "[[step]]\nname = 'refused ping'\nwhen = { request = 'KPX_CMD_PING', nth = 1 }\n"
                                   "do = { fault = 'error-reply' }\n"
                                   "[expect]\nrequests_at_least = { KPX_CMD_PING = 2 }\n")
        self.click("scenario-set")
        self.wait_for_text("message", lambda text: text == "Сценарий запущен, шагов: 1", "the scenario never ran")
        self.wait_for_text("scenario-rows", lambda text: "шаг refused ping ждёт" in text, "the step never showed")
        self.assertEqual(session.ping(self.port), session.controller.frame(REPLY_ERROR))
        self.assertEqual(session.ping(self.port), session.ping_reply())
        self.wait_for_text("scenario-rows",
                           lambda text: {"шаг refused ping сделан",
                                         "выполнено requests_at_least.KPX_CMD_PING = 2 2 KPX_CMD_PING"}
                           <= set(text.splitlines()), "the verdict never showed")
        self.click("scenario-clear")
        self.wait_for_text("verdict-now", lambda text: text == "нет сценария", "the scenario was never shown cleared")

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


class ControlPageWithTokenTest(PageFixture):
    """The page on an emulator that wants the token, opened with it in the address's fragment."""

    TOKEN = "s3cret+/=%"

    @classmethod
    def emulator_options_in(cls, folder):
        token_file = pathlib.Path(folder) / "token"
        token_file.write_text(cls.TOKEN + "\n", encoding="utf-8")
        return ("--control-token", str(token_file))

    @classmethod
    def url_suffix(cls):
        from urllib.parse import quote
        return "#token=" + quote(cls.TOKEN, safe="")

    def test_page_opened_with_the_token_steers_the_line_and_drops_it_from_the_address(self):
        self.wait_for_text("line-name", lambda text: text == self.emulator.pty, "the status never showed")
        self.assertNotIn("token", self.browser.current_url)
        self.assertEqual(self.browser.current_url, self.emulator.url)

        self.type_into("faults", "error-reply,codes=128")
        self.click("faults-set")
        self.wait_for_text("faults-now", lambda text: "error-reply,codes=128" in text, "the faults never showed")
        self.assertEqual(session.ping(self.port), session.controller.frame(REPLY_ERROR))
        self.wait_for_log(0, "KPX_CMD_PING")
        self.assertEqual(self.text("log-transport"), "опрос")

        self.browser.refresh()
        self.wait_for_text("faults-now", lambda text: "error-reply" in text, "the token was lost on a reload")
        self.click("faults-clear")
        self.wait_for_text("faults-now", lambda text: text == "нет", "the faults were never shown cleared")

    def test_page_without_the_token_says_how_to_open_it(self):
        self.browser.execute_script("sessionStorage.clear();")
        self.reopen(self.emulator.url)
        self.wait_for_text("message", lambda text: f"{self.emulator.url}#token=" in text, "no word on the token")
        self.assertEqual(self.text("line-state"), "нет ключа")
        self.reopen(self.emulator.url + "#token=wrong")
        self.wait_for_text("message", lambda text: text.startswith("Ключ управления не подошёл"), "a wrong token passed")


def main():
    missing = session.browser_missing()
    if missing:
        print(f"SKIPPED: {missing}; scripts/install-deps.sh installs chromium chromium-driver python3-selenium")
        return 77
    PageFixture.program = sys.argv[1]
    result = unittest.main(argv=sys.argv[:1], exit=False, verbosity=2).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
