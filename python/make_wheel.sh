#!/bin/sh
# Builds vorel-<version>-py3-none-<platform>.whl: the Python package with
# libvorel.so.1 and libonnxruntime.so.1 inside it, taken from an installed copy
# of BUILD_DIR (so the library finds ONNX Runtime beside itself through $ORIGIN,
# not in the build machine's dependency cache).
# usage: make_wheel.sh BUILD_DIR OUT_DIR
set -eu
[ $# -eq 2 ] || { echo "usage: $0 BUILD_DIR OUT_DIR" >&2; exit 2; }
build=$1
out=$2
source_dir=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/vorel-wheel.XXXXXX")
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; exit 1; }
lib=$(ls "$work"/prefix/lib*/libvorel.so.1 | head -n1)
mkdir -p "$work/src" "$work/include"
cp "$source_dir/setup.py" "$work/src/"
# setup.py reads the version from the header beside the package source.
cp "$source_dir/../include/vorel.h" "$work/include/"
cp -r "$source_dir/vorel" "$work/src/vorel"
rm -rf "$work/src/vorel/__pycache__"
# -L: the files themselves, not the soname links.
cp -L "$lib" "$work/src/vorel/libvorel.so.1"
cp -L "$(dirname "$lib")/libonnxruntime.so.1" "$work/src/vorel/libonnxruntime.so.1"
mkdir -p "$out"
(cd "$work/src" && /usr/bin/python3 setup.py -q bdist_wheel --dist-dir "$work/dist" >"$work/wheel.log" 2>&1) \
  || { cat "$work/wheel.log" >&2; exit 1; }
for wheel in "$work"/dist/*.whl; do
  cp "$wheel" "$out/"
  echo "$out/$(basename "$wheel")"
done
