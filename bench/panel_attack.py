#!/usr/bin/env python3
"""The panel's HTTP server under a crowd of hostile clients. Prints its figures, with the goals:

  a thousand hostile connections at once, kept at a thousand (each one the server drops is
  replaced): a quarter slowloris (a header byte a second), a quarter idle, a quarter event
  streams that never read, a quarter endless header lines at full pace; beside them

  probe    a fresh client's GET /api/line, ten a second: goal every one within 1 s
  pages    16 real pages' event streams: goal every one keeps receiving
  memory   the server's resident memory over its own before: goal at most 64 MiB more
  pace     (the station) boards finished per minute, beside the same line with no crowd:
           goal unchanged (within the machine's noise, here 10 %)
  delivery (the prototypes) a published message's time to a page, median and 99th percentile

  panel_attack.py --proto K5_PANEL_HTTP_BENCH [--seconds S]
      both prototypes of the panel's transport: beast (the station's server) and mhd
  panel_attack.py --station K5_STATION --sim K5_SIM [--boards N] [--seconds S]
      the station itself, serving the panel of a line of N boards (default 8) at speed 20

The process moves into a network namespace of its own where it can."""

import argparse
import errno
import os
import re
import select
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
import panel_harness  # noqa: E402

CROWD = 1000
PAGES = 16
KINDS = ["slowloris", "idle", "silent-stream", "header-flood"]


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def connect(port, rcvbuf=0):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.connect(("127.0.0.1", port))
    s.setblocking(False)
    return s


def try_send(s, data):
    try:
        s.send(data)
        return True
    except BlockingIOError:
        return True
    except OSError:
        return False


def peer_closed(s):
    try:
        while True:
            data = s.recv(65536)
            if not data:
                return True
    except BlockingIOError:
        return False
    except OSError:
        return True


class Crowd:
    """A thousand hostile connections, each replaced by a new one of its kind when dropped."""

    def __init__(self, port):
        self.port = port
        self.host = b"Host: 127.0.0.1:%d\r\n" % port
        self.clients = []
        self.dropped = {k: 0 for k in KINDS}
        self.stopping = False
        for i in range(CROWD):
            self.clients.append(self.open(KINDS[i % len(KINDS)]))
        self.thread = threading.Thread(target=self.drive, daemon=True)
        self.thread.start()

    def open(self, kind):
        s = connect(self.port, 2048 if kind == "silent-stream" else 0)
        if kind in ("slowloris", "header-flood"):
            try_send(s, b"GET /api/line HTTP/1.1\r\n" + self.host)
        elif kind == "silent-stream":
            try_send(s, b"GET /events HTTP/1.1\r\n" + self.host + b"\r\n")
        return [kind, s, time.monotonic()]

    def drive(self):
        flood = b"X-Flood: " + b"x" * 1000 + b"\r\n"
        while not self.stopping:
            now = time.monotonic()
            for c in self.clients:
                kind, s, last = c
                if kind == "silent-stream":
                    continue  # never reads: only a failed send would tell
                if peer_closed(s):
                    s.close()
                    self.dropped[kind] += 1
                    c[:] = self.open(kind)
                    continue
                if kind == "header-flood":
                    for _ in range(4):
                        if not try_send(s, flood):
                            break
                elif kind == "slowloris" and now - last >= 1.0:
                    try_send(s, b"X")
                    c[2] = now
            time.sleep(0.01)

    def stop(self):
        self.stopping = True
        self.thread.join()
        for _, s, _ in self.clients:
            s.close()


