#!/usr/bin/env python3
"""The fleet view in a real headless Chromium, driven by Selenium: three stations on the private
PostgreSQL cluster of the records' tests, each with its own simulated boards (k5_sim --speed),
seen on the one page; and a generated history of 48 stations on one 1920x1080 screen.

  fleet_browser_test.py --station K5_STATION --sim K5_SIM --history K5_FLEET_HISTORY --out DIR

The cluster is the one ctest's fixture started (K5_PG_INFO). The test process moves into a
network namespace of its own where the system allows it; the database is reached through its
Unix socket. It leaves screenshots (fleet-*.png) in DIR."""

import argparse
import datetime
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import system_python  # noqa: E402

system_python.ensure_selenium()
import panel_harness  # noqa: E402

SPEED = 20  # k5_sim --speed and k5_station --time-scale
OPTIONS = None


def pg_info():
    path = os.environ.get("K5_PG_INFO")
    if not path or not os.path.exists(path):
        raise AssertionError("no PostgreSQL cluster: run the test with ctest, whose fixture starts one")
    with open(path) as f:
        values = dict(line.strip().split("=", 1) for line in f if "=" in line)
    return values["K5_PG_DIR"], values["K5_PG_BIN"]


def psql(db, sql):
    folder, binaries = pg_info()
    done = subprocess.run([os.path.join(binaries, "psql"), "-h", folder, "-U", "postgres", "-d", db,
                           "-qAt", "-v", "ON_ERROR_STOP=1", "-c", sql],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        raise AssertionError("psql: %s" % done.stderr)
    return done.stdout


def url(db, user="postgres"):
    return "postgresql:///%s?host=%s&user=%s" % (db, pg_info()[0], user)


def fresh_database(stem):
    name = "%s_%d" % (stem, os.getpid())
    psql("postgres", "DROP DATABASE IF EXISTS %s" % name)
    psql("postgres", "CREATE DATABASE %s" % name)
    return name


def reader_role(db):
    """A role that reads every table of the records, those the stations make later too, and
    may write none: as the test engineer's guide gives it."""
    role = "k5_view_%s" % db
    # The tables made from now on first, then those there already: none is missed meanwhile.
    psql(db, "DO $$ BEGIN CREATE ROLE %s LOGIN; EXCEPTION WHEN duplicate_object THEN NULL; END $$;"
             "GRANT CONNECT ON DATABASE %s TO %s; GRANT USAGE ON SCHEMA public TO %s;"
             "ALTER DEFAULT PRIVILEGES FOR ROLE postgres IN SCHEMA public GRANT SELECT ON TABLES TO %s;"
             "GRANT SELECT ON ALL TABLES IN SCHEMA public TO %s"
             % (role, db, role, role, role, role))
    return url(db, role)


def start_fleet(db_url, work_dir, extra=()):
    fleet = panel_harness.Station(
        OPTIONS.station, ["fleet", "--db", db_url, "--web", "127.0.0.1:0", "--poll", "200ms"]
        + list(extra), os.path.join(work_dir, "fleet.log"))
    fleet.url = panel_harness.wait_for_text(fleet.log_path, r"fleet view of \S+ on (http://\S+)",
                                            fleet.process, "the fleet view").group(1)
    return fleet


def cards(page):
    return page.run_js("""
return [...document.querySelectorAll('#fleet .card')].map(c => ({
  station: c.dataset.station, state: c.dataset.state, boardsDay: +c.dataset.boardsDay,
  firstPassDay: +c.dataset.firstPassDay, boardsHour: +c.dataset.boardsHour,
  stateText: c.querySelector('.state').textContent}))""")


def off_screen(page):
    """What of the page does not show whole on the screen: a card or a line's heading outside
    the viewport, or a card whose text runs past its bottom."""
    return page.run_js("""
const w = window.innerWidth, h = window.innerHeight, out = [];
for (const c of document.querySelectorAll('#fleet .card, #fleet .line-head')) {
  const r = c.getBoundingClientRect();
  if (r.left < -0.5 || r.top < -0.5 || r.right > w + 0.5 || r.bottom > h + 0.5)
    out.push((c.dataset.station || c.dataset.line) + ' at ' + JSON.stringify(r));
  if (c.scrollHeight > c.clientHeight + 1) out.push((c.dataset.station || c.dataset.line) + ' cut');
}
if (document.documentElement.scrollHeight > h + 1) out.push('the page scrolls');
return out;""")


class ThreeStations(unittest.TestCase):
    """Three stations of two boards each; one board of each fails its RTC test every time."""

    FLOW = ["--again", "2s", "--take-off", "2s"]
    STATIONS = ["st-1", "st-2", "st-3"]
    LINES = {"st-1": "L1", "st-2": "L1", "st-3": "L2"}

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="k5-fleet-")
        cls.sims, cls.stations = {}, {}
        cls.fleet = cls.browser = None
        try:
            cls.db = fresh_database("fleet3")
            reader = reader_role(cls.db)
            plan = os.path.join(cls.dir, "plan.toml")
            with open(plan, "w", encoding="utf-8") as f:
                f.write('name = "fleet"\n' + "".join('[[test]]\ntest = "%s"\n' % t
                                                     for t in ["alarm1", "rtc", "sd"]))
            for n, name in enumerate(cls.STATIONS):
                boards = []
                for b in range(2):
                    address = "127.0.8.%d" % (n * 2 + b + 1)
                    args = cls.FLOW + (["--rtc-stopped"] if b == 1 else [])
                    cls.sims.setdefault(name, []).append(panel_harness.start_sim(
                        OPTIONS.sim, address, SPEED, args,
                        os.path.join(cls.dir, "%s-board%d.log" % (name, b)), cls.dir))
                    boards += ["--board", address]
                for sim in cls.sims[name]:
                    panel_harness.wait_listening(sim)
                home = os.path.join(cls.dir, name)
                os.makedirs(home)
                env = dict(os.environ, XDG_DATA_HOME=home, XDG_CONFIG_HOME=home)
                log = open(os.path.join(cls.dir, name + ".log"), "w")
                cls.stations[name] = subprocess.Popen(
                    [OPTIONS.station] + boards + ["--plan", plan, "--continuous", "--no-prompt",
                                                  "--time-scale", str(SPEED), "--station", name,
                                                  "--line-name", cls.LINES[name],
                                                  "--db", url(cls.db)],
                    stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, env=env)
                cls.stations[name].log = log
            cls.fleet = start_fleet(reader, cls.dir, ["--silent-after", "3s"])
            cls.browser = panel_harness.Browser(cls.dir, width=1920, height=1080)
            cls.page = cls.browser.open(cls.fleet.url)
            cls.page.set_viewport(1920, 1080)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.browser:
            cls.browser.quit()
        if cls.fleet:
            cls.fleet.stop()
        for process in cls.stations.values():
            panel_harness.stop_process(process)
        for sims in cls.sims.values():
            for sim in sims:
                panel_harness.stop_process(sim)
        if os.environ.get("K5_KEEP_TEST_DIR") != "1":
            shutil.rmtree(cls.dir, ignore_errors=True)

    def card_of(self, name):
        return next((c for c in cards(self.page) if c["station"] == name), None)

    def records_yield(self, name):
        done = subprocess.run([OPTIONS.station, "records", "yield", "--db", url(self.db),
                               "--station", name, "--since", datetime.date.today().isoformat(),
                               "--json"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True, env=dict(os.environ, XDG_DATA_HOME=self.dir))
        self.assertEqual(done.returncode, 0, done.stderr)
        figures = json.loads(done.stdout)
        return figures

    def test_1_every_station_shows_its_state_and_the_records_counts(self):
        page = self.page
        page.wait(lambda: all((self.card_of(n) or {}).get("boardsDay", 0) >= 2
                              for n in self.STATIONS),
                  lambda: "every station shows two boards tested: %s (%s)" % (
                      cards(page), page.by_id("error")))
        for c in cards(page):
            self.assertIn(c["state"], ("testing", "waiting", "idle"), c)
        # Grouped by line: each line's heading, then its stations.
        self.assertEqual(page.run_js(
            "return [...document.querySelectorAll('#fleet > *')].map(e => e.dataset.line || e.dataset.station)"),
            ["L1", "st-1", "st-2", "L2", "st-3"])
        # The boards end; each station's counts settle where `records yield` has them.
        for sims in self.sims.values():
            for sim in sims:
                panel_harness.stop_process(sim)

        def settled():
            for name in self.STATIONS:
                total = self.records_yield(name)
                c = self.card_of(name)
                if not c or (c["boardsDay"], c["firstPassDay"], c["boardsHour"]) != (
                        total["boards"], total["first_pass"], total["boards"]):
                    return False
            return True

        page.wait(settled, lambda: "the cards' counts are the records' %s: %s" % (
            [self.records_yield(n)["boards"] for n in self.STATIONS], cards(page)),
            timeout=60)
        page.screenshot(os.path.join(OPTIONS.out, "fleet-3.png"))

    def test_2_a_station_lost_turns_silent_and_one_ended_closed(self):
        page = self.page
        # st-3 loses its power: nothing more is heard of it. st-2's operator ends it (Ctrl-C):
        # its last word says so.
        panel_harness.stop_process(self.stations["st-3"], signal.SIGKILL)
        panel_harness.stop_process(self.stations["st-2"], signal.SIGINT)
        page.wait(lambda: (self.card_of("st-3") or {}).get("state") == "silent",
                  lambda: "st-3 turns silent: %s" % cards(page), timeout=30)
        page.wait(lambda: (self.card_of("st-2") or {}).get("state") == "closed",
                  lambda: "st-2 turns closed: %s" % cards(page), timeout=30)
        self.assertTrue(self.card_of("st-3")["stateText"].startswith("无响应"))
        self.assertTrue(self.card_of("st-2")["stateText"].startswith("已关闭"))
        self.assertNotIn(self.card_of("st-1")["state"], ("silent", "closed"))

    def test_3_the_page_in_both_languages(self):
        page = self.page
        page.wait(lambda: (self.card_of("st-3") or {}).get("state") == "silent", "st-3 is silent",
                  timeout=30)
        self.assertEqual(page.run_js("return document.querySelector('#bar h1 a').textContent"),
                         "工厂总览")
        page.screenshot(os.path.join(OPTIONS.out, "fleet-3-zh.png"))
        page.driver.find_element("id", "lang").click()
        page.wait(lambda: self.card_of("st-3")["stateText"].startswith("silent"),
                  "the state in English")
        self.assertEqual(page.run_js("return document.querySelector('#bar h1 a').textContent"),
                         "Factory")
        page.screenshot(os.path.join(OPTIONS.out, "fleet-3-en.png"))
        page.driver.find_element("id", "lang").click()

    def test_4_a_stations_page_shows_its_slots_failures_and_durations(self):
        page = self.browser.open(self.fleet.url.rstrip("/") + "/station?name=st-1")
        rows = lambda css: page.run_js(
            "return [...document.querySelectorAll(arguments[0])].map(r => r.textContent)", css)
        page.wait(lambda: len(rows("#slots tr")) == 3 and len(rows("#tests tr")) == 4,
                  lambda: "two slots and three tests: %s %s" % (rows("#slots tr"), rows("#tests tr")))
        # Its board that fails RTC every time, with the board's own account of it; the runs
        # the boards' end cut short are failures too (the link lost).
        page.wait(lambda: any("测试RTC时钟" in r for r in rows("#failures tr")),
                  lambda: "an RTC failure: %s" % rows("#failures tr"))
        self.assertTrue(any("测试RTC时钟" in r for r in rows("#causes tr")), rows("#causes tr"))
        page.screenshot(os.path.join(OPTIONS.out, "fleet-station.png"))
        page.close()

    def test_5_a_role_that_may_write_is_refused(self):
        done = subprocess.run([OPTIONS.station, "fleet", "--db", url(self.db), "--web",
                               "127.0.0.1:0"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True, timeout=30)
        self.assertEqual(done.returncode, 2)
        self.assertIn("may write", done.stderr)
        self.assertIn("read-only role", done.stderr)


class WholeFactory(unittest.TestCase):
    """A generated history of 48 stations on four lines: the whole factory on one 1920x1080
    screen, in both languages."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="k5-fleet48-")
        cls.fleet = cls.browser = None
        try:
            cls.db = fresh_database("fleet48")
            spool = os.path.join(cls.dir, "spool")
            os.makedirs(spool)
            started = time.monotonic()
            done = subprocess.run([OPTIONS.history, url(cls.db), spool, "48", "4", "3"],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                  timeout=240, env=dict(os.environ, XDG_DATA_HOME=cls.dir))
            if done.returncode != 0:
                raise AssertionError(done.stdout)
            print("note: the history of 48 stations took %.1f s" % (time.monotonic() - started),
                  file=sys.stderr)
            cls.fleet = start_fleet(reader_role(cls.db), cls.dir)
            cls.browser = panel_harness.Browser(cls.dir, width=1920, height=1080)
            cls.page = cls.browser.open(cls.fleet.url)
            cls.page.set_viewport(1920, 1080)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.browser:
            cls.browser.quit()
        if cls.fleet:
            cls.fleet.stop()
        if os.environ.get("K5_KEEP_TEST_DIR") != "1":
            shutil.rmtree(cls.dir, ignore_errors=True)

    def test_48_stations_on_one_1920_by_1080_screen(self):
        page = self.page
        page.wait(lambda: len(cards(page)) == 48, lambda: "48 cards: %d" % len(cards(page)))
        states = {}
        for c in cards(page):
            states[c["state"]] = states.get(c["state"], 0) + 1
        self.assertEqual(set(states), {"testing", "waiting", "held", "silent"}, states)
        self.assertEqual(page.run_js("return document.querySelectorAll('.line-head').length"), 4)
        for lang, name in (("zh", "fleet-48.png"), ("en", "fleet-48-en.png")):
            page.wait(lambda: off_screen(page) == [], lambda: "%s: %s" % (lang, off_screen(page)),
                      timeout=10)
            page.screenshot(os.path.join(OPTIONS.out, name))
            page.driver.find_element("id", "lang").click()


def main():
    global OPTIONS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--station", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--history", required=True)
    parser.add_argument("--out", required=True, help="where the screenshots go")
    OPTIONS, rest = parser.parse_known_args()
    panel_harness.enter_private_network()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
