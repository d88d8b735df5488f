"""--web-config: TLS and basic authentication in the Prometheus exporters'
format, checked with urllib and with a real Prometheus scraping over TLS.
Run by pytest: --tool names the command that runs the tool."""

import base64
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request
import warnings

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from service import TOOL, stop_process, Service, free_port  # noqa: E402

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import crypt  # bcrypt through libcrypt, as htpasswd -B makes them

PROMETHEUS = shutil.which("prometheus")


@pytest.fixture(scope="module")
def pki():
    """A certificate authority, the server's and a client's certificates."""
    with tempfile.TemporaryDirectory() as folder:
        make_pki(folder)
        yield folder


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=60)


def make_pki(d):
    """A CA, a server certificate for 127.0.0.1 and a client certificate."""
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=test CA",
            "-keyout", f"{d}/ca.key", "-out", f"{d}/ca.pem")
    for name, ext in (("server", "subjectAltName=IP:127.0.0.1"), ("client", "extendedKeyUsage=clientAuth")):
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={name}", "-keyout", f"{d}/{name}.key",
                "-out", f"{d}/{name}.csr")
        with open(f"{d}/{name}.ext", "w") as f:
            f.write(ext + "\n")
        openssl("x509", "-req", "-in", f"{d}/{name}.csr", "-CA", f"{d}/ca.pem", "-CAkey", f"{d}/ca.key",
                "-CAcreateserial", "-days", "2", "-extfile", f"{d}/{name}.ext", "-out", f"{d}/{name}.pem")
        os.chmod(f"{d}/{name}.key", 0o600)


def write(path, text, mode=0o600):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)
    return path


def fetch(s, path, context, auth=None):
    """(status, headers, seconds) of one GET."""
    headers = {}
    if auth is not None:
        headers["Authorization"] = "Basic " + base64.b64encode(auth.encode()).decode()
    req = urllib.request.Request(s.base + path, headers=headers)
    start = time.monotonic()
    try:
        with urllib.request.urlopen(req, timeout=10, context=context) as r:
            r.read()
            return r.status, dict(r.headers), time.monotonic() - start
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), time.monotonic() - start


def test_refused(pki):
    d = pki
    """Malformed files, a key others can read and a hash that is not bcrypt end the service at once."""
    good_hash = crypt.crypt("pw", crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=2 ** 8))
    cases = [
        ("tls_server_config: [unclosed\n", "not YAML"),
        (f"basic_auth_users:\n  alice: plaintext\n", "is not a bcrypt hash"),
        (f"basic_auth_users:\n  alice: '$1$abc$def'\n", "is not a bcrypt hash"),
        (f"tls_server_config:\n  cert_file: server.pem\n", "needs both cert_file and key_file"),
        (f"tls_server_config:\n  cert_file: server.pem\n  key_file: open.key\n", "readable by others"),
        (f"tls_server_config:\n  cert_file: missing.pem\n  key_file: server.key\n", "No such file"),
        (f"tls_server_config:\n  cert_file: server.pem\n  key_file: server.key\n  min_version: TLS9\n", "TLS9"),
        (f"basic_auth_users:\n  alice: '{good_hash}'\nhttp_server_config: {{}}\n", "not supported"),
    ]
    shutil.copy(f"{d}/server.key", f"{d}/open.key")
    os.chmod(f"{d}/open.key", 0o644)
    for text, expected in cases:
        path = write(f"{d}/bad.yml", text)
        r = subprocess.run([*TOOL, "serve", "--simulate", "--listen", "127.0.0.1:0", "--web-config", path],
                           capture_output=True, text=True, timeout=20)
        assert (r.returncode != 0 and expected in r.stderr and "bad.yml" in r.stderr), \
            f"refused, saying '{expected}': {r.stderr.strip()[:160]}"


