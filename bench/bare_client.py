#!/usr/bin/env python3
"""The least a station must do with the kernel for a line: per board, connect, send each test's
command once the board has reported the one before, and read every byte the board sends, over
epoll; nothing parsed beyond the frames' lengths and test codes, nothing judged, shown or stored.
Prints its own CPU time, "user_s sys_s": the system time is what the same exchange costs in the
kernel whatever program does it (its user time is Python's and means nothing here).

Usage: bare_client.py CODES HOST:PORT...   (CODES: the plan's test codes, comma-separated)
"""
import resource
import selectors
import socket
import struct
import sys

IDENTITY, END, CONSOLE = 32512, 62208, 255


def command(code):
    body = ('<?xml version="1.0" encoding="GBK"?>\r\n<TestItem>\r\n<TestCode>%d</TestCode>\r\n'
            '</TestItem>\r\n' % code).encode()
    return struct.pack('<I', len(body)) + body


class Board:
    def __init__(self, address, codes):
        host, port = address.rsplit(':', 1)
        self.codes = [IDENTITY] + codes + [END]
        self.next = 0
        self.buffer = b''
        self.sock = socket.create_connection((host, int(port)))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock.setblocking(False)
        self.send_next()

    def send_next(self):
        self.waiting = self.codes[self.next]
        self.next += 1
        self.sock.sendall(command(self.waiting))

    def received(self, data):
        """False once the board has hung up."""
        if not data:
            return False
        self.buffer += data
        while len(self.buffer) >= 4:
            size = struct.unpack_from('<I', self.buffer)[0]
            if len(self.buffer) < 4 + size:
                break
            frame, self.buffer = self.buffer[4:4 + size], self.buffer[4 + size:]
            start = frame.find(b'<TestCode>')
            code = int(frame[start + 10:frame.find(b'<', start + 10)]) if start >= 0 else -1
            if code == self.waiting and code != CONSOLE and self.next < len(self.codes):
                self.send_next()
        return True


def main():
    before = resource.getrusage(resource.RUSAGE_SELF)
    codes = [int(c) for c in sys.argv[1].split(',') if c]
    selector = selectors.DefaultSelector()
    open_boards = 0
    for address in sys.argv[2:]:
        board = Board(address, codes)
        selector.register(board.sock, selectors.EVENT_READ, board)
        open_boards += 1
    while open_boards:
        for key, _ in selector.select():
            board = key.data
            try:
                data = board.sock.recv(16384)
            except BlockingIOError:
                continue
            if not board.received(data):
                selector.unregister(board.sock)
                board.sock.close()
                open_boards -= 1
    used = resource.getrusage(resource.RUSAGE_SELF)
    print('%.6f %.6f' % (used.ru_utime - before.ru_utime, used.ru_stime - before.ru_stime))


if __name__ == '__main__':
    main()
