#!/usr/bin/python3
"""The Debian package, checked without installing it.

    package_check.py PATH/vyr-server_VERSION_ARCH.deb

- its control data: name, dependencies, the conffile, the maintainer scripts
  (which must at least parse);
- its files: the server root's and executable, the configuration readable by
  its owner and group only, the unit, the example resources, copyright and
  changelog;
- lintian, when installed: no errors (warnings are printed);
- the packaged unit: systemd-analyze verify and its exposure score;
- a run: the package unpacked into a scratch root (dpkg-deb -x), the data
  folder laid out there as postinst lays /var/lib/vyr-server, the server
  started the way the unit starts it (its ExecStart, paths moved into the
  scratch root) against a copy of the packaged configuration on a free
  loopback port, until its start line; then stopped by its PID with SIGTERM.

Every wait is bounded; only the server started here is stopped.
"""
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time

UNIT = "lib/systemd/system/vyr-server.service"
PROGRAM = "usr/lib/vyr-server/vyr-server"
CONFIG = "etc/vyr-server/server.cfg"
EXAMPLES = "usr/share/vyr-server/examples"
DATA = "var/lib/vyr-server"


def run(argv, **kw):
    return subprocess.run(argv, capture_output=True, text=True, timeout=120, **kw)


def free_udp_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_for(what, predicate, seconds=30.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def check_control(deb, scratch):
    info = run(["dpkg-deb", "--field", deb, "Package", "Depends", "Section"]).stdout
    print(info, end="")
    assert "Package: vyr-server" in info and "Section: net" in info, info
    assert "adduser" in info, "postinst needs adduser: " + info
    control = os.path.join(scratch, "control")
    r = run(["dpkg-deb", "--control", deb, control])
    assert r.returncode == 0, r.stderr
    with open(os.path.join(control, "conffiles")) as f:
        assert f.read().split() == ["/" + CONFIG], "the configuration must be a conffile"
    for script in ("postinst", "prerm", "postrm"):
        path = os.path.join(control, script)
        assert os.stat(path).st_mode & 0o111, script + " is not executable"
        r = run(["sh", "-n", path])
        assert r.returncode == 0, script + ": " + r.stderr


def check_files(deb):
    listing = run(["dpkg-deb", "--contents", deb]).stdout
    entries = {}
    for line in listing.splitlines():
        parts = line.split()
        # mode owner size date time path [-> target]
        entries[parts[5].lstrip(".").lstrip("/")] = (parts[0], parts[1])
    expect = {
        PROGRAM: ("-rwxr-xr-x", "root/root"),
        "usr/bin/vyr-query": ("-rwxr-xr-x", "root/root"),
        CONFIG: ("-rw-r-----", "root/root"),  # postinst gives the group to the service
        UNIT: ("-rw-r--r--", "root/root"),
        "usr/share/doc/vyr-server/copyright": ("-rw-r--r--", "root/root"),
        "usr/share/doc/vyr-server/changelog.gz": ("-rw-r--r--", "root/root"),
        EXAMPLES + "/resources/chat/fxmanifest.lua": ("-rw-r--r--", "root/root"),
    }
    for path, want in expect.items():
        assert entries.get(path) == want, "%s: %r, expected %r" % (path, entries.get(path), want)


def check_lintian(deb):
    lintian = shutil.which("lintian")
    if not lintian:
        print("lintian is not installed (scripts/deps.sh installs it): not run")
        return
    r = run([lintian, "--tag-display-limit", "0", deb])
    print(r.stdout + r.stderr, end="")
    errors = [l for l in r.stdout.splitlines() if l.startswith("E:")]
    assert not errors, "lintian errors:\n" + "\n".join(errors)


def check_unit(root):
    tool = shutil.which("systemd-analyze")
    if not tool:
        print("systemd-analyze is not installed: the unit is not verified")
        return
    with open(os.path.join(root, UNIT), encoding="utf-8") as f:
        unit = f.read()
    copy = os.path.join(root, "vyr-server.service")
    with open(copy, "w", encoding="utf-8") as f:
        f.write(unit.replace("/" + PROGRAM, os.path.join(root, PROGRAM)))
    r = run([tool, "verify", copy])
    assert r.returncode == 0 and not r.stderr.strip(), r.stdout + r.stderr
    r = run([tool, "security", "--offline=yes", copy])
    overall = [l for l in r.stdout.splitlines() if "Overall exposure level" in l]
    assert overall, r.stdout + r.stderr
    print(overall[0])
    assert float(overall[0].split(":")[1].split()[0]) <= 2.0, overall[0]
    os.remove(copy)
    return unit


def exec_start(unit, root):
    """The unit's ExecStart with its absolute paths moved into `root`."""
    line = [l for l in unit.splitlines() if l.startswith("ExecStart=")][0]
    argv = line.split("=", 1)[1].split()
    return [os.path.join(root, a.lstrip("/")) if a.startswith("/") else a for a in argv]


def run_server(root, unit):
    data = os.path.join(root, DATA)
    # What postinst does on the real system.
    os.makedirs(data)
    shutil.copytree(os.path.join(root, EXAMPLES, "resources"), os.path.join(data, "resources"))
    port = free_udp_port()
    with open(os.path.join(root, CONFIG), encoding="utf-8") as f:
        config = f.read()
    assert re.search(r"^listed = 0$", config, re.M), "the packaged configuration announces the server"
    config = re.sub(r"^port = .*$", "port = %d" % port, config, flags=re.M)
    # A copy in the data folder, where the unit's link to /etc would be.
    with open(os.path.join(data, "server.cfg"), "w", encoding="utf-8") as f:
        f.write(config)
    argv = exec_start(unit, root)
    assert argv[0] == os.path.join(root, PROGRAM), argv
    assert argv[1:3] == ["--dir", data], argv
    log_path = os.path.join(data, "server.log")

    def log():
        try:
            with open(log_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    proc = subprocess.Popen(argv, cwd="/", stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        wait_for("the start line", lambda: "запущен на UDP порту %d" % port in log() or proc.poll() is not None)
        assert proc.poll() is None, "the server ended at start:\n" + log()
    finally:
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
        try:
            code = proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=10)
            code = None
    text = log()
    print(text, end="")
    assert code == 0, "the server did not stop cleanly (status %s)" % code
    for resource in sorted(os.listdir(os.path.join(data, "resources"))):
        assert "Запуск ресурса %s (" % resource in text, resource + " did not start"
    assert "[lua]" not in text and "ошибка" not in text, "a script error"
    assert "Настройк" not in text, "the packaged configuration warns at start"
    assert not os.path.exists(os.path.join(root, "usr/lib/vyr-server/server.log")), "wrote beside the program"


def main():
    deb = sys.argv[1]
    scratch = tempfile.mkdtemp(prefix="vyr-deb-")
    try:
        check_control(deb, scratch)
        check_files(deb)
        check_lintian(deb)
        root = os.path.join(scratch, "root")
        r = run(["dpkg-deb", "-x", deb, root])
        assert r.returncode == 0, r.stderr
        assert stat.S_IMODE(os.stat(os.path.join(root, CONFIG)).st_mode) == 0o640
        unit = check_unit(root)
        if unit is None:
            with open(os.path.join(root, UNIT), encoding="utf-8") as f:
                unit = f.read()
        run_server(root, unit)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print("package check passed")


if __name__ == "__main__":
    main()
