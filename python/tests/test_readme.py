"""The README's Python examples, taken from the README as they are written
and run one by one: the recipes cannot rot. Each runs in a child process in
which the sensors on I2C and SPI are the simulated one, sampling has no
period and stops after three samples, and a state file goes to a temporary
folder; nothing else of the example changes."""

import os
import pathlib
import re
import subprocess
import sys

import pytest

import bme680
from interpreter import PYTHON

PACKAGE = str(pathlib.Path(bme680.__file__).resolve().parents[1])
README = pathlib.Path(__file__).resolve().parents[2] / "README.md"

HARNESS = """
import os as _os, bme680
def _simulated(*args, temp_offset_c=0.0, sea_level_hpa=None, **kw):
    return bme680.Sensor.simulated(temp_offset_c=temp_offset_c, sea_level_hpa=sea_level_hpa)
bme680.Sensor.i2c = staticmethod(_simulated)
bme680.Sensor.spi = staticmethod(_simulated)
_samples, _asamples = bme680.Sensor.samples, bme680.Sensor.asamples
bme680.Sensor.samples = lambda self, interval=10.0, count=None, settings=None, **kw: _samples(
    self, 0, 3 if count is None else min(count, 3), settings, **kw)
bme680.Sensor.asamples = lambda self, interval=10.0, count=None, settings=None: _asamples(
    self, 0, 3 if count is None else min(count, 3), settings)
_open = bme680.AirQuality.__init__
def _aq(self, sensor, *, state=None, **kw):
    if state is not None:
        state = _os.path.join(_os.environ["EXAMPLE_DIR"], _os.path.basename(state))
    _open(self, sensor, state=state, **kw)
bme680.AirQuality.__init__ = _aq
del bme680  # the example imports what it uses
"""


def examples():
    text = README.read_text()
    section = text[text.index("\n## Python\n"):]
    section = section[:section.index("\n## ", 1)]
    blocks = re.findall(r"(?:^(?: {4}.*)?\n)+", section, flags=re.M)
    found = []
    for block in blocks:
        lines = [line[4:] for line in block.splitlines()]
        code = "\n".join(lines).strip("\n") + "\n"
        if code.startswith(("import ", "from ")):
            found.append(code)
    return found


EXAMPLES = examples()


def test_the_readme_has_its_examples():
    assert len(EXAMPLES) >= 7, EXAMPLES
    assert any("import pandas" in e and "import dataclasses" in e for e in EXAMPLES)


@pytest.mark.parametrize("code", EXAMPLES, ids=[e.splitlines()[0] + f" #{i}" for i, e in enumerate(EXAMPLES)])
def test_a_readme_example_runs_as_written(code, tmp_path):
    if "import pandas" in code:
        pytest.importorskip("pandas")
    r = subprocess.run([*PYTHON, "-c", HARNESS + code], capture_output=True, text=True, timeout=120,
                       env=dict(os.environ, EXAMPLE_DIR=str(tmp_path), PYTHONPATH=PACKAGE), cwd=tmp_path)
    assert r.returncode == 0, code + r.stderr
    assert r.stdout.strip(), "the example printed nothing"
    assert "Warning" not in r.stderr or "does not exist yet" in r.stderr, r.stderr
