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
import socket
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
    ("4", ["--stuck-alarm-in", "1=1"], ["alarm1", "rtc"], "fail", "测试报警量", "失败"),
    ("5", ["--key-samples", "1,1,1,1,1"], ["reset-key"], "fail", "测试reset键", ""),
    ("6", ["--key-samples", "1,0,0,1,1"], ["rtc", "reset-key"], "pass", None, None),
    ("7", [], ["alarm1", "rtc"], "pass", None, None),
    ("8", None, ["rtc"], "pass", None, None),
]
KEY_PROMPT_SLOTS = ("5", "6")
# The failed test's detail on each tile: a fragment of the board's own line about it. A key
# never pressed was read without fault: no line says what failed.
DETAILS = {"1": "接收错误次数 : 5", "2": "磁盘空间不足", "3": "RTC测试失败", "4": "失败-5-次"}
# A fake board's account of a failed test, as it goes over the wire, and the detail it shows.
ACCOUNT = ["RS485测试开始", "&lt;img src=x onerror=k5Injected=1&gt;\\x1B[2J接收错误次数 : 5"]
ACCOUNT_DETAIL = "<img src=x onerror=k5Injected=1> [2J接收错误次数 : 5"
STOPPED_SLOT = "4"  # its plan stops at the first failure: its second test is skipped
# Slot 5's key test has the built-in prompt; slot 6's plan gives one in each language.
PROMPTS = {
    "5": ("按回车键，然后按下复位键，保持约两秒后松开",
          "Press Enter, then press the reset key, hold it about two seconds and release it"),
    "6": ("请按下并松开复位键", "Press and release the reset key"),
}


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
                if slot == STOPPED_SLOT:
                    f.write('on_fail = "stop"\n')
                for t in tests:
                    f.write('[[test]]\ntest = "%s"\n' % t)
                    if t == "reset-key" and slot == "6":
                        f.write('prompt = { zh = "%s", en = "%s" }\n' % PROMPTS[slot])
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
        # The line's scan field has the keyboard: a scanner types at once.
        self.assertEqual(page.active_scan_slot(), "line")
        # The bar counts the scans waiting and names their slots; each tile says what it waits
        # for, names the board waiting (its production number) and is outlined.
        page.wait(lambda: page.run_js("return document.getElementById('waiting').dataset.scans")
                  == str(len(BOARDS)), "the bar counts every scan")
        self.assertEqual(page.by_id("waiting"), "等待操作：扫描 8（工位 1、2、3、4、5、6、7、8）")
        for slot, sim_args, *_ in BOARDS:
            tile = self.tile(slot)
            self.assertEqual(page.text(tile, ".wait"), "请扫描标签")
            self.assertIn("asks", tile.get_attribute("class"))
            self.assertEqual(tile.get_attribute("data-wait"), "scan")
            if sim_args is not None:
                self.assertEqual(page.text(tile, ".waiting-board"), label(slot))
        # Scanned from the last slot to the first, even while a prompt is open, each label goes
        # to the board it names; the bar says where it went.
        for slot, sim_args, *_ in reversed(BOARDS):
            if sim_args is None:
                continue
            page.scan(label(slot))
            page.wait(lambda: page.texts(self.tile(slot), ".ident .label") == [label(slot)],
                      "slot %s runs the board scanned for it" % slot)
            self.assertEqual(page.scan_answers()[0],
                             "%s → 工位 %s" % (label(slot), slot))
        # The fake board reports no production number nor MAC: its label goes to the slot
        # named, by the slot's own barcode scanned first; an unknown slot's is refused.
        page.scan("SLOT:9")
        page.wait(lambda: page.scan_answers()[:1] == ["SLOT:9 被拒绝：没有此工位"],
                  "an unknown slot's barcode is refused")
        page.scan("SLOT:8")
        page.wait(lambda: page.text(page.driver.find_element(panel_harness.By.ID, "line-scan"),
                                    "label") == "工位 8 的标签", "the field names slot 8")
        page.scan(label("8"))
        page.wait(lambda: page.texts(self.tile("8"), ".ident .label") == [label("8")],
                  "slot 8 runs the board scanned for it")
        self.assertEqual(page.text(page.driver.find_element(panel_harness.By.ID, "line-scan"),
                                   "label"), "扫描标签")

    def test_2_the_key_prompt_asks_on_its_tile_and_the_answer_starts_the_key_test(self):
        page = self.page
        for slot in KEY_PROMPT_SLOTS:
            page.wait(lambda: page.prompt_texts(slot) == [PROMPTS[slot][0]],
                      "slot %s shows its key prompt in Chinese" % slot)
            self.assertEqual(page.text(self.tile(slot), ".wait"), "请按键")
            self.assertIn("asks", self.tile(slot).get_attribute("class"))
        page.wait(lambda: page.run_js("return document.getElementById('waiting').dataset.prompts")
                  == "2", "the bar counts the two prompts")
        self.assertIn("按键 2（工位 5、6）", page.by_id("waiting"))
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
        # On a 1366×768 screen too, the prompts leave the test running and the wait on the tile.
        page.set_viewport(1366, 768)
        try:
            page.wait(lambda: page.off_screen() == [], "every tile whole with its prompt",
                      timeout=10)
        finally:
            page.clear_viewport()

        # A second page opened now shows the present state at once, prompts and all.
        second = self.browser.open(self.url)
        second.wait(lambda: second.prompt_texts("5") == [PROMPTS["5"][0]],
                    "a page opened mid-run shows the open prompt")
        # In English, the prompts are the plan's English ones.
        second.run_js("document.getElementById('lang').click()")
        for slot in KEY_PROMPT_SLOTS:
            self.assertEqual(second.prompt_texts(slot), [PROMPTS[slot][1]])
            self.assertEqual(second.text(second.tile(slot), ".wait"), "Press the key")
        self.assertIn("2 key presses (slots 5, 6)", second.by_id("waiting"))
        second.run_js("document.getElementById('lang').click()")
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
                details = page.texts(tile, ".verdict-detail")
                if slot in DETAILS:
                    self.assertEqual(len(details), 1, details)
                    self.assertIn(DETAILS[slot], details[0])
                else:
                    self.assertEqual(details, [])
                if failed_name:
                    self.assertEqual(len(why), 1, why)
                    self.assertTrue(why[0].startswith(failed_name + ": "), why)
                    self.assertIn(reason, why[0])
                else:
                    self.assertEqual(why, [])
                self.assertEqual(len(page.texts(tile, ".test")), len(tests))
                self.assertIn(label(slot), page.text(tile, ".ident"))
                self.assertEqual(page.texts(tile, ".actions button"), ["重测"])
        # The stopped run: the test after the failure was not run, with its reason.
        rows = self.tile(STOPPED_SLOT).find_elements(panel_harness.By.CSS_SELECTOR, ".test")
        self.assertEqual([r.get_attribute("data-outcome") for r in rows], ["fail", "skipped"])
        self.assertEqual(page.text(rows[1], ".why"), "未测试：首项失败后停止")

    def test_3b_eight_slots_fit_a_1366_by_768_screen(self):
        page = self.page
        page.set_viewport(1366, 768)
        try:
            page.wait(lambda: page.off_screen() == [], "every tile on a 1366×768 screen",
                      timeout=10)
            self.assertEqual(page.run_js("return document.getElementById('tiles').dataset.size"),
                             "full")
            page.screenshot(os.path.join(OPTIONS.out, "panel-fit-8.png"))
        finally:
            page.clear_viewport()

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


