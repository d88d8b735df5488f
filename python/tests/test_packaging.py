"""The module as pip users get it, offline: a plain venv installs it from
the source with --no-build-isolation, a wheel built from the source installs
into another, and so does the sdist; each imports, measures and knows its
own metadata. Slow (it builds the native part): the python.packaging test."""

import os
import pathlib
import subprocess
import sys
import tarfile

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
CHECK = ("import bme680, importlib.metadata as md; m = bme680.Sensor.simulated().measure(); "
         "print(md.version('bme680'), md.metadata('bme680')['License'], m.pressure_hpa, bme680.__file__)")

pytestmark = pytest.mark.skipif(os.environ.get("BME680_PACKAGING") != "1", reason="the python.packaging test")


def run(*args, cwd=None):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PYTHON", "PIP_"))}
    env.update(PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
    r = subprocess.run([str(a) for a in args], capture_output=True, text=True, timeout=1200, env=env, cwd=cwd)
    assert r.returncode == 0, f"{args}: {r.stdout[-3000:]}{r.stderr[-3000:]}"
    return r.stdout


def venv(path):
    run("/usr/bin/python3", "-m", "venv", path)
    return path / "bin" / "python"


def check(python, where):
    version, licence, hpa, module = run(python, "-c", CHECK, cwd="/").split()
    assert (version, licence, hpa) == ("1.0.0", "MIT", "1011.79")
    assert module.startswith(str(where)), module


def test_pip_installs_the_source_and_a_wheel_built_from_it(tmp_path):
    source = venv(tmp_path / "source")
    run(source, "-m", "pip", "install", "--no-build-isolation", ROOT)
    check(source, tmp_path / "source")
    run(source, "-m", "pip", "wheel", "--no-build-isolation", "--no-deps", "-w", tmp_path / "dist", ROOT)
    wheel, = (tmp_path / "dist").glob("bme680-1.0.0-cp3*.whl")
    built = venv(tmp_path / "wheel")
    run(built, "-m", "pip", "install", wheel)
    check(built, tmp_path / "wheel")


def test_the_sdist_builds_and_installs(tmp_path):
    sys.path.insert(0, str(ROOT / "python"))
    import build_backend
    sdist = tmp_path / build_backend.build_sdist(str(tmp_path))
    with tarfile.open(sdist) as tar:
        names = tar.getnames()
    assert "bme680-1.0.0/CMakeLists.txt" in names and "bme680-1.0.0/PKG-INFO" in names
    assert not any("/node_modules/" in n or "/build/" in n for n in names)
    python = venv(tmp_path / "sdist")
    run(python, "-m", "pip", "install", "--no-build-isolation", sdist)
    check(python, tmp_path / "sdist")
