#!/usr/bin/python3
"""The history across restarts: `bme680 serve --history` killed with SIGKILL
at 50 random moments loses at most the sample in flight, the file stays
whole, and /api/v1/history continues where it was; a record torn by a power
cut is dropped, never the file; a SIGHUP restart keeps the history.
Run by pytest: --tool names the command that runs the tool."""

import os
import random
import signal
import struct
import subprocess
import sys
import tempfile
import time
import zlib

sys.path.insert(0, os.path.dirname(__file__))
from service import TOOL, Service, free_port  # noqa: E402

RECORD = 40
HEADER = 40
MAGIC = b"BME680HS"


def records(path):
    """The times of the whole records of a history file that pass their
    checksum, after its header, and the size of the records' part."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:len(MAGIC)] == MAGIC, f"{path} starts with the history header"
    data = data[HEADER:]
    good = []
    for i in range(len(data) // RECORD):
        r = data[i * RECORD:(i + 1) * RECORD]
        if struct.unpack_from("<I", r, 36)[0] == zlib.crc32(r[:36]):
            good.append(struct.unpack_from("<q", r, 0)[0])
    return good, len(data)


def _answers(s):
    try:
        return history_times(s)
    except OSError:
        return None


def history_times(s):
    return s.json("/api/v1/history?seconds=3600")["sensors"]["default"]["time"]


def test_history_survives_kills_power_cuts_and_restarts(tmp_path):
    random.seed(680)
    d = str(tmp_path)
    pattern = os.path.join(d, "{sensor}.history")
    path = pattern.replace("{sensor}", "default")
    args = ("--simulate", "--interval", "0.1", "--history", pattern)
    before = 0
    lost = []
    for kill in range(50):
        s = Service(TOOL, *args)
        try:
            s.wait_for("a sample", lambda: s.json("/api/v1/latest")["sensors"][0]["sample"], timeout=30)
            time.sleep(random.uniform(0.02, 0.3))
        finally:
            s.proc.send_signal(signal.SIGKILL)
            s.proc.wait(timeout=10)
            s.proc.stderr.close()
        times, size = records(path)
        # Whole records only (a write of one record is never split by a kill),
        # each passing its checksum, and none of the earlier ones gone.
        if size % RECORD != 0 or len(times) * RECORD != size or len(times) <= before:
            lost.append((kill, before, len(times), size))
        before = len(times)
    assert not lost, f"50 kills: every record kept, the file whole ({lost[:3]}, {before} records)"

    # A fixed port: a SIGHUP restart listens where it did.
    with Service(TOOL, *args, "--listen", f"127.0.0.1:{free_port()}") as s:
        s.wait_for("a sample", lambda: s.json("/api/v1/latest")["sensors"][0]["sample"], timeout=30)
        served = history_times(s)
        assert len(served) > before, f"/api/v1/history continues from the file ({len(served)} > {before})"
        # SIGHUP restarts in place and keeps it (not under qemu-user, which
        # cannot re-execute itself).
        if "qemu" not in os.path.basename(TOOL[0]):
            s.proc.send_signal(signal.SIGHUP)
            again = s.wait_for("the restarted service", lambda: _answers(s), timeout=30)
            assert (len(again) >= len(served)), \
                f"a SIGHUP restart keeps the history ({len(again)} >= {len(served)})"

    # Power lost in the middle of a record: the torn end is cut off.
    with open(path, "ab") as f:
        f.write(b"\x00" * 17)
    with Service(TOOL, *args) as s:
        s.wait_for("a sample", lambda: s.json("/api/v1/latest")["sensors"][0]["sample"], timeout=30)
        times = history_times(s)
    _, size = records(path)
    assert size % RECORD == 0 and len(times) > before, f"a torn record is dropped, not the file ({size} bytes)"

    # Several sensors need {sensor} in the name.
    r = subprocess.run([*TOOL, "serve", "--sensor", "a=sim", "--sensor", "b=sim", "--history", os.path.join(d, "one")],
                       capture_output=True, text=True, timeout=60)
    assert (r.returncode == 64 and "{sensor}" in r.stderr), \
        f"one file for two sensors is refused ({r.stderr.strip()})"
