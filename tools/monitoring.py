"""What a script needs to talk to a running server's monitoring ports: a GET
on the metrics endpoint (/metrics, /status.json) and the framing of RCON
packets. Shared by bench/remote_scraper.py and tests/clients/clients_test.py,
which import it from this folder. Loopback only."""
import struct
import urllib.request


def fetch(port, path, timeout=10):
    """GET http://127.0.0.1:<port><path>: (status, Content-Type, body text).
    An error status raises urllib.error.HTTPError."""
    with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), timeout=timeout) as r:
        return r.status, r.headers.get("Content-Type", ""), r.read().decode("utf-8")


def rcon_packet(pid, ptype, body):
    """One RCON packet: size, id, type, the body (text is sent as UTF-8) and two NULs."""
    body = body.encode("utf-8") if isinstance(body, str) else body
    return struct.pack("<iii", len(body) + 10, pid, ptype) + body + b"\x00\x00"


def read_rcon_packet(sock):
    """The next RCON packet on `sock`: (id, type, body bytes). EOFError when
    the connection ends first."""
    def exact(n):
        data = b""
        while len(data) < n:
            chunk = sock.recv(n - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data

    size, pid, ptype = struct.unpack("<iii", exact(12))
    return pid, ptype, exact(size - 8)[:-2]
