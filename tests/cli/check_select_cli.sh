#!/bin/sh
# vorel select on a directory of generated GGUF files, and its errors.
# usage: check_select_cli.sh VOREL_BINARY GGUF_FILE...
set -u
vorel=$1
shift
fail() { echo "FAIL: $*"; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/sub"
i=0
for f in "$@"; do i=$((i + 1)); cp "$f" "$dir/sub/m$i.gguf"; done
echo "not a model" > "$dir/junk.gguf"

out=$("$vorel" select "$dir" --preset 1 2>/dev/null) || fail "select exited $?"
[ "$(printf '%s\n' "$out" | grep -c '^m[0-9] ')" -eq $# ] || fail "one row per loadable file: $out"
printf '%s\n' "$out" | tail -1 | grep -Eq "^winner: m[0-9] \($dir/sub/m[0-9]\.gguf\), [1-8] sessions?$" \
  || fail "winner line: $out"

"$vorel" select "$dir" --max-size-mb 0.001 >/dev/null 2>&1; rc=$?
[ $rc -eq 1 ] || fail "a size limit below every file exited $rc"
"$vorel" select "$dir/missing" >/dev/null 2>&1; rc=$?
[ $rc -eq 1 ] || fail "a missing directory exited $rc"
for bad in "--preset 7" "--min-quality x" "--use-case fast" ""; do
  # shellcheck disable=SC2086
  "$vorel" select $bad >/dev/null 2>&1; rc=$?
  [ $rc -eq 2 ] || fail "'$bad' exited $rc"
done
echo "vorel select checks passed"
