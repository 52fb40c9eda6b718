"""A scenario's JUnit report as CI services read it: Debian's junitparser reads it here.

    junit_report_reader.py EMULATOR KPXCTL

Runs EMULATOR headless with a scenario of three expectations that kpxctl, pinging twice, leaves
met, broken and undecided at the time limit, and checks the report's test cases: one per
expectation, the broken one failing with what was seen and the log lines when it broke, the
undecided one an error. Prints what failed and ends with status 1.
"""

import os
import subprocess
import sys
import tempfile

from junitparser import Error, Failure, JUnitXml

SCENARIO = """\
time_limit = 2
[expect]
requests_at_least = { KPX_CMD_PING = 1 }
requests = { KPX_CMD_PING = 1 }
firmware_read_whole = true
"""


class Failed(Exception):
    pass


def check(report):
    suites = list(JUnitXml.fromfile(report))
    if len(suites) != 1:
        raise Failed(f"{len(suites)} test suites")
    suite = suites[0]
    if (suite.tests, suite.failures, suite.errors) != (3, 1, 1):
        raise Failed(f"tests, failures, errors: {suite.tests}, {suite.failures}, {suite.errors}")
    cases = {case.name: case for case in suite}
    met = cases.get("requests_at_least.KPX_CMD_PING = 1")
    if met is None or not met.is_passed:
        raise Failed(f"the met expectation is {met and met.result}")
    broken = cases.get("requests.KPX_CMD_PING = 1")
    if broken is None or not broken.result or not isinstance(broken.result[0], Failure):
        raise Failed(f"the broken expectation is {broken and broken.result}")
    if broken.result[0].message != "seen: 2 KPX_CMD_PING":
        raise Failed(f"the broken expectation's message is {broken.result[0].message!r}")
    if "KPX_CMD_PING" not in (broken.system_out or ""):
        raise Failed(f"the broken expectation's output is {broken.system_out!r}")
    undecided = cases.get("firmware_read_whole")
    if undecided is None or not undecided.result or not isinstance(undecided.result[0], Error):
        raise Failed(f"the undecided expectation is {undecided and undecided.result}")


def main():
    emulator_program, kpxctl = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as scratch:
        scenario = os.path.join(scratch, "scenario.toml")
        with open(scenario, "w", encoding="utf-8") as file:
            file.write(SCENARIO)
        report = os.path.join(scratch, "report.xml")
        with subprocess.Popen([emulator_program, "--headless", "--data-dir", os.path.join(scratch, "data"),
                               "--scenario", scenario, "--report", report], stdout=subprocess.PIPE) as emulator:
            try:
                first = emulator.stdout.readline().decode()
                if not first.startswith("PTY "):
                    raise Failed(f"the emulator's first line is {first!r}")
                device = first.removeprefix("PTY ").strip()
                for _ in range(2):
                    subprocess.run([kpxctl, "--port", device, "--quiet", "ping"], check=True)
                emulator.stdout.read()
                if emulator.wait(timeout=60) != 1:
                    raise Failed(f"the emulator ended with status {emulator.returncode}, not 1")
                check(report)
            except (Failed, subprocess.CalledProcessError) as failure:
                print(f"junitparser on the report: {failure}", file=sys.stderr)
                return 1
            finally:
                if emulator.poll() is None:
                    emulator.kill()
    print("junitparser on the report: met, broken with its lines, undecided at the time limit")
    return 0


if __name__ == "__main__":
    sys.exit(main())
