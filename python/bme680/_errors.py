"""The exceptions of the bme680 module."""

import builtins


class Error(Exception):
    """Base class of every error the sensor raises."""


class NoDeviceError(Error, OSError):
    """The bus does not exist, or nothing answers at the address; ``errno``
    is the failed open's (ENOENT for a missing bus device, ENODEV or ENXIO
    for no answer)."""

    def __init__(self, errno: int, message: str) -> None:
        OSError.__init__(self, errno, message)


class WrongChipError(Error):
    """Something answers, but its identification byte is not a BME680's (0x61).

    ``chip_id`` is the byte that was read."""

    def __init__(self, message: str, chip_id: int) -> None:
        super().__init__(message)
        self.chip_id = chip_id

    def __reduce__(self) -> "tuple[type, tuple[str, int]]":
        # Made again with both (pickle, copy, a multiprocessing worker's error).
        return type(self), (self.args[0], self.chip_id)


class BusError(Error, OSError):
    """A transfer on the bus failed; ``errno`` says why."""

    def __init__(self, errno: int, message: str) -> None:
        OSError.__init__(self, errno, message)


class NoNewDataError(Error):
    """The sensor finished no measurement in time; worth retrying."""


class PermissionError(Error, builtins.PermissionError):  # noqa: A001 (a bme680.Error and the built-in one)
    """The bus device may not be opened: be in the i2c or spi group."""

    def __init__(self, errno: int, message: str) -> None:
        builtins.PermissionError.__init__(self, errno, message)


class ClosedError(Error, ValueError):
    """The sensor is closed (or was closed during the operation), as an
    operation on a closed file is a ValueError."""