def test_tls_and_passwords(pki):
    d = pki
    hash_ = crypt.crypt("s3cret", crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=2 ** 10))
    config = write(f"{d}/web.yml", f"tls_server_config:\n  cert_file: server.pem\n  key_file: server.key\n"
                                   f"basic_auth_users:\n  alice: '{hash_}'\n")
    context = ssl.create_default_context(cafile=f"{d}/ca.pem")
    with Service(TOOL, "--simulate", "--interval", "0.5", "--web-config", config) as s:
        assert s.base.startswith("https://"), "the service says it serves https"
        for path in ("/metrics", "/", "/api/v1/latest", "/api/v1/history", "/no-such-page"):
            status, headers, _ = fetch(s, path, context)
            assert (status == 401 and headers.get("WWW-Authenticate", "").startswith("Basic ")), \
                f"{path} without a password: 401 with WWW-Authenticate"
        status, _, first = fetch(s, "/metrics", context, "alice:s3cret")
        assert status == 200, "/metrics with the password: 200"
        for path in ("/", "/api/v1/latest", "/api/v1/history?seconds=60"):
            assert fetch(s, path, context, "alice:s3cret")[0] == 200, f"{path} with the password: 200"
        wrong = fetch(s, "/metrics", context, "alice:guess")
        nobody = fetch(s, "/metrics", context, "mallory:s3cret")
        assert wrong[0] == 401 and nobody[0] == 401, "a wrong password and an unknown user: 401"
        # Both cost a bcrypt hash, as the right password did the first time.
        assert (wrong[2] > first * 0.3 and nobody[2] > first * 0.3), \
            (f"in about the same time ({wrong[2] * 1000:.0f} and {nobody[2] * 1000:.0f} ms; "
             f"the right one {first * 1000:.0f} ms)")
        if shutil.which("curl"):
            def curl(*args):
                r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--cacert", f"{d}/ca.pem",
                                    *args, s.base + "/metrics"], capture_output=True, text=True, timeout=20)
                return r.stdout
            assert (curl("-u", "alice:s3cret") == "200" and curl() == "401" and curl("-u", "alice:x") == "401"), \
                "curl: 200 with the password, 401 without it or with a wrong one"
        try:
            urllib.request.urlopen(s.base.replace("https", "http") + "/metrics", timeout=5).read()
            plain = True
        except (urllib.error.URLError, OSError, ConnectionError):
            plain = False
        assert not plain, "plain HTTP on the TLS port gets nothing"
        if PROMETHEUS:
            scraped_over_tls(d, s)
        else:
            print("skipped: prometheus is not installed")


def scraped_over_tls(d, s):
    """The real Prometheus scrapes it over TLS with basic authentication."""
    target = s.base.removeprefix("https://")
    write(f"{d}/password", "s3cret\n")
    write(f"{d}/prometheus.yml",
          f"global:\n  scrape_interval: 1s\nscrape_configs:\n  - job_name: bme680\n    scheme: https\n"
          f"    tls_config:\n      ca_file: {d}/ca.pem\n    basic_auth:\n      username: alice\n"
          f"      password_file: {d}/password\n    static_configs:\n      - targets: ['{target}']\n")
    port = free_port()
    prom = subprocess.Popen([PROMETHEUS, "--config.file", f"{d}/prometheus.yml", "--storage.tsdb.path",
                             f"{d}/data", "--web.listen-address", f"127.0.0.1:{port}"],
                            stdout=subprocess.DEVNULL, stderr=open(f"{d}/prometheus.log", "w"))
    try:
        deadline = time.monotonic() + 90
        got = None
        while time.monotonic() < deadline and prom.poll() is None:
            url = f"http://127.0.0.1:{port}/api/v1/query?" + urllib.parse.urlencode(
                {"query": 'bme680_temperature_celsius{sensor="default"}'})
            try:
                import json
                with urllib.request.urlopen(url, timeout=5) as r:
                    result = json.load(r)["data"]["result"]
                if result:
                    got = float(result[0]["value"][1])
                    break
            except OSError:
                pass
            time.sleep(0.5)
        assert got == 26.67, f"Prometheus scraped it over TLS with the password ({got})"
    finally:
        stop_process(prom, timeout=20)


def test_client_certificates(pki):
    d = pki
    config = write(f"{d}/mtls.yml", "tls_server_config:\n  cert_file: server.pem\n  key_file: server.key\n"
                                    "  client_ca_file: ca.pem\n  client_auth_type: RequireAndVerifyClientCert\n")
    with Service(TOOL, "--simulate", "--web-config", config) as s:
        bare = ssl.create_default_context(cafile=f"{d}/ca.pem")
        try:
            fetch(s, "/metrics", bare)
            without = True
        except (urllib.error.URLError, OSError, ConnectionError, ssl.SSLError):
            without = False
        assert not without, "without a client certificate: no answer"
        mine = ssl.create_default_context(cafile=f"{d}/ca.pem")
        mine.load_cert_chain(f"{d}/client.pem", f"{d}/client.key")
        assert fetch(s, "/metrics", mine)[0] == 200, "with one the CA signed: 200"


