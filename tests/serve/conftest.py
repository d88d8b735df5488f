"""What every process-level test of the service shares: the command that
runs the tool under test (an emulator first, for armhf), given as
--tool WORD|WORD|..., and the folder of certificates the TLS tests use."""

import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
import service  # noqa: E402


def pytest_addoption(parser):
    parser.addoption("--tool", required=True, help="the command that runs bme680, its words separated by |")


def pytest_configure(config):
    service.TOOL[:] = [word for word in config.getoption("--tool").split("|") if word]
    # The default state and history of this run's own: the files are locked,
    # and runs in parallel would otherwise refuse each other's services.
    os.environ["XDG_STATE_HOME"] = tempfile.mkdtemp(prefix="bme680-state-")


def pytest_unconfigure(config):
    shutil.rmtree(os.environ.get("XDG_STATE_HOME", ""), ignore_errors=True)
