#!/bin/sh
# Installs the build into a temporary prefix, builds C consumers against it
# (pkg-config; CMake package, shared and static), moves the prefix elsewhere and
# runs them and the installed vorel program there: their vectors must equal the
# build tree's.
# usage: check_install.sh BUILD_DIR CONSUMER_SOURCE_DIR MODEL_DIR REFERENCE_VOREL
set -u
build=$1
consumer_src=$2
model=$3
reference_vorel=$4
fail() { echo "FAIL: $*"; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vorel-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
moved=$work/elsewhere/usr

cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "cmake --install"; }
lib=$(ls -d "$prefix"/lib*/libvorel.so.1.9.0 2>/dev/null | head -n1)
[ -n "$lib" ] || fail "no libvorel.so.1.9.0 under $prefix"
libdir=$(dirname "$lib"); libdir_name=${libdir#"$prefix"/}
for f in include/vorel.h "$libdir_name/libvorel.so.1" "$libdir_name/libvorel.so" "$libdir_name/libvorel.a" \
         "$libdir_name/libonnxruntime.so.1" "$libdir_name/pkgconfig/vorel.pc" \
         "$libdir_name/cmake/vorel/vorelConfig.cmake" "$libdir_name/cmake/vorel/vorelConfigVersion.cmake" bin/vorel; do
  [ -e "$prefix/$f" ] || fail "not installed: $f"
done
[ "$(readlink "$prefix/$libdir_name/libvorel.so.1")" = libvorel.so.1.9.0 ] || fail "libvorel.so.1 link"
runpath=$(readelf -d "$lib" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
[ "$runpath" = '$ORIGIN' ] || fail "installed library run path is '$runpath', not \$ORIGIN"
# No run path or needed library may point back into the build machine's
# dependency cache or build tree.
if readelf -d "$lib" "$prefix/bin/vorel" | grep -q -F -e "$build" -e "libvorel-deps"; then
  fail "installed files load from the build machine's paths: $(readelf -d "$lib" "$prefix/bin/vorel" | grep -i path)"
fi

export PKG_CONFIG_PATH="$prefix/$libdir_name/pkgconfig"
[ "$(pkg-config --modversion vorel)" = 1.9.0 ] || fail "pkg-config --modversion"
mkdir -p "$prefix/bin"
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror "$consumer_src/consumer.c" $(pkg-config --cflags --libs vorel) \
   -Wl,-rpath,'$ORIGIN/../'"$libdir_name" -o "$prefix/bin/consumer_pkgconfig" || fail "pkg-config consumer build"

cmake -S "$consumer_src" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release \
      >"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; fail "find_package(vorel) consumer configure"; }
cmake --build "$work/cmake-build" >"$work/cmake-build.log" 2>&1 || { cat "$work/cmake-build.log"; fail "CMake consumer build"; }
cp "$work/cmake-build/consumer_shared" "$work/cmake-build/consumer_static" "$prefix/bin/"
rm -rf "$work/cmake-build"

mkdir -p "$(dirname "$moved")"
mv "$prefix" "$moved"
unset LD_LIBRARY_PATH
for program in consumer_pkgconfig consumer_shared; do
  for dependency in libvorel.so.1 libonnxruntime.so.1; do
    resolved=$(ldd "$moved/bin/$program" | awk -v d="$dependency" '$1 == d {print $3}')
    case $resolved in "$moved"/*) ;; *) fail "$program loads $dependency from '$resolved', not the moved prefix";; esac
  done
done
set -- "A man is playing a guitar." "Shares dropped on Wall Street." "x"
expected=$("$reference_vorel" embed --model-dir "$model" "$@") || fail "build-tree vorel embed"
for program in consumer_pkgconfig consumer_shared consumer_static; do
  got=$("$moved/bin/$program" "$model" "$@") || fail "$program exited $? after the move"
  /usr/bin/python3 - "$expected" "$got" <<'PY' || fail "$program vectors differ from the build tree's"
import json, sys
want = [json.loads(line) for line in sys.argv[1].splitlines()]
got = [json.loads(line) for line in sys.argv[2].splitlines()]
assert len(want) == len(got) == 3, (len(want), len(got))
assert all(len(w) == len(g) and max(abs(a - b) for a, b in zip(w, g)) < 1e-6 for w, g in zip(want, got))
PY
done
"$moved/bin/vorel" version >/dev/null || fail "installed vorel program after the move"
echo "installed tree: pkg-config and CMake consumers embed equal vectors after moving the prefix"
