#!/usr/bin/env bash
# Two builds of the library on the same model and texts at default settings:
# bench/embed_once.c is compiled against each build's libvorel.so, the two
# run in turn (A B A B ...), and the medians of the embed call's wall time
# give the ratio B / A (how many times faster A is). The vectors of the last
# round are compared (largest absolute difference).
# usage: bench/two_builds.sh BUILD_A BUILD_B MODEL_DIR TEXTS_FILE [ROUNDS=3]
# BUILD_x: a build directory holding libvorel.so, with include/ two levels up
# from it or in its source tree (found through CMakeCache.txt).
set -euo pipefail
if [ $# -lt 4 ]; then
  echo "usage: $0 BUILD_A BUILD_B MODEL_DIR TEXTS_FILE [ROUNDS=3]" >&2
  exit 2
fi
a=$1 b=$2 model=$3 texts=$4 rounds=${5:-3}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
build_driver() {  # BUILD NAME
  local src
  src=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$1/CMakeCache.txt")
  cc -O2 -I"$src/include" "$here/embed_once.c" -L"$1" -lvorel -Wl,-rpath,"$(cd "$1" && pwd)" -o "$work/$2"
}
build_driver "$a" a
build_driver "$b" b
embed_seconds() { "$work/$1" "$model" "$texts" "$work/$1.f32" | sed -n 's/.*embed \([0-9.]*\).*/\1/p'; }
: > "$work/a.times"; : > "$work/b.times"
for r in $(seq "$rounds"); do
  embed_seconds a >> "$work/a.times"
  embed_seconds b >> "$work/b.times"
done
median() { sort -n "$1" | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }
ma=$(median "$work/a.times") mb=$(median "$work/b.times")
echo "$(wc -l < "$texts") texts, $rounds rounds, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "A $a: median $ma s ($(tr '\n' ' ' < "$work/a.times"))"
echo "B $b: median $mb s ($(tr '\n' ' ' < "$work/b.times"))"
echo "B / A: $(echo "scale=3; $mb / $ma" | bc)x"
/usr/bin/python3 -c "import numpy as np,sys; a=np.fromfile(sys.argv[1],np.float32); b=np.fromfile(sys.argv[2],np.float32); print('largest |A - B|:', float(abs(a-b).max()) if a.size==b.size else 'different sizes')" "$work/a.f32" "$work/b.f32"
