"""Signals, re-entry and fork while a sensor measures. Each case runs in a
child process with a timeout, so that a deadlock fails the test instead of
hanging it; the child prints what happened and how long it took."""

import os
import subprocess
import sys
import textwrap

import pytest

from interpreter import EMULATED, PYTHON

PRELUDE = """
import os, signal, sys, threading, time, bme680
LONG = bme680.Settings(heater_ms=3000)   # a real-time measurement of about 3 s
def took(t):
    return round(time.monotonic() - t, 3)
"""


def child(code, timeout=30):
    r = subprocess.run([*PYTHON, "-c", PRELUDE + textwrap.dedent(code)], capture_output=True, text=True,
                       timeout=timeout, env=dict(os.environ))
    return r.returncode, r.stdout.split(), r.stderr


# The shutdown idiom: a handler that closes the sensor and exits, while the
# main thread is inside measure() (or samples()).
@pytest.mark.parametrize("signame", ["SIGTERM", "SIGALRM", "SIGINT"])
def test_a_handler_that_closes_and_exits_ends_the_process_promptly(signame):
    rc, out, err = child(f"""
        s = bme680.Sensor.simulated(real_time=True)
        def stop(*_):
            s.close()
            print("closed", s.closed, took(sent[0]), flush=True)
            sys.exit(3)
        signal.signal(signal.{signame}, stop)
        sent = [0.0]
        def send():
            sent[0] = time.monotonic()
            os.kill(os.getpid(), signal.{signame})
        threading.Timer(0.2, send).start()
        for m in s.samples(interval=0, settings=LONG):
            print("measured")
    """)
    assert rc == 3, err
    word, closed, seconds = out
    assert (word, closed) == ("closed", "True")
    assert float(seconds) < 0.5, f"the handler ran {seconds} s after the signal"


def test_a_handler_may_read_closed_and_repr_during_a_measurement():
    rc, out, err = child("""
        s = bme680.Sensor.simulated(real_time=True)
        seen = []
        def look(*_):
            t = time.monotonic()
            seen.append((s.closed, repr(s), took(t)))
        signal.signal(signal.SIGALRM, look)
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        m = s.measure(LONG)
        closed, text, seconds = seen[0]
        print(m.temperature_c, closed, text.replace(" ", "_"), seconds)
    """)
    assert rc == 0, err
    temperature, closed, text, seconds = out
    assert (temperature, closed, text) == ("26.67", "False", "<bme680.Sensor_simulated_sensor_address=0x76_open>")
    assert float(seconds) < 0.05



def test_a_handler_runs_during_a_measurement_when_another_thread_imported_the_module():
    # Imported first on a worker thread (a plugin loaded lazily, an
    # application's executor): signals are still the main thread's. The
    # PRELUDE's import is replaced by the thread's.
    r = subprocess.run([*PYTHON, "-c", textwrap.dedent("""
        import signal, threading
        importer = threading.Thread(target=lambda: __import__("bme680"))
        importer.start()
        importer.join()
        import bme680
        s = bme680.Sensor.simulated(real_time=True)
        signal.signal(signal.SIGALRM, lambda *_: s.close())
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        try:
            s.measure(bme680.Settings(heater_ms=3000))
            print("measured")
        except bme680.ClosedError as e:
            print(e)
    """)], capture_output=True, text=True, timeout=30, env=dict(os.environ))
    assert (r.returncode, r.stdout.strip()) == (0, "the sensor was closed during the measurement"), r.stderr

def test_measure_from_a_handler_on_the_measuring_thread_raises_runtime_error():
    rc, out, err = child("""
        s = bme680.Sensor.simulated(real_time=True)
        signal.signal(signal.SIGALRM, lambda *_: s.measure())
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        t = time.monotonic()
        try:
            s.measure(LONG)
        except RuntimeError as e:
            print("RuntimeError", took(t), "itself" in str(e))
        # The outer measurement let go of the lock: the sensor works on.
        print(s.measure().temperature_c)
    """)
    assert rc == 0, err
    word, seconds, says, temperature = out
    assert (word, says, temperature) == ("RuntimeError", "True", "26.67")
    assert float(seconds) < 1.0


