"""One sensor shared by threads: measurements take turns, and close() or a
with block's end in one thread while another measures never crashes."""

import random
import threading
import time

import pytest

import bme680

QUICK = bme680.Settings(heater_ms=20)


def test_two_threads_take_turns():
    with bme680.Sensor.simulated(real_time=True) as sensor:
        sensor.measure(QUICK)
        started = time.monotonic()
        for _ in range(4):
            sensor.measure(QUICK)
        serial = time.monotonic() - started
        threads = [threading.Thread(target=lambda: [sensor.measure(QUICK) for _ in range(2)]) for _ in range(2)]
        started = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        shared = time.monotonic() - started
    assert shared > 0.8 * serial, f"two threads took {shared:.3f} s, one took {serial:.3f} s"


def test_close_ends_a_waiting_measurement():
    sensor = bme680.Sensor.simulated(real_time=True)
    outcome = []

    def measure():
        try:
            sensor.measure(bme680.Settings(heater_ms=4000))
            outcome.append("finished")
        except ValueError as e:
            outcome.append(str(e))

    t = threading.Thread(target=measure)
    t.start()
    time.sleep(0.05)
    started = time.monotonic()
    sensor.close()
    t.join(5)
    assert time.monotonic() - started < 1.0 and not t.is_alive()
    assert outcome == ["the sensor was closed during the measurement"]
    assert sensor.closed
    with pytest.raises(ValueError, match="closed"):
        sensor.measure()
    sensor.close()  # twice is harmless


@pytest.mark.parametrize("seed", range(25))
def test_closing_while_others_measure_never_crashes(seed):
    rng = random.Random(seed)
    sensor = bme680.Sensor.simulated(real_time=True)
    errors = []

    def measure():
        for _ in range(3):
            try:
                sensor.measure(bme680.Settings(heater_ms=rng.randint(1, 30)))
                sensor.info()
            except ValueError as e:
                assert "closed" in str(e)
            except Exception as e:  # noqa: BLE001 (anything else is the failure)
                errors.append(e)

    def leave_with_block():
        with sensor:
            time.sleep(rng.uniform(0, 0.05))

    threads = [threading.Thread(target=measure) for _ in range(3)] + [threading.Thread(target=leave_with_block)]
    rng.shuffle(threads)
    for t in threads:
        t.start()
    time.sleep(rng.uniform(0, 0.05))
    sensor.close()
    for t in threads:
        t.join(10)
    assert not errors and not any(t.is_alive() for t in threads)
