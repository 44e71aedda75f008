"""`pip install ./python` with Debian's Python, into a virtual environment that sees the system's numpy."""
import os
import shutil
import subprocess
import sys

PACKAGE_SOURCE = os.path.join(os.path.dirname(__file__), "..")


def test_pip_install_into_a_venv_and_find_the_library_beside_the_package(tmp_path):
    source = tmp_path / "src"
    shutil.copytree(PACKAGE_SOURCE, source,
                    ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info", "tests", "examples"))
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", "--without-pip", str(venv)], check=True)
    python = str(venv / "bin" / "python")
    # The system's pip (seen through --system-site-packages) installs without an index.
    subprocess.run([python, "-m", "pip", "install", "--no-index", "--no-cache-dir", "--quiet", str(source)],
                   check=True, cwd=tmp_path)
    probe = "import vorel; print(vorel.__file__); print(vorel.library_path()); print(vorel.library_version())"

    env = dict(os.environ)
    env.pop("PYTHONPATH", None)  # the installed copy, not the source tree
    run = subprocess.run([python, "-c", probe], check=True, capture_output=True, text=True, cwd=tmp_path, env=env)
    package_file, _, version = run.stdout.split()
    assert package_file.startswith(str(venv)) and version == "1.9.0"

    # Without VOREL_LIBRARY, a library copied beside the package is the one loaded.
    beside = os.path.join(os.path.dirname(package_file), "libvorel.so.1")
    shutil.copy(os.environ["VOREL_LIBRARY"], beside)
    del env["VOREL_LIBRARY"]
    run = subprocess.run([python, "-c", probe], check=True, capture_output=True, text=True, cwd=tmp_path, env=env)
    assert run.stdout.split()[1] == beside

    # A wrong VOREL_LIBRARY is an error, not a silent fall-back to another copy.
    env["VOREL_LIBRARY"] = str(tmp_path / "missing.so")
    run = subprocess.run([python, "-c", probe], capture_output=True, text=True, cwd=tmp_path, env=env)
    assert run.returncode != 0 and "VOREL_LIBRARY" in run.stderr
