#!/usr/bin/env python3
"""A private RabbitMQ broker with its AMQP 1.0 plugin, for the tests, the benchmark and the demo.

Everything it keeps is under --dir: data, logs, configuration, the enabled plugins and the
Erlang cookie (its HOME). Its one user is --user with the password of --password-file. Its node name, AMQP port, distribution port and port mapper are its
own (free ports, unless given), so that it meets no other broker of the machine. Run it in a
network namespace of its own where one can be had. It prints

    amqp_broker: listening on 127.0.0.1:PORT

once the broker takes connections, and on SIGTERM or SIGINT stops the broker and its port
mapper and exits 0. With --tls it also takes TLS on a port of its own, with a server
certificate for 127.0.0.1 and localhost signed by a test CA that it makes in --dir (ca.pem; kept
across restarts, so that clients keep trusting it); it prints

    amqp_broker: tls on 127.0.0.1:PORT, ca DIR/ca.pem

before the line above. It asks clients for no certificate.
"""
import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import time

RABBITMQ_SERVER = "/usr/lib/rabbitmq/bin/rabbitmq-server"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_open(port):
    with socket.socket() as s:
        s.settimeout(0.5)
        return s.connect_ex(("127.0.0.1", port)) == 0


def make_certificates(base):
    """A CA and a server certificate for 127.0.0.1 and localhost, unless already made."""
    ca, cert, key = (os.path.join(base, n) for n in ("ca.pem", "server.pem", "server.key"))
    if all(os.path.exists(f) for f in (ca, cert, key)):
        return ca, cert, key
    ca_key, csr, ext = (os.path.join(base, n) for n in ("ca.key", "server.csr", "server.ext"))
    with open(ext, "w") as f:
        f.write("subjectAltName = IP:127.0.0.1, DNS:localhost\n"
                "basicConstraints = CA:FALSE\nextendedKeyUsage = serverAuth\n")

    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE)

    old = os.umask(0o077)  # the keys are the broker's alone
    try:
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca,
                "-days", "2", "-subj", "/CN=k5 test CA")
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj",
                "/CN=127.0.0.1")
        openssl("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
                "-out", cert, "-days", "2", "-extfile", ext)
    finally:
        os.umask(old)
    return ca, cert, key


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--dir", required=True, help="a folder of its own (made if missing)")
    p.add_argument("--port", type=int, default=0, help="the AMQP port (default: a free one)")
    p.add_argument("--tls", action="store_true", help="also a TLS listener, with a test CA")
    p.add_argument("--tls-port", type=int, default=0, help="its port (default: a free one)")
    p.add_argument("--user", default="k5test")
    p.add_argument("--password-file", required=True,
                   help="the user's password, as the first line of this file")
    p.add_argument("--start-limit", type=float, default=120.0, help="seconds to wait for it")
    args = p.parse_args()
    if not os.path.exists(RABBITMQ_SERVER) or not shutil.which("epmd"):
        sys.exit("amqp_broker: rabbitmq-server is missing: scripts/deps installs it")
    base = os.path.abspath(args.dir)
    os.makedirs(base, exist_ok=True)
    with open(args.password_file) as f:
        password = f.readline().strip()
    if not password or any(c.isspace() for c in password):
        sys.exit("amqp_broker: the password file holds no password of one word")
    port = args.port or free_port()
    tls_port = (args.tls_port or free_port()) if args.tls else 0
    if args.tls and not shutil.which("openssl"):
        sys.exit("amqp_broker: openssl is missing: scripts/deps installs it")
    dist_port = free_port()
    epmd_port = free_port()
    node = "k5mes%d@localhost" % port
    conf = os.path.join(base, "rabbitmq.conf")
    with open(os.open(conf, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        f.write("listeners.tcp.1 = 127.0.0.1:%d\n" % port)
        if tls_port:
            ca, cert, key = make_certificates(base)
            f.write("listeners.ssl.default = 127.0.0.1:%d\n" % tls_port)
            f.write("ssl_options.cacertfile = %s\n" % ca)
            f.write("ssl_options.certfile = %s\n" % cert)
            f.write("ssl_options.keyfile = %s\n" % key)
            f.write("ssl_options.verify = verify_none\n")
            f.write("ssl_options.fail_if_no_peer_cert = false\n")
        f.write("default_user = %s\n" % args.user)
        f.write("default_pass = %s\n" % password)
        f.write("loopback_users = none\n")
        f.write("amqp1_0.default_user = none\n")  # every connection names a user
        f.write("log.console = false\nlog.file.level = warning\n")
    with open(os.path.join(base, "enabled_plugins"), "w") as f:
        f.write("[rabbitmq_amqp1_0].\n")
    # Names are looked up in this file only: a namespace without a resolver answers at once.
    with open(os.path.join(base, "inetrc"), "w") as f:
        f.write('{lookup, [file]}.\n{host, {127,0,0,1}, ["localhost"]}.\n')
    open(os.path.join(base, "env.conf"), "w").close()
    cookie = os.path.join(base, ".erlang.cookie")
    if not os.path.exists(cookie):
        with open(cookie, "w") as f:
            f.write(os.urandom(16).hex())
    os.chmod(cookie, 0o400)
    env = dict(os.environ)
    env.update({
        "HOME": base,
        "RABBITMQ_NODENAME": node,
        "RABBITMQ_NODE_IP_ADDRESS": "127.0.0.1",
        "RABBITMQ_NODE_PORT": str(port),
        "RABBITMQ_DIST_PORT": str(dist_port),
        "ERL_EPMD_PORT": str(epmd_port),
        "ERL_EPMD_ADDRESS": "127.0.0.1",
        "ERL_INETRC": os.path.join(base, "inetrc"),
        "RABBITMQ_MNESIA_BASE": os.path.join(base, "mnesia"),
        "RABBITMQ_LOG_BASE": os.path.join(base, "log"),
        "RABBITMQ_CONFIG_FILE": os.path.join(base, "rabbitmq"),
        "RABBITMQ_ADVANCED_CONFIG_FILE": os.path.join(base, "advanced.config"),
        "RABBITMQ_ENABLED_PLUGINS_FILE": os.path.join(base, "enabled_plugins"),
        "RABBITMQ_CONF_ENV_FILE": os.path.join(base, "env.conf"),
        "RABBITMQ_PID_FILE": os.path.join(base, "broker.pid"),
    })
    # The port mapper is ours, in the foreground, so that it ends with us.
    epmd = subprocess.Popen(["epmd", "-port", str(epmd_port), "-address", "127.0.0.1"], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    log = open(os.path.join(base, "server.out"), "ab")
    server = subprocess.Popen([RABBITMQ_SERVER], env=env, stdout=log, stderr=log,
                              stdin=subprocess.DEVNULL)
    stopping = []

    def stop(*_):
        stopping.append(True)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    started = time.monotonic()
    while not stopping and server.poll() is None and not (port_open(port) and
                                                          (not tls_port or port_open(tls_port))):
        if time.monotonic() - started > args.start_limit:
            print("amqp_broker: no broker after %.0f s" % args.start_limit, file=sys.stderr)
            stopping.append(True)
            break
        time.sleep(0.1)
    if server.poll() is not None:
        epmd.kill()
        sys.exit("amqp_broker: the broker ended at its start (see %s)" %
                 os.path.join(base, "server.out"))
    if not stopping and tls_port:
        print("amqp_broker: tls on 127.0.0.1:%d, ca %s" % (tls_port, os.path.join(base, "ca.pem")),
              flush=True)
    if not stopping:
        print("amqp_broker: listening on 127.0.0.1:%d (started in %.1f s)" %
              (port, time.monotonic() - started), flush=True)
    while not stopping and server.poll() is None:
        time.sleep(0.1)
    if server.poll() is None:
        server.terminate()  # the node stops in order on SIGTERM
        try:
            server.wait(30)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
    epmd.kill()
    epmd.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
