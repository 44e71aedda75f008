"""Paths of the generated fixtures and the build tree's vorel program, from the environment ctest sets."""
import json
import os
import subprocess

import pytest


def _env_path(name):
    value = os.environ.get(name)
    if not value:
        pytest.skip(f"{name} is not set (ctest sets it)", allow_module_level=True)
    return value


@pytest.fixture(scope="session")
def fixtures_dir():
    return _env_path("VOREL_FIXTURES_DIR")


@pytest.fixture(scope="session")
def model_path(fixtures_dir):
    return lambda name: os.path.join(fixtures_dir, "models", name)


@pytest.fixture(scope="session")
def cli_vectors():
    """Vectors of the build tree's `vorel embed` for texts: the C interface's own answer."""
    cli = _env_path("VOREL_CLI")

    def run(model_dir, texts):
        out = subprocess.run([cli, "embed", "--model-dir", model_dir, *texts], check=True, capture_output=True,
                             text=True).stdout
        return [json.loads(line) for line in out.splitlines()]
    return run
