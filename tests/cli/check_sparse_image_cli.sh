#!/bin/sh
# vorel sparse and vorel image on generated models and images.
# usage: check_sparse_image_cli.sh VOREL_BINARY FIXTURES_DIR
set -u
vorel=$1
fixtures=$2
splade=$fixtures/models/tiny-splade
vision=$fixtures/models/tiny-vision
images=$fixtures/images
fail() { echo "FAIL: $*"; exit 1; }

out=$("$vorel" sparse --model-dir "$splade" "the cat sat" "stock markets fell") || fail "sparse exited $?"
printf '%s\n' "$out" | /usr/bin/python3 -c '
import json, sys
rows = [json.loads(line) for line in sys.stdin]
assert len(rows) == 2, len(rows)
for r in rows:
    assert r["indices"] == sorted(r["indices"]) and len(r["indices"]) == len(r["values"]) > 0, r
    assert all(v > 0 for v in r["values"])
' || fail "sparse JSON lines: $out"

out=$(printf 'one text\nanother text\nthird\n' | "$vorel" sparse --model-dir "$splade" --top-k 3) || fail "sparse stdin"
printf '%s\n' "$out" | /usr/bin/python3 -c '
import json, sys
rows = [json.loads(line) for line in sys.stdin]
assert len(rows) == 3 and all(len(r["values"]) == 3 for r in rows), rows
assert all(r["values"] == sorted(r["values"], reverse=True) for r in rows)
' || fail "sparse --top-k 3 from stdin: $out"

"$vorel" sparse --model-dir "$splade" --min-weight lots text >/dev/null 2>&1; rc=$?
[ $rc -eq 2 ] || fail "a bad --min-weight exited $rc"

out=$("$vorel" image --model-dir "$vision" "$images/gradient.png" "$images/gradient.bmp" "$images/checker-grey.png") \
    || fail "image exited $?"
printf '%s\n' "$out" | /usr/bin/python3 -c '
import json, math, sys
rows = [json.loads(line) for line in sys.stdin]
assert len(rows) == 3 and all(len(r) == 16 for r in rows), [len(r) for r in rows]
assert all(abs(math.sqrt(sum(x * x for x in r)) - 1) < 1e-4 for r in rows)
assert max(abs(a - b) for a, b in zip(rows[0], rows[1])) < 1e-5  # same pixels, PNG and BMP
assert rows[0] != rows[2]
' || fail "image JSON lines: $out"

err=$("$vorel" image --model-dir "$vision" "$images/missing.png" 2>&1 >/dev/null); rc=$?
[ $rc -eq 1 ] || fail "a missing image exited $rc"
case "$err" in *"Failed to load image: $images/missing.png"*) ;; *) fail "message: $err" ;; esac
"$vorel" image --model-dir "$vision" >/dev/null 2>&1; rc=$?
[ $rc -eq 2 ] || fail "image without paths exited $rc"
echo "vorel sparse and image checks passed"
