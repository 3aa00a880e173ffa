#!/usr/bin/python3
"""Third-party clients of standard protocols against the real server.

    clients_test.py CASE --server PATH [--npm-dir DIR] [--unit FILE]

Each case starts vyr-server in a scratch folder (loopback only, listed = 0,
free ports), talks to it with a client nobody here wrote, stops it with
SIGTERM and checks that it stopped cleanly:

    python-rcon     Debian's python3-rcon (rcon.source.Client)
    rcon-srcds      the npm package rcon-srcds, from Node
    promtool        Prometheus' promtool check metrics on /metrics, /status.json
    qstat           qstat (quakestat) reading the server query answers
    hostile-rcon    garbage, oversized and half packets, failed log-ins and a
                    burst of connections on the RCON port, then the operator
    unit            systemd-analyze verify on the service unit (--unit)

A client that is not installed (scripts/deps.sh could not fetch it, e.g.
offline) is no failure of the server: the case prints "SKIPPED: ..." naming
it and exits with status 77, which ctest reports as skipped.

Every wait is bounded; only the server started here is stopped, by its PID.
"""
import argparse
import json
import os
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.error

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
from emit import emitted  # noqa: E402
from monitoring import fetch, rcon_packet, read_rcon_packet  # noqa: E402

PASSWORD = "пароль-для-проверки"
SERVER_NAME = "Проверка клиентов"
GAMEMODE = "Freeroam-Test"


SKIP_STATUS = 77


def skip(what):
    print("SKIPPED: %s is not installed (scripts/deps.sh installs it; it could not here)" % what, flush=True)
    sys.exit(SKIP_STATUS)


def free_port(kind):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_for(what, predicate, seconds=20.0, step=0.05):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    raise AssertionError("timed out waiting for " + what)