class MesUnreachable(unittest.TestCase):
    """A board checked in with an MES that does not answer (nothing listens on its port), under
    the policy block: its tile says the MES cannot be reached, in both languages, and the board
    waits untested."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="k5-panel-mes-")
        self.sim = self.station = self.browser = None
        with socket.socket() as s:  # a port that was free a moment ago and has no listener
            s.bind(("127.0.0.1", 0))
            dead = s.getsockname()[1]
        self.sim = panel_harness.start_sim(OPTIONS.sim, address("20"), SPEED, [],
                                           os.path.join(self.dir, "board.log"), self.dir)
        panel_harness.wait_listening(self.sim)
        config = os.path.join(self.dir, "station.toml")
        with open(config, "w", encoding="utf-8") as f:
            f.write('[mes]\nurl = "http://127.0.0.1:%d"\npolicy = "block"\ntimeout = "300ms"\n'
                    'retry = "200ms"\n' % dead)
        self.station = panel_harness.Station(
            OPTIONS.station, ["--config", config, "--board", address("20"), "--time-scale",
                              str(SPEED), "--station", "browser-mes", "--db",
                              os.path.join(self.dir, "records.db"), "--web", "127.0.0.1:0",
                              "rtc"],
            os.path.join(self.dir, "station.log"))
        self.browser = panel_harness.Browser(self.dir)
        self.page = self.browser.open(self.station.panel_url())

    def tearDown(self):
        if self.browser:
            self.browser.quit()
        if self.station:
            self.station.stop()
        if self.sim:
            panel_harness.stop_process(self.sim)
        if os.environ.get("K5_KEEP_TEST_DIR") != "1":
            shutil.rmtree(self.dir, ignore_errors=True)

    def test_the_tile_says_the_mes_cannot_be_reached_and_the_board_waits(self):
        page = self.page
        page.wait(lambda: len(page.tiles()) == 1 and page.texts(
            page.tiles()[0], ".state.mes-waiting") == ["MES 无法连接"],
            "the tile says the MES cannot be reached")
        tile = page.tiles()[0]
        self.assertEqual(page.texts(tile, ".current"), [], "no test runs")
        page.run_js("document.getElementById('lang').click()")
        page.wait(lambda: page.texts(page.tiles()[0], ".state.mes-waiting") ==
                  ["MES unreachable"], "the tile says so in English")
        page.run_js("document.getElementById('lang').click()")


class RecordsBanner(unittest.TestCase):
    """The record file replaced under the running station by something it cannot open (a
    folder of the same name): a banner across the page names the cause, in both languages;
    once the file can be made again the banner goes."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="k5-panel-records-")
        self.sim = self.station = self.browser = None
        self.db = os.path.join(self.dir, "records.db")
        self.sim = panel_harness.start_sim(OPTIONS.sim, address("21"), SPEED, [],
                                           os.path.join(self.dir, "board.log"), self.dir)
        panel_harness.wait_listening(self.sim)
        self.station = panel_harness.Station(
            OPTIONS.station, ["--board", address("21"), "--time-scale", str(SPEED), "--station",
                              "browser-records", "--db", self.db, "--web", "127.0.0.1:0", "rtc"],
            os.path.join(self.dir, "station.log"))
        self.browser = panel_harness.Browser(self.dir)
        self.page = self.browser.open(self.station.panel_url())

    def tearDown(self):
        if self.browser:
            self.browser.quit()
        if self.station:
            self.station.stop()
        if self.sim:
            panel_harness.stop_process(self.sim)
        if os.environ.get("K5_KEEP_TEST_DIR") != "1":
            shutil.rmtree(self.dir, ignore_errors=True)

    def banner(self):
        return self.page.run_js(
            "const b = document.getElementById('records-fault');"
            "return [b.hidden, b.offsetHeight > 0, b.querySelector('strong').textContent,"
            "        document.getElementById('records-why').textContent];")

    def test_the_banner_names_why_the_records_cannot_be_stored_until_they_can(self):
        page = self.page
        page.wait(lambda: len(page.tiles()) == 1, "the slot shows")
        self.assertTrue(self.banner()[0], "no banner while the records are stored")
        os.rename(self.db, self.db + ".moved")
        os.mkdir(self.db)
        page.wait(lambda: not self.banner()[0] and self.banner()[1], "the banner shows")
        hidden, shown, title, why = self.banner()
        self.assertEqual(title, "记录无法保存，新板卡暂不开始：")
        self.assertIn("records.db", why)
        page.run_js("document.getElementById('lang').click()")
        page.wait(lambda: self.banner()[2] == "Records cannot be stored; no new board starts:",
                  "the banner in English")
        page.run_js("document.getElementById('lang').click()")
        os.rmdir(self.db)
        page.wait(lambda: self.banner()[0], "the banner goes once the records are stored again")


