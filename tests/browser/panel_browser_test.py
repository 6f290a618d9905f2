#!/usr/bin/env python3
"""The operator panel in a real headless Chromium, driven by Selenium, against a line of
simulated boards with faults (k5_sim) and one fake board whose test names hold markup. Every
slot asks for its board's label, so each tile keeps its verdict until the next scan.

  panel_browser_test.py --station K5_STATION --sim K5_SIM --out DIR [unittest options]

The test process moves into a network namespace of its own where the system allows it, so the
boards' addresses are private to it. It starts and stops its own boards, station and browser,
and leaves a screenshot of the finished line in DIR."""

import argparse
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import system_python  # noqa: E402

system_python.ensure_selenium()
import fake_board  # noqa: E402
import panel_harness  # noqa: E402

SPEED = 50  # k5_sim --speed and k5_station --time-scale
# Short enough that the station shows it whole.
MARKUP = "<img src=x onerror=k5Injected=1>&amp;<b>"

# Slot id, k5_sim options (None: the fake board), plan tests, verdict, the Chinese name of the
# test that fails, and its Chinese reason (a part of it).
BOARDS = [
    ("1", ["--rs485", "silent"], ["rs485"], "fail", "测试485", "失败"),
    ("2", ["--sd-full"], ["sd"], "fail", "测试SD", "失败"),
    ("3", ["--rtc-stopped"], ["rtc"], "fail", "测试RTC时钟", "失败"),
    ("4", ["--stuck-alarm-in", "1=1"], ["alarm1"], "fail", "测试报警量", "失败"),
    ("5", ["--key-samples", "1,1,1,1,1"], ["reset-key"], "fail", "测试reset键", ""),
    ("6", ["--key-samples", "1,0,0,1,1"], ["rtc", "reset-key"], "pass", None, None),
    ("7", [], ["alarm1", "rtc"], "pass", None, None),
    ("8", None, ["rtc"], "pass", None, None),
]
KEY_PROMPT_SLOTS = ("5", "6")


def address(slot):
    return "127.0.5.%s" % slot


def label(slot):
    return "K5B%06d" % int(slot)  # a production number has at most 9 bytes


OPTIONS = None


