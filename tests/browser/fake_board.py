"""A board server that exists only for tests of the station: it speaks the board's frames (a
4-byte little-endian length, then a GBK XML document), sends heartbeats, answers the identity
request as an older server does (so the scanned label is the identity), and answers every test
code with a report whose TestName it is told, and a Pass (or a Fail, and the account of the
failed test when told one). It can hold a report back until the
test releases it, say when each report was sent (for the latency benchmark), and go away after
some reports and come back, as a line's next board does."""

import re
import socket
import struct
import threading
import time
from xml.sax.saxutils import escape

DECLARATION = '<?xml version="1.0" encoding="GBK"?>\r\n'
BOARD_INFO_CODE = 32512
TEST_LOG_CODE = 32513
UNSUPPORTED_NAME = "不支持的测试项"


def frame(text):
    data = text.encode("gbk")
    return struct.pack("<I", len(data)) + data


def heartbeat():
    return frame(DECLARATION + "<TestItem>\r\n<TestCode>255</TestCode>\r\n<ResultNum>1</ResultNum>\r\n"
                 "<TestContext>\n请选择测试项(默认值=0): \n</TestContext>\r\n</TestItem>\r\n")


def account_report(lines):
    """The account of the last test: each line as the board writes it between <Value> and
    </Value> (markup already escaped, other bytes as \\xNN)."""
    items = "".join("<ResultItem>\r\n<Name>%d</Name>\r\n<Value>%s</Value>\r\n<Description/>\r\n"
                    "</ResultItem>\r\n" % (n, line) for n, line in enumerate(lines, 1))
    return frame(DECLARATION + "<TestItem>\r\n<TestCode>%d</TestCode>\r\n<TestName>读取测试记录"
                 "</TestName>\r\n<Result>\r\n%s</Result>\r\n</TestItem>\r\n"
                 % (TEST_LOG_CODE, items))


def report(code, name, values):
    items = "".join("<Value>%s</Value>\r\n" % escape(v) for v in values)
    return frame(DECLARATION + "<TestItem>\r\n<TestCode>%d</TestCode>\r\n<TestName>%s</TestName>\r\n"
                 "<Result>\r\n<ResultItem>\r\n<Name>测试结果</Name>\r\n%s<Description/>\r\n"
                 "</ResultItem>\r\n</Result>\r\n</TestItem>\r\n" % (code, escape(name), items))


class FakeBoard:
    def __init__(self, address, port=36001, test_name="fake test", heartbeat_s=0.05, hold=False,
                 leave_after=0, fail_codes=(), account=None):
        self.test_name = test_name  # empty: the station shows the catalogue's name
        self.fail_codes = set(fail_codes)  # codes answered with a Fail
        # The account of the last test, asked after a failure (lines as account_report takes
        # them); None: the code is answered as an older server answers it, as an unknown one.
        self.account = account
        self.heartbeat_s = heartbeat_s
        self.hold = hold  # reports wait for release()
        self.leave_after = leave_after  # reports of a connection, then away for a moment; 0: never
        self._address = (address, port)
        self.sent = []  # time.time() of each report sent
        self.firsts = []  # for each, whether it was the first report of its connection
        self.codes = []  # test codes asked, in order
        self._released = threading.Semaphore(0)
        self._lock = threading.Lock()
        self._stopping = False
        self._listen()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def release(self):
        """Lets one held report go."""
        self._released.release()

    def stop(self):
        self._stopping = True
        self._released.release()
        try:
            self._listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._listener.close()
        self._thread.join(5)

    def _listen(self):
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(self._address)
        self._listener.listen(1)

    def _serve(self):
        while not self._stopping:
            try:
                conn, _ = self._listener.accept()
            except OSError:
                return
            with conn:
                left = self._session(conn)
            if left and not self._stopping:
                # The board is taken away: nobody listens for a moment.
                self._listener.close()
                time.sleep(0.5)
                if self._stopping:
                    return
                self._listen()

    def _session(self, conn):
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        done = threading.Event()

        def beat():
            while not done.wait(self.heartbeat_s):
                try:
                    with self._lock:
                        conn.sendall(heartbeat())
                except OSError:
                    return

        beater = threading.Thread(target=beat, daemon=True)
        beater.start()
        buffer = b""
        reports = 0
        try:
            while not self._stopping:
                data = conn.recv(65536)
                if not data:
                    break
                buffer += data
                while len(buffer) >= 4:
                    (n,) = struct.unpack("<I", buffer[:4])
                    if len(buffer) < 4 + n:
                        break
                    text = buffer[4:4 + n].decode("gbk", "replace")
                    buffer = buffer[4 + n:]
                    match = re.search(r"<TestCode>\s*(\d+)\s*</TestCode>", text)
                    if match:
                        code = int(match.group(1))
                        self._answer(conn, code, reports == 0)
                        reports += code != BOARD_INFO_CODE
                        if self.leave_after and reports >= self.leave_after:
                            return True
        except OSError:
            pass
        finally:
            done.set()
            beater.join()
        return False

    def _answer(self, conn, code, first):
        self.codes.append(code)
        if code == BOARD_INFO_CODE or (code == TEST_LOG_CODE and self.account is None):
            message = report(code, UNSUPPORTED_NAME, ["Fail"])
        elif code == TEST_LOG_CODE:
            message = account_report(self.account)
        else:
            if self.hold:
                self._released.acquire()
                if self._stopping:
                    return
            message = report(code, self.test_name,
                             ["Fail" if code in self.fail_codes else "Pass"])
        with self._lock:
            # The time is taken before the report goes: on a busy machine this thread may lose
            # the processor between the send and the clock, after the page has shown it.
            sent = time.time()
            conn.sendall(message)
            if code != BOARD_INFO_CODE:
                self.sent.append(sent)
                self.firsts.append(first)
