"""The module as pip users get it, offline: a plain venv installs it from
a checkout with --no-build-isolation (normally and editable), a wheel built
from it installs into another, and so does the sdist; each imports,
measures and knows its own metadata, and nothing is written into the
checkout. The backend's refusals name what is missing; its parallelism
follows the memory. Slow (it builds the native part): the python.packaging
test; the backend's own logic runs in python.pytest too."""

import os
import pathlib
import shutil
import subprocess
import sys
import tarfile

import pytest

from interpreter import PYTHON

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "python"))
import build_backend  # noqa: E402

CHECK = ("import bme680, importlib.metadata as md; m = bme680.Sensor.simulated().measure(); "
         "print(md.version('bme680'), md.metadata('bme680')['License'], m.pressure_hpa, bme680.__file__)")

packaging = pytest.mark.skipif(os.environ.get("BME680_PACKAGING") != "1", reason="the python.packaging test")


def run(*args, cwd=None, env=None, check=True):
    environ = {k: v for k, v in os.environ.items() if not k.startswith(("PYTHON", "PIP_"))}
    environ.update(PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1", PYTHONDONTWRITEBYTECODE="1", **(env or {}))
    r = subprocess.run([str(a) for a in args], capture_output=True, text=True, timeout=1200, env=environ, cwd=cwd)
    if check:
        assert r.returncode == 0, f"{args}: {r.stdout[-3000:]}{r.stderr[-3000:]}"
    return r


def venv(path):
    run("/usr/bin/python3", "-m", "venv", path)
    return path / "bin" / "python"


def check(python, where, cwd="/"):
    version, licence, hpa, module = run(python, "-c", CHECK, cwd=cwd).stdout.split()
    assert (version, licence, hpa) == ("1.0.0", "MIT", "1011.79")
    assert module.startswith(str(where)), module


def checkout(tmp_path):
    """A copy of the source as a fresh checkout has it (no build folders)."""
    tree = tmp_path / "checkout"
    shutil.copytree(ROOT, tree, ignore=shutil.ignore_patterns("build", "node_modules", "__pycache__", ".git"))
    return tree


def files_of(tree):
    return sorted(str(p.relative_to(tree)) for p in tree.rglob("*"))


@packaging
def test_pip_installs_a_checkout_normally_editable_and_as_a_wheel_writing_nothing_into_it(tmp_path):
    tree = checkout(tmp_path)
    before = files_of(tree)
    cache = {"XDG_CACHE_HOME": str(tmp_path / "cache")}
    source = venv(tmp_path / "source")
    run(source, "-m", "pip", "install", "--no-build-isolation", tree, env=cache)
    check(source, tmp_path / "source")
    run(source, "-m", "pip", "wheel", "--no-build-isolation", "--no-deps", "-w", tmp_path / "dist", tree, env=cache)
    editable = venv(tmp_path / "editable")
    run(editable, "-m", "pip", "install", "--no-build-isolation", "-e", tree, env=cache)
    assert files_of(tree) == before, "the builds wrote into the checkout"
    check(editable, tree / "python" / "bme680")
    # From the folder the checkout is in, named as the project is: its
    # folder is no package of Python's, and must not hide the checkout's.
    named = tmp_path / "home" / "bme680"
    shutil.copytree(tree, named, ignore=shutil.ignore_patterns("python"))
    check(editable, tree / "python" / "bme680", cwd=named.parent)
    # Editable: an edit of the package's Python shows at the next import.
    init = tree / "python" / "bme680" / "__init__.py"
    init.write_text(init.read_text() + "\nEDITED = 'yes'\n")
    assert run(editable, "-c", "import bme680; print(bme680.EDITED)", cwd="/").stdout.split() == ["yes"]
    wheel, = (tmp_path / "dist").glob("bme680-1.0.0-cp3*.whl")
    built = venv(tmp_path / "wheel")
    run(built, "-m", "pip", "install", wheel)
    check(built, tmp_path / "wheel")
    # Uninstalled, each venv is as it was made.
    made = files_of(venv(tmp_path / "bare").parent.parent)
    for python in (source, editable, built):
        run(python, "-m", "pip", "uninstall", "-y", "bme680")
        home = python.parent.parent
        assert files_of(home) == made, f"{home.name} keeps files"


def test_the_editable_finder_is_not_hidden_by_a_folder_named_bme680(tmp_path):
    # A checkout cloned as ~/bme680, Python started in ~: that folder is a
    # namespace package to Python's own finder, which came first.
    built = [n for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p
             for n in pathlib.Path(p).glob("bme680/_bme680*.so")]
    if not built:
        pytest.skip("no built native part on PYTHONPATH")
    native = built[0].resolve()
    site = tmp_path / "site"
    (site / "__editable___bme680_native").mkdir(parents=True)
    (site / "__editable___bme680_native" / native.name).symlink_to(native)
    (site / "__editable___bme680_finder.py").write_text(
        build_backend.EDITABLE_FINDER.format(source=str(ROOT / "python" / "bme680")))
    (tmp_path / "bme680").mkdir()
    code = (f"import sys; sys.path.append({str(site)!r}); import __editable___bme680_finder, bme680; "
            "print(bme680.Sensor.simulated().measure().temperature_c, bme680.__file__)")
    environ = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    r = subprocess.run([*PYTHON, "-c", code], capture_output=True, text=True, timeout=60, cwd=tmp_path, env=environ)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["26.67", str(ROOT / "python" / "bme680" / "__init__.py")]


@packaging
def test_the_sdist_builds_and_installs(tmp_path):
    sdist = tmp_path / build_backend.build_sdist(str(tmp_path))
    with tarfile.open(sdist) as tar:
        names = tar.getnames()
    assert "bme680-1.0.0/CMakeLists.txt" in names and "bme680-1.0.0/PKG-INFO" in names
    assert not any("/node_modules/" in n or "/build/" in n for n in names)
    python = venv(tmp_path / "sdist")
    run(python, "-m", "pip", "install", "--no-build-isolation", sdist, env={"XDG_CACHE_HOME": str(tmp_path / "c")})
    check(python, tmp_path / "sdist")


def test_missing_python_headers_are_named_in_the_first_line(tmp_path):
    code = f"""
import sys, sysconfig
paths = sysconfig.get_paths
sysconfig.get_paths = lambda *a, **k: {{**paths(*a, **k), "include": {str(tmp_path)!r}}}
sys.path.insert(0, {str(ROOT / "python")!r})
import build_backend
try:
    build_backend.build_wheel({str(tmp_path)!r})
except RuntimeError as e:
    print(str(e).splitlines()[0])
"""
    first = run(*PYTHON, "-c", code, env={"XDG_CACHE_HOME": str(tmp_path)}).stdout
    assert first.startswith("Python.h is missing") and "-dev" in first, first
    assert not list(tmp_path.glob("bme680-build")), "it stopped before CMake"


def test_python_before_3_11_is_refused_with_the_reason():
    code = f"import sys; sys.modules['tomllib'] = None; sys.path.insert(0, {str(ROOT / 'python')!r}); import build_backend"
    r = run(*PYTHON, "-c", code, check=False)
    assert r.returncode != 0 and "needs Python 3.11 or later" in r.stderr, r.stderr
    assert 'requires-python = ">=3.11"' in (ROOT / "pyproject.toml").read_text()


@pytest.mark.parametrize("available_mb, cpus, asked, jobs, low", [
    (380, 4, None, 1, True),         # a Pi Zero 2 (512 MB): one compiler, in less memory
    (800, 4, None, 1, True),
    (1900, 4, None, 4, False),       # a Pi 4 with 2 GB
    (24000, 15, None, 15, False),    # as many as the cores
    (380, 4, "2", 2, True),          # asked for: as asked
    (None, 3, None, 3, False),       # no /proc/meminfo: the cores
])
def test_the_builds_parallelism_follows_the_memory_available(available_mb, cpus, asked, jobs, low):
    meminfo = "" if available_mb is None else f"MemTotal: 99999999 kB\nMemAvailable: {available_mb * 1024} kB\n"
    environ = {} if asked is None else {"CMAKE_BUILD_PARALLEL_LEVEL": asked}
    assert build_backend._parallelism(meminfo, cpus, environ) == (jobs, low)


def test_the_build_folder_is_outside_the_source(tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path))
    folder = build_backend._build_folder()
    assert folder.is_relative_to(tmp_path) and not folder.is_relative_to(ROOT)