class Server:
    """vyr-server in a scratch folder with the rcontest resource."""

    def __init__(self, binary, extra=""):
        self.dir = tempfile.mkdtemp(prefix="vyr-clients-")
        shutil.copy(binary, os.path.join(self.dir, "vyr-server"))
        shutil.copytree(os.path.join(HERE, "resources"), os.path.join(self.dir, "resources"))
        self.port = free_port(socket.SOCK_DGRAM)
        self.rcon_port = free_port(socket.SOCK_STREAM)
        self.metrics_port = free_port(socket.SOCK_STREAM)
        with open(os.path.join(self.dir, "server.cfg"), "w", encoding="utf-8") as f:
            f.write(
                "name = %s\ngamemode = %s\nport = %d\nlisted = 0\nmaxplayers = 32\n"
                "resources = rcontest\nrcon_password = %s\nrcon_port = %d\n"
                "metrics_port = %d\n%s"
                % (SERVER_NAME, GAMEMODE, self.port, PASSWORD, self.rcon_port, self.metrics_port, extra)
            )
        self.log_path = os.path.join(self.dir, "server.log")
        self.proc = subprocess.Popen(
            ["./vyr-server", "server.cfg"],
            cwd=self.dir,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        try:
            wait_for("the start line", lambda: "запущен на UDP порту" in self.log() or self.proc.poll() is not None)
            if self.proc.poll() is not None:
                raise AssertionError("the server ended at start:\n" + self.log())
            wait_for("the RCON and metrics lines", lambda: "RCON на TCP" in self.log() and "Метрики на" in self.log())
        except BaseException:
            self.stop()
            raise

    def log(self):
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def stop(self):
        code = None
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                code = self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        else:
            code = self.proc.returncode
        log = self.log()
        shutil.rmtree(self.dir, ignore_errors=True)
        if code != 0:
            raise AssertionError("the server did not stop cleanly (status %s):\n%s" % (code, log))
        return log


def connect_player(server_port, nick, token):
    """A game client's Connect datagram, then after the Accept one header-only
    Data packet, which proves the address: the server counts the player."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(5)
    name = nick.encode("utf-8")
    s.sendto(b"VY\x03" + struct.pack("<HIH", 1, token, len(name)) + name, ("127.0.0.1", server_port))
    data, _ = s.recvfrom(2048)
    if data[:3] != b"VY\x04":
        raise AssertionError("no Accept for %s: %r" % (nick, data))
    s.sendto(b"VY\x06" + struct.pack("<IHH", token, 0, 0), ("127.0.0.1", server_port))
    return s


# --- cases -------------------------------------------------------------------


GUIDE = os.path.join(HERE, "..", "..", "docs", "operator-guide.md")


def guide_rcon_command():
    """The operator guide's RCON example, as the argument list a shell makes of it."""
    with open(GUIDE, encoding="utf-8") as f:
        lines = [l for l in f.read().splitlines() if l.startswith("python3 -c ") and "rcon.rconclt" in l]
    assert len(lines) == 1, "the guide should show one rconclt command line: %r" % lines
    return shlex.split(lines[0])


def run_guide_rcon(port, password):
    """Runs the guide's command as an operator would, with only the example's
    password and address put in for this server's (Debian's python3 first)."""
    argv = guide_rcon_command()
    example = [a for a in argv if a.endswith("@127.0.0.1:30200")]
    assert len(example) == 1, "the guide's command names no PASSWORD@127.0.0.1:30200: %r" % argv
    argv[argv.index(example[0])] = "%s@127.0.0.1:%d" % (password, port)
    env = dict(os.environ, PATH="/usr/bin:/bin")
    return subprocess.run(argv, capture_output=True, text=True, timeout=60, env=env, stdin=subprocess.DEVNULL)


def case_python_rcon(args):
    try:
        from rcon.exceptions import WrongPassword
        from rcon.source import Client
    except ImportError:
        skip("the Debian package python3-rcon")

    srv = Server(args.server)
    try:
        with Client("127.0.0.1", srv.rcon_port, passwd=PASSWORD, timeout=15) as c:
            status = c.run("status")
            assert "Игроков: 0/32" in status, status
            assert c.run("emit", "5") == emitted(5)
            exact = c.run("emit", "4096")
            assert len(exact.encode()) == 4096 and exact == emitted(4096), len(exact)
            big = c.run("emit", "10240")
            assert big == emitted(10240), (len(big), big[:80])
            # Answers keep coming in order after the long ones.
            assert "Игроков: 0/32" in c.run("status")
            assert "Неизвестная команда" in c.run("nosuchcommand")
        try:
            with Client("127.0.0.1", srv.rcon_port, passwd="wrong", timeout=15) as c:
                c.run("status")
            raise AssertionError("a wrong password was accepted")
        except WrongPassword:
            pass
        # The command the operator guide shows, word for word.
        r = run_guide_rcon(srv.rcon_port, PASSWORD)
        assert r.returncode == 0, (r.returncode, r.stdout, r.stderr)
        assert "Игроков: 0/32" in r.stdout, r.stdout
        wrong = run_guide_rcon(srv.rcon_port, "wrong")
        assert wrong.returncode == 5, ("a wrong password must fail the command", wrong.returncode, wrong.stderr)
    finally:
        log = srv.stop()
    assert "RCON: неверный пароль с 127.0.0.1" in log, log
    assert "emit 4096" in log, log
    assert PASSWORD not in log, "the password reached the log"


def case_rcon_srcds(args):
    node = shutil.which("node")
    if not node:
        skip("node")
    if not os.path.isfile(os.path.join(args.npm_dir, "node_modules", "rcon-srcds", "package.json")):
        skip("the npm package rcon-srcds (in %s)" % os.path.abspath(args.npm_dir))
    srv = Server(args.server)
    try:
        env = dict(os.environ, VYR_RCON_PORT=str(srv.rcon_port), VYR_RCON_PASSWORD=PASSWORD,
                   VYR_NPM_DIR=os.path.abspath(args.npm_dir))
        expected = {"4096": emitted(4096), "10240": emitted(10240), "5": emitted(5)}
        env["VYR_EXPECTED"] = json.dumps(expected)
        r = subprocess.run([node, os.path.join(HERE, "rcon_srcds_test.js")], env=env, capture_output=True,
                           text=True, timeout=120)
        sys.stdout.write(r.stdout)
        sys.stderr.write(r.stderr)
        assert r.returncode == 0, "rcon-srcds checks failed"
    finally:
        log = srv.stop()
    assert "RCON: неверный пароль с 127.0.0.1" in log, log


def case_promtool(args):
    promtool = shutil.which("promtool")
    if not promtool:
        skip("promtool (Debian package prometheus)")
    srv = Server(args.server)
    players = []
    try:
        players = [connect_player(srv.port, "Игрок_%d" % i, 1000 + i) for i in range(2)]
        text = wait_for(
            "two players in /metrics",
            lambda: (lambda t: t if "vyr_players_connected 2\n" in t else None)(fetch(srv.metrics_port, "/metrics")[2]),
        )
        status, ctype, _ = fetch(srv.metrics_port, "/metrics")
        assert status == 200 and ctype.startswith("text/plain"), ctype
        r = subprocess.run([promtool, "check", "metrics"], input=text, capture_output=True, text=True, timeout=60)
        sys.stdout.write(r.stdout + r.stderr)
        assert r.returncode == 0, "promtool rejected /metrics:\n" + text
        for series in ('vyr_players{state="loading"} 2', "vyr_player_slots 32", "vyr_tick_duration_seconds_count",
                       'vyr_dropped_total{reason="malformed"}', "vyr_received_datagrams_total", "vyr_uptime_seconds",
                       "vyr_resources_started 1"):
            assert series in text, series
        _, ctype, body = fetch(srv.metrics_port, "/status.json")
        assert ctype.startswith("application/json"), ctype
        doc = json.loads(body)
        assert doc["name"] == SERVER_NAME and doc["gamemode"] == GAMEMODE, doc
        assert [p["name"] for p in doc["players"]] == ["Игрок_0", "Игрок_1"], doc
        assert all(isinstance(p["id"], int) and isinstance(p["ping"], int) for p in doc["players"]), doc
        assert doc["playersConnected"] == 2 and doc["slots"] == 32, doc
        try:
            fetch(srv.metrics_port, "/nothing-here")
            raise AssertionError("an unknown path was served")
        except urllib.error.HTTPError as e:
            assert e.code == 404, e.code
    finally:
        for s in players:
            s.close()
        srv.stop()


def case_qstat(args):
    qstat = shutil.which("quakestat") or shutil.which("qstat")
    if not qstat:
        skip("qstat (Debian package qstat)")
    srv = Server(args.server)
    players = []
    try:
        players = [connect_player(srv.port, "Гость%d" % i, 2000 + i) for i in range(3)]
        r = subprocess.run([qstat, "-a2s", "127.0.0.1:%d" % srv.port, "-P", "-R", "-raw", "\t", "-utf8",
                            "-timeout", "5", "-retry", "3"], capture_output=True, text=True, timeout=60)
        out = r.stdout
        sys.stdout.write(out)
        first = out.splitlines()[0].split("\t")
        # type, address, name, map, max players, players, ...
        assert first[1] == "127.0.0.1:%d" % srv.port, first
        assert first[2] == SERVER_NAME, first
        assert first[3] == GAMEMODE, first
        assert first[4] == "32" and first[5] == "3", first
        assert "gamemode=" + GAMEMODE in out, out
        for i in range(3):
            assert "Гость%d" % i in out, out
    finally:
        for s in players:
            s.close()
        srv.stop()


def closed_by_server(sock, seconds=10):
    sock.settimeout(seconds)
    try:
        while sock.recv(4096):
            pass
        return True
    except (ConnectionResetError, BrokenPipeError):
        return True
    except socket.timeout:
        return False


def operator_login(port):
    """The operator logs in and runs status; retried while the address is throttled."""
    def attempt():
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(rcon_packet(7, 3, PASSWORD))
            while True:
                pid, ptype, _ = read_rcon_packet(s)
                if ptype == 2:
                    break
            if pid != 7:
                return None
            s.sendall(rcon_packet(8, 2, "status"))
            pid, _, body = read_rcon_packet(s)
            return pid == 8 and "Игроков" in body.decode("utf-8")
    def tolerant():
        try:
            return attempt()
        except (EOFError, OSError):
            return None
    return wait_for("the operator to get in", tolerant, seconds=30, step=0.5)


def case_hostile_rcon(args):
    srv = Server(args.server)
    try:
        port = srv.rcon_port
        cases = [
            ("garbage", b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"),
            ("oversized size field", struct.pack("<iii", 1 << 30, 1, 2)),
            ("size below 10", struct.pack("<iii", 4, 1, 2)),
            ("negative size", struct.pack("<iii", -1, 1, 2)),
        ]
        for name, data in cases:
            with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                s.sendall(data)
                assert closed_by_server(s), name + ": the connection stayed open"
        # Half a packet, then silence: the connection is not logged in and is
        # closed once its time to log in has passed (not waited for here);
        # meanwhile a command before log-in gets the refusal.
        half = socket.create_connection(("127.0.0.1", port), timeout=10)
        half.sendall(rcon_packet(1, 2, "status")[:7])
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(rcon_packet(3, 2, "quit"))
            pid, ptype, _ = read_rcon_packet(s)
            assert (pid, ptype) == (-1, 2), (pid, ptype)
        half.close()
        # A handful of wrong passwords on one connection: refusals, then the
        # throttle closes it.
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            refusals = 0
            try:
                for i in range(20):
                    s.sendall(rcon_packet(100 + i, 3, "wrong%d" % i))
                    while True:
                        pid, ptype, _ = read_rcon_packet(s)
                        if ptype == 2:
                            break
                    assert pid == -1, pid
                    refusals += 1
            except (EOFError, OSError):
                pass
            assert 1 <= refusals < 20, refusals
        # More connections at once than the server keeps, none logging in.
        crowd = [socket.create_connection(("127.0.0.1", port), timeout=10) for _ in range(20)]
        assert operator_login(port)
        for s in crowd:
            s.close()
        assert srv.proc.poll() is None
    finally:
        log = srv.stop()
    assert "попытки входа временно отклоняются" in log, log


def case_unit(args):
    tool = shutil.which("systemd-analyze")
    if not tool:
        skip("systemd-analyze (Debian package systemd)")
    # verify checks that ExecStart names an executable: give it one where
    # the unit expects the server.
    unit = open(args.unit, encoding="utf-8").read()
    root = tempfile.mkdtemp(prefix="vyr-unit-")
    try:
        exec_line = [l for l in unit.splitlines() if l.startswith("ExecStart=")][0]
        binary = exec_line.split("=", 1)[1].split()[0]
        copy = os.path.join(root, "vyr-server.service")
        fake = os.path.join(root, "vyr-server")
        with open(fake, "w") as f:
            f.write("#!/bin/sh\n")
        os.chmod(fake, 0o755)
        with open(copy, "w", encoding="utf-8") as f:
            f.write(unit.replace(binary, fake))
        r = subprocess.run([tool, "verify", copy], capture_output=True, text=True, timeout=120)
        sys.stdout.write(r.stdout + r.stderr)
        assert r.returncode == 0, "systemd-analyze verify failed"
        assert r.stderr.strip() == "", "systemd-analyze verify warned"
        # The sandbox stays tight: systemd's own measure of what the service
        # may reach (0 none, 10 everything; the unit without it was at 7.2).
        r = subprocess.run([tool, "security", "--offline=yes", copy], capture_output=True, text=True, timeout=120)
        overall = [l for l in r.stdout.splitlines() if "Overall exposure level" in l]
        assert overall, r.stdout + r.stderr
        exposure = float(overall[0].split(":")[1].split()[0])
        print("exposure %.1f" % exposure)
        assert exposure <= 2.0, overall[0]
        # A broken configuration (exit status 1) is not restarted for ever.
        assert "RestartPreventExitStatus=1" in unit and "StartLimitBurst=" in unit, "endless restarts"
    finally:
        shutil.rmtree(root, ignore_errors=True)


CASES = {
    "python-rcon": case_python_rcon,
    "rcon-srcds": case_rcon_srcds,
    "promtool": case_promtool,
    "qstat": case_qstat,
    "hostile-rcon": case_hostile_rcon,
    "unit": case_unit,
}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("case", choices=sorted(CASES))
    ap.add_argument("--server")
    ap.add_argument("--npm-dir", default=os.path.join(HERE, "..", "clients-npm"))
    ap.add_argument("--unit")
    args = ap.parse_args()
    CASES[args.case](args)


if __name__ == "__main__":
    main()
