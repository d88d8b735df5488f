"""A PEP 517 and PEP 660 build backend for the bme680 module that needs
nothing beyond Python's standard library and the project's own CMake: the
wheel holds the package's Python files and the native part that CMake
builds; the editable wheel holds the native part and a finder that takes the
Python files from the checkout; the sdist holds what CMake configures from.
The metadata comes from pyproject.toml and the version from CMakeLists.txt,
as the .deb's does (python/METADATA.in). CMake builds in a cache folder
outside the source tree, as many compilers at once as the memory holds."""

import base64
import hashlib
import io
import os
import pathlib
import re
import subprocess
import sys
import sysconfig
import tarfile
import zipfile

try:
    import tomllib
except ModuleNotFoundError:  # Python 3.10 or older
    raise RuntimeError(f"bme680 needs Python 3.11 or later (as Debian 12 has); this is "
                       f"{sys.version.split()[0]}: use a python3.11 venv") from None

ROOT = pathlib.Path(__file__).resolve().parent.parent
PACKAGE = ROOT / "python" / "bme680"
# What the sdist carries: everything CMake configures from.
SDIST = ["CMakeLists.txt", "CMakePresets.json", "LICENSE", "README.md", "pyproject.toml", "app", "bench", "cmake",
         "docs", "firmware", "fuzz", "include", "packaging", "python", "scripts", "src", "tests", "web"]
SKIP = {"node_modules", "__pycache__", "build"}


def _version():
    return re.search(r"project\(bme680\s+VERSION\s+([0-9.]+)", (ROOT / "CMakeLists.txt").read_text()).group(1)


def _metadata():
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
    text = (ROOT / "python" / "METADATA.in").read_text()
    text = text.replace("@PROJECT_VERSION@", _version())
    text = text.replace("@SUMMARY@", project["description"]).replace("@REQUIRES_PYTHON@", project["requires-python"])
    classifiers = "".join(f"Classifier: {c}\n" for c in project["classifiers"])
    return text.replace("@CLASSIFIERS@\n", classifiers)


def _tag():
    impl = f"cp{sys.version_info.major}{sys.version_info.minor}"
    return f"{impl}-{impl}-{sysconfig.get_platform().replace('-', '_').replace('.', '_')}"


def _dist_info():
    return f"bme680-{_version()}.dist-info"


# What one compiler takes at most (the native part with pybind11, -O3: about
# 440 MB on x86-64), and what it takes with GCC's collector tuned to keep
# memory low (about 340 MB, twice the time): below LOW_MEMORY_MB free, one
# compiler at a time, tuned.
COMPILER_MB = 450
LOW_MEMORY_MB = 2 * COMPILER_MB


def _memory_available_mb(meminfo):
    found = re.search(r"^MemAvailable:\s+(\d+) kB", meminfo, re.M)
    return int(found.group(1)) // 1024 if found else None


