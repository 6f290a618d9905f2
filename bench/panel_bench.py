#!/usr/bin/env python3
"""The operator panel's costs, in headless Chromium. Prints its figures, with the goals:

  latency  the time from a report leaving the board to the tile changing in the browser,
           median over many reports, with the station's records on a disk, beside the same
           kind of event pushed by a bare server-sent-events echo in the same run, once as it
           is and once after one fsync of the event's bytes on the same disk (goal: at most 1.5
           times the echo's with its fsync)
  cpu      the station's CPU while 10 pages watch a line of 64 boards, beside the same line
           with no page
  page     the page's own cost at a line of 250 slots (fake boards): the browser's main-thread
           time per report shown, beside the page idle, and the page's memory (goal: a report
           shown within a frame, 16.7 ms)

  panel_bench.py --station K5_STATION --sim K5_SIM [--reports N] [--seconds S] [--speed N]
                 [--slots N] [--rate R] [--only latency|cpu|page]

The board of the latency run is the tests' fake board, which sends each report when told and
notes when it did; the page notes when the tile changed (a MutationObserver). Both clocks are
this machine's. The process moves into a network namespace of its own where it can."""

import argparse
import http.server
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "browser"))
import system_python  # noqa: E402

system_python.ensure_selenium()
import fake_board  # noqa: E402
import panel_harness  # noqa: E402

# Installed in a page: for each change inside the element `root` (but the running test's elapsed
# seconds, which the page counts itself), its time (ms since the epoch, high resolution) and how
# many elements of `root` then match `counted`: a report's change is known by that count, not by
# its time, so neither a late clock reading nor a late change of something else is taken for it.
OBSERVE = """
const root = arguments[0], counted = arguments[1];
window.k5Marks = [];
new MutationObserver(records => {
  const t = performance.timeOrigin + performance.now();
  const counts = records.some(r => {
    const e = r.target.nodeType === 1 ? r.target : r.target.parentElement;
    return !(e && e.closest('.elapsed'));
  });
  if (counts) window.k5Marks.push([t, root.querySelectorAll(counted).length]);
}).observe(root, {subtree: true, childList: true, attributes: true, characterData: true});
"""

ECHO_PAGE = b"""<!DOCTYPE html><html><body><div id="t"></div><ol id="tests"></ol><script>
const list = document.getElementById('tests');
new EventSource('/events').addEventListener('slot', e => {
  const doc = JSON.parse(e.data);
  const li = document.createElement('li');
  li.className = 'test';
  li.textContent = doc.slot;
  list.append(li);
});
</script></body></html>"""


class Echo:
    """A bare server-sent-events server: one page, one stream, events sent when told."""

    def __init__(self, address):
        self.streams = []
        self.ready = threading.Event()
        echo = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                if self.path == "/":
                    self.send_response(200)
                    self.send_header("Content-Type", "text/html")
                    self.send_header("Content-Length", str(len(ECHO_PAGE)))
                    self.end_headers()
                    self.wfile.write(ECHO_PAGE)
                    return
                if self.path != "/events":
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Type", "text/event-stream")
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.flush()
                self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                echo.streams.append(self.connection)
                echo.ready.set()
                threading.Event().wait()  # the stream stays open; the bench writes to it

        self.server = http.server.ThreadingHTTPServer((address, 0), Handler)
        self.server.daemon_threads = True
        self.url = "http://%s:%d/" % (address, self.server.server_address[1])
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def send(self, data, durable=None):
        """Sends one event to the newest stream, after appending its bytes to the file
        `durable` (a descriptor) and syncing it when one is given; the time it started."""
        message = b"event: slot\ndata: " + data + b"\n\n"
        stream = self.streams[-1]
        sent = time.time()
        if durable is not None:
            os.write(durable, data)
            os.fsync(durable)
        stream.sendall(message)
        return sent

    def stop(self):
        self.server.shutdown()


def marks(page):
    return page.run_js("return window.k5Marks")


