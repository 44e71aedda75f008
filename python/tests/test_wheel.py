"""The self-contained wheel: built from the build tree, installed into a fresh virtual environment
and used there with no environment variable, no build tree and no system copy of the library."""
import json
import os
import shutil
import subprocess
import sys

import pytest

MAKE_WHEEL = os.path.join(os.path.dirname(__file__), "..", "make_wheel.sh")

PROBE = r"""
import json, sys, vorel
with vorel.TextEmbedding(sys.argv[1], num_threads=1) as model:
    vectors = model.embed(["first text", "second text"])
maps = open("/proc/self/maps").read().split()
runtime = sorted({field for field in maps if field.endswith("libonnxruntime.so.1")})
print(json.dumps({"package": vorel.__file__, "library": vorel.library_path(), "runtime": runtime,
                  "vectors": vectors.tolist()}))
"""


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    build = os.environ.get("VOREL_BUILD_DIR")
    if not build:
        pytest.skip("VOREL_BUILD_DIR is not set (ctest sets it)")
    work = tmp_path_factory.mktemp("wheel")
    made = subprocess.run([MAKE_WHEEL, build, str(work / "dist")], check=True, capture_output=True, text=True)
    wheel = made.stdout.split()[-1]
    assert os.path.basename(wheel).startswith("vorel-") and wheel.endswith("-py3-none-linux_x86_64.whl")
    # Only a copy of the wheel goes on: nothing else of the build is reachable from here.
    alone = work / "alone"
    alone.mkdir()
    shutil.copy(wheel, alone)
    venv = work / "venv"
    # Debian's numpy through the system site packages (no package index here).
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", "--without-pip", str(venv)],
                   check=True)
    python = str(venv / "bin" / "python")
    subprocess.run([python, "-m", "pip", "install", "--no-index", "--no-cache-dir", "--quiet",
                    str(alone / os.path.basename(wheel))], check=True, cwd=alone)
    env = {key: value for key, value in os.environ.items()
           if key not in ("VOREL_LIBRARY", "PYTHONPATH", "LD_LIBRARY_PATH", "VOREL_BUILD_DIR")}
    return python, str(venv), env, alone


def test_the_installed_wheel_embeds_with_its_own_libraries(installed, model_path, cli_vectors):
    python, venv, env, cwd = installed
    run = subprocess.run([python, "-c", PROBE, model_path("tiny-bert")], check=True, capture_output=True, text=True,
                         cwd=cwd, env=env)
    found = json.loads(run.stdout)
    package_dir = os.path.dirname(found["package"])
    assert package_dir.startswith(venv)
    assert found["library"] == os.path.join(package_dir, "libvorel.so.1")
    assert found["runtime"] == [os.path.join(package_dir, "libonnxruntime.so.1")]
    want = cli_vectors(model_path("tiny-bert"), ["first text", "second text"])
    assert all(abs(a - b) < 1e-5 for got, ref in zip(found["vectors"], want) for a, b in zip(got, ref))


def test_a_missing_runtime_is_named_in_the_loader_message(installed):
    python, venv, env, cwd = installed
    where = subprocess.run([python, "-c", "import importlib.util as u; print(u.find_spec('vorel').origin)"],
                           check=True, capture_output=True, text=True, cwd=cwd, env=env).stdout.strip()
    package_dir = os.path.dirname(where)
    runtime = os.path.join(package_dir, "libonnxruntime.so.1")
    os.rename(runtime, runtime + ".away")
    try:
        run = subprocess.run([python, "-c", "import vorel"], capture_output=True, text=True, cwd=cwd, env=env)
    finally:
        os.rename(runtime + ".away", runtime)
    assert run.returncode != 0
    message = run.stderr.strip().splitlines()[-1]
    assert os.path.join(package_dir, "libvorel.so.1") + " (beside the package)" in message, message
    assert "libonnxruntime.so.1: cannot open shared object file" in message, message
