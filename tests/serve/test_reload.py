"""SIGHUP under load: the re-executed service carries no socket of the one
before it (the descriptors stay flat across reloads with a hundred
connections mid-answer), keeps its name, and a flood of wrong passwords
costs the real user nothing, before a reload or after it.
Run by pytest: --tool names the command that runs the tool."""

import base64
import os
import queue
import resource
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request
import warnings

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from service import TOOL, Service, free_port  # noqa: E402

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import crypt  # bcrypt through libcrypt, as htpasswd -B makes them

# qemu-user cannot re-execute without binfmt; a sanitizer's own descriptors
# and timing say nothing of the service's.
NATIVE = "qemu" not in os.path.basename(TOOL[0]) and "/sanitize/" not in TOOL[-1]

resource.setrlimit(resource.RLIMIT_NOFILE, (4096, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))


class Log:
    """The service's standard error, read on a thread, waited on by line."""

    def __init__(self, s):
        self.lines = queue.Queue()
        self.seen = []  # every line read so far

        def read():
            for line in s.proc.stderr:
                self.seen.append(line)
                self.lines.put(line)
        threading.Thread(target=read, daemon=True).start()

    def wait(self, what, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                line = self.lines.get(timeout=0.2)
            except queue.Empty:
                continue
            if what in line:
                return line
        return None


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def mid_answer(port, n):
    """n clients that ask for the day's history and never read it."""
    out = []
    for _ in range(n):
        c = socket.socket()
        c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        c.connect(("127.0.0.1", port))
        c.sendall(b"GET /api/v1/history.csv?seconds=86400 HTTP/1.1\r\nHost: x\r\n\r\n")
        out.append(c)
    return out


@pytest.mark.skipif(not NATIVE, reason="native builds only")
def test_reloads_under_load_leak_nothing_and_keep_the_name():
    with tempfile.TemporaryDirectory() as d:
        config = os.path.join(d, "serve.toml")
        sensors = ", ".join(f'"s{i}=sim"' for i in range(16))
        with open(config, "w") as f:
            f.write(f'[serve]\ninterval = "0.1"\nno-gas = true\nsensor = [{sensors}]\n')
        port = free_port()
        with Service(TOOL, "--config", config, "--listen", f"127.0.0.1:{port}") as s:
            log = Log(s)
            pid = s.proc.pid
            # Enough history that an answer outgrows the socket buffers.
            s.wait_for("a day's CSV of 200 KB", lambda: len(s.get("/api/v1/history.csv")[2]) > 200_000, timeout=60)
            counts = []
            clients = mid_answer(port, 100)
            time.sleep(0.3)
            counts.append(descriptors(pid))
            for i in range(20):
                s.proc.send_signal(signal.SIGHUP)
                assert log.wait("serving") is not None, f"reload {i + 1} serves again"
                s.wait_for("an answer", lambda: s.get("/metrics")[0] == 200)
                for c in clients:
                    c.close()
                clients = mid_answer(port, 100)
                time.sleep(0.3)
                counts.append(descriptors(pid))
            for c in clients:
                c.close()
            print(f"descriptors with 100 connections mid-answer, before and after each of 20 SIGHUPs: {counts}")
            assert max(counts) - min(counts) <= 4, f"flat across reloads: {counts}"
            assert s.proc.poll() is None and s.proc.pid == pid, "the same process"
            with open(f"/proc/{pid}/comm") as f:
                comm = f.read().strip()
            assert comm == os.path.basename(TOOL[-1])[:15], f"keeps its name across re-exec: {comm!r}"
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv0 = f.read().split(b"\0")[0].decode()
            assert argv0 == TOOL[-1], f"argv[0] as it was started: {argv0!r}"
            found = subprocess.run(["pgrep", "-x", comm], capture_output=True, text=True, timeout=10).stdout.split()
            assert str(pid) in found, f"pgrep finds it by name: {found}"


def basic(pair):
    return {"Authorization": "Basic " + base64.b64encode(pair.encode()).decode()}


def scrape(base, pair):
    """(status, seconds) of one /metrics with these credentials."""
    req = urllib.request.Request(base + "/metrics", headers=basic(pair))
    start = time.monotonic()
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            r.read()
            return r.status, time.monotonic() - start
    except urllib.error.HTTPError as e:
        return e.code, time.monotonic() - start


FLOOD = r"""
import base64, http.client, sys, threading, time
port, until = int(sys.argv[1]), time.monotonic() + float(sys.argv[2])
def flood(n):
    while time.monotonic() < until:
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
            for k in range(50):
                auth = base64.b64encode(f"alice:guess{n}-{k}".encode()).decode()
                c.request("GET", "/metrics", headers={"Authorization": "Basic " + auth})
                c.getresponse().read()
            c.close()
        except OSError:
            time.sleep(0.05)  # the service restarting
threads = [threading.Thread(target=flood, args=(n,)) for n in range(20)]
[t.start() for t in threads]
[t.join() for t in threads]
"""


@pytest.mark.skipif(not NATIVE, reason="native builds only")
def test_a_password_flood_costs_the_real_user_nothing_across_a_reload():
    with tempfile.TemporaryDirectory() as d:
        hash_ = crypt.crypt("s3cret", crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=2 ** 10))
        config = os.path.join(d, "web.yml")
        with open(config, "w") as f:
            f.write(f"basic_auth_users:\n  alice: '{hash_}'\n")
        port = free_port()
        with Service(TOOL, "--simulate", "--interval", "1", "--listen", f"127.0.0.1:{port}",
                     "--web-config", config) as s:
            log = Log(s)
            assert scrape(s.base, "alice:s3cret")[0] == 200, "the real user logs in"
            # 20 clients flooding wrong passwords, in a process of their own.
            flood = subprocess.Popen([sys.executable, "-c", FLOOD, str(port), "25"])
            try:
                time.sleep(2)
                during = [scrape(s.base, "alice:s3cret") for _ in range(20)]
                s.proc.send_signal(signal.SIGHUP)
                assert log.wait("serving") is not None, "the reload serves again"
                after = []
                deadline = time.monotonic() + 5
                while time.monotonic() < deadline:
                    after.append(scrape(s.base, "alice:s3cret"))
                    time.sleep(0.05)
                wrong = scrape(s.base, "alice:guess")
            finally:
                flood.kill()
                flood.wait()
            worst = max(t for _, t in during + after)
            print(f"{len(during)} scrapes during the flood, {len(after)} after the reload: "
                  f"worst {worst * 1000:.1f} ms; a wrong password from the flood's address: {wrong[0]}")
            assert all(status == 200 for status, _ in during + after), \
                f"every scrape of the real user answered: {sorted(set(x for x, _ in during + after))}"
            # 100 ms, measured from a client on a shared machine: loose.
            assert worst < 0.1, f"each within 100 ms: worst {worst * 1000:.0f} ms"
            assert wrong[0] in (401, 429, 503), "and the flood's passwords are still refused"