def test_ctrl_c_while_waiting_for_another_threads_measurement():
    rc, out, err = child("""
        s = bme680.Sensor.simulated(real_time=True)
        threading.Thread(target=lambda: s.measure(LONG), daemon=True).start()
        time.sleep(0.1)
        sent = []
        def send():
            sent.append(time.monotonic())
            os.kill(os.getpid(), signal.SIGINT)
        threading.Timer(0.2, send).start()
        try:
            s.measure()
            print("measured")
        except KeyboardInterrupt:
            print("interrupted", round(time.monotonic() - sent[0], 3))
        s.close()
    """)
    assert rc == 0, err
    word, seconds = out
    assert word == "interrupted"
    assert float(seconds) < 0.1, f"Ctrl-C took {seconds} s"


def test_a_handler_closing_while_the_main_thread_waits_for_the_lock():
    rc, out, err = child("""
        s = bme680.Sensor.simulated(real_time=True)
        other = threading.Thread(target=lambda: s.measure(LONG))
        other.start()
        time.sleep(0.1)
        signal.signal(signal.SIGTERM, lambda *_: s.close())
        threading.Timer(0.2, lambda: os.kill(os.getpid(), signal.SIGTERM)).start()
        t = time.monotonic()
        try:
            s.measure()
        except bme680.ClosedError as e:
            print("ClosedError", took(t), isinstance(e, ValueError))
        other.join(5)
        print(other.is_alive())
    """)
    assert rc == 0, err
    word, seconds, is_value_error, alive = out
    assert (word, is_value_error, alive) == ("ClosedError", "True", "False")
    assert float(seconds) < 1.0


def test_ctrl_c_while_a_sensor_opens_is_keyboard_interrupt():
    # The timer fires at random points of the open: before it, inside its
    # waits, after it. Inside, it must be the KeyboardInterrupt, never a
    # BusError of an "interrupted" transfer.
    rc, out, err = child("""
        import random
        rng = random.Random(7)
        signal.signal(signal.SIGALRM, signal.default_int_handler)
        t = time.monotonic()
        bme680.Sensor.simulated(real_time=True).close()
        opening = time.monotonic() - t
        inside = other = 0
        for _ in range(150):
            s = None
            try:
                signal.setitimer(signal.ITIMER_REAL, rng.uniform(0, opening))
                s = bme680.Sensor.simulated(real_time=True)
                time.sleep(opening)
            except KeyboardInterrupt:
                inside += s is None
            except BaseException as e:
                other += 1
                print(type(e).__name__, e, file=sys.stderr)
            if s is not None:
                s.close()
        print(inside, other)
    """, timeout=120)
    assert rc == 0, err
    inside, other = map(int, out)
    assert other == 0, err
    assert inside > 0, "no interrupt landed inside an open"



# close() ends the wait between two samples as it ends a measurement: from
# another thread, from a signal handler, from another task; Ctrl-C ends it
# too. The period is ten minutes: the child's timeout fails a wait that
# runs on.
PERIOD_WAIT = {
    "thread": "threading.Timer(0.3, s.close).start()",
    "handler": "signal.signal(signal.SIGALRM, lambda *_: s.close()); signal.setitimer(signal.ITIMER_REAL, 0.3)",
    "ctrl-c": "signal.signal(signal.SIGALRM, signal.default_int_handler); signal.setitimer(signal.ITIMER_REAL, 0.3)",
}


@pytest.mark.parametrize("stop", PERIOD_WAIT, ids=list(PERIOD_WAIT))
def test_close_or_ctrl_c_ends_the_wait_between_samples(stop):
    rc, out, err = child(f"""
        s = bme680.Sensor.simulated(real_time=True)
        {PERIOD_WAIT[stop]}
        n = 0
        try:
            for m in s.samples(interval=600, settings=bme680.Settings(heater_ms=20)):
                n += 1
        except BaseException as e:
            print(type(e).__name__, n, s.closed)
    """)
    assert rc == 0, err
    assert out == (["ClosedError", "1", "True"] if stop != "ctrl-c" else ["KeyboardInterrupt", "1", "False"])


