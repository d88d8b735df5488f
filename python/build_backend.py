"""A PEP 517 build backend for the bme680 module that needs nothing beyond
Python's standard library and the project's own CMake: the wheel holds the
package's Python files and the native part that CMake builds; the sdist
holds what CMake configures from. The metadata comes from pyproject.toml
and the version from CMakeLists.txt, as the .deb's does (python/METADATA.in)."""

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
import tomllib
import zipfile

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


def _build_native():
    build = ROOT / "build" / f"python-{_tag()}"
    configure = ["cmake", "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                 "-DBME680_BUILD_TESTS=OFF", f"-DBME680_HOST_PYTHON={sys.executable}"]
    if not (build / "CMakeCache.txt").exists() and subprocess.run(["ninja", "--version"],
                                                                  capture_output=True).returncode == 0:
        configure += ["-G", "Ninja"]
    subprocess.run(configure, check=True, stdout=sys.stderr)
    subprocess.run(["cmake", "--build", str(build), "--target", "bme680_python", "-j", str(os.cpu_count() or 2)],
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


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    native = _build_native()
    files = {f"bme680/{p.name}": p.read_bytes() for p in sorted(PACKAGE.iterdir())
             if p.suffix in (".py", ".pyi") or p.name == "py.typed"}
    files[f"bme680/{native.name}"] = native.read_bytes()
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
