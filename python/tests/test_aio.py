"""The asyncio interface: the event loop keeps ticking during real-time
measurements of two sensors, samples come at their period, a cancelled
measurement returns at once and leaves nothing behind it, and the loop's
own executor is never the sensor's."""

import asyncio
import os
import subprocess
import sys
import time

import bme680
from interpreter import PYTHON


def test_the_loop_ticks_while_two_sensors_measure():
    async def main():
        ticks = 0

        async def tick():
            nonlocal ticks
            while True:
                ticks += 1
                await asyncio.sleep(0.01)

        ticker = asyncio.create_task(tick())
        with bme680.Sensor.simulated(real_time=True) as a, bme680.Sensor.simulated(real_time=True) as b:
            settings = bme680.Settings(heater_ms=300)

            async def collect(sensor):
                return [m async for m in sensor.asamples(interval=0.1, count=2, settings=settings)]

            started = time.monotonic()
            first, second = await asyncio.gather(collect(a), collect(b))
            took = time.monotonic() - started
        ticker.cancel()
        return first, second, took, ticks

    first, second, took, ticks = asyncio.run(main())
    assert len(first) == len(second) == 2 and first[0].temperature_c == 26.67
    assert took >= 0.6 and ticks >= took / 0.01 * 0.5, f"{ticks} ticks in {took:.2f} s"


def test_cancelling_returns_at_once():
    async def main():
        with bme680.Sensor.simulated(real_time=True) as sensor:
            task = asyncio.create_task(sensor.ameasure(bme680.Settings(heater_ms=4000)))
            await asyncio.sleep(0.05)
            started = time.monotonic()
            task.cancel()
            try:
                await task
            except asyncio.CancelledError:
                return time.monotonic() - started
        return None

    took = asyncio.run(main())
    assert took is not None and took < 0.5


def test_the_loops_executor_stays_free_under_fifty_loggers():
    async def main():
        loop = asyncio.get_running_loop()
        async with bme680.Sensor.simulated(real_time=True) as sensor:
            settings = bme680.Settings(heater_ms=100)

            async def log():
                async for _ in sensor.asamples(interval=0, settings=settings):
                    pass

            loggers = [asyncio.create_task(log()) for _ in range(50)]
            await asyncio.sleep(0.3)
            started = time.monotonic()
            await asyncio.to_thread(lambda: None)
            to_thread = time.monotonic() - started
            started = time.monotonic()
            await loop.getaddrinfo("localhost", 80)
            lookup = time.monotonic() - started
            for task in loggers:
                task.cancel()
            await asyncio.gather(*loggers, return_exceptions=True)
        return to_thread, lookup

    to_thread, lookup = asyncio.run(main())
    assert to_thread < 0.5 and lookup < 0.5, f"to_thread waited {to_thread:.2f} s, getaddrinfo {lookup:.2f} s"


def test_a_cancellation_storm_leaves_nothing_queued():
    async def main():
        async with bme680.Sensor.simulated(real_time=True) as sensor:
            slow = bme680.Settings(heater_ms=1000)
            for _ in range(1000):
                task = asyncio.create_task(sensor.ameasure(slow))
                await asyncio.sleep(0)
                task.cancel()
            tasks = [asyncio.create_task(sensor.ameasure(slow)) for _ in range(50)]
            await asyncio.sleep(0.05)
            for task in tasks:
                task.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)
            started = time.monotonic()
            m = await sensor.ameasure(bme680.Settings(heater_ms=20))
            return m, time.monotonic() - started

    m, took = asyncio.run(main())
    # At most the rest of the one conversion the chip had under way, then its own.
    assert m.temperature_c == 26.67 and took < 1.5, f"the next measurement waited {took:.2f} s"


def test_asyncio_run_returns_at_once_when_its_tasks_are_cancelled():
    code = """
import asyncio, time, bme680
async def main():
    sensor = bme680.Sensor.simulated(real_time=True)
    for _ in range(10):
        asyncio.create_task(sensor.ameasure(bme680.Settings(heater_ms=1000)))
    await asyncio.sleep(0.2)
    return time.monotonic()
ended = asyncio.run(main())
print(round(time.monotonic() - ended, 3))
"""
    started = time.monotonic()
    r = subprocess.run([*PYTHON, "-c", code], capture_output=True, text=True, timeout=60,
                       env=dict(os.environ))
    whole = time.monotonic() - started
    assert r.returncode == 0, r.stderr
    assert float(r.stdout) < 0.1, f"asyncio.run took {r.stdout.strip()} s after main returned"
    assert whole < 5, f"the process took {whole:.1f} s to end"


def test_async_with_closes_and_a_closed_sensor_refuses_at_once():
    async def main():
        async with bme680.Sensor.simulated() as sensor:
            assert (await sensor.ameasure()).pressure_hpa == 1011.79
        assert sensor.closed
        try:
            await sensor.ameasure()
        except bme680.ClosedError:
            return True
        return False

    assert asyncio.run(main())
