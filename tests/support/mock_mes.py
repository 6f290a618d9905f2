#!/usr/bin/env python3
"""The project's mock MES: a test peer that speaks the station's HTTP/JSON shape, or with --amqp
the factory's JSON messages through an AMQP 1.0 broker.

POST /checkin   {"serial": ..., "run_id": ..., ...} -> 200 {"allow": true} or
                {"allow": false, "reason": "..."} for a serial of the route table (--deny)
POST /checkout  the run's record, header Idempotency-Key -> 200 {"stored": true}; a key seen
                before is a repeat: answered 200 again and not stored twice

Every message it takes goes to the ledger (JSON Lines, --ledger), which a new process on the
same file reads back, so that it can be stopped and started again. Faults to order:

POST /_mock/fault {"kind": "500"|"late"|"hang"|"close", "count": N, "path": "checkout"|
                   "checkin"|"any", "delay_ms": MS}
    the next N requests of that path answer 500 (not taken), or are taken and then answered
    late (after delay_ms), never (held open until the peer goes), or not at all (closed):
    their answers are lost, which the ledger counts.
POST /_mock/fault {"kind": "refuse", "count": N, "path": "checkout"}
    the next N check-outs are refused with 422 (a validation error), and so is every later
    try of the same run (its Idempotency-Key), until {"kind": "mend"}; the ledger counts them.
POST /_mock/fault {"kind": "raw", "count": N, "path": ..., "status": S, "body_hex": HEX}
    the next N requests of that path (over HTTP) are answered S with exactly those bytes, a
    hostile MES's answer: not taken, counted as errors.
GET  /_mock/ledger  {"checkins": [...], "checkouts": {key: [record, ...]}, "repeats": N,
                     "lost": N, "errors": N, "refused": N}

With --amqp URL it takes the station's messages from the broker instead (the HTTP port then
serves only /_mock/...): ValidateUnitsRequest from --request-address, answered to its reply-to
with the request's id as correlation id, Passed or, for a serial of the route table, Failed
with the reason; WorkStarted, UnitsTested and WorkCompleted from --event-address. The ledger's
check-ins are the requests' CheckIn objects, its check-outs the messages of each run by its
TransactionID; a UniqueID seen before is a repeat, counted and not stored twice. Faults apply to
the path "checkin": "500" answers Result Error, "late" answers after delay_ms, "hang" and
"close" never answer. A message is accepted only once it is in the ledger; when the broker goes
away the mock connects again every 0.2 s.
"""
import argparse
import json
import os
import socket
import subprocess
import sys
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

MAX_BODY = 4 * 1024 * 1024


class Ledger:
    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.checkins = []
        self.checkouts = {}
        self.repeats = 0
        self.lost = 0
        self.errors = 0
        self.refused = 0
        self.seen_ids = set()  # UniqueIDs of the messages taken
        if path and os.path.exists(path):
            with open(path, encoding='utf-8') as f:
                for line in f:
                    try:
                        self._apply(json.loads(line))
                    except ValueError:
                        pass  # a line cut by a kill
        self.out = open(path, 'a', encoding='utf-8') if path else None

    def _apply(self, e):
        kind = e.get('kind')
        if kind == 'checkin':
            self.checkins.append(e['body'])
        elif kind == 'checkout':
            self.checkouts.setdefault(e['key'], []).append(e['body'])
            if len(self.checkouts[e['key']]) > 1:
                self.repeats += 1
        elif kind == 'cfx':
            if e['id'] in self.seen_ids:
                self.repeats += 1
            else:
                self.seen_ids.add(e['id'])
                self.checkouts.setdefault(e['key'], []).append(e['body'])
        elif kind == 'lost':
            self.lost += 1
        elif kind == 'error':
            self.errors += 1
        elif kind == 'refused':
            self.refused += 1

    def add(self, entry):
        with self.lock:
            self._apply(entry)
            if self.out:
                self.out.write(json.dumps(entry, ensure_ascii=False) + '\n')
                self.out.flush()

    def seen(self, key):
        with self.lock:
            return key in self.checkouts

    def document(self):
        with self.lock:
            return {'checkins': list(self.checkins), 'checkouts': dict(self.checkouts),
                    'repeats': self.repeats, 'lost': self.lost, 'errors': self.errors,
                    'refused': self.refused}


