#!/usr/bin/env python3
"""A private RabbitMQ broker with its AMQP 1.0 plugin, for the tests, the benchmark and the demo.

Everything it keeps is under --dir: data, logs, configuration, the enabled plugins and the
Erlang cookie (its HOME). Its one user is --user with the password of --password-file. Its node name, AMQP port, distribution port and port mapper are its
own (free ports, unless given), so that it meets no other broker of the machine. Run it in a
network namespace of its own where one can be had. It prints

    amqp_broker: listening on 127.0.0.1:PORT

once the broker takes connections, and on SIGTERM or SIGINT stops the broker and its port
mapper and exits 0.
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


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--dir", required=True, help="a folder of its own (made if missing)")
    p.add_argument("--port", type=int, default=0, help="the AMQP port (default: a free one)")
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
    dist_port = free_port()
    epmd_port = free_port()
    node = "k5mes%d@localhost" % port
    conf = os.path.join(base, "rabbitmq.conf")
    with open(os.open(conf, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        f.write("listeners.tcp.1 = 127.0.0.1:%d\n" % port)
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
    while not stopping and server.poll() is None and not port_open(port):
        if time.monotonic() - started > args.start_limit:
            print("amqp_broker: no broker after %.0f s" % args.start_limit, file=sys.stderr)
            stopping.append(True)
            break
        time.sleep(0.1)
    if server.poll() is not None:
        epmd.kill()
        sys.exit("amqp_broker: the broker ended at its start (see %s)" %
                 os.path.join(base, "server.out"))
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