class WholeLineAtAGlance(unittest.TestCase):
    """Lines of 16 and 32 fake boards on a 1920×1080 screen: every tile with its verdict, what
    failed and why, on screen at once; no scan field where no plan scans."""

    SLOTS = 32
    PLAN = ["alarm1", "alarm2", "rs485", "rtc", "ircut-box", "sensor-reset", "sd", "ircut-box-left"]

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="k5-panel-fit-")
        cls.boards = []
        cls.browser = None
        try:
            # Every third board fails its RS485 test, every fifth its SD card; the boards tell
            # their account of a failure, whose line with markup and escapes shows as text.
            for n in range(1, cls.SLOTS + 1):
                fails = ([1024] if n % 3 == 0 else []) + ([4352] if n % 5 == 0 else [])
                cls.boards.append(fake_board.FakeBoard("127.0.6.%d" % n, test_name="",
                                                       fail_codes=fails, account=ACCOUNT))
            cls.plan = os.path.join(cls.dir, "eight.toml")
            with open(cls.plan, "w", encoding="utf-8") as f:
                f.write('name = "eight"\n' + "".join('[[test]]\ntest = "%s"\n' % t
                                                     for t in cls.PLAN))
            cls.browser = panel_harness.Browser(cls.dir, width=1920, height=1080)
            cls.page = cls.browser.open("about:blank")
            cls.page.set_viewport(1920, 1080)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.browser:
            cls.browser.quit()
        for board in cls.boards:
            board.stop()
        if os.environ.get("K5_KEEP_TEST_DIR") != "1":
            shutil.rmtree(cls.dir, ignore_errors=True)

    def line_of(self, slots):
        args = []
        for n in range(1, slots + 1):
            args += ["--board", "127.0.6.%d" % n]
        station = panel_harness.Station(
            OPTIONS.station, args + ["--plan", self.plan, "--no-prompt", "--station",
                                     "fit-%d" % slots, "--db",
                                     os.path.join(self.dir, "records-%d.db" % slots),
                                     "--web", "127.0.0.1:0"],
            os.path.join(self.dir, "station-%d.log" % slots))
        self.addCleanup(station.stop)
        page = self.page
        page.driver.get(station.panel_url())
        page.wait(lambda: len(page.tiles()) == slots and all(
            t.get_attribute("data-outcome") in ("pass", "fail") for t in page.tiles()),
            "every run of %d slots ends" % slots)
        return page

    def check_fit(self, slots, size):
        page = self.line_of(slots)
        page.wait(lambda: page.off_screen() == [], "every tile of %d on screen" % slots,
                  timeout=10)
        self.assertEqual(page.run_js("return document.getElementById('tiles').dataset.size"),
                         size)
        # A failed board's tile says what failed and why, in the reason's words.
        tile = page.tile("3")
        self.assertEqual(tile.get_attribute("data-outcome"), "fail")
        self.assertEqual(page.texts(tile, ".verdict-why"), ["测试485: 板卡报告测试失败"])
        self.assertEqual(page.texts(tile, ".verdict-detail"), [ACCOUNT_DETAIL])
        self.assertEqual(page.run_js("return window.k5Injected === undefined"), True)
        self.assertEqual(page.run_js("return document.querySelectorAll('#tiles img').length"), 0)
        # No plan scans: no scan field anywhere, and nothing waits.
        self.assertEqual(page.run_js(
            "return [...document.querySelectorAll('.tile .scan')].filter(f => !f.hidden).length"),
            0)
        self.assertEqual(page.by_id("waiting"), "无需操作")
        # A list the tile cuts says how many tests do not show; a whole one says nothing.
        lists = page.cut_lists()
        self.assertEqual(len(lists), slots)
        for slot, cut, more in lists:
            self.assertEqual(more, "还有 %d 项" % cut if cut else None, "slot " + slot)
        page.screenshot(os.path.join(OPTIONS.out, "panel-fit-%d.png" % slots))

    def test_16_slots_on_1920_by_1080(self):
        self.check_fit(16, "full")

    def test_32_slots_on_1920_by_1080_in_smaller_tiles(self):
        self.check_fit(32, "medium")