def secret(path):
    with open(path, "w") as f:
        f.write("s3cret\n")
    os.chmod(path, 0o600)
    return path


# What start reads, each broken in its own way after the service started:
# the configuration's lines, then what breaks them (a file removed, the
# configuration pointed elsewhere), and the option or file the refusal names.
BROKEN_BY_A_RELOAD = {
    "remote-write token gone": (
        ['remote-write = "http://127.0.0.1:9/api/v1/write"', 'remote-write-token-file = "{d}/token"'],
        lambda d, config: os.unlink(f"{d}/token"), "--remote-write-token-file"),
    "remote-write password gone": (
        ['remote-write = "http://127.0.0.1:9/api/v1/write"', 'remote-write-user = "pi"',
         'remote-write-password-file = "{d}/token"'],
        lambda d, config: os.unlink(f"{d}/token"), "--remote-write-password-file"),
    "remote-write CA gone": (
        ['remote-write = "https://127.0.0.1:9/api/v1/write"', 'remote-write-ca = "{d}/token"'],
        lambda d, config: os.unlink(f"{d}/token"), "--remote-write-ca"),
    "influx token gone": (
        ['influx = "http://127.0.0.1:9"', 'influx-org = "home"', 'influx-bucket = "air"',
         'influx-token-file = "{d}/token"'],
        lambda d, config: os.unlink(f"{d}/token"), "--influx-token-file"),
    "listen on a port another program holds": (
        ['listen = "127.0.0.1:{port}"'],
        lambda d, config: replace_in(config, f":{PORT}", f":{taken()}"), "Address already in use"),
    "history on a file not ours": (
        ['history = "{d}/lab.history"'],
        lambda d, config: replace_in(config, "lab.history", "notes.txt"), "notes.txt"),
    "history in a folder that is not there": (
        ['history = "{d}/lab.history"'],
        lambda d, config: replace_in(config, f"{d}/lab.history", f"{d}/gone/lab.history"), "gone"),
}


PORT = free_port()
HELD = []


def taken():
    """A port another program listens on."""
    other = socket.socket()
    other.bind(("127.0.0.1", 0))
    other.listen()
    HELD.append(other)
    return other.getsockname()[1]


def replace_in(path, old, new):
    with open(path) as f:
        text = f.read()
    with open(path, "w") as f:
        f.write(text.replace(old, new))


@pytest.mark.skipif(not NATIVE, reason="native builds only")
@pytest.mark.parametrize("case", BROKEN_BY_A_RELOAD)
def test_a_reload_that_start_would_refuse_keeps_the_service(case):
    """What the re-executed service would refuse at its start is refused by
    the reload's check: the service serves on as it was, the reason named."""
    lines, breaks, named = BROKEN_BY_A_RELOAD[case]
    with tempfile.TemporaryDirectory() as d:
        secret(f"{d}/token")
        with open(f"{d}/notes.txt", "w") as f:
            f.write("my notes, not a history\n")
        config = os.path.join(d, "serve.toml")
        with open(config, "w") as f:
            f.write('[serve]\ninterval = "0.5"\nsensor = ["lab=sim"]\n' +
                    "".join(line.format(d=d, port=PORT) + "\n" for line in lines))
        with Service(TOOL, "--config", config, listen=not any(line.startswith("listen") for line in lines)) as s:
            log = Log(s)
            s.wait_for("a sample", lambda: s.json("/api/v1/latest"))
            breaks(d, config)
            s.proc.send_signal(signal.SIGHUP)
            assert log.wait("keeps running") is not None, "the reload is refused: " + "".join(log.seen)
            assert s.proc.poll() is None, f"the service ended (exit {s.proc.returncode})"
            assert s.get("/metrics")[0] == 200, "and serves as it was"
        with open(f"{d}/notes.txt") as f:
            assert f.read() == "my notes, not a history\n"
        assert named in "".join(log.seen), log.seen
