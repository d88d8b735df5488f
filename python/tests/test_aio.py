"""The asyncio interface: the event loop keeps ticking during real-time
measurements of two sensors, samples come at their period, and a
cancelled measurement returns at once."""

import asyncio
import time

import bme680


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