class Faults:
    def __init__(self):
        self.lock = threading.Lock()
        self.items = []  # [kind, count, path, delay_ms]
        self.refused = set()  # check-out keys refused until mended
        self.raws = []  # [count, path, status, body]

    def add(self, kind, count, path, delay_ms):
        with self.lock:
            if kind == 'mend':
                self.refused.clear()
                return
            self.items.append([kind, count, path, delay_ms])

    def refuses(self, key):
        """Whether the check-out of this key is refused: one refused before, or a new one
        while a refusal is ordered."""
        with self.lock:
            if key in self.refused:
                return True
            for item in self.items:
                if item[0] == 'refuse' and item[1] > 0:
                    item[1] -= 1
                    self.refused.add(key)
                    return True
        return False
    def add_raw(self, count, path, status, body):
        with self.lock:
            self.raws.append([count, path, status, body])

    def take_raw(self, path):
        with self.lock:
            for item in self.raws:
                if item[0] > 0 and item[1] in ('any', path):
                    item[0] -= 1
                    return item[2], item[3]
        return None, b''

    def take(self, path):
        with self.lock:
            for item in self.items:
                if item[0] != 'refuse' and item[1] > 0 and item[2] in ('any', path):
                    item[1] -= 1
                    return item[0], item[3]
        return None, 0


def reexec_with_proton():
    """Debian's python3-qpid-proton belongs to the system's python3, which need not be the
    first on PATH: the mock runs again under one that has it."""
    try:
        import proton  # noqa: F401
        return
    except ImportError:
        pass
    if os.environ.get('K5_PROTON_SEARCHED') == '1':
        sys.exit('mock_mes: python3-qpid-proton is missing: scripts/deps installs it')
    env = dict(os.environ, K5_PROTON_SEARCHED='1')
    for folder in ['/usr/bin'] + os.environ.get('PATH', '').split(os.pathsep):
        candidate = os.path.join(folder, 'python3')
        if os.access(candidate, os.X_OK) and subprocess.run(
                [candidate, '-c', 'import proton'], stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL).returncode == 0:
            os.execve(candidate, [candidate] + sys.argv, env)
    sys.exit('mock_mes: python3-qpid-proton is missing: scripts/deps installs it')


