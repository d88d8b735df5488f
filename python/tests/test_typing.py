"""The types: a user script passes mypy --strict against the package, the
package's own code passes it, and stubtest finds the native part's stubs
true to the built module."""

import os
import pathlib
import subprocess
import sys

import pytest

import bme680
from interpreter import EMULATED, PYTHON

HERE = pathlib.Path(__file__).parent
PACKAGE = pathlib.Path(bme680.__file__).parent

pytest.importorskip("mypy")
pytestmark = pytest.mark.skipif(EMULATED, reason="mypy runs on the build machine (its compiled parts are not ARM's)")


def mypy(*args):
    env = dict(os.environ, MYPY_CACHE_DIR=os.devnull)
    return subprocess.run([*PYTHON, "-m", *args], capture_output=True, text=True, timeout=300, env=env,
                          cwd=PACKAGE.parent)


def test_a_user_script_passes_mypy_strict():
    r = mypy("mypy", "--strict", str(HERE / "typed_user.py"))
    assert r.returncode == 0, r.stdout + r.stderr


def test_the_package_passes_mypy_strict():
    r = mypy("mypy", "--strict", "--follow-imports=silent", str(PACKAGE / "__init__.py"), str(PACKAGE / "_errors.py"))
    assert r.returncode == 0, r.stdout + r.stderr


def test_stubtest_finds_the_stubs_true_to_the_module():
    r = mypy("mypy.stubtest", "bme680._bme680", "--allowlist", str(HERE / "stubtest-allowlist.txt"))
    assert r.returncode == 0, r.stdout + r.stderr


def test_the_readme_examples_type_check_against_the_stubs(tmp_path):
    # As a user's editor checks them: unannotated scripts, every body checked.
    import test_readme
    files = []
    for i, code in enumerate(test_readme.EXAMPLES):
        files.append(tmp_path / f"example_{i}.py")
        files[-1].write_text(code)
    r = mypy("mypy", "--check-untyped-defs", "--ignore-missing-imports", "--warn-return-any", "--strict-equality",
             *map(str, files))
    assert r.returncode == 0, r.stdout + r.stderr
