# Pure Python over libvorel's C interface. A plain setup.py (no pyproject.toml)
# so that pip builds it with the installed setuptools and needs no index:
#   pip install ./python
# make_wheel.sh copies libvorel.so.1 and libonnxruntime.so.1 into vorel/ first;
# the wheel then carries them and is tagged for this platform.
import os
import sysconfig

from setuptools import Distribution, setup

NATIVE_LIBRARIES = ["libvorel.so.1", "libonnxruntime.so.1"]
here = os.path.dirname(os.path.abspath(__file__))
bundled = [name for name in NATIVE_LIBRARIES if os.path.exists(os.path.join(here, "vorel", name))]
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
    version="1.9.0",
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