def handler(ledger, faults, deny):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = 'HTTP/1.1'
        disable_nagle_algorithm = True  # the head and the body go out at once, not 40 ms apart

        def log_message(self, fmt, *args):
            pass

        def answer(self, status, doc):
            body = json.dumps(doc).encode()
            self.send_response(status)
            self.send_header('Content-Type', 'application/json')
            self.send_header('Content-Length', str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            if self.path == '/_mock/ledger':
                self.answer(200, ledger.document())
            else:
                self.answer(404, {'error': 'no such path'})

        def do_POST(self):
            length = int(self.headers.get('Content-Length') or 0)
            if length < 0 or length > MAX_BODY:
                self.answer(413, {'error': 'too long'})
                self.close_connection = True
                return
            raw = self.rfile.read(length)
            try:
                body = json.loads(raw.decode('utf-8'))
            except ValueError:
                self.answer(400, {'error': 'not JSON'})
                return
            if self.path == '/_mock/fault' and body.get('kind') == 'raw':
                faults.add_raw(int(body.get('count', 1)), body.get('path', 'any'),
                               int(body.get('status', 200)), bytes.fromhex(body.get('body_hex', '')))
                self.answer(200, {'ok': True})
                return
            if self.path == '/_mock/fault':
                faults.add(str(body.get('kind')), int(body.get('count', 1)),
                           body.get('path', 'any'), int(body.get('delay_ms', 0)))
                self.answer(200, {'ok': True})
                return
            path = self.path.lstrip('/')
            if path not in ('checkin', 'checkout'):
                self.answer(404, {'error': 'no such path'})
                return
            status, raw_body = faults.take_raw(path)
            if status is not None:
                ledger.add({'kind': 'error', 'path': path})
                self.send_response(status)
                self.send_header('Content-Type', 'application/json')
                self.send_header('Content-Length', str(len(raw_body)))
                self.end_headers()
                self.wfile.write(raw_body)
                return
            kind, delay_ms = faults.take(path)
            if kind == '500':
                ledger.add({'kind': 'error', 'path': path})
                self.answer(500, {'error': 'ordered'})
                return
            if path == 'checkin':
                ledger.add({'kind': 'checkin', 'body': body})
                serial = body.get('serial', '')
                doc = {'allow': False, 'reason': deny[serial]} if serial in deny else {'allow': True}
            else:
                key = self.headers.get('Idempotency-Key', '')
                if not key:
                    self.answer(400, {'error': 'no Idempotency-Key'})
                    return
                if faults.refuses(key):
                    ledger.add({'kind': 'refused', 'key': key})
                    self.answer(422, {'error': 'serial not on this order'})
                    return
                ledger.add({'kind': 'checkout', 'key': key, 'body': body})
                doc = {'stored': True}
            if kind in ('late', 'hang', 'close'):
                ledger.add({'kind': 'lost', 'path': path, 'fault': kind})
            if kind == 'late':
                time.sleep(delay_ms / 1000.0)
            elif kind == 'hang':
                self.close_connection = True
                try:
                    self.connection.settimeout(None)
                    while self.connection.recv(4096):
                        pass
                except OSError:
                    pass
                return
            elif kind == 'close':
                self.close_connection = True
                try:
                    self.connection.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                return
            try:
                self.answer(200, doc)
            except OSError:
                pass  # the station gave up on it
    return Handler


def cfx_side(args, ledger, faults, deny):
    """Runs the CFX side on this thread until the process ends."""
    try:
        from proton import Message
        from proton.handlers import MessagingHandler
        from proton.reactor import Container
    except ImportError:
        sys.exit('mock_mes: python3-qpid-proton is missing: scripts/deps installs it')

    def now():
        return time.strftime('%Y-%m-%dT%H:%M:%S', time.gmtime()) + '.000+00:00'

    def answer_doc(request, result, message, validation):
        return {'MessageName': 'CFX.Production.ValidateUnitsResponse', 'Version': '1.7',
                'TimeStamp': now(), 'UniqueID': str(uuid.uuid4()), 'Source': request.get('Target'),
                'Target': request.get('Source'), 'RequestID': request.get('UniqueID'),
                'MessageBody': {
                    'Result': {'Result': result, 'ResultCode': 0 if result == 'Success' else 1,
                               'Message': message},
                    'PrimaryResult': {'UnitIdentifier': request['MessageBody'].get(
                        'PrimaryIdentifier'), 'Result': validation, 'Message': message},
                    'ValidationResults': []}}

    class Later:
        def __init__(self, side, reply_to, message):
            self.side, self.reply_to, self.message = side, reply_to, message

        def on_timer_task(self, event):
            self.side.reply(self.reply_to, self.message)

    class Side(MessagingHandler):
        def __init__(self):
            super().__init__(prefetch=64, auto_accept=False)
            self.conn = None
            self.container = None
            self.senders = {}  # reply address -> sender, the oldest first

        def on_start(self, event):
            self.container = event.container
            self.conn = event.container.connect(args.amqp, allow_insecure_mechs=True,
                                                reconnect=False)
            event.container.create_receiver(self.conn, args.request_address, name='requests')
            event.container.create_receiver(self.conn, args.event_address, name='events')

        def reply(self, reply_to, message):
            if self.conn is None:
                return
            # A station's session keeps its reply address: its sender is kept too (a few).
            sender = self.senders.pop(reply_to, None)
            if sender is None or sender.state & sender.REMOTE_CLOSED:
                sender = self.container.create_sender(self.conn, reply_to)
            self.senders[reply_to] = sender
            while len(self.senders) > 256:
                oldest = next(iter(self.senders))
                self.senders.pop(oldest).close()
            sender.send(message)

        def on_link_closed(self, event):
            if event.link.is_sender:
                self.senders.pop(event.link.target.address, None)

        def on_message(self, event):
            raw = event.message.body
            if isinstance(raw, (bytes, memoryview)):
                raw = bytes(raw).decode('utf-8', 'replace')
            try:
                doc = json.loads(raw)
            except (TypeError, ValueError):
                ledger.add({'kind': 'error', 'path': 'amqp'})
                self.reject(event.delivery)
                return
            name = doc.get('MessageName', '')
            if event.receiver.name == 'requests':
                self.request(event, doc)
            else:
                body = doc.get('MessageBody') or {}
                ledger.add({'kind': 'cfx', 'id': doc.get('UniqueID'), 'name': name,
                            'key': body.get('TransactionID', ''), 'body': doc})
            self.accept(event.delivery)

        def request(self, event, doc):
            kind, delay_ms = faults.take('checkin')
            if kind == '500':
                ledger.add({'kind': 'error', 'path': 'checkin'})
            else:
                ledger.add({'kind': 'checkin', 'body': (doc.get('MessageBody') or {}).get(
                    'CheckIn', {})})
            if kind in ('late', 'hang', 'close'):
                ledger.add({'kind': 'lost', 'path': 'checkin', 'fault': kind})
            if kind in ('hang', 'close'):
                return
            serial = (doc.get('MessageBody') or {}).get('PrimaryIdentifier', '')
            if kind == '500':
                answer = answer_doc(doc, 'Error', 'ordered', 'Failed')
            elif serial in deny:
                answer = answer_doc(doc, 'Failed', deny[serial], 'Failed')
            else:
                answer = answer_doc(doc, 'Success', None, 'Passed')
            body = json.dumps(answer).encode()
            message = Message(body=body, correlation_id=event.message.id,
                              content_type='application/json; charset="utf-8"',
                              subject='CFX.Production.ValidateUnitsResponse')
            reply_to = event.message.reply_to
            if not reply_to:
                return
            if kind == 'late':
                self.container.schedule(delay_ms / 1000.0, Later(self, reply_to, message))
            else:
                self.reply(reply_to, message)

        def on_transport_error(self, event):
            event.container.stop()

        def on_connection_error(self, event):
            event.container.stop()

        def on_disconnected(self, event):
            event.container.stop()

    announced = False
    while True:
        side = Side()
        container = Container(side)
        if not announced:
            print('mock_mes: taking messages from the broker', flush=True)
            announced = True
        try:
            container.run()
        except Exception as e:  # noqa: BLE001 - a broken link is retried like a lost one
            print('mock_mes: %s' % e, file=sys.stderr, flush=True)
        time.sleep(0.2)


def main():
    p = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    p.add_argument('--bind', default='127.0.0.1')
    p.add_argument('--port', type=int, default=0)
    p.add_argument('--ledger', default='')
    p.add_argument('--deny', action='append', default=[], metavar='SERIAL=REASON',
                   help='refuse this serial at check-in with the reason')
    p.add_argument('--fault', action='append', default=[], metavar='KIND:COUNT:PATH[:DELAY_MS]',
                   help='a fault ordered from the start, as POST /_mock/fault orders it')
    p.add_argument('--amqp', default='', metavar='URL',
                   help='take the station\'s messages from this AMQP 1.0 broker')
    p.add_argument('--tls', nargs=2, default=None, metavar=('CERT', 'KEY'),
                   help='serve https with this certificate chain and key (PEM)')
    p.add_argument('--request-address', default='/queue/cfx.mes.requests')
    p.add_argument('--event-address', default='/queue/cfx.mes.events')
    args = p.parse_args()
    if args.amqp:
        reexec_with_proton()
    deny = {}
    for d in args.deny:
        serial, _, reason = d.partition('=')
        deny[serial] = reason or 'refused'
    ledger = Ledger(args.ledger)
    faults = Faults()
    for f in args.fault:
        part = f.split(':')
        if len(part) not in (3, 4) or part[0] not in ('500', 'late', 'hang', 'close'):
            p.error('--fault %s: KIND:COUNT:PATH[:DELAY_MS], KIND 500, late, hang or close' % f)
        faults.add(part[0], int(part[1]), part[2], int(part[3]) if len(part) == 4 else 0)
    ThreadingHTTPServer.allow_reuse_address = True
    ThreadingHTTPServer.daemon_threads = True
    ThreadingHTTPServer.request_queue_size = 256  # a line's boards check in at once
    server = ThreadingHTTPServer((args.bind, args.port), handler(ledger, faults, deny))
    if args.tls:
        import ssl
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(*args.tls)
        # A client that refuses the certificate ends only its own connection.
        server.socket = context.wrap_socket(server.socket, server_side=True)
    if args.amqp:
        threading.Thread(target=cfx_side, args=(args, ledger, faults, deny), daemon=True).start()
    print('mock_mes: listening on %s:%d' % server.server_address[:2], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == '__main__':
    sys.exit(main())