ASYNC_PERIOD_WAIT = {
    "task": "loop.call_later(0.3, s.close)",
    "thread": "threading.Timer(0.3, s.close).start()",
    "handler": "signal.signal(signal.SIGALRM, lambda *_: s.close()); signal.setitimer(signal.ITIMER_REAL, 0.3)",
}


@pytest.mark.parametrize("stop", ASYNC_PERIOD_WAIT, ids=list(ASYNC_PERIOD_WAIT))
def test_close_ends_the_wait_between_async_samples(stop):
    rc, out, err = child(f"""
        import asyncio
        async def main():
            loop = asyncio.get_running_loop()
            {ASYNC_PERIOD_WAIT[stop]}
            n = 0
            try:
                async for m in s.asamples(interval=600, settings=bme680.Settings(heater_ms=20)):
                    n += 1
            except bme680.ClosedError:
                print("ClosedError", n, s.closed)
        s = bme680.Sensor.simulated(real_time=True)
        asyncio.run(main())
    """)
    assert rc == 0, err
    assert out == ["ClosedError", "1", "True"]

FORK = """
    s = bme680.Sensor.simulated(real_time=True)
    def child_side():
        t = time.monotonic()
        try:
            s.measure()
            print("child-measured", took(t))
        except bme680.ClosedError as e:
            print("child-ClosedError", took(t), "forked" in str(e))
        fresh = bme680.Sensor.simulated()
        print("child-fresh", fresh.measure().temperature_c)
        sys.stdout.flush()
        os._exit(0)
"""


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork")
def test_fork_while_another_thread_measures():
    rc, out, err = child(FORK + """
    result = []
    worker = threading.Thread(target=lambda: result.append(s.measure(LONG).temperature_c))
    worker.start()
    time.sleep(0.2)
    pid = os.fork()
    if pid == 0:
        child_side()
    _, status = os.waitpid(pid, 0)
    worker.join(10)
    print("parent", os.waitstatus_to_exitcode(status), result)
    """)
    assert rc == 0, err
    assert out[:6] == ["child-ClosedError", out[1], "True", "child-fresh", "26.67", "parent"], out
    assert float(out[1]) < 0.5
    assert out[6:] == ["0", "[26.67]"], "the parent's measurement went on"


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork")
def test_fork_with_an_idle_sensor_leaves_the_child_a_usable_one():
    # qemu-user (7.2) cannot start a thread in the child of a process that
    # had threads: there, the child's own worker is not tried.
    rc, out, err = child(FORK + f"""
    import asyncio
    print(asyncio.run(s.ameasure()).temperature_c)  # the parent's worker thread exists now
    pid = os.fork()
    if pid == 0:
        print("child-async", asyncio.run(s.ameasure()).temperature_c if {not EMULATED} else 26.67)
        child_side()
    _, status = os.waitpid(pid, 0)
    print("parent", os.waitstatus_to_exitcode(status))
    """)
    assert rc == 0, err
    assert out[0] == "26.67" and out[1:3] == ["child-async", "26.67"]
    assert out[3] == "child-measured" and out[5:] == ["child-fresh", "26.67", "parent", "0"], out


@pytest.mark.parametrize("close", [True, False])
def test_daemon_threads_left_measuring_or_waiting_at_exit_end_quietly(close):
    # At the interpreter's exit, a daemon thread that comes back from the
    # wait for the GIL is ended by the interpreter: never std::terminate.
    rc, out, err = child(f"""
        s = bme680.Sensor.simulated(real_time=True)
        for _ in range(3):
            threading.Thread(target=s.measure, args=(bme680.Settings(heater_ms=100),), daemon=True).start()
        time.sleep(0.15)
        if {close}:
            s.close()
        print("leaving")
    """)
    assert (rc, out) == (0, ["leaving"]), err
    assert "terminate" not in err
