# Pure Python over libvorel's C interface. A plain setup.py (no pyproject.toml)
# so that pip builds it with the installed setuptools and needs no index:
#   pip install ./python
# make_wheel.sh copies libvorel.so.1 and libonnxruntime.so.1 into vorel/ first;
# the wheel then carries them and is tagged for this platform.
import ctypes
import os
import re
import sysconfig

from setuptools import Distribution, setup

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


NATIVE_LIBRARIES = ["libvorel.so.1", "libonnxruntime.so.1"]
bundled = [name for name in NATIVE_LIBRARIES if os.path.exists(os.path.join(HERE, "vorel", name))]
commands = {}
distribution = Distribution
if bundled:
    from wheel.bdist_wheel import bdist_wheel

    class NativeDistribution(Distribution):
        """Carries native libraries: installed as platform files, not pure Python."""

        def has_ext_modules(self):
            return True

    class platform_wheel(bdist_wheel):
        """Any Python 3 (the package is pure Python over ctypes), but only this platform's libraries."""

        def get_tag(self):
            return "py3", "none", sysconfig.get_platform().replace("-", "_").replace(".", "_")

    commands["bdist_wheel"] = platform_wheel
    distribution = NativeDistribution

setup(
    name="vorel",
    version=library_version(),
    description="Text and image embeddings, sparse embeddings and reranking (libvorel's Python interface)",
    packages=["vorel"],
    package_data={"vorel": bundled},
    python_requires=">=3.9",
    install_requires=["numpy"],
    extras_require={"progress": ["tqdm"]},
    cmdclass=commands,
    distclass=distribution,
    zip_safe=False,
)
