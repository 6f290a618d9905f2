"""What the panel's browser tests and benchmark share: a network namespace of the test's own,
simulated boards, the station with its panel, and headless Chromium driven by Selenium through
the system's chromedriver (no browser is downloaded)."""

import fcntl
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

from selenium import webdriver
from selenium.common.exceptions import (NoSuchElementException, StaleElementReferenceException,
                                        TimeoutException)
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

SIOCGIFFLAGS = 0x8913
SIOCSIFFLAGS = 0x8914
IFF_UP = 0x1


_host_loopback_lock = None


def take_host_loopback():
    """Waits for this process's turn on the host's loopback, which the test programs that listen
    on fixed addresses take one at a time (ctest runs them side by side), and keeps it until the
    process ends (the same lock as the C++ tests' take_host_loopback)."""
    global _host_loopback_lock
    path = os.path.join(tempfile.gettempdir(), "k5-host-loopback.lock")
    try:
        _host_loopback_lock = open(path, "a")
    except OSError as e:
        print("note: %s: %s; sharing the host's loopback unguarded" % (path, e.strerror),
              file=sys.stderr)
        return
    fcntl.flock(_host_loopback_lock, fcntl.LOCK_EX)


def enter_private_network():
    """Runs this process again in a user and network namespace of its own, with its loopback up,
    where the system allows it; else goes on with the host's loopback."""
    if os.environ.get("K5_PRIVATE_NET") != "1":
        unshare = shutil.which("unshare")
        if unshare and subprocess.run([unshare, "-rn", "true"], stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL).returncode == 0:
            env = dict(os.environ, K5_PRIVATE_NET="1")
            os.execve(unshare, [unshare, "-rn", sys.executable] + sys.argv, env)
        print("note: no private network namespace; using the host's loopback", file=sys.stderr)
        take_host_loopback()
        return
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        request = struct.pack("16sH", b"lo", 0) + bytes(22)
        flags = struct.unpack("16sH", fcntl.ioctl(s, SIOCGIFFLAGS, request)[:18])[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sH", b"lo", flags | IFF_UP) + bytes(22))


def wait_for_text(path, pattern, process, what, timeout=20):
    """The first match of `pattern` in the file a process writes, once it appears."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open(path, encoding="utf-8", errors="replace") as f:
            match = re.search(pattern, f.read())
        if match:
            return match
        if process.poll() is not None:
            break
        time.sleep(0.02)
    with open(path, encoding="utf-8", errors="replace") as f:
        tail = f.read()[-3000:]
    raise AssertionError("%s did not happen; its output:\n%s" % (what, tail))


def start_sim(program, address, speed, args, log_path, work_dir):
    sd = tempfile.mkdtemp(prefix="sd-", dir=work_dir)
    log = open(log_path, "w")
    process = subprocess.Popen(
        [program, "--bind", address, "--port", "36001", "--speed", str(speed), "--utf8",
         "--sd-dir", sd] + args, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
    process.log_path = log_path
    process.log = log
    return process


def wait_listening(sim):
    wait_for_text(sim.log_path, r"k5_sim: listening on", sim, "k5_sim listening")


def stop_process(process, sig=signal.SIGTERM, timeout=20):
    if process.poll() is None:
        process.send_signal(sig)
        try:
            process.wait(timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    if getattr(process, "log", None):
        process.log.close()
    return process.returncode


class Station:
    def __init__(self, program, args, log_path):
        self.log_path = log_path
        self.log = open(log_path, "w")
        self.process = subprocess.Popen([program] + args, stdin=subprocess.DEVNULL,
                                        stdout=self.log, stderr=subprocess.STDOUT)
        self.process.log_path = log_path

    def panel_url(self):
        return wait_for_text(self.log_path, r"panel on (http://\S+)", self.process,
                             "the station's panel").group(1)

    def stop(self):
        status = stop_process(self.process)
        self.log.close()
        return status


class Browser:
    """One headless Chromium; each page a tab of its own."""

    def __init__(self, work_dir, width=1600, height=1300):
        chromium = (os.environ.get("K5_CHROMIUM") or shutil.which("chromium")
                    or shutil.which("chromium-browser"))
        driver = os.environ.get("K5_CHROMEDRIVER") or shutil.which("chromedriver")
        if not chromium or not driver:
            raise AssertionError("chromium and chromedriver are needed (scripts/deps installs them)")
        options = webdriver.ChromeOptions()
        options.binary_location = chromium
        for arg in ["--headless=new", "--disable-gpu", "--disable-quic", "--no-first-run",
                    "--disable-background-networking", "--disable-component-update",
                    "--disable-sync", "--disable-dev-shm-usage",
                    "--window-size=%d,%d" % (width, height),
                    "--user-data-dir=" + tempfile.mkdtemp(prefix="chromium-", dir=work_dir)]:
            options.add_argument(arg)
        # Chromium refuses to start as root with its sandbox; users are not root.
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        self.driver = webdriver.Chrome(service=Service(executable_path=driver), options=options)
        self.pages = []

    def open(self, url):
        if self.pages:
            self.driver.switch_to.new_window("tab")
        page = Page(self, self.driver.current_window_handle)
        self.driver.get(url)
        self.pages.append(page)
        return page

    def quit(self):
        self.driver.quit()


class Page:
    def __init__(self, browser, handle):
        self.browser = browser
        self.driver = browser.driver
        self.handle = handle

    def _focus(self):
        if self.driver.current_window_handle != self.handle:
            self.driver.switch_to.window(self.handle)

    def close(self):
        self._focus()
        self.driver.close()
        self.browser.pages.remove(self)
        if self.browser.pages:
            self.driver.switch_to.window(self.browser.pages[0].handle)

    def run_js(self, script, *args, async_script=False):
        self._focus()
        if async_script:
            return self.driver.execute_async_script(script, *args)
        return self.driver.execute_script(script, *args)

    def wait(self, condition, what, timeout=60):
        self._focus()
        try:
            WebDriverWait(self.driver, timeout, poll_frequency=0.05,
                          ignored_exceptions=(NoSuchElementException,
                                              StaleElementReferenceException)).until(
                lambda _: condition())
        except TimeoutException:
            raise AssertionError("waited %d s in vain: %s"
                                 % (timeout, what() if callable(what) else what)) from None

    def tiles(self):
        self._focus()
        return self.driver.find_elements(By.CSS_SELECTOR, "#tiles .tile")

    def tile(self, slot):
        return self.run_js("return [...document.querySelectorAll('#tiles .tile')]"
                           ".find(t => t.dataset.slot === arguments[0]) || null", slot)

    def text(self, element, css):
        return element.find_element(By.CSS_SELECTOR, css).get_attribute("textContent")

    def texts(self, element, css):
        return [e.get_attribute("textContent")
                for e in element.find_elements(By.CSS_SELECTOR, css)]

    def by_id(self, element_id):
        return self.run_js("return document.getElementById(arguments[0]).textContent",
                           element_id)

    def prompt_texts(self, slot):
        return self.run_js("const t = [...document.querySelectorAll('#tiles .tile')]"
                           ".find(t => t.dataset.slot === arguments[0]);"
                           "return t ? [...t.querySelectorAll('.prompt-text')]"
                           ".map(e => e.textContent) : null", slot)

    def active_scan_slot(self):
        """The slot whose scan field has the keyboard, "line" for the line's field, or None."""
        return self.run_js("const a = document.activeElement;"
                           "if (!a || !a.classList.contains('scan-input')) return null;"
                           "const t = a.closest('.tile'); return t ? t.dataset.slot : 'line'")

    def active_prompt_slot(self):
        return self.run_js("const a = document.activeElement;"
                           "return a && a.closest('.prompt') ? a.closest('.tile').dataset.slot"
                           " : null")

    def scan(self, label):
        """Types a label as a barcode scanner does: wherever the keyboard is, then Enter."""
        self.wait(lambda: self.active_scan_slot() == "line" or self.active_prompt_slot(),
                  "the line's scan field, or a prompt, has the keyboard")
        self.driver.switch_to.active_element.send_keys(label + Keys.ENTER)

    def scan_answers(self):
        """The answers to the last scans on the line's bar, newest first."""
        return self.run_js("return [...document.querySelectorAll('#scan-answers li')]"
                           ".map(e => e.textContent)")

    def click_prompt(self, slot):
        self.tile(slot).find_element(By.CSS_SELECTOR, ".prompt button.confirm").click()

    def press_enter_on_prompt(self, slot):
        self.wait(lambda: self.active_prompt_slot() == slot,
                  "slot %s's prompt has the keyboard" % slot)
        self.driver.switch_to.active_element.send_keys(Keys.ENTER)

    def set_viewport(self, width, height):
        """The page's viewport exactly this size, as on a screen of that size."""
        self._focus()
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})

    def clear_viewport(self):
        self._focus()
        self.driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})

    def off_screen(self):
        """What of each tile is not inside the viewport: the tile, its verdict, its first reason,
        its running test. An empty list when everything is on screen."""
        return self.run_js("""
const w = window.innerWidth, h = window.innerHeight, out = [];
const inside = (r, box) => r.width > 0 && r.height > 0 && r.left >= box.left - 0.5 &&
  r.top >= box.top - 0.5 && r.right <= box.right + 0.5 && r.bottom <= box.bottom + 0.5;
const screen = {left: 0, top: 0, right: w, bottom: h};
for (const tile of document.querySelectorAll('#tiles .tile')) {
  const box = tile.getBoundingClientRect();
  if (!inside(box, screen)) out.push(`slot ${tile.dataset.slot}: tile at ${JSON.stringify(box)}`);
  for (const css of ['.verdict-word', '.verdict-why', '.current', '.wait', '.prompt button']) {
    const part = tile.querySelector(css);
    if (part && getComputedStyle(part).display !== 'none' && !inside(part.getBoundingClientRect(), box))
      out.push(`slot ${tile.dataset.slot}: ${css} outside its tile`);
  }
}
return out;""")

    def cut_lists(self):
        """Each tile's test list that the tile cuts: [slot, rows not shown, the line that says
        so (None when it is hidden)]."""
        return self.run_js("""
const out = [];
for (const tile of document.querySelectorAll('#tiles .tile')) {
  const list = tile.querySelector('.tests'), more = tile.querySelector('.more');
  if (!list || getComputedStyle(list).display === 'none') continue;
  const bottom = list.getBoundingClientRect().bottom + 0.5;
  const cut = [...list.children].filter(r => r.getBoundingClientRect().bottom > bottom).length;
  out.push([tile.dataset.slot, cut, more.hidden ? null : more.textContent]);
}
return out;""")

    def header_overlaps(self):
        """What of the title bar runs into its neighbour, leaves the bar or is cut: empty when
        the header fits."""
        return self.run_js("""
const bar = document.getElementById('bar').getBoundingClientRect(), out = [];
const parts = [document.querySelector('#bar h1'), ...document.querySelectorAll('#summary .figure'),
               document.getElementById('link'), document.getElementById('lang')];
for (let i = 0; i < parts.length; i++) {
  const r = parts[i].getBoundingClientRect();
  if (r.left < bar.left - 0.5 || r.right > bar.right + 0.5) out.push(`${parts[i].className || parts[i].id} leaves the bar`);
  if (i + 1 < parts.length && r.right > parts[i + 1].getBoundingClientRect().left + 0.5)
    out.push(`${parts[i].textContent} runs into ${parts[i + 1].textContent}`);
}
for (const e of document.querySelectorAll('#summary .label, #summary .value, #link, #lang, #bar h1 [data-t]')) {
  if (e.scrollWidth > e.clientWidth + 1 && getComputedStyle(e).display !== 'inline')
    out.push(`${e.textContent} is cut`);
  const r = e.getBoundingClientRect(), box = e.parentElement.getBoundingClientRect();
  if (r.width === 0 || r.right > box.right + 0.5) out.push(`${e.textContent} does not show whole`);
}
return out;""")

    def screenshot(self, path):
        self._focus()
        self.driver.save_screenshot(path)
