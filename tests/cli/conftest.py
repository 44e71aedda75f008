"""The vorel program and the generated fixtures, from the environment ctest sets."""
import os
import subprocess

import pytest


def _env(name):
    value = os.environ.get(name)
    if not value:
        pytest.skip(f"{name} is not set (ctest sets it)", allow_module_level=True)
    return value


@pytest.fixture(scope="session")
def vorel():
    return _env("VOREL_CLI")


@pytest.fixture(scope="session")
def models():
    return os.path.join(_env("VOREL_FIXTURES_DIR"), "models")


@pytest.fixture(scope="session")
def run(vorel):
    """run(*args, input=None) -> CompletedProcess with text stdout and stderr."""
    def call(*args, input=None, **kwargs):
        return subprocess.run([vorel, *args], input=input, capture_output=True, timeout=300, **kwargs)
    return call
