"""The command that runs this Python in a child process: sys.executable, or
on a cross build the emulator and the interpreter (BME680_PYTHON_COMMAND,
words split as a shell does), as an ARM program cannot be run directly."""

import os
import shlex
import sys

EMULATED = bool(os.environ.get("BME680_PYTHON_COMMAND"))
PYTHON = shlex.split(os.environ["BME680_PYTHON_COMMAND"]) if EMULATED else [sys.executable]
