"""A user script that mypy --strict checks against the stubs (test_typing.py); not a test itself."""
import asyncio
import pathlib
import bme680

def main() -> None:
    with bme680.Sensor.simulated(temp_offset_c=1.5, sea_level_hpa=1013.25) as sensor:
        m = sensor.measure(bme680.Settings(filter=7))
        t: float | None = m.temperature_c
        a: float | None = m.altitude_m
        d = m.as_dict()
        g: int | None = d["gas_ohm"]
        aq = bme680.AirQuality(sensor, state=pathlib.Path("/tmp/room.state"))
        bme680.AirQuality(sensor, state=b"/tmp/caf\xe9.state")  # a path as bytes, as os.listdir(b"...") gives it
        m = aq.update(m)
        i: float | None = m.air_quality_index
        info = sensor.info()
        chip: int = info["chip_id"]
        sensor.sea_level_hpa = None
        offset: float = sensor.temp_offset_c
        print(t, a, g, i, chip, offset, {m}, repr(sensor))
    try:
        sensor.measure()
    except bme680.ClosedError as e:
        v: ValueError = e
        print(v)
    try:
        bme680.Sensor.i2c(bus=99)
        bme680.Sensor.i2c(bus=b"/dev/i2c-9")
        bme680.Sensor.spi(b"/dev/spidev9.0")
    except bme680.NoDeviceError as e:
        n: int = e.errno
        print(n)

async def amain() -> None:
    async with bme680.Sensor.simulated() as s:
        async for m in s.asamples(1.0, count=2):
            print(m.pressure_hpa)
        print((await s.ameasure()).humidity_pct)

if __name__ == "__main__":
    main()
    asyncio.run(amain())