def settle(page, quiet=0.1, limit=10):
    """Waits until the page has not changed for `quiet` seconds (at most `limit`): the changes
    of the last report, and of a run's end and the next run's start, are all shown."""
    deadline = time.monotonic() + limit
    seen, since = len(marks(page)), time.monotonic()
    while time.monotonic() < deadline:
        time.sleep(0.01)
        now = len(marks(page))
        if now != seen:
            seen, since = now, time.monotonic()
        elif time.monotonic() - since >= quiet:
            return seen
    return seen


def change_time(page, first_index, count, timeout=30):
    """The time (seconds since the epoch) of the first change from mark `first_index` on whose
    count is at least `count`."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for t, n in marks(page)[first_index:]:
            if n >= count:
                return t / 1000.0
        time.sleep(0.002)
    raise AssertionError("the page did not change in %d s" % timeout)


def panel_latencies(page, url, board, n):
    page.driver.get(url)
    page.wait(lambda: page.tile("1") is not None and page.texts(page.tile("1"), ".test"),
              "the panel shows the slot")
    page.run_js(OBSERVE, page.tile("1"), '.test[data-outcome="pass"]')
    out = []
    position = 0  # the report's place in its run: the tile then shows that many passed
    while len(out) < n:
        before = settle(page)
        count = len(board.sent)
        board.release()
        deadline = time.monotonic() + 30
        while len(board.sent) <= count and time.monotonic() < deadline:
            time.sleep(0.001)
        if len(board.sent) <= count:
            raise AssertionError("the fake board sent no report in 30 s")
        sent, first = board.sent[count], board.firsts[count]
        position = 1 if first else position + 1
        changed = change_time(page, before, position)
        # A run's first report follows its test's start at once, whose change would be taken
        # for the report's: only the others count.
        if not first:
            out.append(changed - sent)
    return out


def echo_latencies(page, echo, payload, n, durable=None):
    echo.ready.clear()
    page.driver.get(echo.url)
    echo.ready.wait(10)
    page.run_js(OBSERVE, page.driver.find_element("id", "tests"), "li")
    out = []
    for i in range(n):
        before = settle(page)
        sent = echo.send(payload, durable)
        out.append(change_time(page, before, i + 1) - sent)
    return out


def file_system(path):
    try:
        return subprocess.run(["df", "--output=fstype", path], capture_output=True,
                              text=True, check=True).stdout.split()[-1]
    except (OSError, subprocess.CalledProcessError):
        return "?"


def latency(options, work, disk):
    # A plan of the size of all: after its last report the board is tested again.
    plan = os.path.join(work, "fourteen.toml")
    with open(plan, "w") as f:
        f.write('name = "fourteen"\n' + '[[test]]\ntest = "rtc"\n' * 14)
    board = fake_board.FakeBoard("127.0.5.1", test_name="测试RTC时钟", hold=True, leave_after=14)
    station = panel_harness.Station(
        # A report waits for the bench while the echo is measured: a long time limit. The time
        # scale makes the slot find its next board soon after the last one left.
        options.station, ["--board", "127.0.5.1", "--plan", plan, "--time-scale", "10",
                          "--limit", "1h", "--db", os.path.join(disk, "latency.db"),
                          "--web", "127.0.0.1:0"],
        os.path.join(work, "station-latency.log"))
    echo = Echo("127.0.0.1")
    browser = panel_harness.Browser(work)
    try:
        url = station.panel_url()
        page = browser.open(url)
        board.release()  # a first report, so the tile has a test row to show
        page.wait(lambda: page.tile("1") is not None and page.texts(page.tile("1"), ".test"),
                  "the first report shows")
        # The echo sends what the panel sends for a report (one test of the slot, made from the
        # slot's own document), so both pages parse as much.
        slot = page.run_js("const done = arguments[arguments.length - 1];"
                           "fetch('/api/slots/1').then(r => r.json()).then(done)",
                           async_script=True)
        payload = json.dumps({"slot": slot["slot"], "state": slot["state"],
                              "test": slot["tests"][0], "current": slot["current"],
                              "now_ms": slot["now_ms"]}, ensure_ascii=False).encode()
        half = options.reports // 2
        panel, bare, synced = [], [], []
        durable = os.open(os.path.join(disk, "echo.sync"), os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            for _ in range(2):  # alternated, so that a change of the machine's load hits all
                panel += panel_latencies(page, url, board, half)
                bare += echo_latencies(page, echo, payload, half)
                synced += echo_latencies(page, echo, payload, half, durable)
        finally:
            os.close(durable)
    finally:
        browser.quit()
        board.stop()
        station.stop()
        echo.stop()

    def ms(values, at=0.5):
        return sorted(values)[int(len(values) * at)] * 1000

    p, e, f = statistics.median(panel) * 1000, statistics.median(bare) * 1000, \
        statistics.median(synced) * 1000
    print("latency: the station's records and the echo's file on %s (%s)" % (disk, file_system(disk)))
    print("latency: report to tile %.2f ms (median of %d; 90th percentile %.2f ms); bare echo "
          "%.2f ms (90th %.2f ms); echo after one fsync of the event %.2f ms (90th %.2f ms); "
          "event size %d bytes" % (p, len(panel), ms(panel, 0.9), e, ms(bare, 0.9), f,
                                   ms(synced, 0.9), len(payload)))
    print("latency ratio to the bare echo %.2f" % (p / e))
    ratio = p / f
    print("latency ratio to the echo with its fsync %.2f; goal at most 1.5: %s"
          % (ratio, "met" if ratio <= 1.5 else "not met"))


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Boards:
    """Simulated boards of a flowing line: each board is taken off a moment after its verdict
    and the next board of its place, with an identity of its own, comes a moment later
    (k5_sim --take-off, --again), so the line never runs dry. (A board quit by the station and
    started again at once has the same identity: the station takes it for the tested board
    left in place and waits for it to be taken off.)"""

    FLOW = ["--take-off", "1s", "--again", "1s"]  # in the board's time: 50 ms at speed 20

    def __init__(self, options, work, count):
        self.sims = [panel_harness.start_sim(options.sim, "127.0.5.%d" % n, options.speed,
                                             self.FLOW, os.path.join(work, "board%d.log" % n),
                                             work)
                     for n in range(1, count + 1)]
        for sim in self.sims:
            panel_harness.wait_listening(sim)

    def stop(self):
        for sim in self.sims:
            panel_harness.stop_process(sim)


def cpu(options, work):
    boards = 64
    plan = os.path.join(work, "no-key.toml")
    with open(plan, "w") as f:
        f.write('name = "no-key"\n')
        for t in ["alarm1", "alarm2", "rs485", "rtc", "ircut-box", "sensor-reset"]:
            f.write('[[test]]\ntest = "%s"\n' % t)
    line = Boards(options, work, boards)
    station = None
    browsers = []
    try:
        args = []
        for n in range(1, boards + 1):
            args += ["--board", "127.0.5.%d" % n]
        station = panel_harness.Station(
            options.station, args + ["--plan", plan, "--time-scale", str(options.speed),
                                     "--db", os.path.join(work, "cpu.db"),
                                     "--web", "127.0.0.1:0"],
            os.path.join(work, "station-cpu.log"))
        url = station.panel_url()
        pid = station.process.pid

        def passed():
            with open(station.log_path, encoding="utf-8", errors="replace") as f:
                return f.read().count(": PASS")

        def window(phase):
            # K5_PANEL_PROFILE: a command run over each window, its {pid}, {phase} ("alone",
            # "watched", "after") and {seconds} filled in, such as a profiler of the station.
            profiler = None
            if os.environ.get("K5_PANEL_PROFILE"):
                profiler = subprocess.Popen(os.environ["K5_PANEL_PROFILE"].format(
                    pid=pid, phase=phase, seconds=int(options.seconds)), shell=True)
            start_cpu, start, runs = cpu_seconds(pid), time.monotonic(), passed()
            time.sleep(options.seconds)
            elapsed = time.monotonic() - start
            used, done = cpu_seconds(pid) - start_cpu, passed() - runs
            if profiler:
                profiler.wait()
            return used / elapsed, done / elapsed

        time.sleep(2)  # every slot past its first run
        # The station's cost grows as the day's records do (the summary's query): the windows
        # without a page come before and after the one with pages, and are taken together.
        alone, alone_runs = window("alone")
        for _ in range(10):  # a browser each: one browser holds at most 6 streams to a host
            browser = panel_harness.Browser(work, width=1280, height=900)
            browsers.append(browser)
            page = browser.open(url)
            page.wait(lambda: len(page.tiles()) == boards, "a page shows the line")
        watched, watched_runs = window("watched")
        for browser in browsers:
            browser.quit()
        browsers = []
        time.sleep(2)  # the streams closed
        after, after_runs = window("after")
    finally:
        for browser in browsers:
            browser.quit()
        if station:
            station.stop()
        line.stop()
    without = (alone + after) / 2
    # Per page: the CPU beyond what the station spends without a page on as many runs.
    per_run = (alone + after) / max(1e-9, alone_runs + after_runs)
    per_page = (watched - per_run * watched_runs) / 10
    print("cpu: %d boards at speed %s; with no page the station uses %.1f %% of a core before "
          "the pages and %.1f %% after them (%.1f and %.1f board runs a second), with 10 pages "
          "watching %.1f %% (%.1f runs a second): %.2f times, %.2f %% of a core per page"
          % (boards, options.speed, alone * 100, after * 100, alone_runs, after_runs,
             watched * 100, watched_runs, watched / without if without else float("inf"),
             (watched - without) * 10))
    print("cpu: per board run %.2f ms without a page, %.2f ms with 10 pages; a watching page "
          "at as many runs %.2f %% of a core (goal at most 1 %% at 64 boards): %s"
          % (per_run * 1000, watched / max(1e-9, watched_runs) * 1000, per_page * 100,
             "met" if per_page <= 0.01 else "not met"))


def metrics(page):
    """The page's counters from the browser (DevTools protocol): times in seconds, sizes in bytes."""
    page._focus()
    got = page.driver.execute_cdp_cmd("Performance.getMetrics", {})
    return {m["name"]: m["value"] for m in got["metrics"]}