class FlowingLine(unittest.TestCase):
    """A continuous line of six simulated boards, each taken off after its verdict and followed
    by the next board of its place with a new identity (k5_sim --again, --take-off). Slots 1 and
    2 flow on their own; slots 3 and 4 keep their tested board in place and slots 5 and 6 get
    their next board late, so that the three waits show side by side at one moment. Scans go
    through the page's one scan field, in bursts and out of order."""

    SPEED = 10
    FLOW = ["--again", "2s", "--take-off", "3s"]
    SIMS = {"1": FLOW, "2": FLOW,
            "3": ["--again", "2s", "--take-off", "600s", "--rtc-stopped"],
            "4": ["--again", "2s", "--take-off", "600s"],
            "5": ["--again", "600s", "--take-off", "3s"],
            "6": ["--again", "600s", "--take-off", "3s", "--rtc-stopped"]}
    # What each slot's tile records of its waits as they change, to check what each looked like.
    WATCH = """
window.k5Waits = [];
const last = {};
new MutationObserver(() => {
  for (const tile of document.querySelectorAll('#tiles .tile')) {
    const wait = tile.dataset.wait || '';
    if (last[tile.dataset.slot] === wait) continue;
    last[tile.dataset.slot] = wait;
    window.k5Waits.push({slot: tile.dataset.slot, wait, text: tile.querySelector('.wait').textContent,
      asks: tile.classList.contains('asks'), pulse: getComputedStyle(tile).animationName,
      verdict: [...tile.classList].some(c => c.startsWith('verdict-')),
      shown: !!tile.querySelector('.verdict-word')});
  }
}).observe(document.getElementById('tiles'), {attributes: true, subtree: true,
                                              attributeFilter: ['data-wait']});
"""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="k5-panel-flow-")
        cls.sims = []
        cls.station = cls.browser = None
        try:
            plan = os.path.join(cls.dir, "plan.toml")
            with open(plan, "w", encoding="utf-8") as f:
                f.write('name = "flow"\nscan = true\n[[test]]\ntest = "rtc"\n')
            line = os.path.join(cls.dir, "line.toml")
            with open(line, "w", encoding="utf-8") as f:
                for slot, args in cls.SIMS.items():
                    f.write('[[slot]]\nid = "%s"\nhost = "127.0.7.%s"\nplan = "%s"\n'
                            % (slot, slot, plan))
                    cls.sims.append(panel_harness.start_sim(
                        OPTIONS.sim, "127.0.7." + slot, cls.SPEED, args,
                        os.path.join(cls.dir, "board%s.log" % slot), cls.dir))
            for sim in cls.sims:
                panel_harness.wait_listening(sim)
            cls.station = panel_harness.Station(
                OPTIONS.station, ["--line", line, "--continuous", "--time-scale", str(cls.SPEED),
                                  "--station", "flow-line", "--db",
                                  os.path.join(cls.dir, "records.db"), "--web", "127.0.0.1:0"],
                os.path.join(cls.dir, "station.log"))
            cls.browser = panel_harness.Browser(cls.dir)
            cls.page = cls.browser.open(cls.station.panel_url())
            cls.page.set_viewport(1366, 768)
            cls.page.wait(lambda: len(cls.page.tiles()) == len(cls.SIMS), "every slot shows")
            cls.page.run_js(cls.WATCH)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.browser:
            cls.browser.quit()
        if cls.station:
            cls.station.stop()
        for sim in cls.sims:
            panel_harness.stop_process(sim)
        if os.environ.get("K5_KEEP_TEST_DIR") != "1":
            shutil.rmtree(cls.dir, ignore_errors=True)

    def waits(self):
        return self.page.run_js("return [...document.querySelectorAll('#tiles .tile')]"
                                ".map(t => [t.dataset.slot, t.dataset.wait || '',"
                                " t.querySelector('.waiting-board').textContent])")

    def waiting_boards(self, slots):
        """The board waiting for its label in each of `slots`, once all of them ask."""
        page = self.page
        page.wait(lambda: all(w == "scan" and board for s, w, board in self.waits()
                              if s in slots), "slots %s ask for their boards' labels" % slots)
        return {s: board for s, w, board in self.waits() if s in slots}

    def bound(self, slot, label):
        """Whether the slot's run is of the board the label names, and carries that label."""
        tile = self.page.tile(slot)
        return (self.page.texts(tile, ".ident .label") == [label]
                and self.page.text(tile, ".ident .prodno") == label)

    def field_of(self, slot):
        return self.page.tile(slot).find_element(panel_harness.By.CSS_SELECTOR, ".scan-input")

    def test_1_scans_out_of_order_land_on_the_boards_they_name_and_a_mis_scan_is_refused(self):
        page = self.page
        boards = self.waiting_boards(list(self.SIMS))
        self.assertEqual(len(set(boards.values())), len(boards), boards)
        self.assertEqual(page.active_scan_slot(), "line")
        # A label no waiting board has is refused at once, with why; every board still waits.
        page.scan("K5-NOBODY")
        page.wait(lambda: page.scan_answers()[:1] == ["K5-NOBODY 被拒绝：没有等待中的板卡是 K5-NOBODY"],
                  "the mis-scan is refused with its reason")
        # The field beside a slot is a hint: a label typed there goes to the board it names.
        self.field_of("2").send_keys(boards["1"] + panel_harness.Keys.ENTER)
        page.wait(lambda: self.bound("1", boards["1"]), "slot 1 runs the board its label names")
        # A label that is not the board of the slot named is refused, on that slot's tile too.
        self.field_of("2").send_keys("K5-WRONG" + panel_harness.Keys.ENTER)
        refused = "K5-WRONG 被拒绝：K5-WRONG 不是工位 2 的板卡（%s）" % boards["2"]
        page.wait(lambda: page.scan_answers()[:1] == [refused], "the bar says why")
        page.wait(lambda: page.text(page.tile("2"), ".refused") == refused, "the tile says why")
        self.assertTrue(all(w == "scan" for s, w, _ in self.waits() if s != "1"), self.waits())
        # The rest in one burst, out of order, typed into the line's field at once.
        page.driver.find_element(panel_harness.By.ID, "scan-field").click()
        burst = ["4", "2", "6", "3", "5"]
        page.scan("".join(boards[s] + panel_harness.Keys.ENTER for s in burst))
        for slot in burst:
            page.wait(lambda: self.bound(slot, boards[slot]),
                      "slot %s runs the board its label names" % slot)
        page.wait(lambda: len(page.scan_answers()) == 4, "the bar keeps the last four answers")
        self.assertEqual(set(page.scan_answers()),
                         {"%s → 工位 %s" % (boards[s], s) for s in burst[1:]})
        self.assertEqual(page.text(page.tile("2"), ".refused"), "", "the refusal is over")
        type(self).first = boards

    def test_2_the_three_waits_look_different(self):
        page = self.page
        # Slots 1 and 2 had their boards taken off and the next ones placed; 3 and 4 keep theirs
        # in place; 5 and 6 wait for their next boards.
        want = {"1": "scan", "2": "scan", "3": "take_off", "4": "take_off", "5": "place",
                "6": "place"}
        page.wait(lambda: {s: w for s, w, _ in self.waits()} == want,
                  lambda: "the three waits at once: %s" % self.waits())
        boards = self.waiting_boards(["1", "2"])
        for slot in ("1", "2"):
            self.assertNotEqual(boards[slot], self.first[slot], "a new board in slot " + slot)
        looks = page.run_js("""return Object.fromEntries([...document.querySelectorAll('#tiles .tile')]
          .map(t => [t.dataset.slot, [t.querySelector('.wait').textContent, t.classList.contains('asks'),
            getComputedStyle(t).animationName, t.dataset.outcome,
            [...t.classList].filter(c => c.startsWith('verdict-')).join(' '),
            t.querySelector('.waiting-board').textContent]]))""")
        self.assertEqual(looks["1"][:3], ["请扫描标签", True, "ask"])
        self.assertEqual(looks["1"][5], boards["1"])
        self.assertEqual(looks["3"], ["请取下板卡", False, "none", "fail", "verdict-fail", ""])
        self.assertEqual(looks["4"], ["请取下板卡", False, "none", "pass", "verdict-pass", ""])
        self.assertEqual(looks["5"], ["请放置下一块板卡", False, "none", "pass", "", ""])
        self.assertEqual(looks["6"], ["请放置下一块板卡", False, "none", "fail", "", ""])
        self.assertEqual(page.by_id("waiting"), "等待操作：扫描 2（工位 1、2）")
        # As slots 1 and 2 went through them, each wait looked as it should.
        seen = page.run_js("return window.k5Waits")
        for slot in ("1", "2"):
            steps = [w for w in seen if w["slot"] == slot]
            order = [w["wait"] for w in steps]
            self.assertIn("take_off", order, steps)
            self.assertIn("place", order[order.index("take_off"):], steps)
            for w in steps:
                if w["wait"] == "take_off":
                    self.assertEqual((w["text"], w["asks"], w["pulse"], w["verdict"], w["shown"]),
                                     ("请取下板卡", False, "none", True, True))
                if w["wait"] == "place":
                    self.assertEqual((w["text"], w["asks"], w["pulse"], w["verdict"]),
                                     ("请放置下一块板卡", False, "none", False))
        page.screenshot(os.path.join(OPTIONS.out, "panel-flow.png"))
        page.run_js("document.getElementById('lang').click()")
        try:
            page.wait(lambda: page.text(page.tile("3"), ".wait") == "Take the board off",
                      "the waits in English")
            self.assertEqual(page.text(page.tile("5"), ".wait"), "Place the next board")
            self.assertEqual(page.text(page.tile("1"), ".wait"), "Scan the label")
            page.screenshot(os.path.join(OPTIONS.out, "panel-flow-en.png"))
        finally:
            page.run_js("document.getElementById('lang').click()")

    def test_3_the_header_fits_in_both_languages(self):
        page = self.page
        page.wait(lambda: page.by_id("boards") != "0", "the summary counts the boards")
        try:
            for width, height in ((1366, 768), (1920, 1080)):
                page.set_viewport(width, height)
                for lang in ("zh", "en"):
                    if page.run_js("return document.documentElement.lang").startswith("zh") != (
                            lang == "zh"):
                        page.run_js("document.getElementById('lang').click()")
                    with self.subTest(width=width, lang=lang):
                        page.wait(lambda: page.header_overlaps() == [],
                                  "the header fits: %s" % page.header_overlaps(), timeout=5)
                        page.screenshot(os.path.join(
                            OPTIONS.out, "panel-header-%d-%s.png" % (width, lang)))
        finally:
            if page.run_js("return document.documentElement.lang") == "en":
                page.run_js("document.getElementById('lang').click()")
            page.set_viewport(1366, 768)

    def test_4_the_station_ends_cleanly(self):
        status = self.station.stop()
        type(self).station = None
        with open(os.path.join(self.dir, "station.log"), encoding="utf-8", errors="replace") as f:
            log = f.read()
        self.assertNotIn("Sanitizer", log)
        self.assertEqual(status, 0, log[-3000:])


