"""The BME680 environmental sensor: temperature, pressure, humidity and the
resistance of its heated gas-sensing layer, over Linux I2C or SPI, or a
simulated sensor that needs no hardware.

    import bme680
    with bme680.Sensor.i2c(bus=1) as sensor:
        m = sensor.measure()
        print(m.temperature_c, m.humidity_pct, m.pressure_hpa, m.gas_ohm)

Errors are bme680.Error: NoDeviceError, WrongChipError (with the byte read),
BusError (an OSError with its errno), NoNewDataError, and PermissionError
(also the built-in one) when the bus device may not be opened.

bme680.AirQuality(sensor, state=PATH) turns the gas readings into an index
(100 is this sensor's clean air, higher is worse) with a status that says how
far to trust it, and keeps its learned baseline in the state file.
"""

import time as _time

from ._bme680 import AirQuality, Measurement, Sensor, Settings
from ._errors import BusError, Error, NoDeviceError, NoNewDataError, PermissionError, WrongChipError

__all__ = ["Sensor", "Settings", "Measurement", "AirQuality", "Error", "NoDeviceError", "WrongChipError", "BusError",
           "NoNewDataError", "PermissionError"]
__version__ = "1.0.0"


def _samples(self, interval=10.0, count=None, settings=None, *, clock=_time.monotonic, sleep=_time.sleep):
    """Yields measurements at a fixed period: each one starts `interval`
    seconds after the previous start, without drift; one that took longer
    is followed at once. `count` None yields until the caller stops.
    `clock` and `sleep` can be replaced (tests use a simulated clock)."""
    if not interval >= 0:
        raise ValueError(f"interval is {interval!r}, not 0 or more seconds")
    if count is not None and count < 0:
        raise ValueError(f"count is {count!r}, not 0 or more")
    start = clock()
    n = 0
    while count is None or n < count:
        if n > 0:
            start = max(start + interval, clock())
            wait = start - clock()
            if wait > 0:
                sleep(wait)
        yield self.measure(settings)
        n += 1


Sensor.samples = _samples