class Pages:
    """Real pages' event streams, read on a thread; counts the events each one receives and,
    for the prototypes, each message's delivery time (its send time is in it)."""

    STAMP = re.compile(rb'"t":(\d+)')

    def __init__(self, port):
        self.socks = []
        for _ in range(PAGES):
            s = connect(port)
            try_send(s, b"GET /events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port)
            self.socks.append(s)
        self.events = [0] * PAGES
        self.delays_ms = []
        self.stopping = False
        self.thread = threading.Thread(target=self.read, daemon=True)
        self.thread.start()

    def read(self):
        tails = [b""] * PAGES
        while not self.stopping:
            ready, _, _ = select.select(self.socks, [], [], 0.05)
            now = time.monotonic_ns()
            for s in ready:
                i = self.socks.index(s)
                try:
                    data = s.recv(1 << 20)
                except OSError:
                    continue
                text = tails[i] + data
                self.events[i] += text.count(b"\nevent: ")
                for m in self.STAMP.finditer(text):
                    self.delays_ms.append((now - int(m.group(1))) / 1e6)
                tails[i] = text[-16:]

    def snapshot(self):
        return list(self.events)

    def stop(self):
        self.stopping = True
        self.thread.join()
        for s in self.socks:
            s.close()


def probe(port, timeout=5.0):
    """One GET /api/line on a fresh connection: its time in ms, or None when it failed."""
    t0 = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(b"GET /api/line HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n"
                      % port)
            reply = b""
            while True:
                data = s.recv(65536)
                if not data:
                    break
                reply += data
        if not reply.startswith(b"HTTP/1.1 200"):
            return None
    except OSError:
        return None
    return (time.monotonic() - t0) * 1000


def phase(port, pid, seconds, crowd, finished=None):
    """Probes and pages for `seconds`, with or without the crowd; the phase's figures."""
    base = rss_kib(pid)
    pages = Pages(port)
    c = Crowd(port) if crowd else None
    time.sleep(0.5)
    start_events = pages.snapshot()
    start_done = finished() if finished else 0
    t_start = time.monotonic()
    probes, failed, peak = [], 0, base
    while time.monotonic() - t_start < seconds:
        ms = probe(port)
        if ms is None:
            failed += 1
        else:
            probes.append(ms)
        peak = max(peak, rss_kib(pid))
        time.sleep(0.1)
    elapsed = time.monotonic() - t_start
    done = (finished() if finished else 0) - start_done
    events = [b - a for a, b in zip(start_events, pages.snapshot())]
    delays = sorted(pages.delays_ms[len(pages.delays_ms) // 10:])
    dropped = dict(c.dropped) if c else {}
    if c:
        c.stop()
    pages.stop()
    return {
        "probe_p50": statistics.median(probes) if probes else float("nan"),
        "probe_max": max(probes) if probes else float("nan"),
        "probes_failed": failed,
        "pages_flowing": sum(1 for e in events if e > 0),
        "memory_added_mib": (peak - base) / 1024,
        "pace_per_min": done * 60 / elapsed,
        "delivery_p50": statistics.median(delays) if delays else float("nan"),
        "delivery_p99": delays[int(len(delays) * 0.99)] if delays else float("nan"),
        "dropped": dropped,
    }


def report(name, quiet, attack, pace=False):
    print("\n%s" % name)
    print("  %-28s %12s %12s" % ("", "no crowd", "crowd of %d" % CROWD))
    rows = [("probe /api/line median, ms", "probe_p50", "%.2f"),
            ("probe /api/line slowest, ms", "probe_max", "%.2f"),
            ("probes failed", "probes_failed", "%d"),
            ("pages flowing (of %d)" % PAGES, "pages_flowing", "%d"),
            ("memory added, MiB", "memory_added_mib", "%.1f")]
    rows += [("boards per minute", "pace_per_min", "%.1f")] if pace else [
        ("delivery median, ms", "delivery_p50", "%.2f"),
        ("delivery 99th pct, ms", "delivery_p99", "%.2f")]
    for label, key, fmt in rows:
        print("  %-28s %12s %12s" % (label, fmt % quiet[key], fmt % attack[key]))
    print("  hostile connections dropped and replaced: %s" %
          ", ".join("%s %d" % kv for kv in attack["dropped"].items()))
    goals = [("a fresh client within 1 s", attack["probes_failed"] == 0 and
              attack["probe_max"] < 1000),
             ("16 pages flowing", attack["pages_flowing"] == PAGES),
             ("at most 64 MiB added", attack["memory_added_mib"] <= 64)]
    if pace:
        goals.append(("the line's pace unchanged (within 10 %)",
                      attack["pace_per_min"] >= 0.9 * quiet["pace_per_min"]))
    for goal, met in goals:
        print("  goal: %s: %s" % (goal, "met" if met else "not met"))


def run_proto(options):
    for which in ("beast", "mhd"):
        server = subprocess.Popen([options.proto, which], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        port = int(server.stdout.readline().split()[1])
        print("%s prototype on port %d: %d s without the crowd, %d s with it ..." %
              (which, port, options.seconds, options.seconds))
        quiet = phase(port, server.pid, options.seconds, False)
        attack = phase(port, server.pid, options.seconds, True)
        server.stdin.close()
        server.wait(20)
        report("%s (%s)" % (which, "Boost.Beast over Asio" if which == "beast" else
                            "GNU libmicrohttpd"), quiet, attack)


def run_station(options):
    work = tempfile.mkdtemp(prefix="k5-panel-attack-")
    sims = []

    def start(n):
        return panel_harness.start_sim(options.sim, "127.0.6.%d" % n, options.speed,
                                       ["--key-samples", "1,0,0,1,1"],
                                       os.path.join(work, "board%d.log" % n), work)

    sims = [start(n) for n in range(1, options.boards + 1)]
    for sim in sims:
        panel_harness.wait_listening(sim)
    stopping = [False]

    def replace():
        while not stopping[0]:
            for i, sim in enumerate(sims):
                if sim.poll() is not None and not stopping[0]:
                    sim.log.close()
                    sims[i] = start(i + 1)
            time.sleep(0.05)

    keeper = threading.Thread(target=replace, daemon=True)
    keeper.start()
    args = ["--no-prompt", "--quit", "--time-scale", str(options.speed), "--web", "0",
            "--db", os.path.join(work, "records.db")]
    for n in range(1, options.boards + 1):
        args += ["--board", "127.0.6.%d" % n]
    station = panel_harness.Station(options.station, args, os.path.join(work, "station.log"))
    port = int(station.panel_url().rsplit(":", 1)[1].strip("/"))

    def finished():
        with open(station.log_path, encoding="utf-8", errors="replace") as f:
            return len(re.findall(r"^slot \S+: (PASS|FAIL)", f.read(), re.M))

    time.sleep(3)
    print("station on port %d, %d boards at speed %s: %d s without the crowd, %d s with it ..."
          % (port, options.boards, options.speed, options.seconds, options.seconds))
    quiet = phase(port, station.process.pid, options.seconds, False, finished)
    attack = phase(port, station.process.pid, options.seconds, True, finished)
    alive = station.process.poll() is None
    stopping[0] = True
    keeper.join()
    panel_harness.stop_process(station.process)
    for sim in sims:
        panel_harness.stop_process(sim)
    report("k5_station", quiet, attack, pace=True)
    print("  goal: the station lives on: %s" % ("met" if alive else "not met"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--proto")
    parser.add_argument("--station")
    parser.add_argument("--sim")
    parser.add_argument("--boards", type=int, default=8)
    parser.add_argument("--speed", default="20")
    parser.add_argument("--seconds", type=int, default=15)
    options = parser.parse_args()
    panel_harness.enter_private_network()
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))
    if options.proto:
        run_proto(options)
    if options.station:
        run_station(options)


if __name__ == "__main__":
    main()
