#!/usr/bin/env python3
"""A board that fails every attempt with an account of about 60 KB, under a plan of 14 tests of
100 retries each (1,414 attempts in one run), tested by one k5_station with its record database,
--records and --junit. Prints the station's peak resident memory, what it wrote to the disk,
and the sizes of what it kept, beside the bounds: an attempt keeps at most 16 KiB of its
account, a run 256 KiB, the rest counted.

Usage: bench/accounts.py K5_STATION [TESTS] [RETRIES]   (default 14 and 100)
"""
import os
import socket
import sqlite3
import struct
import subprocess
import sys
import tempfile
import time

DECL = '<?xml version="1.0" encoding="GBK"?>\r\n'


def frame(text):
    body = text.encode('gbk')
    return struct.pack('<I', len(body)) + body


def report(code, name, value):
    return frame(DECL + '<TestItem>\r\n<TestCode>%d</TestCode>\r\n<TestName>%s</TestName>\r\n'
                 '<Result>\r\n<ResultItem>\r\n<Name>测试结果</Name>\r\n<Value>%s</Value>\r\n'
                 '<Description/>\r\n</ResultItem>\r\n</Result>\r\n</TestItem>\r\n'
                 % (code, name, value))


def account():
    # 60 KB of lines in one frame under the station's limit of 64 KiB.
    items = ''.join('<ResultItem>\r\n<Name>%d</Name>\r\n<Value>%s</Value>\r\n</ResultItem>\r\n'
                    % (n, 'RTC读取失败 ' + 'x' * 180) for n in range(1, 231))
    return frame(DECL + '<TestItem>\r\n<TestCode>32513</TestCode>\r\n<TestName>读取测试记录'
                 '</TestName>\r\n<Result>\r\n' + items + '</Result>\r\n</TestItem>\r\n')


def status_kib(pid, key):
    try:
        with open('/proc/%d/status' % pid) as f:
            for line in f:
                if line.startswith(key + ':'):
                    return int(line.split()[1])
    except OSError:
        pass
    return -1


def written_bytes(pid):
    try:
        with open('/proc/%d/io' % pid) as f:
            for line in f:
                if line.startswith('write_bytes:'):
                    return int(line.split()[1])
    except OSError:
        pass
    return -1


def main():
    station = sys.argv[1]
    tests = int(sys.argv[2]) if len(sys.argv) > 2 else 14
    retries = int(sys.argv[3]) if len(sys.argv) > 3 else 100
    folder = tempfile.mkdtemp(prefix='k5-accounts.')
    plan = os.path.join(folder, 'plan.toml')
    with open(plan, 'w') as f:
        f.write('name = "accounts"\nsilence = "60s"\n')
        for _ in range(tests):
            f.write('[[test]]\ntest = "rtc"\nretries = %d\n' % retries)
    listener = socket.socket()
    listener.bind(('127.0.0.1', 0))
    listener.listen(1)
    port = listener.getsockname()[1]
    db, junit, records = (os.path.join(folder, n) for n in ('records.db', 'j.xml', 'r.jsonl'))
    child = subprocess.Popen([station, '--db', db, '--junit', junit, '--records', records,
                              '--plan', plan, '--host', '127.0.0.1', '--port', str(port),
                              '--station', 'bench', '--no-prompt'],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    conn, _ = listener.accept()
    listener.close()
    the_account = account()
    conn.sendall(frame(DECL + '<TestItem>\r\n<TestCode>255</TestCode>\r\n<ResultNum>1'
                       '</ResultNum>\r\n<TestContext>\n</TestContext>\r\n</TestItem>\r\n'))
    buffer, peak, wrote = b'', 0, 0
    started = time.monotonic()
    conn.settimeout(0.2)
    while child.poll() is None:
        peak = max(peak, status_kib(child.pid, 'VmHWM'))
        wrote = max(wrote, written_bytes(child.pid))
        try:
            data = conn.recv(65536)
        except socket.timeout:
            continue
        except OSError:
            data = b''
        if not data:
            break
        buffer += data
        while len(buffer) >= 4:
            size = struct.unpack_from('<I', buffer)[0]
            if len(buffer) < 4 + size:
                break
            text, buffer = buffer[4:4 + size], buffer[4 + size:]
            at = text.find(b'<TestCode>')
            code = int(text[at + 10:text.find(b'<', at + 10)])
            if code == 32512:
                conn.sendall(report(32512, '不支持的测试项', 'Fail'))
            elif code == 32513:
                conn.sendall(the_account)
            else:
                conn.sendall(report(code, '测试RTC时钟', 'Fail'))
    while child.poll() is None:
        peak = max(peak, status_kib(child.pid, 'VmHWM'))
        wrote = max(wrote, written_bytes(child.pid))
        time.sleep(0.05)
    seconds = time.monotonic() - started
    conn.close()
    with sqlite3.connect(db) as c:
        columns = [r[1] for r in c.execute('PRAGMA table_info(attempts)')]
        attempts, kept, dropped = c.execute(
            'SELECT COUNT(*), COALESCE(SUM(LENGTH(account)), 0), %s FROM attempts'
            % ('COALESCE(SUM(account_not_kept), 0)' if 'account_not_kept' in columns
               else '0')).fetchone()
        widest = c.execute('SELECT COALESCE(MAX(LENGTH(account)), 0) FROM attempts').fetchone()[0]
    size = {n: os.path.getsize(p) for n, p in (('database', db), ('junit', junit),
                                                ('records', records))}
    account_kb = len(the_account) / 1024
    print('accounts: %d attempts in one run, each answered with a %.0f KiB account, %.1f s'
          % (attempts, account_kb, seconds))
    print('  station peak memory  %8.1f MiB' % (peak / 1024))
    print('  written to the disk  %8.1f MiB (the station\'s write_bytes, files and database)'
          % (wrote / 1048576))
    print('  accounts kept        %8.1f KiB in the database (JSON), widest attempt %.1f KiB;'
          ' %d lines not kept' % (kept / 1024, widest / 1024, dropped))
    print('  database %.1f MiB, JUnit %.1f MiB, records %.1f MiB'
          % (size['database'] / 1048576, size['junit'] / 1048576, size['records'] / 1048576))
    print('  exit status %d' % child.returncode)
    subprocess.run(['rm', '-rf', folder], check=False)


if __name__ == '__main__':
    main()