def page_cost(options, work):
    """The page's own cost at a line of many slots: the browser's main-thread time per report
    shown (script, style, layout and paint), beside the same page idle, and its memory."""
    slots = options.slots
    plan = os.path.join(work, "eight.toml")
    with open(plan, "w") as f:
        f.write('name = "eight"\n')
        for t in ["alarm1", "alarm2", "rs485", "rtc", "ircut-box", "sensor-reset", "sd",
                  "ircut-box-left"]:
            f.write('[[test]]\ntest = "%s"\n' % t)
    boards = []
    station = None
    browser = None
    try:
        print("page: starting %d fake boards and a line of %d slots ..." % (slots, slots))
        for n in range(1, slots + 1):
            # 127.0.7.1 to 127.0.7.250, then on into 127.0.8.x.
            address = "127.0.%d.%d" % (7 + (n - 1) // 250, 1 + (n - 1) % 250)
            boards.append(fake_board.FakeBoard(address, test_name="", hold=True, heartbeat_s=1))
        args = []
        for b in boards:
            args += ["--board", b._address[0]]
        station = panel_harness.Station(
            options.station, args + ["--plan", plan, "--limit", "1h", "--station", "page-cost",
                                     "--db", os.path.join(work, "page.db"),
                                     "--web", "127.0.0.1:0"],
            os.path.join(work, "station-page.log"))
        url = station.panel_url()
        browser = panel_harness.Browser(work, width=1920, height=1080)
        page = browser.open("about:blank")
        page.driver.execute_cdp_cmd("Performance.enable", {})
        start = time.monotonic()
        page.driver.get(url)
        page.wait(lambda: page.run_js(
            "return document.querySelectorAll('#tiles .tile .current').length") == slots,
            "every slot's first test shows", timeout=120)
        shown = time.monotonic() - start

        def sample():  # the page's thread time so far, and when
            return metrics(page)["TaskDuration"], time.monotonic()

        # Idle: only the running tests' elapsed seconds tick.
        idle_task, t0 = sample()
        time.sleep(options.seconds)
        idle_task2, t1 = sample()
        idle_per_s = (idle_task2 - idle_task) / (t1 - t0)

        # Busy: reports released along the line at a steady pace.
        rate = options.rate
        released = 0
        task0, t0 = sample()
        parts0 = metrics(page)
        sent0 = sum(len(b.sent) for b in boards)
        end = t0 + options.seconds
        while time.monotonic() < end:
            boards[released % slots].release()
            released += 1
            time.sleep(max(0.0, t0 + released / rate - time.monotonic()))
        # Every report released is shown before the count stops.
        deadline = time.monotonic() + 60
        while sum(len(b.sent) for b in boards) - sent0 < released and time.monotonic() < deadline:
            time.sleep(0.01)
        time.sleep(1)
        task1, t1 = sample()
        reports = sum(len(b.sent) for b in boards) - sent0
        per_report = ((task1 - task0) - idle_per_s * (t1 - t0)) / max(1, reports)
        m = metrics(page)
        parts = {k: (m[k] - parts0[k]) / max(1, reports) * 1000
                 for k in ("ScriptDuration", "RecalcStyleDuration", "LayoutDuration")}
    finally:
        if browser:
            browser.quit()
        for b in boards:
            b.stop()
        if station:
            station.stop()
    print("page: %d slots: shown whole in %.2f s; idle %.1f ms of the page's thread a second; "
          "%d reports at %.0f a second: %.2f ms of the page's thread per report shown (script, "
          "style, layout, paint)" % (slots, shown, idle_per_s * 1000, reports, rate,
                                     per_report * 1000))
    print("page: of it (idle included) script %.2f ms, style %.2f ms, layout %.2f ms a report"
          % (parts["ScriptDuration"], parts["RecalcStyleDuration"], parts["LayoutDuration"]))
    print("page: memory: JS heap %.1f MiB used of %.1f MiB, %d DOM nodes, %d event listeners"
          % (m.get("JSHeapUsedSize", 0) / 2**20, m.get("JSHeapTotalSize", 0) / 2**20,
             m.get("Nodes", 0), m.get("JSEventListeners", 0)))
    frame = 1000 / 60
    print("page: a report shown within a frame (%.1f ms) at %d slots: %s"
          % (frame, slots, "met" if per_report * 1000 <= frame else "not met"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--station", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--reports", type=int, default=200)
    parser.add_argument("--seconds", type=float, default=15)
    parser.add_argument("--speed", default="20", help="of the 64 boards (k5_sim --speed)")
    parser.add_argument("--slots", type=int, default=250, help="of the page's own cost")
    parser.add_argument("--rate", type=float, default=50,
                        help="reports a second along the line of the page's own cost")
    parser.add_argument("--only", choices=["latency", "cpu", "page"], help="one of the figures")
    options = parser.parse_args()
    panel_harness.enter_private_network()
    print("%d cores, %s" % (os.cpu_count(), os.uname().machine))
    # The station shows an attempt once its records are durable. The latency is measured with
    # them on a disk (the temporary folder's: TMPDIR, else /tmp), beside an echo that syncs the
    # same bytes there; the other figures are the panel's, with the records in memory.
    memory = "/dev/shm" if os.path.isdir("/dev/shm") else None
    work = tempfile.mkdtemp(prefix="k5-panel-bench-", dir=memory)
    disk = tempfile.mkdtemp(prefix="k5-panel-bench-disk-")
    print("the station's records in %s, for the latency on %s"
          % ("memory (tmpfs)" if memory else "a temporary folder", disk))
    try:
        if options.only in (None, "latency"):
            latency(options, work, disk)
        if options.only in (None, "cpu"):
            cpu(options, work)
        if options.only in (None, "page"):
            page_cost(options, work)
    finally:
        if os.environ.get("K5_KEEP_BENCH_DIR") != "1":
            shutil.rmtree(work, ignore_errors=True)
            shutil.rmtree(disk, ignore_errors=True)


if __name__ == "__main__":
    main()
