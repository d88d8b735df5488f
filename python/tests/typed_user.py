"""A user script that mypy --strict checks against the stubs (test_typing.py); not a test itself."""
import asyncio
import bme680

def main() -> None:
    with bme680.Sensor.simulated() as sensor:
        m = sensor.measure(bme680.Settings(filter=7))
        t: float | None = m.temperature_c
        d = m.as_dict()
        g: int | None = d["gas_ohm"]
        aq = bme680.AirQuality(sensor)
        i = aq.update(m)
        info = sensor.info()
        chip: int = info["chip_id"]
        print(t, g, i, chip)
    try:
        bme680.Sensor.i2c(bus=99)
    except bme680.NoDeviceError as e:
        n: int = e.errno
        print(n)

async def amain() -> None:
    with bme680.Sensor.simulated() as s:
        async for m in s.asamples(1.0, count=2):
            print(m.pressure_hpa)
        print((await s.ameasure()).humidity_pct)

if __name__ == "__main__":
    main()
    asyncio.run(amain())
