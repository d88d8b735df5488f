"""The fleet tests take the service tests' options (--tool)."""

import importlib.util
import os

_spec = importlib.util.spec_from_file_location(
    "serve_conftest", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "serve", "conftest.py"))
_serve = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_serve)
pytest_addoption = _serve.pytest_addoption
pytest_configure = _serve.pytest_configure