class GuardedLine(unittest.TestCase):
    """A continuous line of eight simulated boards under the fixture guard's hold; slot 3's
    RS485 loopback is loose from the start. The page's banner names slot 3 with the evidence,
    its tile says it is held and how to release it, in both languages, and its Release button,
    with the operator's id typed on the tile, releases it (recorded with that id)."""

    SPEED = 50
    FLOW = ["--again", "1s", "--take-off", "2s"]

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="k5-panel-guard-")
        cls.sims = []
        cls.station = cls.browser = None
        try:
            cls.broken = os.path.join(cls.dir, "slot3-rs485-broken")
            with open(cls.broken, "w", encoding="utf-8") as f:
                f.write("loose\n")
            plan = os.path.join(cls.dir, "plan.toml")
            with open(plan, "w", encoding="utf-8") as f:
                f.write('name = "guarded"\n[[test]]\ntest = "rs485"\n')
            line = os.path.join(cls.dir, "line.toml")
            with open(line, "w", encoding="utf-8") as f:
                f.write('plan = "%s"\n' % plan)
                for n in range(1, 9):
                    host = "127.0.8.%d" % n
                    f.write('[[slot]]\nid = "%d"\nhost = "%s"\n' % (n, host))
                    args = cls.FLOW + (["--fault-file", cls.broken] if n == 3 else [])
                    cls.sims.append(panel_harness.start_sim(
                        OPTIONS.sim, host, cls.SPEED, args,
                        os.path.join(cls.dir, "board%d.log" % n), cls.dir))
                f.write('[guard]\nmode = "hold"\n')
            for sim in cls.sims:
                panel_harness.wait_listening(sim)
            cls.db = os.path.join(cls.dir, "records.db")
            cls.station = panel_harness.Station(
                OPTIONS.station, ["--line", line, "--continuous", "--time-scale", str(cls.SPEED),
                                  "--station", "guard-line", "--db", cls.db,
                                  "--web", "127.0.0.1:0"],
                os.path.join(cls.dir, "station.log"))
            cls.browser = panel_harness.Browser(cls.dir)
            cls.page = cls.browser.open(cls.station.panel_url())
            cls.page.set_viewport(1366, 768)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.browser:
            cls.browser.quit()
        if cls.station:
            cls.station.stop()
        for sim in cls.sims:
            panel_harness.stop_process(sim)
        if os.environ.get("K5_KEEP_TEST_DIR") != "1":
            shutil.rmtree(cls.dir, ignore_errors=True)

    def seen(self):
        return self.page.run_js("""
const b = document.getElementById('guard-suspects');
const tile = [...document.querySelectorAll('#tiles .tile')].find(t => t.dataset.slot === '3');
const part = css => tile ? tile.querySelector(css) : null;
return {banner: !b.hidden && b.offsetHeight > 0, title: b.querySelector('strong').textContent,
        slots: document.getElementById('guard-slots').textContent,
        why: document.getElementById('guard-why').textContent,
        alarm: !document.getElementById('guard-alarms').hidden,
        guard: tile ? tile.dataset.guard : '', text: part('.guard-text').textContent,
        how: part('.guard-how').textContent, button: part('.release-button').textContent,
        release: !part('.release').hidden,
        others: [...document.querySelectorAll('#tiles .tile')]
          .filter(t => t.dataset.guard && t.dataset.slot !== '3').map(t => t.dataset.slot)};""")

    def test_1_the_banner_and_the_held_tile_in_both_languages(self):
        page = self.page
        page.run_js("localStorage.setItem('k5-panel-lang', 'zh')")
        page.wait(lambda: self.seen()["guard"] == "held", "slot 3 is held", timeout=120)
        s = self.seen()
        self.assertTrue(s["banner"], s)
        self.assertEqual(s["title"], "夹具可疑，请检查工位：")
        self.assertEqual(s["slots"], "3")
        self.assertIn("工位 3：夹具可疑", s["why"])
        self.assertIn("工位暂停", s["text"])
        self.assertEqual(s["how"], "检查夹具后输入工号并释放，或放入标准板")
        self.assertEqual(s["button"], "释放工位")
        page.wait(lambda: page.text(page.tile("3"), ".wait") == "工位暂停，等待释放",
                  "the tile's wait: the release")
        self.assertTrue(s["release"])
        self.assertFalse(s["alarm"])
        self.assertEqual(s["others"], [])
        page.screenshot(os.path.join(OPTIONS.out, "panel-guard.png"))
        page.run_js("document.getElementById('lang').click()")
        page.wait(lambda: self.seen()["button"] == "Release slot", "the tile in English")
        s = self.seen()
        self.assertEqual(s["title"], "Fixture suspect, check the slots:")
        self.assertIn("slot 3: fixture suspect for", s["why"])
        self.assertIn("check the fixture's pins for that test", s["why"])
        self.assertIn("held: tests no new board", s["text"])
        self.assertIn("enter your id and release it", s["how"])
        page.screenshot(os.path.join(OPTIONS.out, "panel-guard-en.png"))

    def test_2_the_release_button_releases_the_slot_with_the_operators_id(self):
        page = self.page
        page.wait(lambda: self.seen()["guard"] == "held", "slot 3 is held", timeout=120)
        os.remove(self.broken)  # the fixture mended
        tile = page.tile("3")
        button = tile.find_element(panel_harness.By.CSS_SELECTOR, ".release-button")
        button.click()  # no id yet: the page asks for it and sends nothing
        self.assertEqual(page.text(tile, ".release-error"), "Operator id")
        self.assertEqual(self.seen()["guard"], "held")
        tile.find_element(panel_harness.By.CSS_SELECTOR, ".release-operator").send_keys("op-7")
        button.click()
        page.wait(lambda: self.seen()["guard"] != "held", "slot 3 released")
        page.wait(lambda: not self.seen()["banner"], "the banner goes")
        import sqlite3
        with sqlite3.connect("file:%s?mode=ro" % self.db, uri=True) as db:
            rows = db.execute("SELECT operator_id FROM guard_events WHERE kind = 'release'"
                              " AND slot = '3'").fetchall()
        self.assertEqual(rows, [("op-7",)])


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
