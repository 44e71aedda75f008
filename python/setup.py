# Pure Python over libvorel's C interface. A plain setup.py (no pyproject.toml)
# so that pip builds it with the installed setuptools and needs no index:
#   pip install ./python
import ctypes
import os
import re

from setuptools import setup

HERE = os.path.dirname(os.path.abspath(__file__))


def library_version():
    """VOREL_VERSION of the public header beside this source tree, else of the
    library $VOREL_LIBRARY names (a copy of the package outside the tree)."""
    header = os.path.join(HERE, "..", "include", "vorel.h")
    if os.path.isfile(header):
        with open(header, encoding="utf-8") as text:
            found = re.search(r'^#define VOREL_VERSION "([0-9]+\.[0-9]+\.[0-9]+)"', text.read(), re.MULTILINE)
        if found:
            return found.group(1)
    if os.environ.get("VOREL_LIBRARY"):
        lib = ctypes.CDLL(os.environ["VOREL_LIBRARY"])
        lib.vorel_version.restype = ctypes.c_char_p
        return lib.vorel_version().decode()
    raise RuntimeError("cannot tell libvorel's version: build from the source tree or set VOREL_LIBRARY")


setup(
    name="vorel",
    version=library_version(),
    description="Text and image embeddings, sparse embeddings and reranking (libvorel's Python interface)",
    packages=["vorel"],
    python_requires=">=3.9",
    install_requires=["numpy"],
)
