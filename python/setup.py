# Pure Python over libvorel's C interface. A plain setup.py (no pyproject.toml)
# so that pip builds it with the installed setuptools and needs no index:
#   pip install ./python
from setuptools import setup

setup(
    name="vorel",
    version="1.9.0",
    description="Text and image embeddings, sparse embeddings and reranking (libvorel's Python interface)",
    packages=["vorel"],
    python_requires=">=3.9",
    install_requires=["numpy"],
)
