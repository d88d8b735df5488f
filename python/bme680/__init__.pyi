import builtins
import dataclasses
import datetime
from typing import AsyncIterator, Callable, Dict, Iterator, Optional, Tuple, TypedDict, Union

from . import _bme680

__all__ = ["Sensor", "Settings", "Measurement", "MeasurementDict", "SensorInfo", "AirQuality", "Error",
           "NoDeviceError", "WrongChipError", "BusError", "NoNewDataError", "PermissionError"]
__version__: str

class Error(Exception): ...

class NoDeviceError(Error, OSError):
    def __init__(self, errno: int, message: str) -> None: ...

class WrongChipError(Error):
    chip_id: int
    def __init__(self, message: str, chip_id: int) -> None: ...

class BusError(Error, OSError):
    def __init__(self, errno: int, message: str) -> None: ...

class NoNewDataError(Error): ...

class PermissionError(Error, builtins.PermissionError):
    def __init__(self, errno: int, message: str) -> None: ...

@dataclasses.dataclass(frozen=True, kw_only=True)
class Settings:
    temperature_oversampling: int = 2
    pressure_oversampling: int = 4
    humidity_oversampling: int = 1
    filter: int = 3
    gas: bool = True
    heater_target_c: int = 320
    heater_ms: int = 150
    ambient_c: float = 25.0
    def __post_init__(self) -> None: ...
    def _fields(self) -> Tuple[int, int, int, int, bool, int, int, float]: ...

class MeasurementDict(TypedDict):
    time: str
    temperature_c: Optional[float]
    pressure_hpa: Optional[float]
    humidity_pct: Optional[float]
    gas_ohm: Optional[int]
    gas_valid: bool
    heat_stable: bool
    dew_point_c: Optional[float]
    air_quality_index: Optional[int]
    air_quality_status: Optional[str]

@dataclasses.dataclass(kw_only=True)
class Measurement:
    time: datetime.datetime
    temperature_c: Optional[float] = None
    pressure_hpa: Optional[float] = None
    humidity_pct: Optional[float] = None
    gas_ohm: Optional[float] = None
    gas_valid: bool = False
    heat_stable: bool = False
    heater_target_c: Optional[int] = None
    heater_ms: Optional[int] = None
    air_quality_index: Optional[float] = None
    air_quality_status: Optional[str] = None
    @property
    def pressure_pa(self) -> Optional[float]: ...
    @property
    def dew_point_c(self) -> Optional[float]: ...
    def as_dict(self) -> MeasurementDict: ...
    def _fields(self) -> Dict[str, object]: ...
    @classmethod
    def _from_native(cls, fields: Dict[str, object]) -> "Measurement": ...

class SensorInfo(TypedDict):
    chip_id: int
    bus: str
    address: Optional[int]
    calibration: Dict[str, int]

class Sensor:
    def __init__(self, native: _bme680.Sensor) -> None: ...
    @classmethod
    def i2c(cls, bus: Union[int, str] = 1, address: Union[int, str] = "auto") -> "Sensor": ...
    @classmethod
    def spi(cls, path: str = "/dev/spidev0.0", mode: int = 0, speed_hz: int = 1_000_000) -> "Sensor": ...
    @classmethod
    def simulated(cls, real_time: bool = False, fault: str = "none") -> "Sensor": ...
    def measure(self, settings: Optional[Settings] = None) -> Measurement: ...
    def samples(self, interval: float = 10.0, count: Optional[int] = None, settings: Optional[Settings] = None, *,
                clock: Callable[[], float] = ..., sleep: Callable[[float], None] = ...) -> Iterator[Measurement]: ...
    async def ameasure(self, settings: Optional[Settings] = None) -> Measurement: ...
    def asamples(self, interval: float = 10.0, count: Optional[int] = None,
                 settings: Optional[Settings] = None) -> AsyncIterator[Measurement]: ...
    def info(self) -> SensorInfo: ...
    @property
    def closed(self) -> bool: ...
    def close(self) -> None: ...
    def __enter__(self) -> "Sensor": ...
    def __exit__(self, *exc: object) -> None: ...

class AirQuality:
    def __init__(self, sensor: Sensor, *, settings: Optional[Settings] = None, state: Optional[str] = None) -> None: ...
    def update(self, measurement: Measurement) -> Optional[float]: ...
    @property
    def index(self) -> Optional[float]: ...
    @property
    def status(self) -> Optional[str]: ...
    @property
    def band(self) -> Optional[str]: ...
    @property
    def baseline_ohm(self) -> Optional[float]: ...
    def save(self) -> None: ...
