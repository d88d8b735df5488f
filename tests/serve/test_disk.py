#!/usr/bin/python3
"""The history file against its disk and its neighbours: a full disk
(a 64 KiB tmpfs, as root) costs no record that was written whole, before or
after a restart; a file that is not a history is refused and left exactly
as it was; a second service on the same history or state is refused and
told which process holds them; a history write that takes seconds holds up
neither /metrics nor /api/v1/latest nor the sampling, and holds up the
stop by a second at most.
Run by pytest: --tool names the command that runs the tool."""

import os
import shutil
import stat
import struct
import subprocess
import sys
import time
import zlib

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from service import TOOL, Service, value  # noqa: E402

RECORD = 40
HEADER = 40
MAGIC = b"BME680HS"


def history(path):
    """(times of the records that pass their checksum, bytes after the
    header) of a history file."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:len(MAGIC)] == MAGIC, f"{path} starts with the history header"
    body = data[HEADER:]
    times = []
    for i in range(len(body) // RECORD):
        r = body[i * RECORD:(i + 1) * RECORD]
        if struct.unpack_from("<I", r, 36)[0] == zlib.crc32(r[:36]):
            times.append(struct.unpack_from("<q", r, 0)[0])
    return times, len(body)


def samples(s):
    return value(s.metrics(), "bme680_samples_total", sensor="default") or 0


def served(s):
    return s.json("/api/v1/history?seconds=3600")["sensors"]["default"]["time"]


def serve(*args, timeout=30):
    return subprocess.run([*TOOL, "serve", "--simulate", "--listen", "127.0.0.1:0", *args], capture_output=True,
                          text=True, timeout=timeout)


@pytest.mark.parametrize("name,content", [
    ("notes.txt", "".join(f"line {i}: a note of the user's, nothing to do with sensors\n" for i in range(60))),
    ("log.jsonl", "".join('{"time":"2026-01-01T00:%02d:00Z","temperature_c":21.5}\n' % i for i in range(60))),
])
def test_a_file_that_is_not_a_history_is_refused_and_left_as_it_was(tmp_path, name, content):
    path = tmp_path / name
    path.write_text(content)
    os.chmod(path, 0o644)
    before = path.read_bytes()
    r = serve("--history", str(path))
    assert r.returncode == 74, f"exit 74 ({r.returncode}: {r.stderr.strip()[-300:]})"
    assert str(path) in r.stderr and "is not a history file" in r.stderr, r.stderr
    assert path.read_bytes() == before, "its bytes unchanged"
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o644, "its mode unchanged"
    assert sorted(os.listdir(tmp_path)) == [name], "nothing made beside it"


def test_a_second_service_on_the_same_files_is_refused_naming_the_first(tmp_path):
    h = str(tmp_path / "{sensor}.history")
    state = str(tmp_path / "{sensor}.state")
    with Service(TOOL, "--simulate", "--interval", "0.3", "--history", h, "--state", state) as first:
        pid = first.proc.pid
        for what, args in (("history", ["--history", h, "--state", str(tmp_path / "other.state")]),
                           ("state file", ["--history", str(tmp_path / "other.history"), "--state", state])):
            r = serve(*args)
            assert r.returncode == 74 and f"the {what}" in r.stderr and f"PID {pid}" in r.stderr, \
                f"the second on the {what} is refused, naming PID {pid} ({r.returncode}: {r.stderr.strip()[-300:]})"
        assert first.proc.poll() is None and samples(first) > 0, "the first goes on"
    # Once the first has stopped, the files are free.
    with Service(TOOL, "--simulate", "--interval", "0.3", "--history", h, "--state", state) as again:
        again.wait_for("a sample", lambda: samples(again) > 0)


def test_a_full_disk_costs_no_record_written_whole(tmp_path):
    if os.geteuid() != 0:
        pytest.skip("mounting a small tmpfs takes root")
    mnt = tmp_path / "disk"
    mnt.mkdir()
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k,mode=0700", "tmpfs", str(mnt)], capture_output=True,
                       text=True)
    if r.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {r.stderr.strip()}")
    try:
        path = str(mnt / "default.history")
        args = ("--simulate", "--interval", "0.1", "--no-gas", "--history", path)
        with Service(TOOL, *args) as s:
            s.wait_for("a few samples", lambda: samples(s) >= 10)
            assert os.path.getsize(path) > HEADER
            # The disk fills up: whatever room is left goes to another file.
            fd = os.open(mnt / "filler", os.O_WRONLY | os.O_CREAT, 0o600)
            try:
                while True:
                    os.write(fd, b"\xff" * 512)
            except OSError:
                pass
            finally:
                os.close(fd)
            # The file takes what is left of its last page, then stops
            # growing while the sampling goes on.
            seen = []

            def stalled():
                now = (time.monotonic(), os.path.getsize(path), samples(s))
                seen.append(now)
                old = [x for x in seen if x[0] <= now[0] - 2.5]
                return bool(old) and old[-1][1] == now[1] and now[2] >= old[-1][2] + 15

            s.wait_for("the disk full and the sampling going on", stalled, timeout=40)
            # /metrics says so: failed appends, and samples waiting for the file.
            s.wait_for("the failures counted", lambda: (value(
                s.metrics(), "bme680_history_write_failures_total", sensor="default") or 0) >= 1, timeout=15)
            assert value(s.metrics(), "bme680_history_pending_samples", sensor="default") > 0
            taken = samples(s)
            times, size = history(path)
            assert size % RECORD == 0 and len(times) * RECORD == size, \
                f"a write cut short is cut back to the last whole record ({size} bytes)"
            os.unlink(mnt / "filler")
            # Room again: the samples that waited go in, after the back-off.
            s.wait_for("the waiting samples written", lambda: len(history(path)[0]) >= taken, timeout=30)
            before = samples(s)
            served_before = len(served(s))
            code, _ = s.stop()
            assert code == 0
        stderr = "".join(s.log)
        assert stderr.count("No space left on device") == 1, f"the full disk told once ({stderr})"
        times, size = history(path)
        assert len(times) * RECORD == size and len(times) >= before, \
            f"every sample in the file, whole ({len(times)} of {before}, {size} bytes)"
        assert times == sorted(times) and len(set(times)) == len(times), "in order, none twice"
        gaps = [b - a for a, b in zip(times, times[1:])]
        assert max(gaps) < 1000, f"no sample lost to the full disk (largest gap {max(gaps)} ms)"
        # Started again: every record read back.
        with Service(TOOL, *args) as s:
            again = served(s)
            assert len(again) >= len(times) and len(again) >= served_before, \
                f"after the restart every record is served ({len(again)} of {len(times)}, {served_before} before)"
    finally:
        subprocess.run(["umount", str(mnt)], check=False)


SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

/* Every write to a file whose name ends in .history takes 3 s. */
static int slow(int fd) {
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n < 8) return 0;
    target[n] = 0;
    return strcmp(target + n - 8, ".history") == 0;
}
ssize_t write(int fd, const void *buf, size_t count) {
    static ssize_t (*real)(int, const void *, size_t);
    if (!real) real = (ssize_t (*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
    if (slow(fd)) sleep(3);
    return real(fd, buf, count);
}
ssize_t pwrite(int fd, const void *buf, size_t count, off_t at) {
    static ssize_t (*real)(int, const void *, size_t, off_t);
    if (!real) real = (ssize_t (*)(int, const void *, size_t, off_t))dlsym(RTLD_NEXT, "pwrite");
    if (slow(fd)) sleep(3);
    return real(fd, buf, count, at);
}
ssize_t pwrite64(int fd, const void *buf, size_t count, off_t at) {
    static ssize_t (*real)(int, const void *, size_t, off_t);
    if (!real) real = (ssize_t (*)(int, const void *, size_t, off_t))dlsym(RTLD_NEXT, "pwrite64");
    if (slow(fd)) sleep(3);
    return real(fd, buf, count, at);
}
"""