class FinishedLine(unittest.TestCase):
    """One line from the first scan to the last verdict, checked step by step in order."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="k5-panel-")
        cls.sims = []
        cls.fake = None
        cls.station = None
        cls.browser = None
        try:
            cls._start_line()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def _start_line(cls):
        line = []
        for slot, sim_args, tests, *_ in BOARDS:
            plan = os.path.join(cls.dir, "plan%s.toml" % slot)
            with open(plan, "w", encoding="utf-8") as f:
                f.write('name = "browser-%s"\nscan = true\n' % slot)
                for t in tests:
                    f.write('[[test]]\ntest = "%s"\n' % t)
                    if t == "reset-key":
                        f.write('prompt = "请按下并松开复位键"\n')
            line.append('[[slot]]\nid = "%s"\nhost = "%s"\nplan = "%s"\n' % (slot, address(slot), plan))
            if sim_args is None:
                cls.fake = fake_board.FakeBoard(address(slot), test_name=MARKUP,
                                                heartbeat_s=0.05)
            else:
                cls.sims.append(panel_harness.start_sim(
                    OPTIONS.sim, address(slot), SPEED, sim_args + ["--prod-no", label(slot)],
                    os.path.join(cls.dir, "board%s.log" % slot), cls.dir))
        line_file = os.path.join(cls.dir, "line.toml")
        with open(line_file, "w", encoding="utf-8") as f:
            f.write("\n".join(line))
        for sim in cls.sims:
            panel_harness.wait_listening(sim)
        cls.station = panel_harness.Station(
            OPTIONS.station, ["--line", line_file, "--time-scale", str(SPEED), "--station",
                              "browser-line", "--db", os.path.join(cls.dir, "records.db"),
                              "--web", "127.0.0.1:0"],
            os.path.join(cls.dir, "station.log"))
        cls.url = cls.station.panel_url()
        cls.browser = panel_harness.Browser(cls.dir)
        cls.page = cls.browser.open(cls.url)

    @classmethod
    def tearDownClass(cls):
        if cls.browser:
            cls.browser.quit()
        if cls.station:
            cls.station.stop()
        for sim in cls.sims:
            panel_harness.stop_process(sim)
        if cls.fake:
            cls.fake.stop()
        if os.environ.get("K5_KEEP_TEST_DIR") != "1":
            shutil.rmtree(cls.dir, ignore_errors=True)

    def tile(self, slot):
        return self.page.tile(slot)

    def test_1_every_slot_asks_for_its_label_and_a_scan_starts_it(self):
        page = self.page
        page.wait(lambda: len(page.tiles()) == len(BOARDS) and all(
            "scan-wanted" in self.tile(s).get_attribute("class") for s, *_ in BOARDS),
            "every tile asks for a scan")
        # The first slot that wants a label has the keyboard: a scanner types at once.
        self.assertEqual(page.active_scan_slot(), "1")
        # Along the line, each label goes to the next slot, even while a prompt is open.
        for slot, *_ in BOARDS:
            page.scan(slot, label(slot))
            page.wait(lambda: page.texts(self.tile(slot), ".ident .label") == [label(slot)],
                      "slot %s runs the board scanned for it" % slot)

    def test_2_the_key_prompt_asks_on_its_tile_and_the_answer_starts_the_key_test(self):
        page = self.page
        for slot in KEY_PROMPT_SLOTS:
            page.wait(lambda: page.prompt_texts(slot) == ["请按下并松开复位键"],
                      "slot %s shows its key prompt" % slot)
        for slot, *_ in BOARDS:
            if slot not in KEY_PROMPT_SLOTS:
                self.assertEqual(page.prompt_texts(slot), [], "no prompt on slot " + slot)
        # A run in flight offers Abort, not Retest.
        page.wait(lambda: page.texts(self.tile("5"), ".actions button") == ["中止"],
                  "slot 5's run in flight offers Abort")
        # Unanswered, the key test has not been sent to the board.
        self.assertNotIn("testcode:0x1000", self.board_log("5"))
        self.assertNotIn("testcode:0x1000", self.board_log("6"))
        self.page.screenshot(os.path.join(OPTIONS.out, "panel-prompt.png"))

        # A second page opened now shows the present state at once, prompts and all.
        second = self.browser.open(self.url)
        second.wait(lambda: second.prompt_texts("5") == ["请按下并松开复位键"],
                    "a page opened mid-run shows the open prompt")
        second.close()

        page.click_prompt("5")  # a click on slot 5's button
        page.press_enter_on_prompt("6")  # Enter on slot 6's focused button
        for slot in KEY_PROMPT_SLOTS:
            page.wait(lambda: page.prompt_texts(slot) == [], "slot %s's prompt closes" % slot)
            page.wait(lambda: "testcode:0x1000" in self.board_log(slot),
                      "the key test goes to board %s once confirmed" % slot)

    def test_3_every_tile_ends_with_its_verdict_and_the_chinese_name_of_what_failed(self):
        page = self.page
        # Each slot ends its run and asks for its next board, showing its verdict meanwhile.
        page.wait(lambda: all(self.tile(s).get_attribute("data-outcome") in ("pass", "fail")
                              and self.tile(s).get_attribute("data-state") != "running"
                              for s, *_ in BOARDS), "every run ends", timeout=120)
        for slot, _, tests, verdict, failed_name, reason in BOARDS:
            with self.subTest(slot=slot):
                tile = self.tile(slot)
                self.assertEqual(tile.get_attribute("data-outcome"), verdict)
                self.assertEqual(page.text(tile, ".verdict-word"), verdict.upper())
                self.assertEqual(page.text(tile, ".verdict-local"),
                                 "合格" if verdict == "pass" else "不合格")
                why = page.texts(tile, ".verdict-why")
                if failed_name:
                    self.assertEqual(len(why), 1, why)
                    self.assertTrue(why[0].startswith(failed_name + ": "), why)
                    self.assertIn(reason, why[0])
                else:
                    self.assertEqual(why, [])
                self.assertEqual(len(page.texts(tile, ".test")), len(tests))
                self.assertIn(label(slot), page.text(tile, ".ident"))
                self.assertEqual(page.texts(tile, ".actions button"), ["重测"])

    def test_4_a_test_name_with_markup_shows_as_text(self):
        page = self.page
        tile = self.tile("8")
        self.assertEqual(page.texts(tile, ".test .name"), [MARKUP])
        self.assertEqual(page.run_js("return window.k5Injected === undefined"), True)
        self.assertEqual(page.run_js("return document.querySelectorAll('#tiles img, #tiles b')"
                                     ".length"), 0)

    def test_5_the_summary_counts_todays_boards(self):
        page = self.page
        page.wait(lambda: page.by_id("boards") == str(len(BOARDS)), "eight boards today")
        passed = sum(1 for b in BOARDS if b[3] == "pass")
        self.assertEqual(page.by_id("fpy"), "%.1f%%" % (100.0 * passed / len(BOARDS)))
        # Each board tested once: its last run is its first, and none was tested again.
        self.assertEqual(page.by_id("final"), "%.1f%%" % (100.0 * passed / len(BOARDS)))
        self.assertEqual(page.by_id("retest"), "0.0%")
        failing = page.run_js("return [...document.querySelectorAll('#top li')]"
                              ".map(e => e.textContent)")
        self.assertEqual(len(failing), 5)
        self.assertTrue(all(f.endswith("×1") for f in failing), failing)
        self.page.screenshot(os.path.join(OPTIONS.out, "panel-line.png"))

    def test_6_english_by_the_switch(self):
        page = self.page
        page.run_js("document.getElementById('lang').click()")
        page.wait(lambda: page.run_js("return document.documentElement.lang") == "en",
                  "the page turns English")
        tile = self.tile("1")
        self.assertEqual(page.text(tile, ".verdict-word"), "FAIL")
        self.assertEqual(page.texts(tile, ".verdict-local"), [])
        self.assertEqual(page.texts(tile, ".verdict-why"), ["rs485: the board reported Fail"])
        self.assertEqual(page.texts(tile, ".actions button"), ["Retest"])
        self.page.screenshot(os.path.join(OPTIONS.out, "panel-line-en.png"))
        page.run_js("document.getElementById('lang').click()")

    def test_7_the_station_ends_cleanly_with_pages_open(self):
        status = self.station.stop()
        type(self).station = None
        with open(os.path.join(self.dir, "station.log"), encoding="utf-8", errors="replace") as f:
            log = f.read()
        self.assertEqual(status, 0, log[-3000:])
        self.assertNotIn("Sanitizer", log)

    def board_log(self, slot):
        with open(os.path.join(self.dir, "board%s.log" % slot), encoding="utf-8",
                  errors="replace") as f:
            return f.read()


def main():
    global OPTIONS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--station", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--out", required=True, help="where the screenshots go")
    OPTIONS, rest = parser.parse_known_args()
    panel_harness.enter_private_network()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