def test_reloaded(pki):
    d = pki
    """SIGHUP reads the file again: a new password takes effect; a broken
    file is refused and the service keeps running as it was."""
    if "qemu" in os.path.basename(TOOL[0]):
        print("skipped: a reload re-executes the tool, which qemu-user cannot without binfmt")
        return
    import queue
    import signal
    import threading

    def users(password):
        hash_ = crypt.crypt(password, crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=2 ** 5))
        return f"basic_auth_users:\n  alice: '{hash_}'\n"
    config = write(f"{d}/reload.yml", users("one"))
    port = free_port()
    with Service(TOOL, "--simulate", "--listen", f"127.0.0.1:{port}", "--web-config", config) as s:
        lines = queue.Queue()
        threading.Thread(target=lambda: [lines.put(line) for line in s.proc.stderr], daemon=True).start()

        def after_sighup(what):
            s.proc.send_signal(signal.SIGHUP)
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline:
                try:
                    line = lines.get(timeout=0.5)
                except queue.Empty:
                    continue
                if what in line:
                    return line
            return None
        assert fetch(s, "/metrics", None, "alice:one")[0] == 200, "before the reload: the first password"
        write(config, users("two"))
        assert after_sighup("serving") is not None, "SIGHUP restarts it"
        s.wait_for("the reloaded service", lambda: fetch(s, "/metrics", None, "alice:two")[0] == 200)
        assert fetch(s, "/metrics", None, "alice:one")[0] == 401, "after it: the new password only"
        write(config, "basic_auth_users:\n  alice: plaintext\n")
        said = after_sighup("keeps running")
        assert said is not None and s.proc.poll() is None, f"a broken file is refused on SIGHUP: {said!r}"
        assert fetch(s, "/metrics", None, "alice:two")[0] == 200, "and the service serves as it was"


def test_reload_checks_what_start_would_load(pki, tmp_path):
    """A SIGHUP after the certificate was replaced by junk, or by one whose
    key does not match, is refused with the reason and the service serves on
    with what it had; a good pair again is taken. TLS 1.2 offers only AEAD
    suites with forward secrecy; bcrypt costs beyond 4 to 31 are refused."""
    if "qemu" in os.path.basename(TOOL[0]):
        print("skipped: a reload re-executes the tool, which qemu-user cannot without binfmt")
        return
    import queue
    import signal
    import threading
    d = str(tmp_path)
    for name in ("server.pem", "server.key", "client.pem", "client.key", "ca.pem"):
        shutil.copy(f"{pki}/{name}", f"{d}/{name}")
        os.chmod(f"{d}/{name}", 0o600)
    config = write(f"{d}/web.yml", "tls_server_config:\n  cert_file: server.pem\n  key_file: server.key\n")
    context = ssl.create_default_context(cafile=f"{d}/ca.pem")
    port = free_port()
    with Service(TOOL, "--simulate", "--interval", "0.5", "--listen", f"127.0.0.1:{port}",
                 "--web-config", config) as s:
        lines = queue.Queue()
        threading.Thread(target=lambda: [lines.put(line) for line in s.proc.stderr], daemon=True).start()

        def after_sighup(what):
            said = []
            s.proc.send_signal(signal.SIGHUP)
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline:
                try:
                    line = lines.get(timeout=0.5)
                except queue.Empty:
                    continue
                said.append(line)
                if what in line:
                    return "".join(said)
            return None
        assert fetch(s, "/metrics", context)[0] == 200
        good = open(f"{d}/server.pem").read()
        for broken, why, reason in ((f"{d}/server.pem", "junk\n", "certificate"),
                                    (f"{d}/server.pem", open(f"{d}/client.pem").read(), "does not match")):
            write(broken, why)
            said = after_sighup("keeps running")
            assert said is not None and reason in said, f"refused with the reason ({reason}): {said!r}"
            assert s.proc.poll() is None, "the service keeps running"
            assert fetch(s, "/metrics", context)[0] == 200, "and serves as it was"
        write(f"{d}/server.pem", good)
        assert after_sighup("serving") is not None, "a good pair again is taken"
        s.wait_for("the reloaded service", lambda: fetch(s, "/metrics", context)[0] == 200)
        # TLS 1.2: only ECDHE/DHE with an AEAD; a CBC or RSA key-exchange suite gets no handshake.
        for suite, offered in (("ECDHE-RSA-AES128-GCM-SHA256", True), ("AES128-SHA", False),
                               ("ECDHE-RSA-AES128-SHA", False), ("AES128-GCM-SHA256", False)):
            c = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            c.load_verify_locations(f"{d}/ca.pem")
            c.maximum_version = ssl.TLSVersion.TLSv1_2
            c.set_ciphers(suite)
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=5) as raw:
                    with c.wrap_socket(raw, server_hostname="127.0.0.1"):
                        took = True
            except (ssl.SSLError, OSError):
                took = False
            assert took == offered, f"TLS 1.2 {suite}: {'offered' if offered else 'refused'}"
    for cost, refused in ((3, True), (32, True), (4, False), (13, False)):
        # crypt makes costs from 4 to 31 only: the cost digits are written over.
        hash_ = crypt.crypt("pw", crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=2 ** 4))
        hash_ = hash_[:4] + f"{cost:02d}" + hash_[6:]
        bad = write(f"{d}/cost.yml", f"basic_auth_users:\n  alice: '{hash_}'\n")
        r = subprocess.run([*TOOL, "serve", "--simulate", "--listen", "127.0.0.1:0", "--web-config", bad,
                            "--check-config"], capture_output=True, text=True, timeout=60)
        assert (r.returncode != 0) == refused, f"bcrypt cost {cost}: {r.returncode} {r.stderr!r}"
        if refused:
            assert "outside 4 to 31" in r.stderr, r.stderr