def _parallelism(meminfo, cpus, environ):
    """The compilers to run at once and whether to tune them for low memory:
    CMAKE_BUILD_PARALLEL_LEVEL when set, else the cores that MemAvailable
    gives COMPILER_MB each (at least one)."""
    available = _memory_available_mb(meminfo)
    low = available is not None and available < LOW_MEMORY_MB
    asked = environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "")
    if asked.isdigit() and int(asked) > 0:
        return int(asked), low
    jobs = cpus if available is None else min(cpus, available // COMPILER_MB)
    return max(1, jobs), low


def _build_folder():
    """The build's folder, outside the source tree: in the user's cache, one for each checkout and Python."""
    cache = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    key = hashlib.sha256(str(ROOT).encode()).hexdigest()[:12]
    return pathlib.Path(cache) / "bme680-build" / f"{key}-{_tag()}"


def _check_python_headers():
    include = pathlib.Path(sysconfig.get_paths()["include"])
    if not (include / "Python.h").exists():
        version = f"{sys.version_info.major}.{sys.version_info.minor}"
        raise RuntimeError(f"Python.h is missing ({include / 'Python.h'}): the native part needs the headers of "
                           f"Python {version}; on Debian: sudo apt install python{version}-dev")


def _build_native():
    _check_python_headers()
    build = _build_folder()
    try:
        meminfo = pathlib.Path("/proc/meminfo").read_text()
    except OSError:
        meminfo = ""
    jobs, low_memory = _parallelism(meminfo, os.cpu_count() or 1, os.environ)
    configure = ["cmake", "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                 "-DBME680_BUILD_TESTS=OFF", "-DBME680_PYTHON_REQUIRED=ON",
                 f"-DBME680_PYTHON_LOW_MEMORY={'ON' if low_memory else 'OFF'}",
                 f"-DBME680_HOST_PYTHON={sys.executable}"]
    if not (build / "CMakeCache.txt").exists() and subprocess.run(["ninja", "--version"],
                                                                  capture_output=True).returncode == 0:
        configure += ["-G", "Ninja"]
    print(f"bme680: building in {build}, {jobs} compiler(s) at once"
          f"{' tuned for low memory' if low_memory else ''}", file=sys.stderr)
    subprocess.run(configure, check=True, stdout=sys.stderr)
    subprocess.run(["cmake", "--build", str(build), "--target", "bme680_python", "-j", str(jobs)],
                   check=True, stdout=sys.stderr)
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    native = build / "python" / "bme680" / f"_bme680{suffix}"
    if not native.exists():
        raise RuntimeError(f"the build made no {native.name} in {native.parent}")
    return native


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    target = pathlib.Path(metadata_directory) / _dist_info()
    target.mkdir(parents=True, exist_ok=True)
    (target / "METADATA").write_text(_metadata())
    return target.name


def _write_wheel(wheel_directory, files):
    info = _dist_info()
    files[f"{info}/METADATA"] = _metadata().encode()
    files[f"{info}/LICENSE"] = (ROOT / "LICENSE").read_bytes()
    files[f"{info}/WHEEL"] = (f"Wheel-Version: 1.0\nGenerator: bme680 build_backend\nRoot-Is-Purelib: false\n"
                              f"Tag: {_tag()}\n").encode()
    record = []
    for name, data in files.items():
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        record.append(f"{name},sha256={digest},{len(data)}")
    record.append(f"{info}/RECORD,,")
    files[f"{info}/RECORD"] = ("\n".join(record) + "\n").encode()
    name = f"bme680-{_version()}-{_tag()}.whl"
    with zipfile.ZipFile(pathlib.Path(wheel_directory) / name, "w", zipfile.ZIP_DEFLATED) as whl:
        for path, data in files.items():
            entry = zipfile.ZipInfo(path, date_time=(2026, 1, 1, 0, 0, 0))
            entry.external_attr = (0o755 if path.endswith(".so") else 0o644) << 16
            whl.writestr(entry, data, zipfile.ZIP_DEFLATED)
    return name


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    native = _build_native()
    files = {f"bme680/{p.name}": p.read_bytes() for p in sorted(PACKAGE.iterdir())
             if p.suffix in (".py", ".pyi") or p.name == "py.typed"}
    files[f"bme680/{native.name}"] = native.read_bytes()
    return _write_wheel(wheel_directory, files)


# The editable install: the native part, built once, beside a finder that
# makes `bme680` the checkout's python/bme680 with the native part's folder
# as a second place for its modules; the .pth starts the finder.
EDITABLE_FINDER = """\
import importlib.util
import os
import sys

SOURCE = {source!r}
NATIVE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "__editable___bme680_native")


class EditableFinder:
    \"\"\"bme680 from the checkout (an editable install), its native part from beside this file.\"\"\"

    @classmethod
    def find_spec(cls, fullname, path=None, target=None):
        if fullname != "bme680":
            return None
        return importlib.util.spec_from_file_location(
            "bme680", os.path.join(SOURCE, "__init__.py"), submodule_search_locations=[SOURCE, NATIVE])


# Before Python's own finder, to which a folder named bme680 in the current
# directory (a clone named as the project) is a namespace package that
# would hide the checkout's.
if not any(getattr(f, "__name__", "") == "EditableFinder" for f in sys.meta_path):
    sys.meta_path.insert(0, EditableFinder)
"""


def get_requires_for_build_editable(config_settings=None):
    return []


def prepare_metadata_for_build_editable(metadata_directory, config_settings=None):
    return prepare_metadata_for_build_wheel(metadata_directory, config_settings)


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    native = _build_native()
    return _write_wheel(wheel_directory, {
        f"__editable___bme680_native/{native.name}": native.read_bytes(),
        "__editable___bme680_finder.py": EDITABLE_FINDER.format(source=str(PACKAGE)).encode(),
        "__editable__.bme680.pth": b"import __editable___bme680_finder\n",
    })


def build_sdist(sdist_directory, config_settings=None):
    base = f"bme680-{_version()}"
    name = f"{base}.tar.gz"

    def keep(info):
        return None if any(part in SKIP for part in pathlib.Path(info.name).parts[1:]) else info

    with tarfile.open(pathlib.Path(sdist_directory) / name, "w:gz", format=tarfile.PAX_FORMAT) as tar:
        for entry in SDIST:
            tar.add(ROOT / entry, arcname=f"{base}/{entry}", filter=keep)
        pkg_info = _metadata().encode()
        member = tarfile.TarInfo(f"{base}/PKG-INFO")
        member.size = len(pkg_info)
        tar.addfile(member, io.BytesIO(pkg_info))
    return name