def test_a_slow_disk_holds_up_neither_scrapes_nor_sampling(tmp_path):
    if "qemu" in os.path.basename(TOOL[0]):
        pytest.skip("a shim for this machine's C library cannot go into an emulated program")
    cc = shutil.which("cc")
    if not cc:
        pytest.skip("no C compiler for the slow-write shim")
    shim = tmp_path / "slow_write.so"
    src = tmp_path / "slow_write.c"
    src.write_text(SHIM)
    subprocess.run([cc, "-shared", "-fPIC", "-O1", "-o", str(shim), str(src), "-ldl"], check=True)
    path = str(tmp_path / "default.history")
    os.environ["LD_PRELOAD"] = str(shim)
    os.environ["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
    try:
        s = Service(TOOL, "--simulate", "--interval", "0.1", "--no-gas", "--history", path)
    finally:
        del os.environ["LD_PRELOAD"]
    with s:
        s.wait_for("a sample", lambda: samples(s) > 0)
        start = samples(s)
        slowest = 0.0
        end = time.monotonic() + 7
        while time.monotonic() < end:
            for p in ("/metrics", "/api/v1/latest"):
                t = time.monotonic()
                status, _, _ = s.get(p)
                slowest = max(slowest, time.monotonic() - t)
                assert status == 200, p
            time.sleep(0.1)
        taken = samples(s) - start
        print(f"disk stall: slowest of /metrics and /api/v1/latest {1000 * slowest:.1f} ms with every history "
              f"write taking 3 s")
        # Each write takes 3 s: a scrape that waited for one would take as long.
        assert slowest < 1.0, f"scrapes answered while the disk stalls (slowest {slowest:.2f} s)"
        assert taken >= 40, f"sampling goes on while the disk stalls ({taken} samples in 7 s)"
        code, took = s.stop(timeout=15)
        assert code == 0 and took < 2.5, f"the stop waits for a stalled disk a second at most ({took:.1f} s)"
    times, size = history(path)
    assert len(times) * RECORD == size and times == sorted(times) and len(times) > start, \
        f"what the slow disk took is whole and in order ({len(times)} records, {size} bytes)"
